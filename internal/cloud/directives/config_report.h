#pragma once
// The configuration report of each check-in: the catalogue's structure
// (categories, modifier groups, option sets, kitchen stations) the cloud
// shows and edits. Its gate sends it when it changed (SHA-256 of its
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

namespace cv::pages {
struct Deps;
}

namespace cv::clouddirectives {

inline constexpr size_t kConfigReportBudget = 1 << 20;

// The four lists as one object, or none when a source cannot be read.
std::optional<nlohmann::json> remoteConfigReport(const Context& ctx, const pages::Deps& deps);

class configReportGate {
 public:
  // Copies the report's keys into the device record unless the cloud has it
  // already (same hash, accepted less than 30 minutes ago).
  void add(const Context& ctx, const pages::Deps& deps, nlohmann::ordered_json& record);
  // After the check-in: what it carried is sent only when it was accepted.
  void commit(bool accepted);
  void markPostFailed();

 private:
  using Hash = std::array<unsigned char, 32>;
  std::mutex mu_;
  std::optional<Hash> sent_;   // mu_: the report the cloud has
  Time sent_at_{};             // mu_
  std::optional<Hash> pending_;  // mu_: the one in the current check-in
  bool post_failed_ = false;   // mu_
};

}  // namespace cv::clouddirectives
