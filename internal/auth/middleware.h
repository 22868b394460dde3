#pragma once
// The signed-in user and the session key a request carries, set by the
// authentication step and read by every handler after it. They live in the
// request's typed per-request values (data::RequestValues: the HTTP layer's
// request), each under a value type private to this package, so no other
// code reads or replaces them by accident. A request carries at most one of
// each; setting again replaces.

#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/service.h"
#include "internal/data/request_values.h"

namespace cv::auth {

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
template <data::RequestValues R>
std::optional<User> FromContext(const R& req) {
  if (const detail::userValue* v = req.template Value<detail::userValue>()) return v->user;
  return std::nullopt;
}

// The request now carries u: the authentication step, and page code that
// serves an internal request on behalf of a user it already holds.
template <data::RequestValues R>
void WithUser(R& req, User u) {
  req.SetValue(detail::userValue{std::move(u)});
}

// The user's id, or "system" when the request carries no user (a carried user
// with an empty id gives "").
template <data::RequestValues R>
std::string UserID(const R& req) {
  if (const detail::userValue* v = req.template Value<detail::userValue>()) return v->user.ID;
  return std::string(kSystemUserID);
}

// Stores the key derived from the raw session token, never the token.
template <data::RequestValues R>
void WithSessionKey(R& req, std::string_view token) {
  req.SetValue(detail::sessionKeyValue{DeriveSessionKey(token)});
}

// The stored session key; "" when none.
template <data::RequestValues R>
std::string SessionKey(const R& req) {
  if (const detail::sessionKeyValue* v = req.template Value<detail::sessionKeyValue>()) return v->key;
  return {};
}

}  // namespace cv::auth
