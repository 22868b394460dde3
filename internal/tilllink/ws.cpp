#include "internal/tilllink/ws.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/text.h"
#include "internal/lantls/peer_transport.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace cv::tilllink {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Steady = std::chrono::steady_clock;
using beast::error_code;

constexpr auto kCloseLinger = std::chrono::seconds(1);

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

// What the link's reader, its writers and a closing thread share: the
// connection and the lock that one of them holds while it is inside the
// WebSocket stream. The lock is let go while a read or a write waits on the
// network, so that the reader reads while a writer waits for the other end
// to take a frame (and the other way round); frames are written whole, one
// after the other, by whoever holds the writer's lock.
struct shared {
  std::unique_ptr<http::Conn> conn;
  std::string leftover;  // read past the upgrade, taken first
  std::mutex mu;         // held inside the stream, let go while waiting on the network
  std::unique_lock<std::mutex>* held = nullptr;  // the lock of the thread inside the stream
  std::mutex wmu;        // one frame writer at a time; taken before mu
  // The thread holding wmu, or none: set and cleared by that thread under wmu
  // alone, read by the reader under mu to see whether it holds wmu itself.
  std::atomic<std::thread::id> writer;
  bool reading = false;    // a reader is inside the stream (read_some may have let mu go)
  std::thread::id reader;
  bool close_sent = false;
};

// The WebSocket stream's next layer: blocking reads and writes on the link's
// connection. Used synchronously only; the executor is never run.
class linkStream {
 public:
  using executor_type = asio::io_context::executor_type;

  explicit linkStream(shared* s) : s_(s) {}

  executor_type get_executor() noexcept {
    static asio::io_context* io = new asio::io_context();  // never run; lives for the process
    return io->get_executor();
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    // While the reader reads, a thread closing the link writes its close frame
    // and leaves the reply to the reader.
    if (s_->reading && s_->reader != std::this_thread::get_id()) {
      ec = asio::error::operation_aborted;
      return 0;
    }
    auto b = asio::buffer_sequence_begin(buffers);
    for (; b != asio::buffer_sequence_end(buffers) && asio::buffer(*b).size() == 0; ++b) {
    }
    if (b == asio::buffer_sequence_end(buffers)) return 0;
    asio::mutable_buffer into = *b;
    if (!s_->leftover.empty()) {
      size_t n = std::min(into.size(), s_->leftover.size());
      std::memcpy(into.data(), s_->leftover.data(), n);
      s_->leftover.erase(0, n);
      return n;
    }
    auto* lock = s_->held;
    lock->unlock();
    auto got = s_->conn->Read(std::span<char>(static_cast<char*>(into.data()), into.size()));
    lock->lock();
    s_->held = lock;
    if (!got) {
      ec = asio::error::connection_aborted;
      return 0;
    }
    if (*got == 0) ec = asio::error::eof;
    return *got;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes every byte: a frame never goes out in parts between others.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    auto* lock = s_->held;
    // The reader's own frames (a pong, the echo of a close) wait for the
    // frame being written to end; the writer's lock comes before mu.
    std::unique_lock<std::mutex> own;
    if (s_->writer.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      lock->unlock();
      own = std::unique_lock(s_->wmu);
      lock->lock();
      s_->held = lock;
      s_->writer.store(std::this_thread::get_id());
    }
    // A frame's head and its payload go out in one write where they are small.
    const size_t n = asio::buffer_size(buffers);
    std::string joined;
    if (n <= kJoinMax) {
      joined.resize(n);
      asio::buffer_copy(asio::buffer(joined), buffers);
    }
    lock->unlock();
    Status st = Ok();
    if (n <= kJoinMax) {
      st = s_->conn->Write(joined);
    } else {
      for (auto b = asio::buffer_sequence_begin(buffers); st && b != asio::buffer_sequence_end(buffers); ++b) {
        asio::const_buffer part = *b;
        if (part.size() > 0) st = s_->conn->Write(std::string_view(static_cast<const char*>(part.data()), part.size()));
      }
    }
    if (!st) ec = asio::error::connection_aborted;
    lock->lock();
    s_->held = lock;
    if (own.owns_lock()) {
      s_->writer.store(std::thread::id{});
      own.unlock();
    }
    return ec ? 0 : n;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr size_t kJoinMax = 16384;
  shared* s_;
};

// The link closes its connection itself, once the closing handshake had its
// linger.
void teardown(beast::role_type, linkStream&, error_code& ec) { ec = {}; }

// Marks the holder of mu for the stream's next layer.
class inside {
 public:
  explicit inside(shared& s) : s_(s), lock_(s.mu) { s_.held = &lock_; }
  ~inside() { s_.held = nullptr; }

