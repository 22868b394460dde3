/*
 * Opens a fresh connection through dialDevice for each question asked. The status exchange then
 * gives its write and its read one shared deadline, which starts after the dial.
 */
#include "internal/discovery/escpos_probe.h"

#include <cstdint>

#include "internal/discovery/device_conn.h"

namespace cv::discovery {

namespace {

constexpr char kStatusRequest[] = {0x10, 0x04, 0x01};
// Bits 1 and 4 set, bits 0 and 7 clear.
constexpr uint8_t kFixedBitsMask = 0x93;
constexpr uint8_t kFixedBits = 0x12;

}  // namespace

bool Listens(const Context& ctx, const Hooks& hooks, std::string_view address, std::chrono::milliseconds timeout) {
  return dialDevice(ctx, hooks, address, timeout).has_value();
}

bool SpeaksESCPOS(const Context& ctx, const Hooks& hooks, std::string_view address) {
  auto socket = dialDevice(ctx, hooks, address, hooks.limits.dial);
  if (!socket) return false;
  DeviceConn conn(ctx, std::move(*socket));
  conn.SetDeadline(hooks.limits.status);
  if (!conn.WriteAll(std::string_view(kStatusRequest, sizeof kStatusRequest))) return false;
  char status = 0;
  auto got = conn.ReadSome(&status, 1);
  if (!got || *got != 1) return false;
  // The bits outside the mask vary with the printer's state: 0x1A & 0x93 gives 0x12 and passes,
  // 0x48 & 0x93 gives 0x00 and fails.
  return (static_cast<uint8_t>(status) & kFixedBitsMask) == kFixedBits;
}

}  // namespace cv::discovery
