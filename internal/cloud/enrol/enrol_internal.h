#pragma once
// The enrolment's own routines and shared state, shared by its files and its tests.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/cloud/enrol/enrol.h"

namespace cv::netaccess {
class Client;
struct Response;
}  // namespace cv::netaccess

namespace cv::enroll {

// ---- the identity and its lock ----

struct Identity {
  std::string DeviceID, StoreID, MerchantID, Token, PublicKey;
};

// Everything the identity lock guards.
struct State {
  std::shared_mutex mu;
  Identity id;
  bool store_pinned = false, client_pinned = false, token_pinned = false, device_pinned = false;
  bool identity_reset = false;
  std::string vouched_device_id;
  std::string status_store_id;
};
State& state();

// What Init keeps for the work it starts later: the process context and wait
// group, and the configuration's flags. Without background tasks (tests of
// other packages) nothing is started afterwards either.
struct Runtime {
  Context ctx;
  tasks::Group* wg = nullptr;
  bool tasks = false;
  bool configured = false;  // Init ran with a configuration
  bool demo = false, never_register = false, e2e_auto_register = false;
  std::string host_id;
};
Runtime runtime();
// Forgets what Init kept (tests: the group of a finished case).
void resetRuntimeForTest();

// The registration attempt slot: one registration-like exchange at a time.
bool acquireAttempt(const Context& ctx);
void releaseAttempt();
struct AttemptGuard {
  AttemptGuard() = default;
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;
  ~AttemptGuard() { releaseAttempt(); }
};
Error withAttemptNotStarted(const Context& ctx);

// ---- small shared helpers ----

// The one client of every cloud call of the enrolment (15 s a request).
const netaccess::Client& client();
// Every read of a setting: an error is logged and reads as empty.
std::string readSetting(const Context& ctx, Settings& settings, std::string_view key);
// The same without the log line (a read error reads as empty).
std::string quietSetting(const Context& ctx, Settings& settings, std::string_view key);
bool isReplica(const Context& ctx, Settings& settings);
std::string nowText();
// "till-" and a fresh random UUID.
std::string newDeviceID();
// The endpoint without its trailing "/".
std::string trimSlashes(std::string_view endpoint);
// The first n characters (code points) of s.
std::string cutRunes(std::string_view s, size_t n);
// This build's platform, "linux/amd64" and the like.
std::string platformText();
bool httpCode(const Error& err, int status, std::string_view code);
// A JSON request to the cloud (https, or http on loopback), with the bearer
// when one is given; the answer keeps at most limit bytes of its body.
Result<netaccess::Response> sendJSON(const Context& ctx, std::string_view method, const std::string& url,
                                     const std::string& body, std::string_view bearer, size_t limit);
// A text member of a JSON object's text; empty when absent or not a text.
std::string jsonMember(std::string_view body, std::initializer_list<std::string_view> path);
// ^[a-z0-9_]{1,64}$, the form of a cloud error code the till believes.
bool cloudCode(std::string_view code);

// A successful registration, pairing, redemption or taken rotation: the
// installed CredentialWatch is told (it ends the sync agent's lock-out and
// asks for a check-in).
void credentialChanged();

Status fetchSigningKey(const Context& ctx, std::string_view endpoint, Settings& settings);
// Records what a registration's outcome means for the next ones: a live
// device blocks for a while, a refused approval key until a new shop.
void noteRegisterOutcome(const Context& ctx, Settings& settings, const std::optional<Error>& err);
std::optional<std::string> challengeOf(std::string_view body);
std::string countryCode(std::string_view country);
std::string regionForCountry(std::string_view country);
std::string signingKeyURL(std::string_view endpoint);
// https, or plain http on loopback only.
Status checkEndpoint(std::string_view url);
std::string shopName(const Context& ctx, const config::Config& cfg, Settings& settings);
Error newCloudHTTPError(std::string_view op, int status, std::string_view body);
Registered registerLocked(const Context& ctx, const config::Config& cfg, Settings& settings, bool anonymous);

// The compiled-in signing key as the build gives it; tests replace it.
void setCompiledKeyForTest(std::optional<std::string> key);

// Writes bytes beside path under a "cv-" name, flushed, mode 0600, and
// renames it into place in a folder made owner-only; "create dir: …",
// "write: …" or "commit: …" on a failure, leaving no temporary file.
Status writeSecretFile(std::string_view path, std::string_view bytes);

// ---- the reporting policy and the automatic registration ----

using SettingGetter = std::function<std::string(std::string_view key)>;
// The policy's reason ("" when allowed); cfg may be absent.
std::string reportingAllowedWith(const Runtime* cfg, const SettingGetter& get, std::string_view version);
std::pair<bool, std::string> neverReports(const Runtime& cfg, std::string_view version);
std::chrono::nanoseconds autoBackoff(int n);
std::string errClass(const Error& err);
// Every wait of the enrolment's loops goes through it: false when the context
// ended. kickable waits also end at a kick of the automatic registration.
using WaitFunc = std::function<bool(const Context&, std::chrono::nanoseconds, bool kickable)>;
bool waitFor(const Context& ctx, std::chrono::nanoseconds d, bool kickable);
void setWaitForTest(WaitFunc f);  // empty: the real wait
void setJitterForTest(std::function<double()> f);  // in [-0.2, 0.2); empty: random
void autoRegisterLoop(const Context& ctx, const config::Config& cfg, Settings& settings);
void startAutoRegister(const Context& ctx, const config::Config& cfg, Settings& settings);

// ---- devices, credentials and the approval key's report ----

// The store id and token for a store call, by the rules of Effective.
std::pair<std::string, std::string> currentStoreAuth(const config::MarketplaceConfig& m);
Result<std::string> registerDeviceID(const Context& ctx, std::string_view device_id, std::string_view name,
                                     std::string_view version, const config::MarketplaceConfig& m,
                                     std::string_view till_id, std::string_view platform);
Status registerDevice(const Context& ctx, std::string_view name, Settings& settings,
                      const config::MarketplaceConfig& m);
void runDeviceTask(const Context& ctx, std::string name, Settings& settings, config::MarketplaceConfig m);

// 16 to 1024 of [A-Za-z0-9._~+/=-].
bool validRotatedToken(std::string_view token);
// Takes the credential into use at once and saves it; false when the save
// failed (it is retried at the next check-in).
bool adoptOwnCredential(const Context& ctx, Settings& settings, std::string_view token, std::string_view store_id);
void setUnsaved(bool unsaved);

enum class reportOutcome { kReported, kRefused, kRetry, kNotApplicable };
reportOutcome reportApprovalKeyOnce(const Context& ctx, const config::MarketplaceConfig& m);
void kickApprovalKeyReport(const config::MarketplaceConfig& m);
void kickApprovalKeyReportUnlessStopped(const Context& ctx, Settings& settings, const config::MarketplaceConfig& m);
void resetApprovalReportsForTest();

// ---- pairing, moves, replicas and restores ----

// Clears the cloud identity for a new device id (a replica keeps its store)
// and answers the store the till had; nothing of the old credential is used
// afterwards. With an adoption the new identity is written with it, in one
// settings write.
struct adoption {
  std::string device_id, store_id, merchant_id, token;
};
std::string switchIdentity(const Context& ctx, Settings& settings, bool replica, std::string_view device_id,
                           const std::optional<adoption>& adopt);
void storeLeft(const Context& ctx, std::string_view previous, std::string_view now);
// The store the till belongs to for pairing and redemption.
std::string ownStore(const Context& ctx, const config::Config& eff, Settings& settings, bool pinned);
void clearReplaced(const Context& ctx, Settings& settings);

void resetMoveState();
// Whether the move branch dealt with the code; its error when it did.
std::pair<bool, std::optional<Error>> pairMove(const Context& ctx, const config::Config& cfg, Settings& settings,
                                               std::string_view code);

bool repairCopiedIdentity(const Context& ctx, Settings& settings);
void replicaLoop(const Context& ctx, Settings& settings, config::MarketplaceConfig m);
std::optional<Error> registerOnReplica(const Context& ctx, Settings& settings, const config::MarketplaceConfig& m);

}  // namespace cv::enroll