 private:
  shared& s_;
  std::unique_lock<std::mutex> lock_;
};

// Marks the holder of the writer's lock.
class writing {
 public:
  explicit writing(shared& s) : s_(s), lock_(s.wmu) { s_.writer.store(std::this_thread::get_id()); }
  writing(shared& s, std::try_to_lock_t) : s_(s), lock_(s.wmu, std::try_to_lock) {
    if (lock_.owns_lock()) s_.writer.store(std::this_thread::get_id());
  }
  ~writing() {
    if (lock_.owns_lock()) s_.writer.store(std::thread::id{});
  }
  bool owns() const { return lock_.owns_lock(); }

 private:
  shared& s_;
  std::unique_lock<std::mutex> lock_;
};

class wsConn final : public Conn {
 public:
  wsConn(std::unique_ptr<http::Conn> c, bool dialled, std::string pin, int64_t read_limit)
      : dialled_(dialled), pin_(std::move(pin)), limit_(read_limit), ws_(&s_) {
    s_.conn = std::move(c);
    ws_.auto_fragment(false);
    // The size limit is the link's own, below: a message too large ends the
    // link as every failed read does, with the close code its owner chooses.
    ws_.read_message_max(0);
    // Timeouts are the connection's own (its read and write deadlines); the stream's are for its asynchronous use.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  }
  ~wsConn() override { s_.conn->Close(); }

  websocket::stream<linkStream, false>& stream() { return ws_; }
  shared& state() { return s_; }

  std::string VerifiedPin() const override { return pin_; }

  Result<std::string> Read(const Context&) override {
    std::lock_guard reading(read_mu_);
    return readMessage();
  }

  Status Write(const Context& ctx, std::string_view msg) override {
    writing w(s_);
    inside in(s_);
    if (s_.close_sent) return Fail(Error("websocket: close sent"));
    s_.conn->SetWriteDeadline(ctx.Deadline());
    return writeText(msg);
  }

  Result<bool> TryWrite(std::string_view msg) override {
    // A frame the connection takes whole now: the other end has taken all
    // that went before (an empty write asks), and the frame is small.
    if (msg.size() + kFrameHead > kTakenWriteMax) return false;
    writing w(s_, std::try_to_lock);
    if (!w.owns()) return false;
    inside in(s_);
    if (s_.close_sent) return Fail(Error("websocket: close sent"));
    auto taken = s_.conn->WriteIfTaken("");
    if (!taken) return Fail(taken.error());
    if (!*taken) return false;
    s_.conn->SetWriteDeadline(Steady::now() + kCloseLinger);  // only if it was not taken whole after all
    if (auto st = writeText(msg); !st) return Fail(st.error());
    return true;
  }

  void Close(int code, std::string_view reason) override {
    bool drop = code == close::kGoingAway || code == close::kWriteTimeout || code == close::kBye ||
                (code == close::kNoFrame && dialled_);
    bool sent = false, reader_waits = false;
    if (!drop) {
      writing w(s_);
      inside in(s_);
      // A link whose other end already closed it has had its echo.
      if (!s_.close_sent && ws_.is_open()) {
        s_.close_sent = true;
        reader_waits = s_.reading;
        s_.conn->SetWriteDeadline(Steady::now() + kCloseLinger);
        if (!reader_waits) s_.conn->SetReadDeadline(Steady::now() + kCloseLinger);
        error_code ec;
        // Alone, the close reads the other end's reply itself; beside a
        // reader it writes its frame and leaves the reply to the reader.
        ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason.substr(0, 123)), ec);
        sent = !ec || reader_waits;
      }
    }
    if (sent && reader_waits) {
      // Give the other end its close reply, so the frame is read before the
      // connection goes rather than lost to a reset.
      std::unique_lock lock(cmu_);
      ccv_.wait_until(lock, Steady::now() + kCloseLinger, [&] { return answered_; });
    }
    s_.conn->Close();
  }

