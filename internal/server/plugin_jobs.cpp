#include "internal/server/plugin_jobs.h"

#include "internal/cloud/enrol/enrol.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/plugins/market/market.h"
#include "internal/plugins/market/revocation.h"
#include "internal/tasks/group.h"

namespace cv::server {

plugins::market::TelemetryIdentity telemetryIdentity(const config::Config& cfg) {
  config::Config eff = enroll::Effective(cfg);
  const config::MarketplaceConfig& m = eff.Marketplace;
  enroll::EnrolmentStatus st = enroll::CurrentStatus();
  return {.EndpointURL = m.EndpointURL,
          .DeviceID = st.DeviceID.empty() ? plugins::market::DeviceIDFromConfig(&m) : st.DeviceID,
          .MerchantID = m.ClientID,
          .StoreID = m.StoreID,
          .Token = m.MerchantToken};
}

BackgroundJobs::BackgroundJobs(std::shared_ptr<db::DB> db, const config::Config& cfg, PluginHooks hooks)
    : db_(std::move(db)) {
  auto client = [] { return netaccess::NewClient(std::chrono::seconds(30)); };
  if (!cfg.Marketplace.EndpointURL.empty()) {
    revocation_ = std::make_shared<plugins::market::RevocationChecker>(
        *db_, cfg.Marketplace.EndpointURL, client(), std::move(hooks.stop_plugin), std::move(hooks.reload));
  }
  telemetry_ = std::make_shared<plugins::market::TelemetryClient>(
      *db_, [cfg] { return telemetryIdentity(cfg); }, client());
}

void BackgroundJobs::Start(const Context& ctx, tasks::Group& wg) {
  // The clients hold the database by reference: the tasks keep it alive.
  wg.Go("server.telemetry", [ctx, db = db_, t = telemetry_, every = telemetryInterval] {
    while (ctx.SleepFor(every)) {
      if (auto st = t->ReportNow(ctx); !st) logging::Printf("[BackgroundJobs] [Scheduler] telemetry report failed: {}", st.error());
    }
  });
  wg.Go("server.revocation", [ctx, db = db_, r = revocation_, every = revocationInterval] {
    while (ctx.SleepFor(every)) {
      if (!r) continue;
      logging::Printf("[BackgroundJobs] [Scheduler] checking for revoked plugins");
      auto n = r->SyncRevocations(ctx);
      if (!n) {
        logging::Printf("[BackgroundJobs] [Scheduler] revocation sync failed: {}", n.error());
      } else if (*n > 0) {
        logging::Printf("[BackgroundJobs] [Scheduler] disabled {} revoked plugins", *n);
      }
    }
  });
}

}  // namespace cv::server
