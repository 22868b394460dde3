/*
 * Runs a background loop that compares the shop's figures with fixed limits and posts what stands
 * out as JSON. RunPass makes both checks in turn, and each alert goes out through Send. The cloud
 * identity is read anew at each step, so a till enrolled while running starts sending at its next
 * pass. Failures come back as a Status as far as RunPass, which logs them and goes on; nothing is
 * queued for a resend.
 */
#include "internal/alerts/alerts.h"

#include <atomic>
#include <climits>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/cloudid/cloudid.h"
#include "internal/logging/logger.h"
#include "internal/tasks/group.h"

namespace cv::alerts {

namespace {

constexpr double kHigh = 1.8;
constexpr double kLow = 0.4;
// Yesterday is one day back, so adding 7, 14, 21 and 28 days lands on the same weekday.
constexpr int kCompared[] = {8, 15, 22, 29};

std::string NotifyURL(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint + "/v1/stores/notify";
}

}  // namespace

// The locale falls back to "en" both when no callback is set and when it returns nothing. Only
// status 200 counts as delivered; another 2xx is an error.
Status Send(const Context& ctx, const Options& opts, std::string_view type, const nlohmann::json& payload) {
  cloudid::Identity id = cloudid::Current();
  if (!id.Enrolled()) return Ok();
  std::string locale = opts.locale ? opts.locale() : std::string();
  if (locale.empty()) locale = "en";
  // Keys in byte order: locale, payload, store_id, type.
  nlohmann::json body = {{"locale", locale}, {"payload", payload}, {"store_id", id.StoreID}, {"type", type}};
  std::string data = body.dump();
  netaccess::Request req;
  req.method = "POST";
  req.url = NotifyURL(id.EndpointURL);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + id.MerchantToken}};
  // The length is taken before data is moved into the body, which leaves the string unspecified.
  req.content_length = static_cast<int64_t>(data.size());
  req.body = netaccess::StringBody(std::move(data));
  req.max_response_body = 0;
  auto resp = opts.client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Errorf("notify returned {}", resp->status));
  return Ok();
}

Status RunDigest(const Context& ctx, const Options& opts) {
  // Checked before the figures, so a till that is not enrolled runs no stock queries and reports
  // no error for missing figures.
  if (!cloudid::Current().Enrolled()) return Ok();
  if (!opts.figures) return Fail(Error("no stock figures in this build"));
  auto untracked = opts.figures->StockUntracked(ctx);
  if (!untracked) return Fail(untracked.error());
  auto count = opts.figures->RunningOutCount(ctx, clock::Now() + std::chrono::seconds(1), *untracked);
  if (!count) return Fail(count.error());
  if (*count <= 0) return Ok();
  if (auto st = Send(ctx, opts, "low_stock_digest", {{"running_out", *count}}); !st) return st;
  logging::L().Infof("alerts: low-stock digest pushed ({} items)", *count);
  return Ok();
}

Unusual CheckUnusualSales(const Context& ctx, Figures& figures, Time now) {
  auto yesterday = figures.DayTotal(ctx, 1, now);
  if (!yesterday) return {};
  int64_t sum = 0;
  int counted = 0;
  for (int days : kCompared) {
    auto d = figures.DayTotal(ctx, days, now);
    // An unreadable day or one without sales is left out of both sum and count; taken as zero it
    // would pull the average down.
    if (!d || (d->count < 1 && d->total <= 0)) continue;
    sum += d->total;
    ++counted;
  }
  // A sum of zero would make the division below meaningless.
  if (counted < 3 || sum == 0) return {};
  double usual = static_cast<double>(sum) / counted;
  // Weeks of 150, 200 and 250 give a usual 200; a yesterday of 50 is then 0.25, below kLow, and is
  // reported as 25 percent.
  double ratio = static_cast<double>(yesterday->total) / usual;
  if (ratio <= kHigh && ratio >= kLow) return {};
  // The stores' figures are whole amounts, but their ratio may still be beyond
  // what a count holds.
  double pct = ratio * 100;
  // Converting a double outside the range of int64_t is undefined, so huge values are clamped
  // first; the rest are cut towards zero.
  int64_t ratio_pct = pct >= 9.2e18 ? INT64_MAX : (pct <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(pct));
  return {true, ratio_pct, yesterday->total};
}

// A failed digest does not stop the sales check. Enrolment is tested again because RunDigest also
// reports success when it skipped its work.
void RunPass(const Context& ctx, const Options& opts, Time now) {
  if (auto st = RunDigest(ctx, opts); !st) {
    logging::L().Warnf("alerts: digest push failed (will retry tomorrow): {}", st.error());
  }
  if (!opts.figures || !cloudid::Current().Enrolled()) return;
  Unusual u = CheckUnusualSales(ctx, *opts.figures, now);
  if (!u.unusual) return;
  if (auto st = Send(ctx, opts, "unusual_sales", {{"ratio_pct", u.ratio_pct}, {"total", u.total}}); !st) {
    logging::L().Warnf("alerts: unusual-sales push failed: {}", st.error());
  }
}

void Start(const Context& ctx, Options opts, tasks::Group& wg) {
  wg.Go("alerts.loop", [ctx, opts = std::move(opts)] {
    logging::RecoverAndLog("alerts.loop", [&] {
      if (!ctx.SleepFor(opts.first_delay)) return;
      // Keeps the notice to one line per run of the task, however many passes find the till not
      // enrolled.
      bool told = false;
      for (;;) {
        if (!cloudid::Current().Enrolled()) {
          if (!told) logging::L().Infof("alerts: this till is not registered with the cloud; no alerts are sent");
          told = true;
        } else {
          RunPass(ctx, opts, clock::Now());
        }
        if (!ctx.SleepFor(opts.interval)) return;
      }
    });
  });
}

}  // namespace cv::alerts
