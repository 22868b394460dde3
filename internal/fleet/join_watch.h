#pragma once
// A till that is not part of a fleet looks, at most every 300 s, for a main
// till on the shop's network, so that its pages can offer to join it. It
// offers nothing on a till that follows a main till, whose manager dismissed
// the offer, or that is paired with a cloud shop. Tick comes from one task;
// Found from any page at any time.

#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/fleet/till_discovery.h"

namespace cv::settings {
class Store;
}

namespace cv::fleet {

// "marketplace.paired_at", "marketplace.store_id" and "marketplace.token" all
// set (read errors count as blank).
bool PairedWithCloudShop(const Context& ctx, const settings::Store& settings);

class JoinWatch {
 public:
  explicit JoinWatch(std::shared_ptr<const settings::Store> settings);

  // Replaceable before use (tests).
  BrowseFunc browse;
  std::function<Time()> now;

  void Tick(const Context& ctx);
  // The main till last found, and whether one is held.
  std::pair<Candidate, bool> Found() const;

 private:
  std::shared_ptr<const settings::Store> settings_;
  mutable std::mutex mu_;
  Time last_browse_{};  // mu_
  Candidate candidate_;  // mu_
  bool found_ = false;   // mu_
};

}  // namespace cv::fleet
