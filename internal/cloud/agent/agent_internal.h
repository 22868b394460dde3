#pragma once
// The agent's own routines, shared with its tests and benchmark.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/cloud/agent/services.h"
#include "internal/cloud/change_events.h"
#include "internal/config/config.h"
#include "internal/diagnostics/session.h"

namespace cv::enroll {
class Settings;
}
namespace cv::netaccess {
class Client;
class Transport;
struct Response;
}  // namespace cv::netaccess

namespace cv::cloudsync {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The diagnostics session's view of the settings.
class KVOver final : public diagnostics::KV {
 public:
  explicit KVOver(enroll::Settings& s) : s_(&s) {}
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) const override;
  Status Set(const Context& ctx, std::string_view key, std::string_view value) const override;

 private:
  enroll::Settings* s_;
};

// ---- requests -------------------------------------------------------------

inline constexpr size_t kErrorBodyLimit = 65536;
inline constexpr size_t kAnswerLimit = 1 << 20;          // every answer but the sync answer
inline constexpr size_t kSyncAnswerLimit = 32u << 20;    // the sync answer
inline constexpr int kMaxJSONDepth = 64;

struct ReplacedSignal {
  std::string By, At;
};

// A cloud answer that is not a success: "cloudsync: <path> returned <status>".
struct StatusError {
  std::string Path;
  int StatusCode = 0;
  std::chrono::nanoseconds RetryAfter{0};
  std::string Code;                        // 401 only
  std::optional<ReplacedSignal> Replaced;  // 401 only
};
Error statusError(StatusError e);
const StatusError* asStatusError(const Error& err);
// The status error of an answer that is not a success.
Error refusalOf(std::string_view path, const netaccess::Response& resp);

// "cloud answered <status> <code>: <message>".
struct CloudError {
  int Status = 0;
  std::string Code, Message;
};
Error cloudError(CloudError e);

// The client of every cloud call of the agent: 30 s a request, behind the
// outbound guard, no redirects followed. Tests and the benchmark put another
// transport under it.
netaccess::Client NewStoreClient(std::chrono::nanoseconds limit);
netaccess::Client storeClient();
void setStoreTransportForTest(std::shared_ptr<netaccess::Transport> t);

// The endpoint without trailing "/", refused unless https (or http on loopback).
Result<std::string> endpointBase(const config::Config& eff);

Result<std::string> postBody(const Context& ctx, const config::Config& cfg, std::string_view path,
                             const std::string& body, size_t answer_limit = kAnswerLimit);
Status postResult(const Context& ctx, const config::Config& cfg, std::string_view directive_id,
                  std::string_view status, std::string_view message, const std::string& data_json = "");

std::chrono::nanoseconds parseRetryAfter(std::string_view header, Time now);
std::chrono::nanoseconds retryAfterHint(const std::optional<Error>& err);
std::chrono::nanoseconds backoffWait(std::chrono::nanoseconds base, std::chrono::nanoseconds cap, int n, double r);
std::pair<std::string, std::string> parseCloudErrorEnvelope(std::string_view body);
CloudError decodeCloudError(const netaccess::Response& resp);
std::optional<ReplacedSignal> parseReplacedSignal(std::string_view body);
// JSON with at most kMaxJSONDepth levels; discarded otherwise.
json parseCapped(std::string_view text);

void logTickError(const std::optional<Error>& err);
void logPushError(std::string_view label, const Error& err);

// The credential refusals, shared with the status screens.
struct AuthTracker {
  std::mutex mu;
  int fails = 0;
  std::string code;
  void observe(const std::optional<Error>& err);
  bool lockedOut();
};
AuthTracker& authTracker();
// Moves on each EndAuthLockout.
std::atomic<uint64_t>& credentialGeneration();

// The catalogue-snapshot refusal guard.
void resetSnapshotGuard();
bool snapshotInBackoff();
std::pair<std::chrono::nanoseconds, bool> snapshotRefused(std::string_view reason);
bool snapshotOversize();

// Remembers up to 256 identifiers, then forgets them all.
class skipOnceLog {
 public:
  bool first(std::string_view id);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> seen_;
};

// ---- the loop ---------------------------------------------------------------

struct Tunables {
  std::chrono::nanoseconds tick_interval = std::chrono::seconds(120);
  std::chrono::nanoseconds first_wait = std::chrono::seconds(15);
};
// From "CV_TEST_CLOUDSYNC_TICK_MS" (a whole number of at least 200).
Tunables tunablesFrom(const char* env);
Tunables& tunables();