 private:
  // Writes above this fit an empty send buffer whole whatever the other end's
  // window (the connection's own bound), with a frame's head of at most 14 bytes.
  static constexpr size_t kTakenWriteMax = 2048;
  static constexpr size_t kFrameHead = 14;

  // Under both locks.
  Status writeText(std::string_view msg) {
    error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(msg.data(), msg.size()), ec);
    if (ec) return Fail(Error(fmt::format("websocket: write: {}", ec.message())));
    return Ok();
  }

  // Under read_mu_.
  Result<std::string> readMessage() {
    inside in(s_);
    // A close under way reads the other end's reply itself.
    if (s_.close_sent) return Fail(Error("websocket: close sent"));
    s_.reading = true;
    s_.reader = std::this_thread::get_id();
    std::string msg;
    auto buf = asio::dynamic_buffer(msg);
    error_code ec;
    bool too_large = false;
    do {
      // Never more than one byte past the limit is taken in.
      const size_t room = static_cast<size_t>(limit_) + 1 - std::min(msg.size(), static_cast<size_t>(limit_));
      ws_.read_some(buf, room, ec);
      if (!ec && msg.size() > static_cast<size_t>(limit_)) too_large = true;
    } while (!ec && !too_large && !ws_.is_message_done());
    s_.reading = false;
    s_.reader = {};
    if (s_.close_sent) {
      // Whatever came after this end's close frame: the other end read it.
      {
        std::lock_guard lock(cmu_);
        answered_ = true;
      }
      ccv_.notify_all();
    }
    if (too_large) return Fail(Error("websocket: message too large"));
    if (ec == websocket::error::closed) {
      const auto& cr = ws_.reason();
      const int code = static_cast<int>(cr.code);
      std::string text(cr.reason.data(), cr.reason.size());
      return Fail(Error(fmt::format("websocket: close {} {}", code == websocket::close_code::none ? 0 : code, text))
                      .WithDetail(RemoteClose{code == websocket::close_code::none ? 0 : code}));
    }
    if (ec) return Fail(Error(fmt::format("websocket: {}", ec.message())));
    if (!ws_.got_text()) return Fail(ErrNonText);
    return msg;
  }

  shared s_;
  const bool dialled_;
  const std::string pin_;
  const int64_t limit_;
  websocket::stream<linkStream, false> ws_;
  std::mutex read_mu_;  // held by the one reading
  std::mutex cmu_;
  std::condition_variable ccv_;
  bool answered_ = false;
};

// The upgrade's fields: the caller's own added to the request; the answer
// names the program, not the library and its version.
struct linkFields {
  std::vector<netaccess::Header> extra;
  void operator()(websocket::request_type& req) const {
    for (const auto& h : extra) req.set(h.name, h.value);
  }
  void operator()(websocket::response_type& res) const { res.set(beast::http::field::server, "corvane-pos"); }
};

void plainHandshake(websocket::stream<linkStream, false>& ws, std::vector<netaccess::Header> extra) {
  ws.set_option(websocket::stream_base::decorator(linkFields{std::move(extra)}));
}

}  // namespace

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
  return acceptOn(std::move(*c), key, read_limit);
}

