/*
 * Sends two kinds of report to the marketplace: the state of a single install as a form post, and
 * the list of active plug-ins as JSON. They treat failure differently: Report logs it and returns
 * nothing, while ReportNow hands it back to its caller. Both check the address with secureOrLocal
 * before a bearer token is attached. ReportNow reads the opt-in setting first, and touches neither
 * the identity nor the plug-in table without it.
 */
#include "internal/plugins/market/telemetry.h"

#include <nlohmann/json.hpp>

#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/plugins/market/market.h"
#include "internal/settings/store.h"

namespace cv::plugins::market {

// Trims the endpoint and drops its trailing slashes, since Report appends a path that starts with
// one. An endpoint of slashes alone also ends up empty and gives null, so callers must check the
// result. The constructor is private, which rules out make_shared.
std::shared_ptr<MarketplaceReporter> MarketplaceReporter::New(std::string_view endpoint, std::string_view token,
                                                              std::optional<netaccess::Client> client) {
  std::string base = TrimmedCopy(endpoint);
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return nullptr;
  return std::shared_ptr<MarketplaceReporter>(new MarketplaceReporter(
      std::move(base), TrimmedCopy(token), client ? *client : netaccess::NewClient(std::chrono::seconds(10))));
}

void MarketplaceReporter::Report(const Context& ctx, std::string_view intent_id, std::string_view state,
                                 std::string_view error) const {
  if (TrimSpace(intent_id).empty()) return;
  std::string form = "state=" + PercentEncode(state);
  if (!error.empty()) form += "&error=" + PercentEncode(error);
  // Encoding keeps the intent id within one path segment: "a/b c" becomes "a%2Fb%20c" and cannot
  // add a path level.
  std::string url = base_ + "/ui/api/installs/" + PercentEncode(intent_id) + "/state";
  netaccess::Request req{.method = "POST", .url = url, .body = netaccess::StringBody(form),
                         .content_length = static_cast<int64_t>(form.size()), .max_response_body = 512};
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // The address check depends on the token. With one, an insecure address ends the report before
  // anything is sent; without one, there is no credential to protect and no Authorization header.
  if (!token_.empty()) {
    if (!secureOrLocal(url)) {
      logging::L().Warnf("[InstallReporter] build request failed: {}", ErrInsecureEndpoint);
      return;
    }
    req.headers.push_back({"Authorization", "Bearer " + token_});
  }
  auto res = client_.Do(ctx, req);
  if (!res) {
    logging::L().Warnf("[InstallReporter] report {} for {} failed: {}", state, intent_id, res.error());
  } else if (res->status < 300) {
    logging::L().Infof("[InstallReporter] reported {} for intent {}", state, intent_id);
  } else {
    logging::L().Warnf("[InstallReporter] report {} for {}: HTTP {} {}", state, intent_id, res->status,
                       TrimSpace(std::string_view(res->body).substr(0, 512)));
  }
}

// Reads the setting on each call, so a change takes effect with the next report. If that read
// fails, opt_in_ keeps its previous value.
Status TelemetryClient::ReportNow(const Context& ctx) {
  auto opt = settings::Store(db_).Get(ctx, "marketplace.telemetry_opt_in");
  if (!opt) return Fail(Wrap(opt.error(), "load opt-in status"));
  // Tests for a stored value first, then its text. Only "true" and "1" count, in exactly that
  // spelling; "TRUE" does not.
  opt_in_ = *opt && (**opt == "true" || **opt == "1");
  if (!opt_in_) return Ok();
  TelemetryIdentity id = identity_();
  if (id.EndpointURL.empty() || id.StoreID.empty() || id.Token.empty()) return Ok();
  auto rows = db_.Query(ctx, "SELECT id, version FROM plugins WHERE is_active = 1 ORDER BY id");
  if (!rows) return Fail(Wrap(rows.error(), "list installed plugins"));
  nlohmann::ordered_json statuses = nlohmann::ordered_json::array();
  while (rows->Next()) {
    std::string pid, version;
    if (auto st = rows->Scan(pid, version); !st) return Fail(Wrap(st.error(), "list installed plugins"));
    statuses.push_back({{"plugin_id", pid},
                        {"installed_version", version},
                        {"status", "enabled"},
                        {"source", "cloud"},
                        {"device_id", id.DeviceID}});
  }
  // The loop also ends when reading fails, so this check keeps a partial list from being sent as
  // the complete one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list installed plugins"));
  if (statuses.empty()) return Ok();
  // ordered_json keeps keys in insertion order, which together with ORDER BY id gives the same
  // body for the same rows.
  nlohmann::ordered_json body = {
      {"statuses", statuses}, {"merchant_id", id.MerchantID}, {"store_id", id.StoreID}};
  std::string url = id.EndpointURL + "/v1/telemetry/report";
  if (!secureOrLocal(url)) return Fail(Wrap(ErrInsecureEndpoint, "create telemetry request"));
  netaccess::Request req = netaccess::JSONPost(url, body.dump());
  req.headers.push_back({"Authorization", "Bearer " + id.Token});
  req.max_response_body = 0;
  auto res = client_.Do(ctx, req);
  if (!res) return Fail(Wrap(res.error(), "send telemetry report"));
  if (res->status < 200 || res->status > 299) return Fail(Errorf("telemetry report rejected: status {}", res->status));
  logging::L().Infof("[Telemetry] reported status for {} plugin(s)", statuses.size());
  return Ok();
}

}  // namespace cv::plugins::market
