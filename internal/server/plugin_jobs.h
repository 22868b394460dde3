#pragma once
// The marketplace's background jobs: the opted-in plug-in telemetry every 5
// minutes and the revocation check every 30 minutes, each first one period
// after start. Started only with a marketplace endpoint and never in demo
// mode; every failure is logged and the next period tries again.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/plugins/market/telemetry.h"
#include "internal/server/server.h"

namespace cv::plugins::market {
class RevocationChecker;
}

namespace cv::server {

// The effective cloud values, read afresh for every report.
plugins::market::TelemetryIdentity telemetryIdentity(const config::Config& cfg);

class BackgroundJobs {
 public:
  BackgroundJobs(std::shared_ptr<db::DB> db, const config::Config& cfg, PluginHooks hooks);
  void Start(const Context& ctx, tasks::Group& wg);

  std::chrono::nanoseconds telemetryInterval = std::chrono::minutes(5);
  std::chrono::nanoseconds revocationInterval = std::chrono::minutes(30);

 private:
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<plugins::market::RevocationChecker> revocation_;  // none without an endpoint
  std::shared_ptr<plugins::market::TelemetryClient> telemetry_;
};

}  // namespace cv::server
