/*
 * Keeps a flag per destination key that acquireDest waits on and sets, and that the lease clears
 * when released. Asking again for a key while holding its lease waits until the context ends.
 */
#include "internal/print/dest_slots.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cv::print {

struct destLease::Slot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool taken = false;
};

namespace {

std::shared_ptr<destLease::Slot> slotOf(std::string_view key) {
  static std::mutex mu;
  // Never deleted, so the map stays usable while other statics are destroyed at exit.
  static auto* slots = new std::unordered_map<std::string, std::shared_ptr<destLease::Slot>>();
  std::lock_guard lock(mu);
  auto& slot = (*slots)[std::string(key)];
  if (!slot) slot = std::make_shared<destLease::Slot>();
  return slot;
}

}  // namespace

destLease& destLease::operator=(destLease&& o) noexcept {
  if (this != &o) {
    Release();
    slot_ = std::move(o.slot_);
  }
  return *this;
}

void destLease::Release() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    slot_->taken = false;
  }
  // Must come before the reset, which gives up this lease's hold on the slot.
  slot_->cv.notify_all();
  slot_.reset();
}

Result<destLease> acquireDest(const Context& ctx, std::string_view key) {
  auto slot = slotOf(key);
  std::unique_lock lock(slot->mu);
  if (!WaitUntil(ctx, slot->cv, lock, [&] { return !slot->taken; })) {
    return Fail(ctx.Err().value_or(ErrCanceled));
  }
  slot->taken = true;
  return destLease(std::move(slot));
}

}  // namespace cv::print
