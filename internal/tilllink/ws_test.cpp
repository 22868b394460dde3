#include "internal/tilllink/ws.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/base/base64.h"
#include "platform/http/server.h"
#include "tests/support/eventually.h"

namespace cv::tilllink {
namespace {

using namespace std::chrono_literals;

// The far end of a link as another WebSocket program would be: raw frames
// written and read by hand on one end of a socket pair.
class RawPeer {
 public:
  explicit RawPeer(int fd, bool masks) : fd_(fd), masks_(masks) {
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { ::close(fd_); }

  void Send(uint8_t first, std::string_view payload) {
    std::string f(1, static_cast<char>(first));
    const uint8_t mask_bit = masks_ ? 0x80 : 0;
    if (payload.size() < 126) {
      f += static_cast<char>(mask_bit | payload.size());
    } else {
      f += static_cast<char>(mask_bit | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    }
    std::string body(payload);
    if (masks_) {
      const char key[4] = {0x12, static_cast<char>(0xa5), 0x3c, static_cast<char>(0xff)};
      f.append(key, 4);
      for (size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % 4];
    }
    SendRaw(f + body);
  }
  void SendRaw(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

  struct Frame {
    uint8_t first = 0;
    bool masked = false;
    std::string payload;
  };
  // The next frame the link wrote, unmasked.
  std::optional<Frame> Next() {
    std::string head = Take(2);
    if (head.size() < 2) return std::nullopt;
    Frame f{static_cast<uint8_t>(head[0]), (static_cast<uint8_t>(head[1]) & 0x80) != 0, {}};
    size_t len = static_cast<uint8_t>(head[1]) & 0x7f;
    if (len == 126) {
      std::string ext = Take(2);
      len = (static_cast<uint8_t>(ext[0]) << 8) | static_cast<uint8_t>(ext[1]);
    }
    std::string key = f.masked ? Take(4) : std::string();
    f.payload = Take(len);
    for (size_t i = 0; f.masked && i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
    return f;
  }
  // Bytes up to the end of an HTTP head.
  std::string Head() {
    std::string h;
    while (h.find("\r\n\r\n") == std::string::npos) {
      std::string c = Take(1);
      if (c.empty()) break;
      h += c;
    }
    return h;
  }

 private:
  std::string Take(size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[4096];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  int fd_;
  bool masks_;
};

std::unique_ptr<http::Conn> connOf(int fd) { return http::NewStreamConn(http::NewTCPTransport(fd), "", "peer"); }

std::string closeBody(int code, std::string_view reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + std::string(reason);
}
int codeOf(const std::string& close_payload) {
  return close_payload.size() < 2 ? 0
                                  : (static_cast<uint8_t>(close_payload[0]) << 8) | static_cast<uint8_t>(close_payload[1]);
}

// The accepting end against a peer writing masked frames by hand: the answer
// to the upgrade, messages whole across fragments and control frames, pings
// answered, the size limit, other kinds of message refused, and the close
// codes of both ends.
TEST(WebSocket, TheAcceptingEndReadsAndAnswersFramesAsThePeerWroteThem) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RawPeer peer(sv[1], true);
  auto link = acceptOn(connOf(sv[0]), "dGhlIHNhbXBsZSBub25jZQ==", 64);
  ASSERT_TRUE(link) << link.error().message();
  const std::string answer = peer.Head();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Server: corvane-pos\r\n"), std::string::npos) << "no library version on the wire: " << answer;

  peer.Send(0x01, "hel");  // text, not final
  peer.Send(0x89, "are you there");  // a ping between the fragments
  peer.Send(0x80, "lo");  // the final continuation
  auto msg = (*link)->Read(Context::Background());
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(*msg, "hello");
  auto pong = peer.Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_FALSE(pong->masked);
  EXPECT_EQ(pong->payload, "are you there");

  ASSERT_TRUE((*link)->Write(Context::Background(), "{\"v\":1}"));
  auto text = peer.Next();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->first, 0x81) << "one final text frame";
  EXPECT_FALSE(text->masked);
  EXPECT_EQ(text->payload, "{\"v\":1}");
  auto taken = (*link)->TryWrite("small");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken) << "the peer took all before: a small frame goes at once";
  EXPECT_EQ(peer.Next()->payload, "small");

  peer.Send(0x82, "\x01\x02");
  auto binary = (*link)->Read(Context::Background());
  ASSERT_FALSE(binary);
  EXPECT_TRUE(Is(binary.error(), ErrNonText)) << binary.error().message();

  peer.Send(0x81, std::string(65, 'x'));
  auto large = (*link)->Read(Context::Background());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "websocket: message too large");
  // The link's owner ends it with its own code; the peer gets it and answers.
  std::thread closing([&] { (*link)->Close(close::kReplaced, "replaced by a newer link"); });
  std::optional<RawPeer::Frame> bye;
  for (int i = 0; i < 10 && (!bye || bye->first != 0x88); ++i) bye = peer.Next();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->first, 0x88);
  EXPECT_EQ(codeOf(bye->payload), close::kReplaced);
  EXPECT_EQ(bye->payload.substr(2), "replaced by a newer link");
  peer.Send(0x88, closeBody(close::kReplaced));
  closing.join();
}

TEST(WebSocket, ThePeersCloseIsEchoedAndItsCodeComesBack) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  RawPeer peer(sv[1], true);
  auto link = acceptOn(connOf(sv[0]), "dGhlIHNhbXBsZSBub25jZQ==", 1 << 16);
  ASSERT_TRUE(link);
  // Only the upgrade's head is taken off the wire; the close after it is under test.
  (void)peer.Head();
  peer.Send(0x88, closeBody(close::kRevoked, "revoked"));
  auto r = (*link)->Read(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(remoteCloseCode(r.error()), close::kRevoked) << r.error().message();
  auto echo = peer.Next();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->first, 0x88);
  EXPECT_EQ(codeOf(echo->payload), close::kRevoked);
  // The link has had its closing handshake: closing it sends nothing more.
  (*link)->Close(close::kNormal, "closed");
  EXPECT_FALSE(peer.Next());
}

// The dialling end against a server answering by hand: its upgrade request,
// masked frames, plain frames read, and a refusal's status, code and wait.
TEST(WebSocket, TheDiallingEndMasksItsFramesAndReadsARefusal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string request;
  std::thread server([&, fd = sv[1]] {
    RawPeer raw(fd, false);
    request = raw.Head();
    size_t at = request.find("Sec-WebSocket-Key: ");
    std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sum[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sum);
    raw.SendRaw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                Base64Encode(std::span<const unsigned char>(sum)) + "\r\n\r\n");
    raw.Send(0x81, "from the main till");
    auto f = raw.Next();
    if (f && f->masked) raw.Send(0x81, "echo " + f->payload);
    raw.Send(0x88, closeBody(close::kGoingAway));
    // The close's answer, or the end, only has to be read off the wire.
    (void)raw.Next();
  });
  auto link = upgradeOn(connOf(sv[0]), "ws://10.0.0.5:8080/api/sync/link", "pin", {{"Authorization", "Bearer b"}},
                        1 << 16, std::chrono::steady_clock::now() + testsupport::kHangLimit);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ((*link)->VerifiedPin(), "pin");
  EXPECT_EQ((*link)->Read(Context::Background()).value_or("?"), "from the main till");
  ASSERT_TRUE((*link)->Write(Context::Background(), "hi"));
  EXPECT_EQ((*link)->Read(Context::Background()).value_or("?"), "echo hi") << "the server unmasked what the link masked";
  auto end = (*link)->Read(Context::Background());
  ASSERT_FALSE(end);
  EXPECT_EQ(remoteCloseCode(end.error()), close::kGoingAway);
  server.join();
  EXPECT_TRUE(request.starts_with("GET /api/sync/link HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Host: 10.0.0.5:8080\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("Authorization: Bearer b\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("User-Agent"), std::string::npos) << request;

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread refusing([fd = sv[1]] {
    RawPeer raw(fd, false);
    // Only the upgrade's head is taken off the wire; the refusal after it is under test.
    (void)raw.Head();
    std::string body = R"({"error":{"code":"busy"}})";
    raw.SendRaw("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 30\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto refused = upgradeOn(connOf(sv[0]), "ws://10.0.0.5:8080/api/sync/link", "", {}, 1 << 16,
                           std::chrono::steady_clock::now() + testsupport::kHangLimit);
  refusing.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fleetlink: link refused: HTTP 503");
  const DialError* de = As<DialError>(refused.error());
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Status, 503);
  EXPECT_EQ(de->RetryAfter, 30s);
  EXPECT_EQ(de->Code, "busy");
}

}  // namespace
}  // namespace cv::tilllink
