#include "platform/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "internal/base/thread_exit.h"
#include "internal/logging/logger.h"
#include "platform/http/request.h"
#include "platform/http/sockaddr.h"
#include "platform/http/text.h"

namespace cv::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

TimePoint RateDeadline(TimePoint start, std::chrono::nanoseconds grace, int64_t rate, int64_t n) {
  if (rate <= 0) rate = 1;
  if (n < 0) n = 0;
  int64_t secs = std::min<int64_t>(n / rate, 4611686018);
  auto rem_ns = static_cast<int64_t>(static_cast<__int128>(n % rate) * 1000000000 / rate);
  return start + grace + std::chrono::seconds(secs) + std::chrono::nanoseconds(rem_ns);
}

namespace {

// An answer up to this size goes out whole in one write with its length; a
// longer one streams in chunks, its head leaving with the first. A buffer of
// 16 or 64 KiB sends a scan's basket (5 to 6 KB) in one write instead of two,
// but the scan's time gained nothing beyond its benchmark's noise and the
// shop-sized till's idle memory looked about 1 MB higher, so it stays small.
constexpr size_t kResponseBuffer = 4096;
// The most of a body given whole with its declared length that is held for
// one write at the handler's end (a basket or a receipt is 5 to 7 KB, the
// sale screen 75 to 80 KB: above this a page streams from its buffer anyway).
constexpr size_t kWholeAnswerLimit = 256 << 10;
// What DetectContentType looks at.
constexpr size_t kSniffBytes = 512;
constexpr int64_t kMaxDrainBytes = 256 << 10;
constexpr size_t kCorkAbove = 32 << 10;
// After an answer that closes the connection, what the server still reads
// and drops of what its client sends, and for how long at most: enough for a
// client still sending a body the answer refused to finish and read it, and
// no more, so that a client that never stops sending cannot hold the
// connection.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr int64_t kLingerBytes = 4 << 20;

// Thrown out of a completion to end the pool thread that runs it.
struct RetireThread {};

// Waits until fd is ready or the deadline passes; false on timeout. A closed
// or shut-down socket counts as ready: the next call reports its error.
bool WaitFd(int fd, Transport::Want want, std::optional<TimePoint> deadline) {
  pollfd p{.fd = fd, .events = static_cast<short>(want == Transport::Want::kWrite ? POLLOUT : POLLIN), .revents = 0};
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = *deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      ms = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) {
      if (deadline && SteadyClock::now() >= *deadline) return false;
      continue;
    }
    if (errno != EINTR) return true;
  }
}

std::string DateHeader() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_at = now;
  }
  return cached;
}

// Trailer fields past what the head left of its limit.
const Error ErrTrailerTooLarge("http: request trailer fields too large");

// Whether framing the parser holds back until its line ends is the last
// chunk (its trailer fields follow): a size line of zeros, after the CRLF
// that ends the chunk before it. Anything else held is a chunk-size line.
bool HoldsLastChunk(std::string_view held) {
  if (held.starts_with("\r\n")) held.remove_prefix(2);
  size_t zeros = held.find_first_not_of('0');
  if (zeros == 0 || zeros == std::string_view::npos) return false;
  size_t eol = held.find("\r\n");
  if (eol == std::string_view::npos) return false;
  char after = held[zeros];
  return zeros == eol || after == ';' || after == ' ' || after == '\t';
}

Error SysErr(std::string_view what, int err) {
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) {
    return Errorw(fmt::format("{}: {}", what, std::strerror(err)), {ErrClientGone});
  }
  return Errorf("{}: {}", what, std::strerror(err));
}

