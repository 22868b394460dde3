#pragma once
// The authentication step of the middleware chain, and the signed-in user and
// session key it leaves on a request for every handler after it.
//
// Middleware lets the routes that need no session pass (capping their bodies)
// and gives every other request either its signed-in user or an answer at
// once: 401 with the JSON envelope under "/api/", 401 with "HX-Redirect" for
// htmx, else a 303 to "/login". Before that it refuses every state-changing
// request that is not same-origin, the exempt routes included; only the
// peer API, which authenticates tills by their bearer, is left to itself.
// A form or JSON body is read before the route runs, and one that cannot be
// read is refused there (readBodyFirst).
// Which route is which is what each route declared where it was registered
// (router.h).
//
// The user and session key live in the request's typed per-request values
// (identity::RequestValues: the HTTP layer's request), each under a value type
// private to this package, so no other code reads or replaces them by
// accident. A request carries at most one of each; setting again replaces.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/service.h"
#include "internal/identity/request_values.h"
#include "platform/http/response.h"

namespace cv::http {
class Request;
}

namespace cv::auth {

// The session cookie's name.
inline constexpr std::string_view kSessionCookie = "cv_session";

class Router;
struct RoutePolicy;

// Wraps the rest of the chain, which ends in routes: the policy of the route
// that will serve a request decides what the request needs. svc and routes
// live as long as the handler.
http::Handler Middleware(std::shared_ptr<Service> svc, const Router& routes, http::Handler next);

// --- The tests behind it -------------------------------------------------------------

// Routes that need no session: sign-in, health, first-run setup, the peer API,
// public pages, static files.
bool exempt(const RoutePolicy& route);
// A POST of a policy-violation report while the report sink is on.
bool exemptRequest(const http::Request& r, const Service& svc);
// The peer API between tills, which authenticates by bearer, not by origin.
bool peerRoute(const RoutePolicy& route);
// Whether the request is the user's own activity, which keeps a session from
// going idle: not a background route's, nor an automatic refresh by query.
bool userActivity(const http::Request& r, const RoutePolicy& route);
// Requests of a kitchen display or order screen, which go on working on an
// idle session; routes tells whether the referring page is a board page.
bool displayBoardRequest(const http::Request& r, const RoutePolicy& route, const Router& routes);
// The path, as sent, of the first of "Referer" and "HX-Current-URL" that is
// non-empty and parses as a URL; "" when none.
std::string refererPath(const http::Request& r);

// Whether a request may change state here: "Sec-Fetch-Site" absent, empty or
// "same-origin", and "Origin" absent, empty or exactly an http(s) scheme,
// "://" and the request's Host (letter case ignored) with nothing after it.
bool SameOriginRequest(const http::Request& r);
// Every method but GET and HEAD.
bool stateChangingMethod(std::string_view method);

namespace detail {
struct userValue {
  User user;
};
struct sessionKeyValue {
  std::string key;
};
}  // namespace detail

// The actor of work done without a signed-in user.
inline constexpr std::string_view kSystemUserID = "system";

// Names one sign-in session without revealing its token: the first 16 bytes
// of SHA-256("cv-session-key:" + token) as 32 lower-case hex digits.
std::string DeriveSessionKey(std::string_view token);

// The request's user, or nothing when none signed in (an exempt route).
template <identity::RequestValues R>
std::optional<User> FromContext(const R& req) {
  if (const detail::userValue* v = req.template Value<detail::userValue>()) return v->user;
  return std::nullopt;
}

// The request now carries u: the authentication step, and page code that
// serves an internal request on behalf of a user it already holds.
template <identity::RequestValues R>
void WithUser(R& req, User u) {
  req.SetValue(detail::userValue{std::move(u)});
}

// The user's id, or "system" when the request carries no user (a carried user
// with an empty id gives "").
template <identity::RequestValues R>
std::string UserID(const R& req) {
  if (const detail::userValue* v = req.template Value<detail::userValue>()) return v->user.ID;
  return std::string(kSystemUserID);
}

// Stores the key derived from the raw session token, never the token.
template <identity::RequestValues R>
void WithSessionKey(R& req, std::string_view token) {
  req.SetValue(detail::sessionKeyValue{DeriveSessionKey(token)});
}

// The stored session key; "" when none.
template <identity::RequestValues R>
std::string SessionKey(const R& req) {
  if (const detail::sessionKeyValue* v = req.template Value<detail::sessionKeyValue>()) return v->key;
  return {};
}

}  // namespace cv::auth
