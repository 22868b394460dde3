/*
 * Runs one poll loop that accepts sockets, peeks at their first byte and turns each into a TLS or
 * plain transport. The list of waiting sockets belongs to the loop alone; transports and accept
 * errors reach other threads through State under its mutex, either queued for Accept or given
 * straight to Serve's callback. Close marks the state closed, wakes the loop through an eventfd
 * and joins it before the listening socket goes.
 */
#include "internal/lantls/sniff_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/lantls/cert.h"
#include "internal/lantls/tls_transport.h"
#include "internal/logging/logger.h"

namespace cv::lantls {

const Error ErrListenerClosed("use of closed network connection");

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kHandshakeRecord = 0x16;
constexpr auto kFirstByteWait = std::chrono::seconds(10);
// Out of descriptors: let some close before trying again.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// An empty mark attached to an Error as its detail, so that IsTemporary need not compare message
// texts.
struct Temporary {};

}  // namespace

bool IsTemporary(const Error& err) { return As<Temporary>(err) != nullptr; }

struct SniffListener::State {
  int listen_fd = -1;
  int wake_fd = -1;
  std::shared_ptr<const ServerConfig> cfg;
  std::chrono::nanoseconds first_byte{};
  std::thread thread;

  // Guards closed, ready, err and take. The fields above it are set before the thread starts.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::deque<std::unique_ptr<http::Transport>> ready;
  std::optional<Error> err;  // room for one
  // Set while Serve runs: connections go to it instead of ready.
  const std::function<void(std::unique_ptr<http::Transport>)>* take = nullptr;

  struct Waiting {
    int fd;
    Clock::time_point deadline;
  };

  void Run();
  // Keeps the first error until Accept or Serve collects it; later ones are dropped meanwhile.
  void Offer(Error e) {
    std::lock_guard lock(mu);
    if (closed || err) return;
    err = std::move(e);
    cv.notify_all();
  }
  // The transport is built before the lock is taken, so setting up TLS does not hold up Accept or
  // Close.
  void Hand(int fd, bool tls) {
    std::unique_ptr<http::Transport> t = tls ? newTLSTransport(fd, *cfg) : http::NewTCPTransport(fd);
    if (!t) return;
    std::lock_guard lock(mu);
    if (closed) return;  // t closes the connection
    // Under the lock, so Serve cannot return while take runs.
    if (take) {
      (*take)(std::move(t));
      return;
    }
    ready.push_back(std::move(t));
    cv.notify_all();
  }
};

void SniffListener::State::Run() {
  std::vector<Waiting> waiting;
  bool accepting = true;
  std::optional<Clock::time_point> paused_until;
  std::vector<pollfd> fds;
  for (;;) {
    auto now = Clock::now();
    if (paused_until && now >= *paused_until) paused_until.reset();
    bool watch_listener = accepting && !paused_until;
    fds.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    // poll skips a negative descriptor and reports no events for it. The slot stays in place even
    // while accepting is paused, so waiting connections always begin at index 2.
    fds.push_back({watch_listener ? listen_fd : -1, POLLIN, 0});
    std::optional<Clock::time_point> next = paused_until;
    for (const auto& w : waiting) {
      fds.push_back({w.fd, POLLIN, 0});
      if (!next || w.deadline < *next) next = w.deadline;
    }
    int timeout = -1;
    if (next) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
      // deadline. A deadline already past gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) {
      Offer(Errorf("accept: poll: {}", std::strerror(errno)));
      break;
    }
    {
      // Close sets the flag before it writes to the eventfd, so this check sees it after the
      // wake-up. The eventfd is never drained, as the loop ends here.
      std::lock_guard lock(mu);
      if (closed) break;
    }
    now = Clock::now();

    // Only the connections polled this round have an entry in fds; those
    // accepted below wait for the next round.
    const size_t polled = waiting.size();
    if (watch_listener && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
      // Empties the whole backlog, which needs a non-blocking listening socket: the loop ends on
      // EAGAIN.
      for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          waiting.push_back({fd, now + first_byte});
          continue;
        }
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        // The refused connection stays in the backlog and would make poll return at once, over and
        // over. During the pause the listener is not watched, while waiting connections still are.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          Offer(Errorf("accept: {}", std::strerror(e)).WithDetail(Temporary{}));
          paused_until = now + kAcceptBackoff;
        } else {
          // Any other error ends accepting for good, but the loop goes on to serve the connections
          // it already holds.
          Offer(Errorf("accept: {}", std::strerror(e)));
          accepting = false;
        }
        break;
      }
    }

    // Classify the waiting connections: the first byte, a close, or silence.
    std::vector<Waiting> still;
    for (size_t i = 0; i < waiting.size(); ++i) {
      const Waiting& w = waiting[i];
      // With two connections polled and one accepted since, fds has four entries; the third
      // connection would read index 4, past the end, so it counts as having no events.
      short revents = i < polled ? fds[2 + i].revents : 0;
      if (revents != 0) {
        unsigned char first = 0;
        // Peeking leaves the byte in the socket, where the TLS handshake or the HTTP reader needs
        // it.
        ssize_t n = ::recv(w.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 1) {
          Hand(w.fd, first == kHandshakeRecord);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          // Not ready after all; keep waiting.
        } else {
          ::close(w.fd);  // closed or reset before a word: dropped quietly
          continue;
        }
      }
      if (now >= w.deadline) {
        // Silent: the server's own header timeout governs it from here.
        Hand(w.fd, false);
        continue;
      }
      still.push_back(w);
    }
    waiting.swap(still);
  }
  // These sockets have no transport yet that would close them.
  for (const auto& w : waiting) ::close(w.fd);
}