// The request parser: fields into a Header, body bytes into the caller's buffer.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  Header header;
  bool header_done = false;
  int chunk_lines = 0;  // chunk-size lines read (the last, zero one not counted)
  // What the trailer fields may take of the head's limit: set once the head
  // is read, to what the head left.
  size_t trailer_room = 0;
  char* dest = nullptr;
  size_t dest_cap = 0, dest_n = 0;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       boost::beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    // Trailer fields arrive after the handler has the header; they are
    // dropped, and count against the head's limit (name, ": ", value, CRLF).
    if (!header_done) {
      header.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
      return;
    }
    const size_t n = name.size() + value.size() + 4;
    if (n > trailer_room) {
      ec = bhttp::error::header_limit;
      return;
    }
    trailer_room -= n;
  }
  void on_header_impl(boost::beast::error_code&) override { header_done = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
  size_t Take(boost::beast::string_view body) {
    size_t n = std::min(body.size(), dest_cap - dest_n);
    std::memcpy(dest + dest_n, body.data(), n);
    dest_n += n;
    return n;
  }
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override { return Take(body); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {
    ++chunk_lines;
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    return Take(body);
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

}  // namespace

class ConnState;

// One event loop: an io context and the threads that run it. Normally one
// thread; the monitor adds one when every thread of the loop is held by a
// handler that makes no progress, and a thread leaves when the loop has more
// than one free.
struct Loop {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<int> threads{0}, retiring{0}, busy{0};
  std::atomic<uint64_t> completed{0};
  // The monitor's own view, from its last look.
  uint64_t seen_completed = 0;
  bool was_saturated = false;
};

// The CPUs this process may run on (its affinity mask, which taskset, cgroups
// and container limits narrow), not the machine's: one event loop per CPU it
// can use.
static int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

struct Server::Impl {
  Impl(Handler h, Limits l) : handler(std::move(h)), limits(l) {
    if (limits.write_chunk <= 0) limits.write_chunk = 1;
    int n = std::max(2, UsableCpus());
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  }

  Handler handler;
  Limits limits;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<unsigned> next_loop{0};
  std::thread monitor;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns;
  // Read on every request without the lock; changed under it where a waiter needs to know.
  std::atomic<int> threads{0}, busy{0};
  std::atomic<int> threads_started{0};
  std::atomic<bool> shutting_down{false};
  bool started = false, hard_stop = false, destroying = false, monitor_stop = false;
  std::condition_variable monitor_cv;
  struct Acceptor {
    std::unique_ptr<tcp::acceptor> a;
    std::optional<Error> err;
    bool done = false;
  };
  std::vector<std::shared_ptr<Acceptor>> acceptors;

  void EnsureStarted();
  void SpawnLocked(Loop& l);
  void ThreadMain(Loop& l);
  void Monitor();
  void Sweep(TimePoint now);
  Loop& PickLoop() { return *loops[next_loop++ % loops.size()]; }
  void Accept(std::shared_ptr<Acceptor> a);
  void StartConn(std::unique_ptr<Transport> t);
  void Remove(ConnState* c);
  void BeginHandler(Loop& l);
  bool EndHandler(Loop& l);  // true when this thread should leave the pool
};

// One connection. While it waits for a request it holds no thread: an async
// read is pending on the io context. Once a header is complete, the thread
// that read it runs the handler; all socket I/O from the handler is done on
// that thread with deadlines. Fields under mu_ are also touched by the
// monitor's deadline sweep, the client watch and Shutdown.
class ConnState : public std::enable_shared_from_this<ConnState>, public RequestHooks {
 public:
  enum class Phase { kWaitFirst, kIdle, kHeader, kHandler, kLinger, kClosed };

  ConnState(Server::Impl* srv, Loop* loop, std::shared_ptr<Transport> t)
      : srv_(srv), loop_(loop), limits_(srv->limits), t_(std::move(t)), sock_(loop->io) {}
  ~ConnState() override {
    // The transport owns the descriptor; the socket only watches it.
    boost::system::error_code ec;
    if (sock_.is_open()) (void)sock_.release(ec);  // the fd stays the transport's
  }

  Status Start() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(t_->fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return Fail(SysErr("connection address", errno));
    }
    local_ = SockaddrText(reinterpret_cast<const sockaddr*>(&ss));
    boost::system::error_code ec;
    sock_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), t_->fd(), ec);
    if (ec) return Fail(Errorf("register connection: {}", ec.message()));
    len = sizeof ss;
    if (getpeername(t_->fd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      remote_ = SockaddrText(reinterpret_cast<const sockaddr*>(&ss));
    }
    SetPhase(Phase::kWaitFirst, SteadyClock::now() + limits_.header_timeout);
    return Ok();
  }

  // The io side: parse what is buffered, serve complete requests, or wait for more.
  void Drive() {
    for (;;) {
      if (!parser_) {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
        parser_->body_limit(boost::none);
        header_bytes_ = 0;
      }
      if (rpos_ < rbuf_.size() && !head_read_) {
        if (CurrentPhase() == Phase::kIdle) SetPhase(Phase::kHeader, SteadyClock::now() + limits_.header_timeout);
        boost::beast::error_code ec;
        size_t n = parser_->put(asio::buffer(rbuf_.data() + rpos_, rbuf_.size() - rpos_), ec);
        rpos_ += n;
        header_bytes_ += n;
        if (ec && ec != bhttp::error::need_more) {
          RefuseHeader(ec);
          return;
        }
        // The parser bounds the request line and the fields each on their own;
        // the limit is for the two together.
        bool done = !ec && parser_->is_header_done();
        if (header_bytes_ + (done ? 0 : rbuf_.size() - rpos_) > limits_.max_header_bytes) {
          RefuseHeader(bhttp::error::header_limit);
          return;
        }
        if (done) {
          if (!BeginRequest()) return;
          head_read_ = true;
        }
      }
      if (head_read_) {
        auto ready = BodyReady();
        if (ready == Ready::kAnswered) return;
        if (ready == Ready::kGo) {
          head_read_ = false;
          if (!Dispatch()) return;
          continue;
        }
      }
      Compact();
      // After a watch has peeked, read at once before waiting: a peek that
      // met the end of input leaves the reactor taking the socket for drained,
      // and a wait for readiness that is never reported again would last the
      // whole idle timeout.
      if (t_->tls() || t_->Buffered() || TakePeeked()) {
        auto io = ReadMore();
        if (io.n > 0) continue;
        if (io.eof || io.err) return Close();
        if (t_->tls() || t_->Buffered()) {
          WaitReadable();
          return;
        }
      }
      // Into the connection's own landing buffer, then only what came is
      // appended: growing rbuf_ by the read's whole size would clear those
      // bytes on every request.
      if (!landing_) landing_ = std::make_unique_for_overwrite<char[]>(kLandingBytes);
      auto self = shared_from_this();
      sock_.async_read_some(asio::buffer(landing_.get(), kLandingBytes),
                            [self](const boost::system::error_code& ec, size_t n) {
                              if (ec || n == 0) return self->Close();
                              self->rbuf_.append(self->landing_.get(), n);
                              self->Drive();
                            });
      return;
    }
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (phase_ == Phase::kClosed) return;
      phase_ = Phase::kClosed;
    }
    boost::system::error_code ec;
    if (sock_.is_open()) (void)sock_.release(ec);  // the fd stays the transport's
    std::shared_ptr<Transport> t;
    {
      std::lock_guard lock(mu_);
      t = std::move(t_);
    }
    t.reset();
    srv_->Remove(this);
  }

  // Shutdown: idle connections close now, busy ones after their response.
  void ShutdownIdle() {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kHandler && phase_ != Phase::kClosed && t_) ::shutdown(t_->fd(), SHUT_RDWR);
  }

  // Past the shutdown deadline: cancel the request and break its connection.
  void HardStop() {
    std::lock_guard lock(mu_);
    hard_stopped_ = true;
    for (auto& c : cancels_) c();
    cancels_.clear();
    if (phase_ != Phase::kClosed && t_) ::shutdown(t_->fd(), SHUT_RDWR);
    if (hijacked_t_) ::shutdown(hijacked_t_->fd(), SHUT_RDWR);
  }

  void CheckDeadline(TimePoint now) {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::kHandler || phase_ == Phase::kClosed || !t_) return;
    if (now >= io_deadline_) ::shutdown(t_->fd(), SHUT_RDWR);
  }

  // RequestHooks
  Context NewContext() override {
    auto [ctx, cancel] = WithCancel(Context::Background());
    {
      std::lock_guard lock(mu_);
      if (client_gone_ || hard_stopped_) {
        cancel();
      } else {
        cancels_.push_back(cancel);
      }
    }
    // Only a handler that holds a context can see the client leave, so the
    // watch for that starts here (called on the handler's own thread).
    wants_watch_ = true;
    if (body_done_) StartWatch();
    return ctx;
  }
  void CloseAfterResponse() override {
    std::lock_guard lock(mu_);
    close_after_ = true;
  }

  // Handler-side I/O, used by the body and the response writer.
  Result<size_t> ReadBody(std::span<char> out);
  Status Send(std::string_view data);
  Status SendFile(int fd, int64_t offset, int64_t count);
  Result<std::unique_ptr<Conn>> Hijack();
  void BrokenConnection() {
    std::lock_guard lock(mu_);
    close_after_ = true;
    client_gone_ = true;
    for (auto& c : cancels_) c();
    cancels_.clear();
  }

  const Limits& limits() const { return limits_; }
  const std::optional<Error>& framing_error() const { return framing_err_; }
  int framing_status() const { return framing_status_; }
  const std::string& remote() const { return remote_; }
  bool tls() const { return t_ && t_->tls(); }
  bool can_send_file() const { return t_ && t_->CanSendFile(); }
  bool shutting_down() const { return srv_->shutting_down.load(); }
  bool closing_after_response() {
    std::lock_guard lock(mu_);
    return close_after_;
  }

 private:
  friend class ResponseWriterImpl;

  bool TakePeeked() {
    std::lock_guard lock(mu_);
    return std::exchange(peeked_, false);
  }
  enum Phase CurrentPhase() {
    std::lock_guard lock(mu_);
    return phase_;
  }
  void SetPhase(enum Phase p, TimePoint deadline) {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::kClosed) return;
    phase_ = p;
    io_deadline_ = deadline;
  }

  void Compact() {
    if (rpos_ == 0) return;
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }

  Transport::Io ReadMore() {
    Compact();
    // Read on the stack and append what came: a 16 KiB resize of rbuf_
    // would clear them all on every read.
    char buf[16384];
    auto io = t_->ReadSome(buf, sizeof buf);
    rbuf_.append(buf, io.n);
    return io;
  }

  // Waits for readability without taking the bytes (for layered transports).
  void WaitReadable() {
    auto self = shared_from_this();
    sock_.async_receive(asio::buffer(&peek_, 1), tcp::socket::message_peek,
                        [self](const boost::system::error_code& ec, size_t) {
                          if (ec == asio::error::operation_aborted) return self->Close();
                          self->Drive();
                        });
  }

  // A minimal answer written without a handler, then the connection closes.
  void AnswerAndClose(int status, std::string_view text) {
    std::string resp = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}", status,
        StatusText(status), status, text);
    // Best effort: a client that misses this answer sees the connection close.
    (void)t_->WriteSome(resp.data(), resp.size());
    Linger();
  }

  void RefuseHeader(boost::beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return AnswerAndClose(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::bad_transfer_encoding) return AnswerAndClose(501, "Unsupported transfer encoding");
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return Close();
    AnswerAndClose(400, fmt::format("Bad Request: {}", ec.message()));
  }

  // Half-closes and reads what the client still sends, up to kLingerTime and
  // kLingerBytes, so that unread input does not turn the close into a reset:
  // a client still sending a body its answer refused (413 for a declared
  // length over the bound) would fail its send and never read the answer.
  void Linger() {
    if (!t_) return Close();
    ::shutdown(t_->fd(), SHUT_WR);
    SetPhase(Phase::kLinger, SteadyClock::now() + kLingerTime);
    rbuf_.clear();
    rpos_ = 0;
    lingered_ = 0;
    LingerRead();
  }
  // Read straight off the socket and dropped, under TLS too: none of it is
  // looked at, and a TLS read after a read of the socket's own would meet a
  // record cut short and close at once, the reset this is here to prevent.
  // As in Drive, read at once before waiting for readiness (a watch's peek may
  // have met the end of input); a bounded number of times, so that a flood
  // does not hold the loop.
  void LingerRead() {
    rbuf_.resize(16384);
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::recv(t_->fd(), rbuf_.data(), rbuf_.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return Close();
      lingered_ += n;
      if (lingered_ > kLingerBytes) return Close();
    }
    auto self = shared_from_this();
    sock_.async_wait(tcp::socket::wait_read, [self](const boost::system::error_code& ec) {
      if (ec) return self->Close();
      self->LingerRead();
    });
  }

  enum class Ready { kGo, kWait, kAnswered };
  bool BeginRequest();
  Ready BodyReady();
  bool Dispatch();
  Status DecodeBufferedChunks();
  void StartWatch();
  void StopWatch();
  void OnWatch(uint64_t gen, const boost::system::error_code& ec, size_t n) {
    std::lock_guard lock(mu_);
    if (gen != watch_gen_) return;  // a watch that was already called off
    watch_pending_ = false;
    if (ec != asio::error::operation_aborted && (ec || n == 0)) {
      client_gone_ = true;
      for (auto& c : cancels_) c();
      cancels_.clear();
    }
  }

  Server::Impl* srv_;
  Loop* loop_;
  const Limits limits_;
  std::shared_ptr<Transport> t_;
  tcp::socket sock_;
  std::string remote_;
  std::string local_;  // this end of the connection, "ip:port"
  std::string rbuf_;
  size_t rpos_ = 0;
  // Where a wait for the next bytes reads them, made at the first wait.
  static constexpr size_t kLandingBytes = 4096;
  std::unique_ptr<char[]> landing_;
  std::optional<RequestParser> parser_;
  size_t header_bytes_ = 0;
  char peek_ = 0;
  // The head is parsed; its body's first chunk-size line is awaited.
  bool head_read_ = false, awaiting_chunk_ = false;
  int64_t lingered_ = 0;  // what Linger read and dropped

  // Per request, handler thread only.
  bool body_done_ = true, body_started_ = false, expect_continue_ = false, continue_sent_ = false;
  // Body bytes decoded before the handler ran, served to it first.
  std::string pre_;
  size_t pre_pos_ = 0;
  TimePoint body_start_{};
  int64_t body_read_ = 0;
  std::optional<Error> body_err_;
  std::optional<Error> framing_err_;  // the body's framing broke while the handler read it
  int framing_status_ = 400;          // what a refusal for it answers
  bool hijacked_ = false;
  bool in_handler_ = false, wants_watch_ = false;

  std::mutex mu_;
  uint64_t watch_gen_ = 0;
  enum Phase phase_ = Phase::kWaitFirst;
  TimePoint io_deadline_{};
  // peeked_: a watch was started since the io side last read.
  bool watch_pending_ = false, peeked_ = false, client_gone_ = false, close_after_ = false, hard_stopped_ = false;
  std::vector<CancelFunc> cancels_;
  std::shared_ptr<Transport> hijacked_t_;
};