class scheduler {
 public:
  explicit scheduler(std::function<double()> rng) : rng_(std::move(rng)) {}
  std::chrono::nanoseconds firstWait();
  std::chrono::nanoseconds next(const std::optional<Error>& err);
  int fails() const { return fails_; }

 private:
  std::function<double()> rng_;
  int fails_ = 0;
};

struct TickResult {
  bool completed = false;
  std::optional<Error> err;
};
using TickFunc = std::function<TickResult(const Context&, const config::Config&, db::DB&, const Services&)>;
// The loop on the caller's thread until ctx ends; tick replaced in tests.
void runLoop(const Context& ctx, const config::Config& cfg, db::DB& db, const Services& services, const TickFunc& tick,
             std::function<double()> rng);

// ---- check-in and sync --------------------------------------------------------

struct directive {
  std::string ID, Type;
  json Payload = json::object();
  std::string CreatedBy;
  Time ServerTime{}, ReceivedAt{};
};

struct checkinPlan {
  bool post = true;
  std::array<unsigned char, 32> sum{};
  int64_t version = 0;
  bool version_set = false;
  void done(const config::Config& cfg);
};

struct syncRequest {
  std::string store_id;
  ojson devices = ojson::array();
  bool stop_report = false;
  std::optional<ojson> notices;
};

struct sentEvents {
  std::vector<std::string> ids;
  void ack(const Context& ctx, db::DB& db) const;
};

// What the exchange hands the tick.
struct exchangeResult {
  bool posted = false;
  std::vector<directive> directives;
  std::array<unsigned char, 32> sum{};
  bool sum_valid = false;
};

// The process's check-in memory.
void resetCheckinStateForTest();
// The till's LAN discovery id, made and stored on first use.
Result<std::string> lanDiscoveryTillID(const Context& ctx, enroll::Settings& s);

std::optional<std::array<unsigned char, 32>> stateHash(const ojson& devices);
syncRequest buildSyncRequest(const Context& ctx, const config::Config& cfg, enroll::Settings& settings,
                             const Services& services);
sentEvents attachChangeEvents(const Context& ctx, db::DB& db, enroll::Settings& settings, syncRequest& req);
Status planCheckin(const Context& ctx, const config::Config& cfg, enroll::Settings* settings, db::DB* db,
                   bool hash_failed, int64_t link_version, checkinPlan& plan);
struct checkinAnswer {
  int status = 0;
  int64_t link_version = 0;
};
Result<checkinAnswer> getCheckin(const Context& ctx, const config::Config& eff, bool known, int64_t version,
                                 std::string_view notices_revision = "");
Result<std::vector<directive>> pushSync(const Context& ctx, const config::Config& cfg, enroll::Settings& settings,
                                        const syncRequest& req,
                                        std::string* notices_block = nullptr);
void cacheEntitlement(const Context& ctx, enroll::Settings& settings, const json& block, Time now);
void confirmEntitlement(const Context& ctx, enroll::Settings& settings, Time now);
void recordLastCheckin(const Context& ctx, enroll::Settings& settings, Time t);
Result<exchangeResult> runExchange(const Context& ctx, const config::Config& cfg, db::DB& db,
                                   enroll::Settings& settings, const Services& services);
Status pushDeviceReportIfChanged(const Context& ctx, const config::Config& cfg, enroll::Settings& settings,
                                 bool earlier_valid, const Services& services, const std::array<unsigned char, 32>& earlier);
// Decodes a sync answer's body: its directives, or the decoding error.
Result<std::vector<directive>> decodeDirectives(const json& data);

// ---- directives ---------------------------------------------------------------

bool mainTillOnly(std::string_view kind);
bool catalogueChanging(std::string_view kind);
bool deviceReport(std::string_view kind);
bool deviceTargeted(std::string_view kind);
// Kinds whose effect lies outside the database: applied without a
// transaction once the result row is known to be writable.
bool outsideEffect(std::string_view kind);

struct outcome {
  std::string status, message, data_json;
};

// The picture download of "set_catalog_image", which the tick sets.
using ImageFetch = std::function<Result<std::string>(const Context&, const CatalogImageRef&)>;

// The tick's flags that the dispatch raises.
struct effectFlags {
  bool catalogue_changed = false;
  bool device_report_due = false;
  bool image_unreachable = false;  // for the directive in hand
  ImageFetch fetch_image;           // the tick's download, which raises image_unreachable
};

// What a directive must have checked outside its transaction before it runs
// in one (a till setting the plug-ins are asked about): its refusal, or none.
std::optional<outcome> preflight(const Context& ctx, const directive& d, const Services& services);
// A directive through its method of services; fetch downloads its picture.
outcome apply(const Context& ctx, db::Querier* q, const directive& d, const Services& services,
              const ImageFetch& fetch = {});
