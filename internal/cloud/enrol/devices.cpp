/*
 * Registers the till's device under its store, obtains claim codes, lists the store's devices and
 * reports the approval key, all with the store's token. runDeviceTask repeats registerDevice until
 * the cloud accepts, holding the attempt slot for each try but not while it waits. A successful
 * registration records the device id in the settings and kicks the key report, which runs as a
 * separate background task. Process-wide sets keep that report from running twice for the same
 * device and store.
 */
#include "internal/cloud/enrol/devices.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>

#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/approval_key.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/reporting_policy.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"
#include "internal/tasks/group.h"

namespace cv::enroll {

const Error ErrNotRegistered("till is not registered with the marketplace yet");

namespace {

using namespace std::chrono_literals;

// Indexed by pass; passes beyond the end repeat the last delay.
constexpr std::chrono::nanoseconds kDeviceRetry[] = {30s, 120s, 300s, 900s, 1800s};
// Unlike the device delays these run out: three waits, so at most four tries for each kick.
constexpr std::chrono::nanoseconds kReportRetry[] = {900s, 3600s, 21600s};
// 780 s are the 13 minutes promised in the header.
constexpr auto kClaimServed = 780s;

struct ClaimCache {
  std::mutex mu;
  // The store the code was issued for; a till that has changed store misses the cache.
  std::string store;
  ClaimInfo info;
  Time until{};
};
ClaimCache& claimCache() {
  // Allocated once and not destroyed, so a task still running at process exit can use it.
  static auto* c = new ClaimCache();
  return *c;
}

// The device/store pairs whose key the cloud took (or refused for good) in
// this process, and those with a report under way.
struct Reports {
  std::mutex mu;
  // Keys have the form device|store, so a till that moves to another store reports again.
  std::set<std::string> done, in_flight;
  std::atomic<bool> other_key_logged{false};
};
Reports& reports() {
  static auto* r = new Reports();
  return *r;
}

// A missing or non-string member reads as empty. contains must come first, since indexing a const
// object with an absent key is undefined.
std::string textOf(const nlohmann::json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}

}  // namespace

// Picks the store and token for a request from the config and the identity in memory, both under
// one lock so that they belong to the same identity. Memory wins unless the value is pinned: with
// tok-1 in the config and tok-2 in memory the result is tok-2, or tok-1 when the token is pinned.
// After an identity reset even an empty value in memory wins, so the old shop's credential does
// not linger.
std::pair<std::string, std::string> currentStoreAuth(const config::MarketplaceConfig& m) {
  std::shared_lock lock(state().mu);
  const State& s = state();
  std::string store = m.StoreID, token = m.MerchantToken;
  if ((!s.id.StoreID.empty() || s.identity_reset) && !s.store_pinned) store = s.id.StoreID;
  if (token.empty() || (!s.token_pinned && (!s.id.Token.empty() || s.identity_reset))) token = s.id.Token;
  return {store, token};
}

// Uses m as given, so the caller must have resolved the current store and token. Success returns
// the answer's redeem code, which is empty when the cloud sent none.
Result<std::string> registerDeviceID(const Context& ctx, std::string_view device_id, std::string_view name,
                                     std::string_view version, const config::MarketplaceConfig& m,
                                     std::string_view till_id, std::string_view platform) {
  if (m.StoreID.empty() || m.MerchantToken.empty()) return Fail(Error("no store identity yet"));
  nlohmann::json body = {{"store_id", m.StoreID},
                         {"device_id", device_id},
                         {"device_name", name.empty() ? std::string("Till") : std::string(name)},
                         {"version", version}};
  // A blank till id is left out of the body rather than sent empty.
  if (std::string till = TrimmedCopy(till_id); !till.empty()) body["till_id"] = till;
  if (!platform.empty()) body["platform"] = platform;
  auto resp = sendJSON(ctx, "POST", trimSlashes(m.EndpointURL) + "/v1/stores/devices/register", body.dump(),
                       m.MerchantToken, 16384);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200 && resp->status != 201) {
    return Fail(newCloudHTTPError("device register", resp->status, resp->body));
  }
  logging::L().Infof("enrolment: till registered as device {} under store {}", device_id, m.StoreID);
  return jsonMember(resp->body, {"data", "redeem_code"});
}