namespace {

class BodyReader : public Reader {
 public:
  explicit BodyReader(ConnState* c) : c_(c) {}
  Result<size_t> Read(std::span<char> buf) override { return c_->ReadBody(buf); }

 private:
  ConnState* c_;
};

class HijackedConn : public Conn {
 public:
  // Writes no larger fit an empty send buffer whole, whatever the other end's
  // window: the socket's own minimum is above twice this with overhead.
  static constexpr size_t kTakenWriteMax = 2048;
  HijackedConn(std::shared_ptr<Transport> t, std::string leftover, std::string remote)
      : t_(std::move(t)), leftover_(std::move(leftover)), remote_(std::move(remote)) {}
  ~HijackedConn() override = default;

  Result<size_t> Read(std::span<char> buf) override {
    if (!leftover_.empty()) {
      size_t n = std::min(buf.size(), leftover_.size());
      std::memcpy(buf.data(), leftover_.data(), n);
      leftover_.erase(0, n);
      return n;
    }
    // After a read that took all there was, the next one would most likely
    // find nothing yet: waiting for the socket first spares that empty read
    // and the writer the lock it would hold meanwhile.
    bool wait_first = drained_;
    for (;;) {
      if (closed_.load()) return Fail(Error("use of closed network connection"));
      if (wait_first) {
        wait_first = false;
        std::optional<TimePoint> d;
        {
          std::lock_guard lock(mu_);
          d = read_deadline_;
        }
        if (!WaitFd(t_->fd(), Transport::Want::kRead, d)) return Fail(ErrTimeout);
        continue;
      }
      Transport::Io io;
      {
        // One reader and one writer may share the connection; a TLS session
        // takes one call at a time.
        std::lock_guard lock(io_mu_);
        io = t_->ReadSome(buf.data(), buf.size());
        drained_ = io.n > 0 && io.n < buf.size() && !t_->Buffered();
      }
      if (io.n > 0) return io.n;
      if (io.eof) return 0;
      if (io.err) return Fail(SysErr("read", io.err));
      std::optional<TimePoint> d;
      {
        std::lock_guard lock(mu_);
        d = read_deadline_;
      }
      if (!WaitFd(t_->fd(), io.want, d)) return Fail(ErrTimeout);
    }
  }
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return Fail(Error("use of closed network connection"));
      Transport::Io io;
      {
        std::lock_guard lock(io_mu_);
        io = t_->WriteSome(data.data(), data.size());
      }
      if (io.err) return Fail(SysErr("write", io.err));
      data.remove_prefix(io.n);
      if (io.want != Transport::Want::kNone) {
        std::optional<TimePoint> d;
        {
          std::lock_guard lock(mu_);
          d = write_deadline_;
        }
        if (!WaitFd(t_->fd(), io.want, d)) return Fail(ErrTimeout);
      }
    }
    return Ok();
  }
  Result<bool> WriteIfTaken(std::string_view data) override {
    if (data.size() > kTakenWriteMax) return false;
    if (closed_.load()) return Fail(Error("use of closed network connection"));
    std::unique_lock lock(io_mu_);
    // Nothing unacknowledged or unsent: the other end keeps up, and a small
    // write fits the empty send buffer whole.
    int unsent = 0;
    if (::ioctl(t_->fd(), SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
    while (!data.empty()) {
      Transport::Io io = t_->WriteSome(data.data(), data.size());
      if (io.err) return Fail(SysErr("write", io.err));
      data.remove_prefix(io.n);
      if (!data.empty() && io.want != Transport::Want::kNone) {
        // Not taken whole after all (the machine short of socket memory):
        // part of a TLS record may be out already, so the rest must follow.
        lock.unlock();
        if (auto st = Write(data); !st) return Fail(st.error());
        return true;
      }
    }
    return true;
  }
  void SetReadDeadline(std::optional<TimePoint> t) override {
    std::lock_guard lock(mu_);
    read_deadline_ = t;
  }
  void SetWriteDeadline(std::optional<TimePoint> t) override {
    std::lock_guard lock(mu_);
    write_deadline_ = t;
  }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(t_->fd(), SHUT_RDWR);
  }
  const std::string& remote_addr() const override { return remote_; }

 private:
  std::shared_ptr<Transport> t_;
  std::string leftover_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::mutex io_mu_;
  std::optional<TimePoint> read_deadline_, write_deadline_;
  bool drained_ = false;  // the last read left nothing behind it; the reader's own
};

}  // namespace

