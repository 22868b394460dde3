#pragma once
// "/plugin/": a plug-in's page entries drawn from the view documents it
// answers. The till asks "ui.view.ask" for the view and "ui.action.ask" for
// an operator's button or form, checks every answer strictly and draws it
// with its own templates; nothing the plug-in sends is markup.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
}  // namespace cv::pages
namespace cv::http {
class Request;
}
namespace cv::pluginview {
struct View;
}
namespace cv::agentaction {
struct Operator;
}

namespace cv::pages::pluginscreens {

// How long the till waits for a view or action answer.
inline constexpr std::chrono::seconds kViewAskLimit{5};

// The policy every answer of these routes carries.
inline constexpr std::string_view kPluginViewCSP = "object-src 'none'; frame-src 'self' about:; frame-ancestors 'self'";

// Registers "/plugin/" (every method). deps must outlive the router.
void registerPluginViews(auth::Router& router, const Deps& deps, const PluginServices& plugins);

// Asks one plug-in within limit: its answer, or an error; a plug-in that
// does not answer in time gives "plugin gave no answer" and its late answer
// is dropped.
// With an operator, the ask carries it for an AI agent to act for.
Result<std::string> boundedAskPlugin(const Context& ctx, const Deps& deps, std::string_view plugin,
                                     std::string_view event, const std::string& payload,
                                     std::chrono::milliseconds limit, const agentaction::Operator* op = nullptr);

// The keys the plug-in's own locale files define (none: it owns no key); the
// plug-in manager's unless a test sets another.
using OwnKeysLookup = std::optional<std::set<std::string>> (*)(const Deps& deps, std::string_view plugin);
void SetOwnKeysLookup(OwnKeysLookup lookup);
std::optional<std::set<std::string>> ownLocaleKeys(const Deps& deps, std::string_view plugin);

// "POST /api/pos/identify/plugin" (a photo starts the identify job), its poll
// "GET /api/pos/identify/plugin?_job=" and "GET /api/pos/identify/plugin/thumb"
// (a plug-in's thumbnail behind a signed address).
void registerPluginIdentify(auth::Router& router, const Deps& deps);
// HMAC-SHA-256 of plug-in id, a zero byte and blob name under the process's
// own key, as 64 hexadecimal digits; and the address that carries it.
std::string identifyThumbSig(std::string_view plugin, std::string_view name);
std::string identifyThumbURL(std::string_view plugin, std::string_view name);

}  // namespace cv::pages::pluginscreens

namespace cv::pages::pluginscreens {

// "GET /ui/plugin-buttons" (the sale screen's plug-in buttons) and
// "POST /api/plugins/entries/{plugin}/{key}/action" (a press).
void registerPluginButtons(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::pluginscreens

namespace cv::pages::pluginscreens {

// "GET /plugin-icons/{plugin}/{version}/{file...}": an image of the installed
// version's folder, for everyone (no sign-in), never through a link.
void registerPluginIcons(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::pluginscreens

namespace cv::pages::pluginscreens {

// "GET /plugin-fonts/bundle-fonts.css" and "GET /plugin-fonts/{plugin}/{version}/{file}":
// the language plug-ins' fonts, for everyone (no sign-in).
void registerPluginFonts(auth::Router& router, const Deps& deps);

// A font file of a language plug-in, and where the routes learn them (the
// plug-in manager's list unless replaced).
struct FontFile {
  std::string plugin, version, file;
};
using FontsLookup = std::vector<FontFile> (*)(const Deps& deps);
void SetFontsLookup(FontsLookup lookup);
// The stylesheet: one family "cv-bundle-N" a font, in list order.
std::string bundleFontsCSS(const std::vector<FontFile>& fonts);

}  // namespace cv::pages::pluginscreens

namespace cv::pages::pluginscreens {

// Whether a content bundle's text passes its own digest: none, or exactly one
// "checksum_sha256" whose 64 digits are the SHA-256 of the text with them
// written as zeros.
bool checksumValid(std::string_view text);

}  // namespace cv::pages::pluginscreens
