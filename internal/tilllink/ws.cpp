#include "internal/tilllink/ws.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/lantls/peer_transport.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace cv::tilllink {

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr auto kCloseLinger = std::chrono::seconds(1);

enum Op : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::string acceptKey(std::string_view key) {
  std::string in = std::string(key) + std::string(kGUID);
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), sum);
  return Base64Encode(std::span<const unsigned char>(sum));
}

std::string randomKey() {
  unsigned char raw[16];
  (void)RAND_bytes(raw, sizeof raw);  // a failed draw still gives a usable nonce
  return Base64Encode(std::span<const unsigned char>(raw));
}

bool hasToken(std::string_view header, std::string_view token) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    std::string_view part = TrimSpace(header.substr(start, comma == std::string_view::npos ? header.npos : comma - start));
    if (EqualFoldASCII(part, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

class wsConn final : public Conn {
 public:
  wsConn(std::unique_ptr<http::Conn> c, bool dialled, std::string pin, std::string leftover, int64_t read_limit)
      : c_(std::move(c)), dialled_(dialled), pin_(std::move(pin)), in_(std::move(leftover)), limit_(read_limit) {}
  ~wsConn() override { c_->Close(); }

  std::string VerifiedPin() const override { return pin_; }

  Result<std::string> Read(const Context&) override {
    std::lock_guard lock(read_mu_);
    return readMessage();
  }

  Status Write(const Context& ctx, std::string_view msg) override {
    std::lock_guard lock(wmu_);
    if (close_sent_) return Fail(Error("websocket: close sent"));
    c_->SetWriteDeadline(ctx.Deadline());
    return writeFrame(kText, msg);
  }

  Result<bool> TryWrite(std::string_view msg) override {
    std::unique_lock lock(wmu_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (close_sent_) return Fail(Error("websocket: close sent"));
    c_->SetWriteDeadline(Steady::now() + kCloseLinger);  // only if it was not taken whole after all
    return c_->WriteIfTaken(frameOf(kText, msg));
  }

  void Close(int code, std::string_view reason) override {
    bool drop = code == close::kGoingAway || code == close::kWriteTimeout || code == close::kBye ||
                (code == close::kNoFrame && dialled_);
    bool sent = false;
    if (!drop) {
      std::lock_guard lock(wmu_);
      if (!close_sent_) {
        std::string body;
        body.push_back(static_cast<char>((code >> 8) & 0xff));
        body.push_back(static_cast<char>(code & 0xff));
        body.append(reason.substr(0, 123));
        c_->SetWriteDeadline(Steady::now() + kCloseLinger);
        sent = static_cast<bool>(writeFrame(kClose, body));
        close_sent_ = true;
      }
    }
    if (sent && !got_close_.load()) {
      // Give the other end its close reply, so the frame is read before the
      // connection goes rather than lost to a reset.
      auto until = Steady::now() + kCloseLinger;
      std::unique_lock reading(read_mu_, std::try_to_lock);
      if (!reading.owns_lock()) {
        // The reader is in a read and will meet the reply.
        std::unique_lock lock(cmu_);
        ccv_.wait_until(lock, until, [&] { return got_close_.load(); });
      } else {
        c_->SetReadDeadline(until);
        while (!got_close_.load() && Steady::now() < until) {
          if (!readMessage()) break;
        }
      }
    }
    c_->Close();
  }

 private:
  Status fill(size_t n) {
    while (in_.size() - pos_ < n) {
      if (pos_ > 0 && pos_ == in_.size()) {
        in_.clear();
        pos_ = 0;
      }
      char buf[16384];
      auto got = c_->Read(buf);
      if (!got) return Fail(got.error());
      if (*got == 0) return Fail(Error("websocket: connection closed"));
      in_.append(buf, *got);
    }
    return Ok();
  }

  std::string take(size_t n) {
    std::string out = in_.substr(pos_, n);
    pos_ += n;
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
    return out;
  }

  Result<std::string> readMessage() {
    std::string msg;
    int msg_op = -1;
    for (;;) {
      if (auto st = fill(2); !st) return Fail(st.error());
      auto h0 = static_cast<uint8_t>(in_[pos_]), h1 = static_cast<uint8_t>(in_[pos_ + 1]);
      bool fin = h0 & 0x80;
      uint8_t op = h0 & 0x0f;
      bool masked = h1 & 0x80;
      uint64_t len = h1 & 0x7f;
      size_t head = 2;
      if (len == 126) head += 2;
      if (len == 127) head += 8;
      if (masked) head += 4;
      if (auto st = fill(head); !st) return Fail(st.error());
      std::string hdr = take(head);
      size_t at = 2;
      if (len == 126) {
        len = (static_cast<uint64_t>(static_cast<uint8_t>(hdr[2])) << 8) | static_cast<uint8_t>(hdr[3]);
        at = 4;
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(hdr[2 + i]);
        at = 10;
      }
      if (masked == dialled_) return Fail(Error("websocket: frame masking is wrong for this side"));
      if (len + msg.size() > static_cast<uint64_t>(limit_) + 131) return Fail(Error("websocket: message too large"));
      if (auto st = fill(len); !st) return Fail(st.error());
      std::string data = take(len);
      if (masked) maskPayload(data.data(), data.size(), reinterpret_cast<const unsigned char*>(hdr.data() + at));
      if (op == kClose) {
        int code = data.size() >= 2 ? (static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]) : 0;
        {
          std::lock_guard lock(wmu_);
          if (!close_sent_) {
            c_->SetWriteDeadline(Steady::now() + kCloseLinger);
            (void)writeFrame(kClose, data.substr(0, 2));  // the echo; the connection ends either way
            close_sent_ = true;
          }
        }
        {
          std::lock_guard lock(cmu_);
          got_close_.store(true);
        }
        ccv_.notify_all();
        return Fail(Error(fmt::format("websocket: close {} {}", code, data.size() > 2 ? data.substr(2) : ""))
                        .WithDetail(RemoteClose{code}));
      }
      if (op == kPing) {
        std::lock_guard lock(wmu_);
        if (!close_sent_) (void)writeFrame(kPong, data);  // a lost pong is the other end's time-out to judge
        continue;
      }
      if (op == kPong) continue;
      if (op != kCont) msg_op = op;
      if (msg.empty()) {
        msg = std::move(data);
      } else {
        msg += data;
      }
      if (static_cast<int64_t>(msg.size()) > limit_) return Fail(Error("websocket: message too large"));
      if (!fin) continue;
      if (msg_op != kText) return Fail(ErrNonText);
      return msg;
    }
  }

  // Under wmu_.
  Status writeFrame(uint8_t op, std::string_view data) { return c_->Write(frameOf(op, data)); }

  // Under wmu_ (the masking keys).
  std::string frameOf(uint8_t op, std::string_view data) {
    std::string f;
    f.reserve(data.size() + 14);
    f.push_back(static_cast<char>(0x80 | op));
    uint8_t mask_bit = dialled_ ? 0x80 : 0;
    if (data.size() < 126) {
      f.push_back(static_cast<char>(mask_bit | data.size()));
    } else if (data.size() <= 0xffff) {
      f.push_back(static_cast<char>(mask_bit | 126));
      f.push_back(static_cast<char>(data.size() >> 8));
      f.push_back(static_cast<char>(data.size() & 0xff));
    } else {
      f.push_back(static_cast<char>(mask_bit | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(data.size()) >> (8 * i)) & 0xff));
    }
    if (dialled_) {
      // Masking guards proxies, not secrets. Keys come from the random
      // source a batch at a time: a draw costs a system call here.
      if (mask_at_ == sizeof masks_) {
        (void)RAND_bytes(masks_, sizeof masks_);  // a failed draw still gives usable keys
        mask_at_ = 0;
      }
      const unsigned char* m = masks_ + mask_at_;
      mask_at_ += 4;
      f.append(reinterpret_cast<const char*>(m), 4);
      size_t start = f.size();
      f.append(data);
      maskPayload(f.data() + start, data.size(), m);
    } else {
      f.append(data);
    }
    return f;
  }

  std::unique_ptr<http::Conn> c_;
  const bool dialled_;
  const std::string pin_;
  std::string in_;
  size_t pos_ = 0;
  const int64_t limit_;
  std::mutex wmu_;
  bool close_sent_ = false;
  unsigned char masks_[256] = {};  // masking keys drawn ahead, under wmu_
  size_t mask_at_ = sizeof masks_;
  std::mutex read_mu_;  // held by the one reading
  std::atomic<bool> got_close_{false};
  std::mutex cmu_;
  std::condition_variable ccv_;
};

}  // namespace

