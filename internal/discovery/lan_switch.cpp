/*
 * Keeps the switch in one atomic flag, so threads can share it without a lock.
 */
#include "internal/discovery/lan_switch.h"

#include <atomic>

namespace cv::discovery {

namespace {
std::atomic<bool> lan_disabled{false};
}  // namespace

void SetLANDisabled(bool disabled) { lan_disabled.store(disabled); }

bool LANDisabled() { return lan_disabled.load(); }

}  // namespace cv::discovery