std::unique_ptr<Conn> NewStreamConn(std::shared_ptr<Transport> t, std::string leftover, std::string remote) {
  return std::make_unique<HijackedConn>(std::move(t), std::move(leftover), std::move(remote));
}

class ResponseWriterImpl : public ResponseWriter {
 public:
  ResponseWriterImpl(ConnState* c, Request* r, bool keep_alive)
      : c_(c), req_(r), head_(r->method() == "HEAD"), keep_alive_(keep_alive) {}

  Header& header() override { return frozen_ ? late_ : h_; }

  void WriteHeader(int status) override {
    if (hijacked_) return;
    if (frozen_) {
      logging::L().Debugf("http: superfluous WriteHeader call ({} {})", req_->method(), req_->path());
      return;
    }
    if (status < 200 || status > 999) {
      logging::L().Errorf("http: invalid status {} for {} {}; answered 500", status, req_->method(), req_->path());
      status = 500;
    }
    frozen_ = true;
    status_ = status;
    for (const Header::Field& f : h_.fields()) {
      if (!IsToken(f.key) || !IsSafeFieldValue(f.value)) {
        // The offending value may be a secret: only the field's name is logged.
        logging::L().Errorf("http: response header {} refused (invalid name, or value holds CR, LF or NUL) for {} {}",
                            Quote(f.key), req_->method(), req_->path());
        refused_ = true;
        break;
      }
    }
    if (refused_) return AnswerInstead(500, "Internal Server Error\n");
    body_allowed_ = !(status_ == 204 || status_ == 304);
    std::string_view cl = h_.Get("Content-Length");
    if (!cl.empty()) {
      int64_t v = 0;
      bool ok = cl.size() <= 18;
      for (char ch : cl) ok = ok && ch >= '0' && ch <= '9';
      if (ok) {
        for (char ch : cl) v = v * 10 + (ch - '0');
        declared_ = v;
      } else {
        logging::L().Warnf("http: invalid Content-Length {} dropped", Quote(cl));
        h_.Del("Content-Length");
      }
    }
    for (const std::string& v : h_.Values("Connection")) {
      if (HeaderHasToken(v, "close")) close_ = true;
    }
  }

  Status Write(std::string_view data) override {
    if (auto st = Check(); !st) return st;
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return Fail(ErrContentLength);
    written_ += static_cast<int64_t>(data.size());
    // The type is sniffed from the first bytes written, whether they wait in
    // the buffer, stream at once or (HEAD) are never sent.
    if (sniff_.size() < kSniffBytes) sniff_.append(data.substr(0, kSniffBytes - sniff_.size()));
    if (head_) return Ok();
    // A body that completes its declared length before anything was sent
    // waits for the handler's end like a short one, and leaves with its
    // head in one write.
    const bool whole = declared_ >= 0 && written_ == declared_ && !header_sent_ &&
                       buf_.size() + data.size() <= kWholeAnswerLimit;
    if (whole || buf_.size() + data.size() <= kResponseBuffer) {
      buf_.append(data);
      return Ok();
    }
    if (auto st = StartStream(); !st) return st;
    return SendBody(data);
  }

  Status Flush() override {
    if (hijacked_) return Fail(ErrHijacked);
    if (err_) return Fail(*err_);
    if (!frozen_) WriteHeader(200);
    if (RefusedForBrokenBody()) return Fail(*broken_);
    if (refused_) return Fail(ErrHeaderRefused);
    if (auto st = StartStream(); !st) return st;
    return SendBody({});
  }

  Status WriteFile(int fd, int64_t offset, int64_t count) override {
    if (auto st = Check(); !st) return st;
    if (count < 0) return Fail(Error("http: negative file length"));
    if (declared_ >= 0 && written_ + count > declared_) return Fail(ErrContentLength);
    written_ += count;
    if (head_ || count == 0) return Ok();
    if (auto st = StartStream(); !st) return st;
    if (auto st = SendBody({}); !st) return st;
    if (chunked_) {
      if (auto st = Send(fmt::format("{:x}\r\n", count)); !st) return st;
    }
    if (c_->can_send_file()) {
      if (auto st = Track(c_->SendFile(fd, offset, count)); !st) return st;
    } else {
      std::string piece;
      while (count > 0) {
        piece.resize(static_cast<size_t>(std::min<int64_t>(count, 32768)));
        ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Track(Fail(Errorf("read file: {}", n < 0 ? std::strerror(errno) : "unexpected end")));
        piece.resize(static_cast<size_t>(n));
        if (auto st = Send(piece); !st) return st;
        offset += n;
        count -= n;
      }
    }
    if (chunked_) return Send("\r\n");
    return Ok();
  }

  Result<std::unique_ptr<Conn>> Hijack() override {
    if (hijacked_) return Fail(ErrHijacked);
    if (frozen_) return Fail(Error("http: Hijack after the response was started"));
    auto conn = c_->Hijack();
    if (conn) hijacked_ = true;
    return conn;
  }

  int status() const override { return status_; }

  // After the handler: send what is left and end the body's framing.
  void Finish() {
    if (hijacked_ || err_) return;
    if (!frozen_) WriteHeader(200);
    // Swaps in a 400 when the body was broken; Finish answers either way.
    (void)RefusedForBrokenBody();
    if (!header_sent_) {
      std::string out = HeaderText(/*final=*/true);
      if (!head_ && body_allowed_) out += buf_;
      buf_.clear();
      Send(out).Ignore("a peer that went away is noticed by the connection, which closes");
      return;
    }
    if (chunked_) {
      std::string out = std::exchange(head_text_, {});
      if (!buf_.empty()) fmt::format_to(std::back_inserter(out), "{:x}\r\n{}\r\n", buf_.size(), buf_);
      out += "0\r\n\r\n";
      buf_.clear();
      Send(out).Ignore("a peer that went away is noticed by the connection, which closes");
    } else if (!buf_.empty()) {
      Send(buf_).Ignore("a peer that went away is noticed by the connection, which closes");
      buf_.clear();
    }
    if (declared_ >= 0 && written_ < declared_) close_ = true;
  }

