#pragma once
// First-run setup of a fresh till (no active user can sign in yet): the
// "/setup" step that a fresh till's "/login" leads to, and the shop-name
// rule of the first run.

#include <string>
#include <string_view>
#include <utility>

namespace cv::auth {
class Router;
class Service;
}
namespace cv::http {
class Request;
}  // namespace cv::http

namespace cv::pages {

struct Deps;

// "GET /setup": on a fresh till the first-run form (the shop's name and the
// administrator's PIN, posted to "/api/auth/setup"); 303 to "/" once the till
// is set up; 500 "setup unavailable" when that cannot be told. deps and svc
// outlive the router.
void registerSetup(auth::Router& router, const Deps& deps, auth::Service& svc);

// The cleaned shop name and "", or "" and the message key refusing it:
// "settings.store_name.error_invalid_chars" for line breaks, tabs or hidden
// characters; "setup.error.store_name_required" for an empty or too long
// name, a placeholder, or the localised placeholder of "setup.store.placeholder".
std::pair<std::string, std::string> firstBootStoreName(const http::Request& r, std::string_view name);

}  // namespace cv::pages