SniffListener::SniffListener(http::Listener inner, std::shared_ptr<const ServerConfig> cfg,
                             std::chrono::nanoseconds first_byte)
    : s_(std::make_shared<State>()), addr_(inner.addr()) {
  s_->cfg = std::move(cfg);
  s_->first_byte = first_byte;
  s_->listen_fd = inner.Release();
  // The thread starts last because Run reads these fields without the lock. It holds its own
  // reference to the state.
  int flags = fcntl(s_->listen_fd, F_GETFL);
  if (flags >= 0) fcntl(s_->listen_fd, F_SETFL, flags | O_NONBLOCK);
  s_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s_->thread = std::thread([s = s_] { logging::RecoverAndLog("lantls.accept", [&] { s->Run(); }); });
}

SniffListener::~SniffListener() {
  Close().Ignore("a destructor has no one to tell; what it holds is let go with it");
  // Close skips the join when called on the loop's own thread, so it is made up for here. Only
  // then can the eventfd go, as the loop polls it.
  if (s_->thread.joinable()) s_->thread.join();
  if (s_->wake_fd >= 0) ::close(s_->wake_fd);
}

Status SniffListener::Close() {
  // Declared outside the locked block so that the queued transports are destroyed after the mutex
  // is released.
  std::deque<std::unique_ptr<http::Transport>> dropped;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return Fail(ErrListenerClosed);
    s_->closed = true;
    dropped.swap(s_->ready);
    s_->cv.notify_all();
  }
  uint64_t one = 1;
  (void)::write(s_->wake_fd, &one, sizeof one);  // fails only when full: the loop is awake already
  // The loop must be gone before the socket is closed, or it could poll a descriptor number that
  // has since been reused.
  if (s_->thread.joinable() && s_->thread.get_id() != std::this_thread::get_id()) s_->thread.join();
  int rc = ::close(s_->listen_fd);
  s_->listen_fd = -1;
  if (rc != 0) return Fail(Errorf("close listener: {}", std::strerror(errno)));
  return Ok();
}

Result<std::unique_ptr<http::Transport>> SniffListener::Accept() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->closed || s_->err || !s_->ready.empty(); });
  // Closing wins over a pending error, and an error over connections already queued; those stay
  // for the next call.
  if (s_->closed) return Fail(ErrListenerClosed);
  if (s_->err) {
    Error e = std::move(*s_->err);
    s_->err.reset();
    return Fail(e);
  }
  auto t = std::move(s_->ready.front());
  s_->ready.pop_front();
  return t;
}

Status SniffListener::Serve(const std::function<void(std::unique_ptr<http::Transport>)>& take) {
  // Held while the queue is emptied, so the loop cannot slip a newer connection in between. The
  // mutex is not recursive, so a take that called back into the listener would deadlock.
  std::unique_lock lock(s_->mu);
  while (!s_->ready.empty()) {
    take(std::move(s_->ready.front()));
    s_->ready.pop_front();
  }
  s_->take = &take;
  // Waiting releases the mutex, which lets Hand call take. The pointer is cleared with the mutex
  // held again, so the caller's function is not used after the return.
  s_->cv.wait(lock, [&] { return s_->closed || s_->err; });
  s_->take = nullptr;
  if (s_->closed) return Fail(ErrListenerClosed);
  Error e = std::move(*s_->err);
  s_->err.reset();
  return Fail(e);
}

std::unique_ptr<SniffListener> Listen(http::Listener inner, const Cert& cert) {
  return std::make_unique<SniffListener>(std::move(inner), cert.TLSConfig(), kFirstByteWait);
}

}  // namespace cv::lantls
