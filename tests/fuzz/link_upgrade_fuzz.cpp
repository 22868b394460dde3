// What the till (or the cloud) a link is dialled to answers the upgrade
// with, as the dialling end reads it: the WebSocket stream parses the HTTP
// answer; a refusal gives its status, "Retry-After" and the code of its
// body, read by the link's refusal readers; a switch checks the answer's
// key and then reads frames. The first byte picks how the bytes arrive (one
// read at a time of 1 to 255 bytes, or all at once); the rest is the answer
// with every "@ACCEPT@" standing for the key the request's Sec-WebSocket-Key
// asks for, so that accepted upgrades reach the frames behind them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tilllink/ws.h"
#include "tests/fuzz/scripted_conn.h"

using namespace cv;

namespace {

constexpr int64_t kLimit = 4096;
constexpr std::string_view kAccept = "@ACCEPT@";

void withAccept(std::string& in, const std::string& accept) {
  for (size_t p = in.find(kAccept); p != std::string::npos; p = in.find(kAccept, p + accept.size())) {
    in.replace(p, kAccept.size(), accept);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  auto c = std::make_unique<fuzz::ScriptedConn>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece,
                                                 withAccept);
  auto link = tilllink::upgradeOn(std::move(c), "ws://127.0.0.1:8080/api/sync/link", "",
                                  {{"Authorization", "Bearer b"}}, kLimit,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!link) {
    if (const auto* de = As<tilllink::DialError>(link.error())) {
      if (de->Status > 999) __builtin_trap();
      if (de->RetryAfter < std::chrono::nanoseconds::zero() || de->RetryAfter > std::chrono::seconds(3600)) __builtin_trap();
      if (de->Code.size() > 64) __builtin_trap();
    }
    return 0;
  }
  fuzz::ReadToEnd(**link, kLimit);
  return 0;
}
