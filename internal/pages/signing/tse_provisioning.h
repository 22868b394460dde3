#pragma once
// The order of a German shop's signing device through the vendor cloud, from
// the till's side and on the main till only: the stored state of the order,
// its audit trail, the order the setup wizard starts, its background retry,
// a person's retry of an order that was refused or whose access data failed,
// and the cloud's "device ready" directive that fetches the device's
// credential and marks the device configured.
//
// One step at a time: the wizard's start, the retry task, a person's retry
// and the ready directive each hold one process-wide lock around loading,
// changing and saving the record, so a late retry never overwrites the
// outcome of the directive.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pages/signing/tse_identity.h"

namespace cv {
class Context;
}

namespace cv::config {
struct Config;
}
namespace cv::pages {
struct Deps;
}  // namespace cv::pages
namespace cv::tasks {
class Group;
}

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
// Sends an order to the cloud. By default the order goes to the cloud's
// provision route whenever the till has cloud credentials (registering
// first when that is due); without them it answers as from a till not
// registered yet, so it stays pending.
using tseKickoffSender = std::function<tseKickoffAnswer(const Context&, const tseProvisioningState&)>;
// Replaces the sender for the whole process (tests); an empty one restores
// the default. Safe from any thread.
void setTSEKickoffSender(tseKickoffSender sender);

// What a cloud route answered: every status is an answer.
struct tseCloudAnswer {
  int Status = 0;
  std::string ErrorCode;  // the "code" of a non-200 answer's error object
  std::string Body;       // at most 64 KiB are read; Truncated beyond
  bool Truncated = false;
};
// POSTs a JSON body to "<endpoint>/<path>" with the merchant token as bearer,
// within 15 s, through the guarded outbound transport. Only https, or plain
// http to a loopback address. The token and the bodies never reach a log or
// an error text.
Result<tseCloudAnswer> tseCloudPostBody(const Context& ctx, std::string_view path, std::string_view body,
                                        const config::Config& eff);

// The first-run wizard, after the shop is saved: a German shop with all four
// identity values stores a pending order and sends it within 5 s.
void startTSEProvisioningForSetup(const Context& ctx, const Deps& deps, std::string_view country,
                                  const tseIdentity& identity);

// One round of the retry task: a pending order is sent again.
void tseProvisionRetryTick(const Context& ctx, const Deps& deps);
// The retry task ("pages.tseProvisionRetry"): after 30 s, then every 300 s,
// until ctx ends. Idle on a till that follows a main till.
void StartTSEProvisionRetry(const Context& ctx, const Deps& deps, tasks::Group& wg);

// The "fiscal_tse_ready" directive: the device's credential fetched and
// stored (or already stored), then the device marked configured; the
// message is the directive's result.
Result<std::string> applyFiscalTSEReady(const Context& ctx, const Deps& deps);
// The device's configured flag of the order's country set, the state cleared.
Result<std::string> finishTSEProvisioning(const Context& ctx, const Deps& deps, std::string_view message);
// The single-use credential is gone: a complete order is sent again, else
// the credential step is recorded as failed.
void requeueTSEKickoff(const Context& ctx, const Deps& deps);
void markTSECredentialFailed(const Context& ctx, const Deps& deps, std::string_view error_code);

// The provisioning lock, for a caller that changes the record itself (the
// settings screen's dismissal), so an order in flight cannot bring back a
// dismissed record.
std::unique_lock<std::recursive_mutex> lockTSEProvisioning();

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
