#pragma once
// The till's cloud identity and its enrolment: the device id minted once, the
// store id, merchant id and merchant token a registration earns, the fetched
// marketplace signing key, and the answer every cloud caller asks for, the
// effective configuration (Effective): the configured values overlaid with
// the learned identity, a value pinned in the environment always winning.
//
// Registration posts the device to the cloud's registration route and stores
// the answer. One registration-like exchange runs at a time (the attempt
// slot, bounded by the caller's context). The merchant token is sealed at rest
// and never logged. Safe from any thread once Init has run.

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/config.h"

namespace cv::db {
class DB;
}
namespace cv::tasks {
class Group;
}

namespace cv::enroll {

// How the enrolment reads and writes settings. An empty or missing value
// reads the same.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) = 0;
  virtual Status Set(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // The stored value of key; when there is none, value is stored first.
  // Atomic: two callers that race both answer the one value kept.
  virtual Result<std::string> GetOrCreate(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // All of them in one transaction.
  virtual Status SetMany(const Context& ctx, const std::map<std::string, std::string>& values) = 0;
};

// The settings store of the database: values of secret keys (the merchant
// token) are sealed with the process's secret-settings key and opened on read.
// Without open_sealed (the boot's checks before the key store is there) a
// sealed value reads as it is stored.
class DBSettings final : public Settings {
 public:
  explicit DBSettings(db::DB& db, bool open_sealed = true) : db_(&db), open_sealed_(open_sealed) {}
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override;
  Status Set(const Context& ctx, std::string_view key, std::string_view value) override;
  Result<std::string> GetOrCreate(const Context& ctx, std::string_view key, std::string_view value) override;
  Status SetMany(const Context& ctx, const std::map<std::string, std::string>& values) override;

 private:
  Result<std::string> stored(const Context& ctx, std::string_view key, std::string_view value);
  db::DB* db_;
  bool open_sealed_;
};

struct EnrolmentStatus {
  bool Registered = false;
  bool RedeemPending = false;  // the main till vouched for this till; it still has to redeem its credential
  std::string StoreID;
  std::string DeviceID;
};

// The enrolment start-up: loads the identity (minting the device id once),
// the pins and the vouched device, and overlays cfg in place. With
// start_tasks (the server) it starts the background work as it applies: the
// automatic registration, the device and replica tasks and the approval-key
// report, each in wg and ended with ctx; later registrations, pairings and
// moves report the key through the same. Without it (callers that need the
// identity alone) nothing runs in the background.
void Init(const Context& ctx, config::Config& cfg, Settings& settings, tasks::Group& wg, bool start_tasks = false);

config::Config Effective(const config::Config& cfg);
EnrolmentStatus CurrentStatus();
// The shop the till's cloud requests name: the one set in the environment
// ("CV_MARKETPLACE_STORE_ID") when there is one, else the status's store id.
std::string StoreInUse(const config::Config& cfg);
bool CredentialsComplete(const config::MarketplaceConfig& m);
bool HasCredentials(const config::Config& cfg);
bool AwaitingShopName(const Context& ctx, const config::Config& cfg, Settings& settings);
void ForgetReplicaVouch();

// The setup wizard's hold while it keeps a cloud pairing waiting: 35 minutes at most.
void HoldRegistration();
bool RegistrationHeld();
void ReleaseRegistration();

// Makes sure a signing key is known before a plug-in action, waiting at most 5 s.
config::Config EnsureSigningKey(const Context& ctx, const config::Config& cfg, Settings& settings);

// A refused cloud call of the enrolment.
struct RegisterHTTPError {
  std::string Op;  // empty for registration
  int Status = 0;
  std::string Code;
  std::string Body;  // at most 512 bytes, trimmed
  std::string Text() const;
  Error AsError() const;
};

extern const Error ErrEndpointNotConfigured;
extern const Error ErrAttemptNotStarted;
extern const Error ErrShopNotNamed;
extern const Error ErrKeyProofUnsupported;
extern const Error ErrCannotReconnect;
extern const Error ErrIdentityFromEnvironment;
// Every refusal of an endpoint that would carry the credential in the clear.
extern const Error ErrInsecureEndpoint;  // "cloud endpoint must use https (plain http only on loopback)"

struct Registered {
  EnrolmentStatus status;
  std::optional<Error> err;
};

// anonymous: the automatic and lazy registrations, which send neither the
// shop's name nor the device name and record the registration as automatic.
Registered RegisterNow(const Context& ctx, const config::Config& cfg, Settings& settings, bool anonymous = false);
Registered Reconnect(const Context& ctx, const config::Config& cfg, Settings& settings);
Registered StartAsNewStore(const Context& ctx, const config::Config& cfg, Settings& settings);
bool CanReconnect(const Context& ctx, Settings& settings);
config::Config EnsureRegistered(const Context& ctx, const config::Config& cfg, Settings& settings);

std::optional<Time> IsDeviceLive(const Error& err);  // the usable-from time (zero when unknown)
Time RegisterBlockedUntil(const Context& ctx, Settings& settings);
Time KeyRefusedAt(const Context& ctx, Settings& settings);
bool IsKeyRefused(const Error& err);
bool IsUpdateNeeded(const Error& err);
bool IsRateLimited(const Error& err);
bool IsStoreNotReusable(const Error& err);
bool IsServiceRefused(const Error& err);

// Whether the last registration was the automatic one, and whether staff
// stopped registration on this till ("registration.stopped").
void setAutoRegistered(const Context& ctx, Settings& settings, bool automatic);
bool registrationStopped(const Context& ctx, Settings& settings);

// This till's name as the cloud shows it: on an additional till the name its
// main till gave it ("sync.till_name"), else "till.name", else that one.
std::string DeviceName(const Context& ctx, Settings& settings);
// The till id this till reports: "sync.till_id", else the cloud's till id,
// else the LAN discovery id (made once).
Result<std::string> ReportedTillID(const Context& ctx, Settings& settings);

// Told the store id the till leaves whenever a registration takes it from
// one cloud shop to another (a new shop, a move, a pairing). Whoever keeps
// data of a shop that must go with it implements it (offsite: the backup
// keys of that shop) and installs it once; it depends on this package, so
// it is called through this interface. Called on the registration's thread.
class StoreLeaving {
 public:
  virtual ~StoreLeaving() = default;
  virtual void StoreLeft(std::string_view old_store) const = 0;
};
// Installs the listener (null: none).
void UseStoreLeaving(std::shared_ptr<const StoreLeaving> listener);

// https, or plain http on loopback only (ErrInsecureEndpoint): every cloud
// call carries the credential.
Status CheckCloudEndpoint(std::string_view url);

// What the sync agent hands the enrolment from a sync answer or refusal.
// A credential the cloud rotated for this device, when it has the
// credential's form and no token is pinned in the environment; with both
// texts empty only a failed save is tried again.
void ApplyRotatedCredential(const Context& ctx, Settings& settings, std::string_view device_id,
                            std::string_view device_token);
// The raw "pending_moves" and "ended_moves" of a sync answer.
void ApplySyncMoves(const Context& ctx, Settings& settings, std::string_view pending_json,
                    std::string_view ended_json);
// The shop's owner replaced this till by another device.
void MarkReplaced(const Context& ctx, Settings& settings, std::string_view by, std::string_view at);
// Stores again a rotated credential whose first save failed.
void retryUnsaved(const Context& ctx, Settings& settings);
// Whether this till may report about itself (change events, check-ins),
// under the flags of the configuration Init was given.
bool ReportingAllowed(const Context& ctx, Settings& settings);

// Told of every new credential: a successful registration, pairing,
// redemption and taken rotation. The cloud directives beside the page
// layer's start implement it (an end to a sign-in lock-out and a check-in at
// once) and install it when the cloud sync starts. Called on the
// enrolment's thread.
class CredentialWatch {
 public:
  virtual ~CredentialWatch() = default;
  virtual void CredentialChanged() const = 0;
};
// Installs the watch (null: none).
void UseCredentialWatch(std::shared_ptr<const CredentialWatch> watch);

}  // namespace cv::enroll
