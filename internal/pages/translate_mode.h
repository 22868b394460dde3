#pragma once
// Translate mode: a manager sees, on the live screens, which message key each
// text comes from, opens the key in a panel beside the page and rewords the
// text for this shop. It is per browser (cookie "cv_translate_mode"), needs
// "settings", and is never offered in demo mode, in self-order display mode
// or on the self-order paths; each request decides afresh.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::auth {
class Router;
}
namespace cv::config {
class I18n;
}
namespace cv::http {
class Request;
}

namespace cv::pages {

struct Deps;

// Not a demo till and not in self-order display mode.
bool translateModeOffered(const Deps& deps, http::Request& r);
// Offered, off the self-order paths, and the user holds "settings".
bool translateModeAllowed(const Deps& deps, http::Request& r);
// The cookie asks for it ("1" exactly) and it is allowed.
bool translateModeActive(const Deps& deps, http::Request& r);
// Whether the request asks for translate mode at all (its cookie), before
// anyone is asked whether it may have it: every page render asks.
bool translateModeAsked(const http::Request& r);

// Whether the built-in English catalogue holds key. An unreadable catalogue
// holds none, and is read again at the next question.
bool isCoreKey(std::string_view key);
// The built-in English text of key.
std::optional<std::string> coreEnglishText(std::string_view key);
// The items of a comma- or space-separated list: empty ones and repeats
// dropped, items over 200 bytes skipped, at most limit of them.
std::vector<std::string> splitList(std::string_view text, size_t limit);
// The catalogue locale a request locale is shown from: an available one equal
// to it ignoring case, else its language in lower case (PT_br -> pt).
std::string servedLocale(const config::I18n& cat, std::string_view locale);

// "POST /api/translate-mode", "GET /ui/translate-mode/panel" and "POST
// /api/translate-mode/override".
void registerTranslateMode(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