Status registerDevice(const Context& ctx, std::string_view name, Settings& settings,
                      const config::MarketplaceConfig& m) {
  std::string device;
  {
    std::shared_lock lock(state().mu);
    device = state().id.DeviceID;
  }
  // Not being able to read the till id does not stop the registration; it goes out without one.
  auto till = ReportedTillID(ctx, settings);
  auto code = registerDeviceID(ctx, device, name, buildinfo::Version(), m, till ? *till : "", platformText());
  if (!code) return Fail(code.error());
  // If this write fails the registration still counts, but the next start will not find the marker
  // and registers the device again.
  if (auto st = settings.Set(ctx, "marketplace.device_registered", device); !st) {
    logging::L().Warnf("enrolment: persist device_registered: {}", st.error());
  }
  kickApprovalKeyReport(m);
  return Ok();
}

void runDeviceTask(const Context& ctx, std::string name, Settings& settings, config::MarketplaceConfig m) {
  for (size_t pass = 0;; ++pass) {
    // False means the context ended while waiting for the slot, so there is nothing to release.
    if (!acquireAttempt(ctx)) return;
    std::optional<Error> err;
    bool stopped = registrationStopped(ctx, settings);
    if (!stopped) {
      // Read again on each pass, because the token can be rotated or the store changed during a
      // wait of up to half an hour.
      std::tie(m.StoreID, m.MerchantToken) = currentStoreAuth(m);
      if (auto st = registerDevice(ctx, name, settings, m); !st) err = st.error();
    }
    // Released before any wait, or a sleeping retry would block every other registration attempt.
    releaseAttempt();
    if (stopped) {
      // While registration is stopped nothing is sent; the state is looked at again after a
      // minute, or sooner when kicked.
      if (!waitFor(ctx, 60s, true)) return;
      continue;
    }
    if (!err) return;
    logging::L().Infof("enrolment: register device under store failed (will retry): {}", *err);
    // Pass 0 waits 30 s, pass 4 and later ones 1800 s.
    if (!waitFor(ctx, kDeviceRetry[std::min(pass, std::size(kDeviceRetry) - 1)], false)) return;
  }
}

Result<ClaimInfo> ClaimCode(const Context& ctx, const config::Config& cfg) {
  config::Config eff = Effective(cfg);
  auto [store, token] = currentStoreAuth(eff.Marketplace);
  if (eff.Marketplace.EndpointURL.empty() || store.empty() || token.empty()) return Fail(ErrNotRegistered);
  ClaimCache& cache = claimCache();
  {
    // The lock is not held during the request. Two callers that both miss each ask the cloud, and
    // the later answer stays in the cache.
    std::lock_guard lock(cache.mu);
    if (cache.store == store && clock::Now() < cache.until) return cache.info;
  }
  auto resp = sendJSON(ctx, "POST", trimSlashes(eff.Marketplace.EndpointURL) + "/v1/stores/claim-code",
                       nlohmann::json{{"store_id", store}}.dump(), token, 16384);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(newCloudHTTPError("claim-code", resp->status, resp->body));
  // Parsing without exceptions yields a discarded value on bad JSON, which then fails the object
  // check.
  nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_object()) {
    return Fail(Error("decode claim-code response: not a JSON object with data"));
  }
  const auto& d = j["data"];
  ClaimInfo info{textOf(d, "code"), textOf(d, "expires_at"), WebBase(eff.Marketplace.EndpointURL) + textOf(d, "claim_path")};
  if (info.Code.empty()) return Fail(Error("claim-code response missing code"));
  std::lock_guard lock(cache.mu);
  cache.store = store;
  cache.info = info;
  cache.until = clock::Now() + kClaimServed;
  return info;
}

void MarkOperatorClaimed(const Context& ctx, Settings& settings) { setAutoRegistered(ctx, settings, false); }

Result<std::vector<Device>> Fleet(const Context& ctx, const config::Config& cfg) {
  config::MarketplaceConfig m = Effective(cfg).Marketplace;
  if (m.EndpointURL.empty() || m.StoreID.empty() || m.MerchantToken.empty()) {
    return Fail(Error("till is not registered"));
  }
  auto resp = sendJSON(ctx, "GET", trimSlashes(m.EndpointURL) + "/v1/stores/devices?store_id=" + PercentEncode(m.StoreID),
                       "", m.MerchantToken, 1 << 20);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Errorf("fleet returned {}", resp->status));
  nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_object() || !j["data"].contains("devices") ||
      !j["data"]["devices"].is_array()) {
    return Fail(Error("decode fleet: not a device list"));
  }
  std::vector<Device> out;
  // An entry with missing fields stays in the list with empty strings.
  for (const auto& d : j["data"]["devices"]) {
    out.push_back({textOf(d, "device_id"), textOf(d, "name"), textOf(d, "version"), textOf(d, "first_seen"),
                   textOf(d, "last_seen")});
  }
  return out;
}

// ---- the approval key's report ----

