#pragma once
// Staff changes on a till that follows a main till: the main till decides
// and holds the account first, this till keeps the main till's copy. The
// answers the staff screen and the PIN page give when the main till refuses
// or cannot be reached are here too.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/identity/auth_repo.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::staff {


// One staff change as the main till receives it; each op fills its own fields.
struct userChange {
  std::string Op;  // "create", "set_pin", "set_role" or "set_active"
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string Role;
  std::string PinHash;
  std::optional<bool> Active;
  std::string ActorID;
  // The actor's PIN, when one was typed for the change: the main till checks
  // it itself and keeps it nowhere. Without it the actor's person proof
  // (person_proof.h) goes, when this till holds one.
  std::string ActorPIN;
  // A create's key: a retry after a lost answer gets the first answer.
  std::string IdempotencyKey;
};

// A user as the main till answers it.
struct syncUserRow {
  std::string ID, Username, DisplayName, Role;
  bool Active = false;
  bool HasPIN = false;
};

// The detail of a failed write-through, found with As<errUserSync>.
struct errUserSync {
  int Status = 0;    // the main till's HTTP status; 0 when there was none
  std::string Code;  // the main till's error code ("forbidden"); "" when none
};

// An error carrying the detail: "main till refused the change: <code>", or
// "main till unreachable" without a code.
Error userSyncError(errUserSync detail);

// True when this till follows a main till.
bool tillFollowsMain(const Context& ctx, const Deps& deps);

// Sends the change to "<main>/api/sync/users/apply" with the sync bearer;
// the main till's user, or the failure as userSyncError.
Result<syncUserRow> applyUserOnMain(const Context& ctx, const Deps& deps, const userChange& change);

// Sends the change to the main till and keeps its copy of the account here.
Result<identity::UserRow> userWriteThrough(const Context& ctx, const Deps& deps, const identity::AuthRepo& repo,
                                           const userChange& change);

// The message key for a failed write-through's code.
std::string userSyncErrorKey(const Error& err);

// "forbidden" as a plain 403 "forbidden by the main till", anything else as
// the staff screen's refusal fragment with userSyncErrorKey.
void respondUserSyncError(http::ResponseWriter& w, http::Request& r, const Error& err);

// The main till's side: POST "/api/sync/users/apply".
void registerSyncUsers(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::staff
