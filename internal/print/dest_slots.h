#pragma once
// One job at a time per printer destination, across the whole process: every
// destination key ("network:<addr>", "device:<path>") has one slot, made on
// first use and kept for the life of the process. Jobs to different
// destinations run in parallel. Safe from any thread.

#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::print {

// The held slot of a destination; released by Release or when it goes.
// Move-only.
class destLease {
 public:
  struct Slot;

  destLease() = default;
  explicit destLease(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  destLease(destLease&&) noexcept = default;
  destLease& operator=(destLease&& o) noexcept;
  destLease(const destLease&) = delete;
  destLease& operator=(const destLease&) = delete;
  ~destLease() { Release(); }

  void Release();

 private:
  std::shared_ptr<Slot> slot_;
};

// Waits for the destination's slot; the context's error when it ends first,
// and then no slot is held. Waiting jobs are served in no defined order.
Result<destLease> acquireDest(const Context& ctx, std::string_view key);

}  // namespace cv::print