reportOutcome reportApprovalKeyOnce(const Context& ctx, const config::MarketplaceConfig& given) {
  // Effective takes a whole config, hence the wrapper. Resolving on each call lets a retry use a
  // token that was rotated since the kick.
  config::Config in;
  in.Marketplace = given;
  config::MarketplaceConfig m = Effective(in).Marketplace;
  if (TrimSpace(m.EndpointURL).empty() || m.DeviceID.empty() || m.StoreID.empty() || m.MerchantToken.empty()) {
    return reportOutcome::kNotApplicable;
  }
  auto report = approvalkey::Store::Shared()->Report(m.DeviceID, m.StoreID);
  if (!report) return reportOutcome::kNotApplicable;
  nlohmann::json body = {
      {"store_id", m.StoreID},
      {"approval_key", {{"kid", report->kid}, {"public_key", report->public_key}, {"pop", report->pop}}}};
  auto resp = sendJSON(ctx, "POST", trimSlashes(m.EndpointURL) + "/v1/stores/devices/approval-key", body.dump(),
                       m.MerchantToken, 4096);
  if (!resp) {
    logging::L().Debugf("approval key report: cloud not reached: {}", resp.error());
    return reportOutcome::kRetry;
  }
  if (resp->status >= 200 && resp->status <= 299) {
    logging::L().Debugf("approval key reported (kid {})", report->kid);
    return reportOutcome::kReported;
  }
  // These answers settle the matter for this process: the caller marks the key as done and does
  // not retry.
  if (resp->status == 403 || resp->status == 404 || resp->status == 429) {
    logging::L().Debugf("approval key report not taken (HTTP {}); ignored", resp->status);
    return reportOutcome::kRefused;
  }
  if (resp->status == 409) {
    // exchange returns the previous value, so only the first conflict in the process is logged.
    if (!reports().other_key_logged.exchange(true)) {
      logging::L().Infof(
          "approval key: the cloud has a different key pinned for this till (kid {}); moving a till needs a support "
          "reset",
          report->kid);
    }
    return reportOutcome::kRefused;
  }
  logging::L().Debugf("approval key report failed (HTTP {})", resp->status);
  return reportOutcome::kRetry;
}

// Runs in the process's wait group and ends with the process context: a
// report kicked by a request does not outlive the till's stop.
void kickApprovalKeyReport(const config::MarketplaceConfig& given) {
  Runtime r = runtime();
  if (!r.tasks || !r.wg) return;
  config::Config in;
  in.Marketplace = given;
  config::MarketplaceConfig m = Effective(in).Marketplace;
  if (TrimSpace(given.EndpointURL).empty() || m.DeviceID.empty() || m.StoreID.empty() || m.MerchantToken.empty()) {
    return;
  }
  std::string key = m.DeviceID + "|" + m.StoreID;
  {
    Reports& rs = reports();
    // Checking both sets and inserting happen under one lock, so two kicks at the same moment
    // cannot both start a task.
    std::lock_guard lock(rs.mu);
    if (rs.done.count(key) || rs.in_flight.count(key)) return;
    rs.in_flight.insert(key);
  }
  // Captures copies, because the task outlives the caller's arguments.
  r.wg->Go("enroll.approvalKeyReport", [ctx = r.ctx, given, key] {
    // Clears the in-flight mark on every way out, including cancellation. It runs after the done
    // mark is set and its lock released, so the key is never briefly in neither set and the mutex
    // is not locked twice.
    struct Leave {
      std::string key;
      ~Leave() {
        std::lock_guard lock(reports().mu);
        reports().in_flight.erase(key);
      }
    } leave{key};
    for (size_t waits = 0;; ++waits) {
      reportOutcome o = reportApprovalKeyOnce(ctx, given);
      if (o == reportOutcome::kReported || o == reportOutcome::kRefused) {
        std::lock_guard lock(reports().mu);
        reports().done.insert(key);
        return;
      }
      // After the last try the key is in neither set, so a later kick may start over.
      if (o == reportOutcome::kNotApplicable || waits >= std::size(kReportRetry)) return;
      if (!waitFor(ctx, kReportRetry[waits], false)) return;
    }
  });
}

// Held back only when both are true: a till registered by its operator still reports its key while
// registration is stopped.
void kickApprovalKeyReportUnlessStopped(const Context& ctx, Settings& settings, const config::MarketplaceConfig& m) {
  if (Stopped(ctx, settings) && AutoRegistered(ctx, settings)) return;
  kickApprovalKeyReport(m);
}

// In-flight marks are left alone, since each running task removes its own.
void resetApprovalReportsForTest() {
  std::lock_guard lock(reports().mu);
  reports().done.clear();
}

}  // namespace cv::enroll