Result<std::unique_ptr<Conn>> acceptOn(std::unique_ptr<http::Conn> c, std::string_view key, int64_t read_limit) {
  c->SetWriteDeadline(Steady::now() + std::chrono::seconds(10));
  auto conn = std::make_unique<wsConn>(std::move(c), false, "", read_limit);
  // The upgrade as the server read it, for the stream to answer.
  websocket::request_type req;
  req.method(beast::http::verb::get);
  req.target("/");
  req.version(11);
  req.set(beast::http::field::host, "till");
  req.set(beast::http::field::upgrade, "websocket");
  req.set(beast::http::field::connection, "Upgrade");
  req.set(beast::http::field::sec_websocket_key, key);
  req.set(beast::http::field::sec_websocket_version, "13");
  plainHandshake(conn->stream(), {});
  error_code ec;
  {
    writing wr(conn->state());
    inside in(conn->state());
    conn->stream().accept(req, ec);
  }
  if (ec) return Fail(Error(fmt::format("websocket: upgrade: {}", ec.message())));
  conn->state().conn->SetWriteDeadline(std::nullopt);
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<std::unique_ptr<Conn>> upgradeOn(std::unique_ptr<http::Conn> c, std::string_view url, std::string pin,
                                        std::vector<netaccess::Header> extra, int64_t read_limit,
                                        Steady::time_point deadline) {
  auto u = lantls::splitURL(url);
  if (!u) return Fail(u.error());
  c->SetReadDeadline(deadline);
  c->SetWriteDeadline(deadline);
  auto conn = std::make_unique<wsConn>(std::move(c), true, std::move(pin), read_limit);
  plainHandshake(conn->stream(), std::move(extra));
  websocket::response_type res;
  error_code ec;
  {
    writing wr(conn->state());
    inside in(conn->state());
    conn->stream().handshake(res, u->authority, u->target, ec);
  }
  if (ec == websocket::error::upgrade_declined) {
    DialError de{.Status = static_cast<int>(res.result_int()),
                 .RetryAfter = retryAfterOf(res[beast::http::field::retry_after]),
                 .Code = refusalCode(res.body())};
    return Fail(Error(fmt::format("fleetlink: link refused: HTTP {}", de.Status)).WithDetail(de));
  }
  if (ec == websocket::error::bad_sec_accept) return Fail(Error("websocket: the server's handshake answer does not match"));
  if (ec) return Fail(Error(fmt::format("websocket: upgrade: {}", ec.message())));
  conn->state().conn->SetReadDeadline(std::nullopt);
  conn->state().conn->SetWriteDeadline(std::nullopt);
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::string_view url, std::string_view bearer,
                                   int64_t read_limit) {
  auto u = lantls::splitURL(url);
  if (!u) return Fail(u.error());
  auto deadline = ctx.Deadline().value_or(Steady::now() + std::chrono::seconds(10));
  auto d = lantls::DialPeer(ctx, url, deadline);
  if (!d) return Fail(d.error());
  return upgradeOn(std::move(d->conn), url, std::move(d->pin), {{"Authorization", "Bearer " + std::string(bearer)}},
                   read_limit, deadline);
}

Result<std::unique_ptr<Conn>> dialPinned(const Context& ctx, std::string_view url, std::string_view pin,
                                         std::vector<netaccess::Header> headers, int64_t read_limit) {
  auto u = lantls::splitURL(url);
  if (!u) return Fail(u.error());
  auto deadline = ctx.Deadline().value_or(Steady::now() + std::chrono::seconds(10));
  auto d = lantls::DialConn(ctx, u->host, u->port, lantls::TLSMode::kPinned, {std::string(pin), ""}, deadline, nullptr);
  if (!d) return Fail(d.error());
  return upgradeOn(std::move(d->conn), url, std::move(d->pin), std::move(headers), read_limit, deadline);
}

}  // namespace cv::tilllink