// known: the answer's stored results read before the walk (one query for
// all of them); none reads this directive's own.
void handleGenericDirective(const Context& ctx, const config::Config& cfg, db::DB& db, effectFlags& flags,
                            const directive& d, const Services& services,
                            const std::map<std::string, cloud::DirectiveResult>* known = nullptr);
void handleImportCustomers(const Context& ctx, const config::Config& cfg, db::DB& db, const directive& d,
                           const Services& services, const std::map<std::string, cloud::DirectiveResult>* known = nullptr);
void postStoredDirectiveResult(const Context& ctx, const config::Config& cfg, db::DB& db, std::string_view id,
                               std::string_view kind, std::string_view status, std::string_view message,
                               std::string_view data_json = "", bool posted = false);

// ---- payloads ---------------------------------------------------------------

// A reader's answer: ok false is a refusal; value absent when the key is.
template <class T>
struct opt {
  std::optional<T> value;
  bool ok = true;
};
opt<std::string> optStr(const json& p, std::string_view key);
opt<bool> optBool(const json& p, std::string_view key);
opt<int64_t> optInt(const json& p, std::string_view key);
opt<std::vector<std::string>> optIDs(const json& p, std::string_view key);

// The member of a JSON object; nothing when absent or p is no object.
const json* memberOf(const json& p, std::string_view key);
// String read: a JSON string trimmed, anything else empty.
std::string strOf(const json& p, std::string_view key);
std::optional<int64_t> intOf(const json& p, std::string_view key);
Result<std::vector<ModifierGroupOption>> modifierGroupOptions(const json& v);

// Each decoder answers its record and a refusal text (empty when accepted).
template <class T>
struct decoded {
  T value{};
  std::string refusal;
};
decoded<ItemPatch> decodeSaveItem(const json& p);
decoded<ItemPatch> decodeSetNetQuantity(const json& p);
decoded<std::vector<std::string>> decodeCategoryOrder(const json& p);
decoded<std::pair<std::string, std::vector<std::string>>> decodeCategoryItemOrder(const json& p);
decoded<ItemOptionSetsApply> decodeApplyItemOptionSets(const json& p);
decoded<UserDirective> decodeUserDirective(const directive& d);
decoded<RoleDirective> decodeRoleDirective(const directive& d);
decoded<cloudsync::PrintReport> decodePrintReport(const directive& d);
decoded<ImportCustomersDirective> decodeImportCustomers(const directive& d);
outcome applyCountStock(const Context& ctx, db::Querier* q, const directive& d, const Services& services);
// The kind whose decoder comes with its own push: channel orders. Until then
// their directives stay pending.
outcome applyChannelOrderDirective(const Context& ctx, const directive& d, const Services& services);
// "set_catalog_image": the payload checked, the download handed to the method.
decoded<CatalogImage> decodeCatalogImage(const json& p);
outcome applyCatalogImageDirective(const Context& ctx, const directive& d, const Services& services,
                                   const ImageFetch& fetch);
void handleGuestOrder(const Context& ctx, const config::Config& cfg, db::DB& db, const directive& d,
                      const Services& services);
// The picture download of "set_catalog_image"; ErrImageUnreachable when the
// cloud could not be reached.
extern const Error ErrImageUnreachable;  // "could not reach the cloud to download the image"
Result<std::string> fetchCatalogImage(const Context& ctx, const config::Config& cfg, const CatalogImageRef& ref);
decoded<catalog::CategorySave> decodeSaveCategory(const json& p);
decoded<catalog::OptionSetSave> decodeSaveOptionSet(const json& p);
decoded<catalog::VariantSave> decodeSaveItemVariant(const json& p);
decoded<catalog::ModifierGroupSave> decodeSaveModifierGroup(const json& p);

// ---- the cloud-mastered catalogue ---------------------------------------------

// Push, pull and failure report of one check-in on a main till whose
// catalogue master is "cloud"; whether the catalogue changed.
bool pullCloudCatalog(const Context& ctx, const config::Config& cfg, db::DB& db, const Services& services);

// ---- the tick ---------------------------------------------------------------

TickResult tick(const Context& ctx, const config::Config& cfg, db::DB& db, const Services& services);
std::string deviceTargetSkipReason(const directive& d, std::string_view own_device_id);
// A directive id the till refuses to answer: longer than 128 bytes or with control characters.
bool acceptableDirectiveID(std::string_view id);

}  // namespace cv::cloudsync
