#pragma once
// The staff screen: the shop's staff accounts, and the small form posts that
// create an account, set a PIN, switch an account on or off, change a role
// or promote a user to super admin. Who may do which is staff_rules.h; a
// change beyond the signed-in user's rights asks for a manager's PIN. Each
// change is audited; on a till that follows a main till it is made there
// first.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/identity/auth_repo.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
class Service;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::staff {


// "GET /users" and the five change routes under "/api/users/". deps and svc
// outlive the router.
void registerUsers(auth::Router& router, const Deps& deps, auth::Service& svc);

// 200 "X-CV-Response: ok" with "<span>✓ text</span>".
void usersRespondOK(http::ResponseWriter& w, http::Request& r, std::string_view message_key);
// "X-CV-Response: refused" with the text in a span of class "login-error",
// under status (200 for a form's own checks, an error status for a refusal).
void usersRespondError(http::ResponseWriter& w, http::Request& r, std::string_view message_key, int status = 200);

// A built-in role's "users.role.<role>" text; a custom role's label; else the role itself.
std::string userRoleLabel(std::string_view locale, std::string_view role, std::span<const identity::RoleInfo> custom);
// The custom roles, read only when one of roles is not built in; on a read
// error none (logged), so labels fall back to the role names.
std::vector<identity::RoleInfo> customRolesForLabels(const Context& ctx, const identity::AuthRepo& repo,
                                                     std::span<const std::string> roles);

}  // namespace cv::pages::staff
