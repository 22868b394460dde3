#pragma once
// The order of a German shop's signing device through the vendor cloud, from
// the till's side and on the main till only: the stored state of the order,
// its audit trail, one attempt to send it and a person's retry of an order
// that was refused or whose access data failed.
//
// There is no lock of its own: each step loads the record, changes it and
// writes it back whole, and the last write wins.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pages/signing/tse_identity.h"

namespace cv {
class Context;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::signing {


// "TSE provisioning runs on the main till only": every write on a till that
// follows a main till.
extern const Error errTSEProvisioningMainOnly;
// "no retryable TSE provisioning state".
extern const Error errNoRetryableTSEProvisioning;

// The record's business identity; empty fields for none or one that does not
// read as an object.
tseIdentity tseIdentityOf(const tseProvisioningState& state);

// Writes the record as JSON, or the empty value for none.
Status saveTSEProvisioningState(const Context& ctx, const Deps& deps, const std::optional<tseProvisioningState>& state);

// One "tse_provisioning_state_changed" row; a failed write is only logged.
void auditTSEProvisioning(const Context& ctx, const Deps& deps, std::string_view actor, std::string_view status,
                          std::string_view error_code);

// What the cloud answered to a signing-device order.
struct tseKickoffAnswer {
  bool Registered = false;  // false: the till is not registered with the cloud yet, nothing was sent
  int Status = 0;           // the HTTP status; 0 when the request failed
  std::string ErrorCode;    // the "code" of the cloud's error object, when it gave one
};
// Sends an order to the cloud. The cloud's fiscal calls replace the default
// sender once they exist; until then every order answers as from a till not
// registered with the cloud yet, so it stays pending.
using tseKickoffSender = std::function<tseKickoffAnswer(const Context&, const tseProvisioningState&)>;
// Replaces the sender for the whole process; an empty one restores the
// default. Safe from any thread.
void setTSEKickoffSender(tseKickoffSender sender);

// Sends the order once through the sender and
// stores the outcome: accepted, refused with its code, or left pending for the
// background retry when the till is not registered or the cloud did not answer.
void tseKickoffAttempt(const Context& ctx, const Deps& deps, tseProvisioningState state, std::string_view actor);

// Back to a pending order with the given code, audited as the actor's.
void requeueTSEKickoffState(const Context& ctx, const Deps& deps, tseProvisioningState state,
                            std::string_view error_code, std::string_view actor);

// A person's retry: an order refused or whose access data failed, with a
// complete identity, goes back to pending and is sent once within 5 s; the
// answer is the record as then stored.
Result<std::optional<tseProvisioningState>> retryTSEProvisioning(const Context& ctx, const Deps& deps,
                                                                 std::string_view actor);

}  // namespace cv::pages::signing