  bool close() const { return close_ || err_.has_value(); }
  bool hijacked() const { return hijacked_; }

 private:
  Status Check() {
    if (hijacked_) return Fail(ErrHijacked);
    if (err_) return Fail(*err_);
    if (!frozen_) WriteHeader(200);
    if (RefusedForBrokenBody()) return Fail(*broken_);
    if (refused_) return Fail(ErrHeaderRefused);
    if (!body_allowed_) return Fail(ErrBodyNotAllowed);
    return Ok();
  }

  // A body whose framing broke while the handler read it is the client's
  // fault whatever the handler made of it: while nothing is sent, a success
  // becomes 400 (the connection closes after it, as after any failed body).
  // An error the handler chose itself is kept, except over trailer fields
  // past the head's limit: that limit is the server's own, answered 431 as
  // for a head past it.
  bool RefusedForBrokenBody() {
    if (broken_) return true;
    if (header_sent_ || refused_ || !c_->framing_error()) return false;
    const bool trailer = c_->framing_status() == 431;
    if (status_ >= 400 && !trailer) return false;
    broken_ = c_->framing_error();
    if (trailer) {
      AnswerInstead(431, "Request Header Fields Too Large: trailer fields past the head's limit\n");
    } else {
      AnswerInstead(400, "Bad Request: malformed chunked body\n");
    }
    return true;
  }

  // The server's own plain answer in place of what the handler set, nothing of it sent yet.
  void AnswerInstead(int status, std::string text) {
    status_ = status;
    h_.Clear();
    h_.Set("Content-Type", "text/plain; charset=utf-8");
    h_.Set("X-Content-Type-Options", "nosniff");
    buf_ = std::move(text);
    written_ = static_cast<int64_t>(buf_.size());
    declared_ = -1;
    body_allowed_ = true;
    if (head_) buf_.clear();
  }

  Status Track(Status st) {
    if (!st && !err_) {
      err_ = st.error();
      c_->BrokenConnection();
    }
    return st;
  }
  Status Send(std::string_view data) { return Track(c_->Send(data)); }

  // The header goes out before the body is complete: the body is framed by the
  // declared length, chunked, or (HTTP/1.0) by the close.
  Status StartStream() {
    if (header_sent_) return Ok();
    if (body_allowed_ && declared_ < 0 && !head_) {
      if (req_->proto_minor() >= 1) {
        chunked_ = true;
      } else {
        close_ = true;
      }
    }
    std::string out = HeaderText(/*final=*/false);
    if (chunked_) {
      // The head leaves with the first chunk.
      head_text_ = std::move(out);
      return Ok();
    }
    if (!head_) {
      out += buf_;
      buf_.clear();
    }
    return Send(out);
  }

  Status SendBody(std::string_view more) {
    if (head_ || !body_allowed_) {
      buf_.clear();
      return Ok();
    }
    size_t total = buf_.size() + more.size();
    if (total == 0) return head_text_.empty() ? Ok() : Send(std::exchange(head_text_, {}));
    if (!chunked_) {
      if (!buf_.empty()) {
        std::string b = std::move(buf_);
        buf_.clear();
        if (auto st = Send(b); !st) return st;
      }
      return more.empty() ? Ok() : Send(more);
    }
    std::string out = std::exchange(head_text_, {});
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", total);
    out += buf_;
    buf_.clear();
    if (more.size() <= 65536) {
      out.append(more);
      out += "\r\n";
      return Send(out);
    }
    if (auto st = Send(out); !st) return st;
    if (auto st = Send(more); !st) return st;
    return Send("\r\n");
  }

