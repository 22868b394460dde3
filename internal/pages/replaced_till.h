#pragma once
// A main till the shop's owner replaced through the cloud keeps selling, but
// stops acting as the fleet's main till: its peer routes refuse other tills
// with 409 {"data":null,"error":"till_replaced"}, a joining till recognises
// that answer, and every page shows a banner naming the replacing till.
// Nothing is cached: the setting is read afresh on every request.

#include <string>
#include <string_view>

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::netaccess {
struct Response;
}
namespace cv::auth {
class Router;
}

namespace cv::pages {

struct Deps;

struct replacedState {
  std::string by;  // the replacing till's name, trimmed; may be empty
  std::string at;  // RFC 3339, trimmed; may be empty
  bool replaced = false;
};
// "till_identity.replaced" trimmed is exactly "1". Unreadable settings, or
// none, count as not replaced.
replacedState tillReplaced(http::Request& r, const Deps& deps);

// Writes the refusal and answers true on a replaced till; otherwise writes nothing.
bool refuseIfReplaced(http::ResponseWriter& w, http::Request& r, const Deps& deps);

// Whether another till answered the refusal: 409 and a JSON body (its first
// 4096 bytes) whose "error" is the string "till_replaced", blanks aside.
bool answerIsTillReplaced(const netaccess::Response* resp);

// The replacing till's name between isolation marks, or "status.replaced.unnamed".
std::string replacedByText(std::string_view locale, std::string_view by, std::string_view at);
// "status.cloud_auth.replaced_hint" with the UTC day of the replacement
// (isolated; "-" when unreadable) and replacedByText.
std::string replacedHintText(std::string_view locale, std::string_view by, std::string_view at);

// "GET /ui/replaced-banner": the banner on a replaced till, else an empty 200.
void registerReplacedBanner(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
