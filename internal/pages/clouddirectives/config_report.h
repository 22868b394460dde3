#pragma once
// The configuration report of each check-in: the catalogue's structure
// (categories, modifier groups, option sets, kitchen stations) the cloud
// shows and edits, and on the main till its staff. Its gate sends it when it changed (SHA-256 of its
// sorted-key JSON) or 30 minutes after it was last accepted, and counts it as
// sent only once the check-in that carried it was accepted, so a failed post
// never leaves the cloud without a change. One gate per agent; safe from any
// thread.

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"

namespace cv::pages {
struct Deps;
}

namespace cv::clouddirectives {

inline constexpr size_t kConfigReportBudget = 1 << 20;

// The four lists as one object, or none when a source cannot be read.
std::optional<nlohmann::json> remoteConfigReport(const Context& ctx, const pages::Deps& deps);

// What the cloud has of a report (by version) and what the current check-in
// carries: the carried one counts as sent only after a check-in that was
// accepted and whose device report's post did not fail.
template <class V>
class reportLedger {
 public:
  void commit(bool accepted) {
    std::lock_guard lock(mu_);
    if (pending_ && accepted && !post_failed_) {
      sent_ = pending_;
      sent_at_ = clock::Now();
    }
    pending_.reset();
    post_failed_ = false;
  }
  void markPostFailed() {
    std::lock_guard lock(mu_);
    post_failed_ = true;
  }

 protected:
  std::mutex mu_;
  std::optional<V> sent_;     // mu_: the version the cloud has
  Time sent_at_{};            // mu_
  std::optional<V> pending_;  // mu_: the one in the current check-in
  bool post_failed_ = false;  // mu_
};

class configReportGate : public reportLedger<std::array<unsigned char, 32>> {
 public:
  // Copies the report's keys into the device record unless the cloud has it
  // already (same hash, accepted less than 30 minutes ago).
  void add(const Context& ctx, const pages::Deps& deps, nlohmann::ordered_json& record);
};

}  // namespace cv::clouddirectives