  std::string HeaderText(bool final) {
    header_sent_ = true;
    std::string_view text = StatusText(status_);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_,
                                  text.empty() ? fmt::format("status code {}", status_) : std::string(text));
    if (!h_.Has("Date")) h_.Set("Date", DateHeader());
    if (body_allowed_ && !h_.Has("Content-Type") && !sniff_.empty() && !h_.Has("Transfer-Encoding")) {
      h_.Set("Content-Type", DetectContentType(sniff_));
    }
    if (final && body_allowed_ && declared_ < 0 && (!head_ || written_ > 0)) {
      h_.Set("Content-Length", std::to_string(written_));
    }
    if (chunked_) h_.Set("Transfer-Encoding", "chunked");
    bool keep = keep_alive_ && !close_ && !c_->shutting_down() && !c_->closing_after_response();
    if (!keep) {
      close_ = true;
      h_.Set("Connection", "close");
    } else if (req_->proto_minor() == 0) {
      h_.Set("Connection", "keep-alive");
    }
    for (const Header::Field& f : h_.fields()) {
      out += f.key;
      out += ": ";
      out += f.value;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  ConnState* c_;
  Request* req_;
  Header h_, late_;
  std::string buf_;
  std::string head_text_;  // a chunked answer's head, not sent until its first chunk
  std::string sniff_;  // the first kSniffBytes written
  int status_ = 0;
  int64_t declared_ = -1, written_ = 0;
  bool head_, keep_alive_;
  bool frozen_ = false, refused_ = false, header_sent_ = false, chunked_ = false, close_ = false;
  bool body_allowed_ = true, hijacked_ = false;
  std::optional<Error> err_;
  std::optional<Error> broken_;  // the answer was replaced by a 400 for a broken body
};

// The checks of a request's head that need no handler, as soon as it is read.
bool ConnState::BeginRequest() {
  RequestParser& p = *parser_;
  body_done_ = p.is_done();
  body_started_ = false;
  body_read_ = 0;
  body_err_.reset();
  framing_err_.reset();
  framing_status_ = 400;
  p.trailer_room = limits_.max_header_bytes - std::min(header_bytes_, limits_.max_header_bytes);
  expect_continue_ = false;
  continue_sent_ = false;
  pre_.clear();
  pre_pos_ = 0;
  awaiting_chunk_ = false;
  // Only plain chunked framing is understood; anything else would be read as
  // a body of unknown length.
  if (auto te = p.header.Values("Transfer-Encoding"); !te.empty()) {
    if (te.size() != 1 || !EqualFoldASCII(TrimOWS(te.front()), "chunked")) {
      AnswerAndClose(501, "Unsupported transfer encoding");
      return false;
    }
  }
  std::string_view expect = p.header.Get("Expect");
  if (!expect.empty()) {
    if (!EqualFoldASCII(expect, "100-continue") || p.version < 11) {
      AnswerAndClose(417, "Expectation Failed");
      return false;
    }
    expect_continue_ = !body_done_;
  }
  return true;
}

// Broken chunked framing is the client's fault, refused before a handler can
// act on the request: what arrived with the head is decoded now, and when it
// does not reach the end of the first chunk-size line, that line is awaited
// (without a thread, for at most the body's grace) before the handler runs.
// A streamed upload loses nothing by it: its first line comes with its first
// bytes. A client that waits for 100 Continue is not waited for.
ConnState::Ready ConnState::BodyReady() {
  if (body_done_ || !parser_->chunked()) return Ready::kGo;
  if (auto st = DecodeBufferedChunks(); !st) {
    if (Is(st.error(), ErrTrailerTooLarge)) {
      AnswerAndClose(431, "Request Header Fields Too Large");
    } else {
      AnswerAndClose(400, fmt::format("Bad Request: {}", st.error().message()));
    }
    return Ready::kAnswered;
  }
  if (body_done_ || parser_->chunk_lines > 0 || expect_continue_) return Ready::kGo;
  // A chunk-size line with extensions is a short line; one longer than a
  // whole head is not one.
  if (rbuf_.size() - rpos_ > limits_.max_header_bytes) {
    AnswerAndClose(400, "Bad Request: chunk size line too long");
    return Ready::kAnswered;
  }
  if (!awaiting_chunk_) {
    awaiting_chunk_ = true;
    SetPhase(Phase::kHeader, SteadyClock::now() + limits_.body_grace);
  }
  return Ready::kWait;
}

bool ConnState::Dispatch() {
  RequestParser& p = *parser_;
  bool keep_alive = p.keep_alive();
  if (shutting_down()) {
    Close();
    return false;
  }
  if (p.target == "*") {
    if (p.method != "OPTIONS" || !p.is_done()) {
      AnswerAndClose(400, "Bad Request");
      return false;
    }
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    SetPhase(Phase::kHandler, {});
    bool ok = static_cast<bool>(Send(resp));
    parser_.reset();
    if (!ok || !keep_alive) {
      Close();
      return false;
    }
    SetPhase(Phase::kIdle, SteadyClock::now() + limits_.idle_timeout);
    return true;
  }

  Request::Parts parts;
  parts.method = std::move(p.method);
  parts.target = std::move(p.target);
  parts.proto_minor = p.version >= 11 ? 1 : 0;
  parts.header = std::move(p.header);
  if (auto cl = p.content_length()) {
    parts.content_length = static_cast<int64_t>(*cl);
  } else {
    parts.content_length = p.chunked() ? -1 : 0;
  }
  parts.remote_addr = remote_;
  parts.local_addr = local_;
  parts.tls = tls();

  auto made = Request::FromParts(std::move(parts), std::make_unique<BodyReader>(this), this);
  if (!made) {
    AnswerAndClose(400, fmt::format("Bad Request: {}", made.error().message()));
    return false;
  }
  std::unique_ptr<Request> req = std::move(*made);

  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::kClosed) return false;
    phase_ = Phase::kHandler;
    close_after_ = false;
  }
  srv_->BeginHandler(*loop_);
  in_handler_ = true;
  wants_watch_ = false;
  bool panicked = false;
  ResponseWriterImpl w(this, req.get(), keep_alive);
  try {
    srv_->handler(w, *req);
  } catch (const AbortHandler&) {
    panicked = true;
  } catch (const std::exception& e) {
    panicked = true;
    logging::Printf("http: panic serving {}: {}", remote_, e.what());
  } catch (...) {
    panicked = true;
    logging::Printf("http: panic serving {}: unknown exception", remote_);
  }
  if (!panicked) w.Finish();
  in_handler_ = false;
  StopWatch();
  bool hijacked = w.hijacked();
  bool keep = keep_alive && !panicked && !w.close() && !hijacked;
  {
    // A body refused unread (over its limit) is not read to reuse the connection either.
    std::lock_guard lock(mu_);
    keep = keep && !close_after_;
  }
  if (keep && !body_done_) {
    // Go on with the connection only when the rest of the body is small.
    if (expect_continue_ && !continue_sent_) {
      keep = false;
    } else {
      char scratch[16384];
      int64_t drained = 0;
      body_start_ = SteadyClock::now();
      body_started_ = true;
      body_read_ = 0;
      while (keep && !body_done_) {
        auto n = ReadBody(scratch);
        if (!n || (drained += static_cast<int64_t>(*n)) > kMaxDrainBytes) keep = false;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    for (auto& c : cancels_) c();
    cancels_.clear();
    keep = keep && !close_after_ && !client_gone_;
    hijacked_t_.reset();
  }
  req.reset();
  parser_.reset();
  pre_.clear();
  pre_pos_ = 0;
  bool retire = srv_->EndHandler(*loop_);
  if (hijacked) {
    Close();
  } else if (!keep || shutting_down()) {
    if (panicked) {
      Close();
    } else {
      Linger();
    }
  } else {
    SetPhase(Phase::kIdle, SteadyClock::now() + limits_.idle_timeout);
  }
  bool go_on = keep && !hijacked && CurrentPhase() == Phase::kIdle;
  if (retire) {
    // This thread leaves the pool; another one goes on with the connection.
    if (go_on) asio::post(loop_->io, [self = shared_from_this()] { self->Drive(); });
    throw RetireThread{};
  }
  return go_on;
}

void ConnState::StartWatch() {
  std::lock_guard lock(mu_);
  if (!in_handler_ || watch_pending_ || phase_ == Phase::kClosed || !t_ || t_->Buffered() || rpos_ < rbuf_.size()) return;
  watch_pending_ = true;
  peeked_ = true;
  auto self = shared_from_this();
  sock_.async_receive(asio::buffer(&peek_, 1), tcp::socket::message_peek,
                      [self, gen = watch_gen_](const boost::system::error_code& ec, size_t n) {
                        self->OnWatch(gen, ec, n);
                      });
}

// Calls the watch off without waiting for its completion, which may need a
// pool thread that is busy: a peek takes no bytes, and the generation makes a
// late completion a no-op.
void ConnState::StopWatch() {
  std::lock_guard lock(mu_);
  if (!watch_pending_) return;
  boost::system::error_code ec;
  (void)sock_.cancel(ec);  // nothing to cancel is fine
  watch_pending_ = false;
  ++watch_gen_;
}

// Decodes the chunks of the body that are buffered before the handler runs
// (never more than is buffered, so it costs no wait and no extra memory beyond
// a copy), for ReadBody to hand out first; a framing error among them fails it.
Status ConnState::DecodeBufferedChunks() {
  while (rpos_ < rbuf_.size() && !parser_->is_done()) {
    size_t avail = rbuf_.size() - rpos_;
    size_t old = pre_.size();
    // The decoded bytes never outnumber the framed ones.
    pre_.resize(old + avail);
    parser_->dest = pre_.data() + old;
    parser_->dest_cap = avail;
    parser_->dest_n = 0;
    boost::beast::error_code ec;
    size_t n = parser_->put(asio::buffer(rbuf_.data() + rpos_, avail), ec);
    pre_.resize(old + parser_->dest_n);
    parser_->dest = nullptr;
    rpos_ += n;
    if (ec == bhttp::error::need_more) break;
    if (ec == bhttp::error::header_limit) return Fail(ErrTrailerTooLarge);
    if (ec) return Fail(Errorf("malformed chunked body: {}", ec.message()));
    if (n == 0) break;
  }
  body_done_ = parser_->is_done();
  return Ok();
}

Result<size_t> ConnState::ReadBody(std::span<char> out) {
  if (out.empty()) return 0;
  if (pre_pos_ < pre_.size()) {
    size_t n = std::min(out.size(), pre_.size() - pre_pos_);
    std::memcpy(out.data(), pre_.data() + pre_pos_, n);
    pre_pos_ += n;
    body_read_ += static_cast<int64_t>(n);
    return n;
  }
  if (body_done_) return 0;
  if (body_err_) return Fail(*body_err_);
  auto fail = [&](Error e) -> Result<size_t> {
    body_err_ = e;
    CloseAfterResponse();
    return Fail(e);
  };
  auto refuseFraming = [&](Error e, int status) -> Result<size_t> {
    framing_err_ = e;
    framing_status_ = status;
    return fail(std::move(e));
  };
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (auto st = Send("HTTP/1.1 100 Continue\r\n\r\n"); !st) return fail(st.error());
  }
  if (!body_started_) {
    body_started_ = true;
    body_start_ = SteadyClock::now();
  }
  for (;;) {
    if (rpos_ < rbuf_.size()) {
      parser_->dest = out.data();
      parser_->dest_cap = out.size();
      parser_->dest_n = 0;
      boost::beast::error_code ec;
      size_t n = parser_->put(asio::buffer(rbuf_.data() + rpos_, rbuf_.size() - rpos_), ec);
      rpos_ += n;
      size_t got = parser_->dest_n;
      parser_->dest = nullptr;
      body_read_ += static_cast<int64_t>(got);
      if (ec == bhttp::error::header_limit) return refuseFraming(ErrTrailerTooLarge, 431);
      if (ec && ec != bhttp::error::need_more) {
        return refuseFraming(Errorf("http: malformed request body: {}", ec.message()), 400);
      }
      if (parser_->is_done()) {
        body_done_ = true;
        if (wants_watch_) StartWatch();
        return got;
      }
      if (got > 0) return got;
      if (n > 0 && !ec) continue;
    }
    // What the parser holds back waits for its line's or its trailer's end,
    // which a client may never send: it is bounded as a head is.
    if (parser_->chunked()) {
      std::string_view held(rbuf_.data() + rpos_, rbuf_.size() - rpos_);
      if (HoldsLastChunk(held)) {
        if (header_bytes_ + held.size() > limits_.max_header_bytes) return refuseFraming(ErrTrailerTooLarge, 431);
      } else if (held.size() > limits_.max_header_bytes) {
        return refuseFraming(Error("http: malformed request body: chunk size line too long"), 400);
      }
    }
    auto deadline = RateDeadline(body_start_, limits_.body_grace, limits_.body_rate, body_read_);
    auto io = ReadMore();
    if (io.n > 0) continue;
    if (io.eof) {
      BrokenConnection();
      return fail(ErrUnexpectedEOF);
    }
    if (io.err) {
      BrokenConnection();
      return fail(SysErr("read body", io.err));
    }
    if (!WaitFd(t_->fd(), io.want, deadline)) return fail(ErrTimeout);
  }
}

