// Frames another till, a phone or the cloud sends on a link, as the link's
// end reads them: the WebSocket stream parses them (masks, lengths,
// fragments, control frames) over the link's own connection layer, which
// assembles messages within the size limit, answers pings and closes. The
// first byte picks the side (accepting: the frames come masked; dialling:
// the upgrade's answer comes first, then plain frames) and how the bytes
// arrive (one read at a time of 1 to 128 bytes, or all at once).
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/tilllink/ws.h"
#include "platform/http/response.h"

using namespace cv;

namespace {

constexpr int64_t kLimit = 4096;

// A connection that gives the input in pieces and keeps what is written;
// for the dialling side it answers the upgrade with the key it was sent.
class feed final : public http::Conn {
 public:
  feed(std::string in, size_t piece, bool answer) : in_(std::move(in)), piece_(piece), answer_(answer) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail(Error("closed"));
    if (answer_) return Fail(Error("no answer before the upgrade"));
    size_t n = std::min({buf.size(), piece_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Write(std::string_view data) override {
    if (closed_) return Fail(Error("closed"));
    if (answer_) {
      out_.append(data);
      if (size_t at = out_.find("Sec-WebSocket-Key: "); at != std::string::npos && out_.find("\r\n\r\n") != std::string::npos) {
        std::string key = out_.substr(at + 19, out_.find("\r\n", at) - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char sum[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sum);
        in_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              Base64Encode(std::span<const unsigned char>(sum)) + "\r\n\r\n" + in_;
        answer_ = false;
      }
    }
    return Ok();
  }
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  void Close() override { closed_ = true; }
  const std::string& remote_addr() const override { return remote_; }

 private:
  std::string in_, out_, remote_ = "fuzz";
  size_t pos_ = 0;
  size_t piece_;
  bool answer_;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool dialled = data[0] & 1;
  const size_t piece = (data[0] >> 1) == 0 ? SIZE_MAX : (data[0] >> 1);
  std::string frames(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto c = std::make_unique<feed>(std::move(frames), piece, dialled);
  auto link = dialled ? tilllink::upgradeOn(std::move(c), "ws://127.0.0.1:8080/api/sync/link", "", {}, kLimit,
                                           std::chrono::steady_clock::now() + std::chrono::seconds(5))
                      : tilllink::acceptOn(std::move(c), "dGhlIHNhbXBsZSBub25jZQ==", kLimit);
  if (!link) return 0;
  for (int i = 0; i < 1000; ++i) {
    auto msg = (*link)->Read(Context::Background());
    if (!msg) break;
    if (static_cast<int64_t>(msg->size()) > kLimit) __builtin_trap();
  }
  (*link)->Close(1000, "done");
  return 0;
}
