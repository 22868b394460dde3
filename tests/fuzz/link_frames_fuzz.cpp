// Frames another till, a phone or the cloud sends on a link, as the link's
// end reads them: the WebSocket stream parses them (masks, lengths,
// fragments, control frames) over the link's own connection layer, which
// assembles messages within the size limit, answers pings and closes. The
// first byte picks the side (accepting: the frames come masked; dialling:
// the upgrade's answer comes first, then plain frames) and how the bytes
// arrive (one read at a time of 1 to 128 bytes, or all at once).
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/tilllink/ws.h"
#include "tests/fuzz/scripted_conn.h"

using namespace cv;

namespace {

constexpr int64_t kLimit = 4096;

// The dialling side's answer to the upgrade, before the frames.
void switched(std::string& in, const std::string& accept) {
  in = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
       accept + "\r\n\r\n" + in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool dialled = data[0] & 1;
  const size_t piece = (data[0] >> 1) == 0 ? SIZE_MAX : (data[0] >> 1);
  std::string frames(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto c = std::make_unique<fuzz::ScriptedConn>(std::move(frames), piece,
                                                 dialled ? fuzz::ScriptedConn::Answer(switched) : nullptr);
  auto link = dialled ? tilllink::upgradeOn(std::move(c), "ws://127.0.0.1:8080/api/sync/link", "", {}, kLimit,
                                           std::chrono::steady_clock::now() + std::chrono::seconds(5))
                      : tilllink::acceptOn(std::move(c), "dGhlIHNhbXBsZSBub25jZQ==", kLimit);
  if (!link) return 0;
  fuzz::ReadToEnd(**link, kLimit);
  return 0;
}