Status ConnState::Send(std::string_view data) {
  const int64_t chunk = limits_.write_chunk;
  // A large answer leaves in full segments rather than one per TLS record:
  // on a till's LAN most of its cost was the peer woken for each of them.
  struct cork {
    int fd = -1;
    explicit cork(int f) : fd(f) { set(1); }
    ~cork() { set(0); }
    // A hint only: uncorked, the same bytes go in more packets.
    void set(int on) const { (void)setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  };
  std::optional<cork> corked;
  if (data.size() > kCorkAbove) corked.emplace(t_->fd());
  while (!data.empty()) {
    size_t piece = static_cast<size_t>(std::min<int64_t>(chunk, static_cast<int64_t>(data.size())));
    auto deadline = RateDeadline(SteadyClock::now(), limits_.write_grace, limits_.write_rate,
                                 static_cast<int64_t>(piece));
    std::string_view p = data.substr(0, piece);
    while (!p.empty()) {
      auto io = t_->WriteSome(p.data(), p.size());
      if (io.err) return Fail(SysErr("write", io.err));
      p.remove_prefix(io.n);
      if (!p.empty() && io.want != Transport::Want::kNone && !WaitFd(t_->fd(), io.want, deadline)) {
        return Fail(ErrTimeout);
      }
    }
    data.remove_prefix(piece);
  }
  return Ok();
}

Status ConnState::SendFile(int fd, int64_t offset, int64_t count) {
  const int64_t chunk = limits_.write_chunk;
  while (count > 0) {
    int64_t piece = std::min(chunk, count);
    auto deadline = RateDeadline(SteadyClock::now(), limits_.write_grace, limits_.write_rate, piece);
    while (piece > 0) {
      off_t off = offset;
      ssize_t n = ::sendfile(t_->fd(), fd, &off, static_cast<size_t>(piece));
      if (n > 0) {
        offset += n;
        count -= n;
        piece -= n;
        continue;
      }
      if (n == 0) return Fail(Error("send file: file ended before the declared length"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(SysErr("send file", errno));
      if (!WaitFd(t_->fd(), Transport::Want::kWrite, deadline)) return Fail(ErrTimeout);
    }
  }
  return Ok();
}

Result<std::unique_ptr<Conn>> ConnState::Hijack() {
  StopWatch();
  boost::system::error_code ec;
  (void)sock_.release(ec);  // the fd goes to the hijacker
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu_);
    t = t_;
    hijacked_t_ = t_;
    t_.reset();
  }
  std::string leftover = rbuf_.substr(rpos_);
  rbuf_.clear();
  rpos_ = 0;
  hijacked_ = true;
  return std::unique_ptr<Conn>(new HijackedConn(std::move(t), std::move(leftover), remote_));
}

void Server::Impl::EnsureStarted() {
  std::lock_guard lock(mu);
  if (started) return;
  started = true;
  for (auto& l : loops) {
    l->work.emplace(l->io.get_executor());
    // A loop's socket machinery (its epoll set and wake-up descriptors) is
    // made when the first socket is given to it, which would be on the
    // listener's thread while the first connection waits; an unopened
    // socket makes it now, and the loop's thread waits on it from the start.
    { tcp::socket unopened(l->io); }
    SpawnLocked(*l);
  }
  monitor = std::thread([this] { Monitor(); });
}

void Server::Impl::SpawnLocked(Loop& l) {
  ++threads;
  ++threads_started;
  ++l.threads;
  std::thread([this, &l] { ThreadMain(l); }).detach();
}

void Server::Impl::ThreadMain(Loop& l) {
  for (;;) {
    try {
      l.io.run();
      break;
    } catch (const RetireThread&) {
      --l.retiring;
      break;
    } catch (const std::exception& e) {
      logging::Printf("http: unexpected failure in the server: {}", e.what());
    }
  }
  base::RunThreadExitHooks();
  std::lock_guard lock(mu);
  --l.threads;
  --threads;
  cv.notify_all();
}

void Server::Impl::BeginHandler(Loop& l) {
  ++l.busy;
  ++busy;
}

bool Server::Impl::EndHandler(Loop& l) {
  --l.busy;
  ++l.completed;
  --busy;
  if (shutting_down.load()) {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  if (l.threads.load() - l.retiring.load() - l.busy.load() <= 1) return false;
  std::lock_guard lock(mu);
  if (!destroying && l.threads.load() - l.retiring.load() - l.busy.load() > 1) {
    ++l.retiring;
    return true;
  }
  return false;
}

// Watches the loops: one whose every thread has been inside a handler since
// the last look, with no handler finishing in between, gets another thread,
// so a long poll or an event stream never holds up the connections that share
// its loop for more than a few milliseconds. Also closes connections past
// their header, idle or linger deadlines.
void Server::Impl::Monitor() {
  constexpr auto kTick = std::chrono::milliseconds(5);
  auto shortest = std::min({limits.header_timeout, limits.idle_timeout,
                            std::chrono::nanoseconds(std::chrono::milliseconds(800))});
  auto sweep_every = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(shortest / 4),
                                std::chrono::milliseconds(10), std::chrono::milliseconds(200));
  auto next_sweep = SteadyClock::now();
  std::unique_lock lock(mu);
  while (!monitor_stop) {
    monitor_cv.wait_for(lock, kTick, [&] { return monitor_stop; });
    if (monitor_stop) break;
    for (auto& l : loops) {
      bool saturated = l->threads.load() - l->retiring.load() - l->busy.load() <= 0;
      uint64_t done = l->completed.load();
      if (saturated && l->was_saturated && done == l->seen_completed) SpawnLocked(*l);
      l->was_saturated = saturated;
      l->seen_completed = done;
    }
    auto now = SteadyClock::now();
    if (now >= next_sweep) {
      next_sweep = now + sweep_every;
      Sweep(now);
    }
  }
}

void Server::Impl::Sweep(TimePoint now) {
  for (auto& [c, keep] : conns) c->CheckDeadline(now);
}

void Server::Impl::StartConn(std::unique_ptr<Transport> t) {
  Loop& loop = PickLoop();
  auto c = std::make_shared<ConnState>(this, &loop, std::shared_ptr<Transport>(std::move(t)));
  if (auto st = c->Start(); !st) {
    logging::Printf("http: {}", st.error().message());
    return;
  }
  {
    std::lock_guard lock(mu);
    if (shutting_down) return;
    conns.emplace(c.get(), c);
  }
  asio::post(loop.io, [c] { c->Drive(); });
}

void Server::Impl::Remove(ConnState* c) {
  std::shared_ptr<ConnState> keep;  // dropped outside the lock
  std::lock_guard lock(mu);
  auto it = conns.find(c);
  if (it == conns.end()) return;
  keep = std::move(it->second);
  conns.erase(it);
  cv.notify_all();
}

void Server::Impl::Accept(std::shared_ptr<Acceptor> a) {
  a->a->async_accept([this, a](const boost::system::error_code& ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted) return;
    {
      std::lock_guard lock(mu);
      if (shutting_down) return;
    }
    if (ec) {
      int v = ec.value();
      if (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EINTR) {
        logging::Printf("http: Accept error: {}; retrying in 100ms", ec.message());
        auto timer = std::make_shared<asio::steady_timer>(loops[0]->io, std::chrono::milliseconds(100));
        timer->async_wait([this, a, timer](const boost::system::error_code&) { Accept(a); });
        return;
      }
      std::lock_guard lock(mu);
      a->err = Errorf("accept: {}", ec.message());
      a->done = true;
      cv.notify_all();
      return;
    }
    boost::system::error_code rec;
    int fd = s.release(rec);
    if (!rec) StartConn(NewTCPTransport(fd));
    Accept(a);
  });
}

