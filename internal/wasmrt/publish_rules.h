#pragma once
// What plug-ins may publish: names in their own namespace, never in one of
// the till's, within a token bucket per plug-in. The bucket type also
// limits the lines a plug-in may log.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/plugins/manifest/event_names.h"

namespace cv::wasmrt {

// The event-name rule lives with the manifest, whose checks share it.
using plugins::manifest::CheckPluginEventName;
using plugins::manifest::ErrCoreNamespace;
using plugins::manifest::ErrNotSegments;
using plugins::manifest::ErrOutsideOwnNamespace;

// Token buckets per plug-in: `burst` tokens, refilled at `rate` a second in
// fractions. Buckets appear on first use and go with Forget. Thread-safe.
class RateLimiter {
 public:
  using Clock = std::function<Time()>;
  RateLimiter(double burst, double rate, Clock now = {});
  bool Allow(const std::string& plugin);
  // At most once a second per plug-in.
  bool ShouldAuditDrop(const std::string& plugin);
  void Forget(const std::string& plugin);
  void SetClock(Clock now);

 private:
  struct Bucket {
    double tokens;
    Time last;
  };
  Time now() const;
  const double burst_, rate_;
  std::mutex mu_;
  Clock now_;
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, Time> drop_audited_;
};

// Events published by plug-ins: 40 at once, 20 a second.
RateLimiter NewPublishRateLimiter();

}  // namespace cv::wasmrt
