#pragma once
// Step-up elevation. An action beyond the signed-in user's role does not
// simply fail: the screen answers a PIN prompt, a manager-class user whose
// role holds the action types a PIN, and the browser sends the same request
// again with "override_pin". The handler then goes ahead and its audit row
// names the approver as actor and the signed-in user as blocked actor
// (InsertAuditElevated). Failed PINs count against the sign-in lock-out.
//
// The checks take the typed PIN as an argument and never read the body.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;

// The form field the prompt's PIN comes back in.
inline constexpr std::string_view kOverridePINField = "override_pin";

enum class elevationOutcome : int {
  kAllowed = 0,   // the signed-in user's own role holds it
  kApproved = 1,  // a manager's PIN approved it
  kRefused = 2,   // no PIN yet (Err empty: show the prompt) or refused (Err set)
};

struct elevationCheck {
  elevationOutcome Outcome = elevationOutcome::kRefused;
  std::string ActorID;     // the signed-in user ("system" without one)
  std::string ApproverID;  // set only when approved
  std::optional<Error> Err;
  // The PIN that approved it, for a main till that checks it again on a
  // change written through to it; never stored or logged.
  std::string ApproverPIN;
  // Refused under the lock-out: until when every PIN of this till is refused.
  std::optional<Time> LockedUntil = std::nullopt;
};

struct elevationHiddenField {
  std::string Name;
  std::string Value;
};

extern const Error ErrElevationUnavailable;  // "auth service unavailable for elevation"
extern const Error ErrStepUpNotSameOrigin;   // "step-up request is not same-origin"
extern const Error ErrStepUpNotPermitted;    // "session cannot perform step-up for this action"
extern const Error ErrApproverNotPermitted;  // "approver cannot perform this action"

// Allowed by the user's role, else the PIN's verdict for the one action.
elevationCheck checkOrElevate(const Deps& deps, http::Request& r, std::string_view action, std::string_view pin);
// Allowed when the role holds every action; else the approver must hold all of them.
elevationCheck checkOrElevateAll(const Deps& deps, http::Request& r, std::string_view pin,
                                 std::span<const std::string_view> actions);
// For actions that need a fresh PIN even from a user allowed to do them: the
// request must be same-origin and the user's own role must hold the action.
elevationCheck checkStepUp(const Deps& deps, http::Request& r, std::string_view action, std::string_view pin);
// A request the main till replays for a till that follows it, approved
// there: that till checked the manager's PIN (which never travels) and names
// the manager and the operator who asked. Set only on the in-process replay,
// never from anything a request carries, so a step-up of the replay passes
// when its user is that manager.
struct tillApproval {
  std::string ApproverID;
  std::string ActorID;
};
void withTillApproval(http::Request& r, tillApproval a);
// The manager override for the actions; an empty PIN is the first prompt.
elevationCheck verifyElevationPIN(const Deps& deps, http::Request& r, std::string_view actor_id,
                                  std::string_view pin, std::span<const std::string_view> actions);

// The prompt's message key for a refusal; "" for none.
std::string elevationErrorKey(const std::optional<Error>& err);
// The refusal in words, in locale: a lock-out says until when (in the shop's
// clock) every PIN of this till is refused, a right one too; "" for none.
std::string elevationErrorText(std::string_view locale, const elevationCheck& check);

// Answers the prompt (200, "X-CV-Response: elevation-prompt"): a hint for the
// caller's target and the dialog, swapped out of band into "#elevation-modal",
// whose form posts the hidden fields and "override_pin" to action_url and
// puts its answer into hx_target. summary is already translated ("" for none).
void renderElevationPrompt(http::ResponseWriter& w, http::Request& r, std::string_view action_url,
                           std::string_view hx_target, std::string_view summary,
                           std::span<const elevationHiddenField> hidden, const elevationCheck& check);

}  // namespace cv::pages
