#pragma once
// What the signed-in user may do, as every screen asks it: permission actions
// granted to the user's role, answered from the request's permission snapshot.

#include <string>
#include <string_view>

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;

// Whether the request's user holds the action; false without a user or on a
// store error.
bool canPerform(const Deps& deps, http::Request& r, std::string_view action);
// canPerform, or the 403 page ("common.error.manager_or_admin_required") and false.
bool requirePage(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view action);
// The signed-in user's id; "" without one (auth::UserID answers "system").
std::string signedInID(http::Request& r);
// The same-origin rule of the middleware, for checks that demand it again.
bool sameOriginRequest(const http::Request& r);

}  // namespace cv::pages