// Eight bytes at a time.
void maskPayload(char* p, size_t n, const unsigned char* key) {
  uint64_t k8;
  unsigned char k[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::memcpy(&k8, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k8;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= static_cast<char>(key[i % 4]);
}

std::string refusalCode(std::string_view body) {
  if (body.empty()) return {};
  auto j = nlohmann::json::parse(body.substr(0, 4096), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto e = j.find("error");
  if (e == j.end() || !e->is_object()) return {};
  auto c = e->find("code");
  if (c == e->end() || !c->is_string()) return {};
  std::string code = c->get<std::string>();
  return code.size() <= 64 ? code : std::string();
}

nanoseconds retryAfterOf(std::string_view value) {
  value = TrimSpace(value);
  if (value.empty() || value.size() > 9) return {};
  int64_t n = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') return {};
    n = n * 10 + (ch - '0');
  }
  if (n <= 0) return {};
  return std::chrono::seconds(std::min<int64_t>(n, 3600));
}

Result<std::unique_ptr<Conn>> AcceptWebSocket(http::ResponseWriter& w, http::Request& r, int64_t read_limit) {
  const auto& h = r.header();
  std::string key(TrimSpace(h.Get("Sec-WebSocket-Key")));
  if (r.method() != "GET" || !hasToken(h.Get("Upgrade"), "websocket") || !hasToken(h.Get("Connection"), "upgrade") ||
      TrimSpace(h.Get("Sec-WebSocket-Version")) != "13" || key.empty()) {
    w.header().Set("Sec-WebSocket-Version", "13");
    http::PlainError(w, "Bad Request", 400);
    return Fail(Error("websocket: not a WebSocket upgrade"));
  }
  if (std::string_view origin = h.Get("Origin"); !origin.empty()) {
    auto o = lantls::splitURL(origin);
    if (!o || !EqualFoldASCII(o->authority, r.host())) {
      http::PlainError(w, "Forbidden", 403);
      return Fail(Error("websocket: request origin not allowed"));
    }
  }
  auto c = w.Hijack();
  if (!c) return Fail(c.error());
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n";
  (*c)->SetWriteDeadline(Steady::now() + std::chrono::seconds(10));
  if (auto st = (*c)->Write(answer); !st) return Fail(st.error());
  (*c)->SetWriteDeadline(std::nullopt);
  return std::unique_ptr<Conn>(std::make_unique<wsConn>(std::move(*c), false, "", "", read_limit));
}

namespace {

// The client's half of the upgrade over a connection already made.
Result<std::unique_ptr<Conn>> upgradeOver(lantls::Dialed d, const lantls::URLParts& u,
                                          std::vector<netaccess::Header> extra, Steady::time_point deadline,
                                          int64_t read_limit) {
  std::string key = randomKey();
  std::vector<netaccess::Header> headers = {{"Upgrade", "websocket"},
                                            {"Connection", "Upgrade"},
                                            {"Sec-WebSocket-Key", key},
                                            {"Sec-WebSocket-Version", "13"}};
  for (auto& h : extra) headers.push_back(std::move(h));
  auto ex = lantls::exchangeOver(*d.conn, "GET", u, headers, "", 4096, deadline, nullptr);
  if (!ex) return Fail(ex.error());
  if (ex->resp.status != 101) {
    DialError de{.Status = ex->resp.status,
                 .RetryAfter = retryAfterOf(ex->resp.Get("Retry-After")),
                 .Code = refusalCode(ex->resp.body)};
    return Fail(Error(fmt::format("fleetlink: link refused: HTTP {}", de.Status)).WithDetail(de));
  }
  if (TrimSpace(ex->resp.Get("Sec-WebSocket-Accept")) != acceptKey(key)) {
    return Fail(Error("websocket: the server's handshake answer does not match"));
  }
  d.conn->SetReadDeadline(std::nullopt);
  d.conn->SetWriteDeadline(std::nullopt);
  return std::unique_ptr<Conn>(
      std::make_unique<wsConn>(std::move(d.conn), true, d.pin, std::move(ex->leftover), read_limit));
}

}  // namespace

Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::string_view url, std::string_view bearer,
                                   int64_t read_limit) {
  auto u = lantls::splitURL(url);
  if (!u) return Fail(u.error());
  auto deadline = ctx.Deadline().value_or(Steady::now() + std::chrono::seconds(10));
  auto d = lantls::DialPeer(ctx, url, deadline);
  if (!d) return Fail(d.error());
  return upgradeOver(std::move(*d), *u, {{"Authorization", "Bearer " + std::string(bearer)}}, deadline, read_limit);
}

Result<std::unique_ptr<Conn>> dialPinned(const Context& ctx, std::string_view url, std::string_view pin,
                                         std::vector<netaccess::Header> headers, int64_t read_limit) {
  auto u = lantls::splitURL(url);
  if (!u) return Fail(u.error());
  auto deadline = ctx.Deadline().value_or(Steady::now() + std::chrono::seconds(10));
  auto d = lantls::DialConn(ctx, u->host, u->port, lantls::TLSMode::kPinned, {std::string(pin), ""}, deadline, nullptr);
  if (!d) return Fail(d.error());
  return upgradeOver(std::move(*d), *u, std::move(headers), deadline, read_limit);
}

}  // namespace cv::tilllink
