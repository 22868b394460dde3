/*
 * Keeps one bridge and one pinned flag, each set without touching the other; RegisteredBridge
 * returns a shared_ptr copy, so a caller's bridge outlives its replacement in the slot.
 */
#include "internal/kiosk/kiosk.h"

#include <mutex>
#include <shared_mutex>

namespace cv::kiosk {

namespace {

std::shared_mutex mu;
std::shared_ptr<Bridge> bridge_slot;
bool pinned_flag = false;

}  // namespace

void RegisterBridge(std::shared_ptr<Bridge> bridge) {
  std::unique_lock lock(mu);
  bridge_slot = std::move(bridge);
}

void SetKioskPinned(bool pinned) {
  std::unique_lock lock(mu);
  pinned_flag = pinned;
}

bool KioskPinned() {
  std::shared_lock lock(mu);
  return pinned_flag;
}

std::shared_ptr<Bridge> RegisteredBridge() {
  std::shared_lock lock(mu);
  return bridge_slot;
}

}  // namespace cv::kiosk
