#pragma once
// A link's connection for the fuzz targets, header-only: it gives its input
// in pieces of a chosen size and takes whatever is written. On the dialling
// side it holds the input back until the WebSocket upgrade request has been
// written whole, and then lets the target shape the answer with the
// Sec-WebSocket-Accept value that request asks for. And the link's reading
// of what then comes, to its end.

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/tilllink/peer.h"
#include "platform/http/response.h"

namespace cv::fuzz {

// The accept value for the key of a complete upgrade request; none while the
// request is still coming.
inline std::optional<std::string> UpgradeAccept(std::string_view request) {
  size_t at = request.find("Sec-WebSocket-Key: ");
  if (at == std::string_view::npos || request.find("\r\n\r\n") == std::string_view::npos) return std::nullopt;
  at += 19;
  std::string key(request.substr(at, request.find("\r\n", at) - at));
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sum);
  return Base64Encode(std::span<const unsigned char>(sum));
}

class ScriptedConn final : public http::Conn {
 public:
  // Turns the input into what the other end answers, given the accept value.
  using Answer = std::function<void(std::string& in, const std::string& accept)>;

  // Without answer the input is there from the start (the accepting side).
  ScriptedConn(std::string in, size_t piece, Answer answer = nullptr)
      : in_(std::move(in)), piece_(piece), answer_(std::move(answer)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail(Error("closed"));
    if (answer_) return Fail(Error("read before the upgrade was written"));
    size_t n = std::min({buf.size(), piece_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Write(std::string_view data) override {
    if (closed_) return Fail(Error("closed"));
    if (!answer_) return Ok();
    out_.append(data);
    if (auto accept = UpgradeAccept(out_)) {
      answer_(in_, *accept);
      answer_ = nullptr;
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
  Answer answer_;
  bool closed_ = false;
};

// Reads messages until the link fails or ends (at most 1000), each within the
// limit; then closes it.
inline void ReadToEnd(tilllink::Conn& link, int64_t limit) {
  for (int i = 0; i < 1000; ++i) {
    auto msg = link.Read(Context::Background());
    if (!msg) break;
    if (static_cast<int64_t>(msg->size()) > limit) __builtin_trap();
  }
  link.Close(1000, "done");
}

}  // namespace cv::fuzz