Server::Server(Handler handler, Limits limits) : impl_(std::make_shared<Impl>(std::move(handler), limits)) {}

Server::~Server() {
  Shutdown(SteadyClock::now()).Ignore("a destructor has no one to tell; what it holds is let go with it");
  std::unique_lock lock(impl_->mu);
  // Connections were all shut down; they close as their reads fail.
  impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->conns.empty(); });
  impl_->destroying = true;
  impl_->monitor_stop = true;
  impl_->monitor_cv.notify_all();
  if (impl_->started) {
    lock.unlock();
    impl_->monitor.join();
    for (auto& l : impl_->loops) {
      l->work.reset();
      l->io.stop();
    }
    lock.lock();
    impl_->cv.wait(lock, [&] { return impl_->threads == 0; });
  }
  lock.unlock();
  // Whatever is still queued holds connections; drop them before the context goes.
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> left;
  {
    std::lock_guard l2(impl_->mu);
    left.swap(impl_->conns);
  }
}

void Server::Start() { impl_->EnsureStarted(); }

bool Server::RunOnFirstLoops(size_t loops, std::function<void()> fn, TimePoint deadline) {
  impl_->EnsureStarted();
  const size_t count = std::min(loops, impl_->loops.size());
  // Shared with the loops: one that is late still finds it after this returns.
  struct Round {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto round = std::make_shared<Round>();
  round->fn = std::move(fn);
  round->left = count;
  for (size_t i = 0; i < count; ++i) {
    asio::post(impl_->loops[i]->io, [round] {
      try {
        round->fn();
      } catch (const std::exception& e) {
        logging::Printf("http: a loop's warm-up failed: {}", e.what());
      }
      std::lock_guard lock(round->mu);
      if (--round->left == 0) round->cv.notify_all();
    });
  }
  std::unique_lock lock(round->mu);
  return round->cv.wait_until(lock, deadline, [&] { return round->left == 0; });
}

Status Server::Serve(Listener l) {
  impl_->EnsureStarted();
  auto a = std::make_shared<Impl::Acceptor>();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutting_down) return Ok();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(l.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    a->a = std::make_unique<tcp::acceptor>(impl_->loops[0]->io);
    boost::system::error_code ec;
    a->a->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), l.fd(), ec);
    if (ec) return Fail(Errorf("serve: {}", ec.message()));
    l.Release();
    impl_->acceptors.push_back(a);
  }
  asio::post(impl_->loops[0]->io, [impl = impl_.get(), a] { impl->Accept(a); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->shutting_down || a->done; });
  if (a->err && !impl_->shutting_down) return Fail(*a->err);
  return Ok();
}

void Server::ServeConn(std::unique_ptr<Transport> t) {
  impl_->EnsureStarted();
  impl_->StartConn(std::move(t));
}

Status Server::Shutdown(TimePoint deadline) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Impl::Acceptor>> acceptors;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
    acceptors.swap(s.acceptors);
    s.cv.notify_all();
  }
  if (!acceptors.empty()) {
    std::promise<void> closed;
    asio::post(s.loops[0]->io, [&] {
      for (auto& a : acceptors) {
        boost::system::error_code ec;
        (void)a->a->close(ec);  // closing at shutdown: nothing to do about it
      }
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::unique_lock lock(s.mu);
  for (auto& [c, keep] : s.conns) c->ShutdownIdle();
  if (s.cv.wait_until(lock, deadline, [&] { return s.busy == 0; })) return Ok();
  s.hard_stop = true;
  for (auto& [c, keep] : s.conns) c->HardStop();
  s.cv.wait(lock, [&] { return s.busy == 0; });
  return Fail(Wrap(ErrDeadlineExceeded, "http: shutdown"));
}

int Server::RunningHandlers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->busy;
}

int Server::ThreadsStarted() const { return impl_->threads_started.load(); }

int Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

}  // namespace cv::http
