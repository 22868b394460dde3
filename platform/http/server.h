#pragma once
// The HTTP/1.1 server. Connections are spread over one event loop per core and
// wait for requests without holding a thread; a request's handler runs as a
// plain synchronous function on the loop thread that read it. When every thread
// of a loop sits in a handler that makes no progress for a few milliseconds (a
// long poll, an event stream, a slow query), the loop gets another thread, so
// long streams never hold up the requests that share their loop; spare threads
// leave again. Bodies and responses are bounded by progress deadlines (a grace
// plus one second per `rate` bytes) rather than by overall timeouts.
// Thread-safe; Shutdown must not be called from a handler.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "platform/http/response.h"

namespace cv::http {

struct Limits {
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(10);  // to read a request's header
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);   // between keep-alive requests
  size_t max_header_bytes = 65536;                                     // larger: 431
  std::chrono::nanoseconds body_grace = std::chrono::seconds(15);
  int64_t body_rate = 8192;  // bytes per second
  std::chrono::nanoseconds write_grace = std::chrono::seconds(15);
  int64_t write_rate = 8192;      // bytes per second
  int64_t write_chunk = 262144;   // largest piece sent under one deadline (at least 1)
};

// start + grace + n/rate seconds, in whole nanoseconds (a rate of 0 or less counts as 1).
std::chrono::steady_clock::time_point RateDeadline(std::chrono::steady_clock::time_point start,
                                                   std::chrono::nanoseconds grace, int64_t rate, int64_t n);

// A bound, listening TCP socket. Closed when dropped.
class Listener {
 public:
  // Binds "host:port" (":8080" means all interfaces, "[::1]:0" a free port).
  static Result<Listener> Listen(std::string_view addr);
  // Adopts a socket that is already bound and listening.
  static Result<Listener> FromFd(int fd);

  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  // The bound address: "127.0.0.1:8080", "[::]:8080".
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  int fd() const { return fd_; }
  // Gives the socket up to the caller.
  int Release();

 private:
  friend struct ListenerAccess;
  Listener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  int fd_ = -1;
  std::string addr_;
  int port_ = 0;
};

// A connected byte stream the server speaks HTTP over: plain TCP here, TLS
// over TCP later. The server polls fd() itself; the calls never block.
class Transport {
 public:
  enum class Want { kNone, kRead, kWrite };
  struct Io {
    size_t n = 0;            // bytes moved
    bool eof = false;        // the peer closed its side (reads)
    Want want = Want::kNone; // would block: wait until fd() is readable or writable
    int err = 0;             // errno of a failure
  };
  virtual ~Transport() = default;
  virtual int fd() const = 0;
  virtual Io ReadSome(char* buf, size_t len) = 0;
  virtual Io WriteSome(const char* buf, size_t len) = 0;
  // Whether bytes are held above the socket (decrypted records), readable without waiting.
  virtual bool Buffered() const { return false; }
  virtual bool tls() const { return false; }
  // Whether the kernel may send files straight to fd() (no TLS layer).
  virtual bool CanSendFile() const { return false; }
};

// The plain TCP transport over a connected socket, which it owns.
std::unique_ptr<Transport> NewTCPTransport(int fd);

// A blocking connection over a transport, as a hijacked connection is: reads
// first return leftover; one reader and one writer may use it at once.
std::unique_ptr<Conn> NewStreamConn(std::shared_ptr<Transport> t, std::string leftover, std::string remote);

class Server {
 public:
  explicit Server(Handler handler, Limits limits = {});
  ~Server();  // shuts down at once if still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the event loops now, so that the first connection does not wait
  // for their threads; Serve and ServeConn start them otherwise.
  void Start();
  // Runs fn once on a thread of each of the first `loops` event loops (every
  // one when there are fewer; starting them), for the thread-local state a
  // loop's first request would otherwise build. New connections are handed
  // to the loops in turn from the first, so before any connection those are
  // the loops the first `loops` connections go to. Waits until each has run
  // it or the deadline passes, and says whether they all did. The loops run
  // fn side by side, so it must be safe to run concurrently; a loop that is
  // late runs it after the deadline all the same.
  bool RunOnFirstLoops(size_t loops, std::function<void()> fn, std::chrono::steady_clock::time_point deadline);
  // Accepts connections from l until Shutdown; Ok after Shutdown, or the error
  // that stopped accepting.
  Status Serve(Listener l);
  // Serves one connection accepted elsewhere (a listener that looked at its
  // first byte); returns at once. Refused (closed) once shutting down.
  void ServeConn(std::unique_ptr<Transport> t);

  // Stops accepting, closes idle connections and lets running handlers finish
  // until the deadline; then cancels the contexts of the requests still running
  // and closes their connections, and returns only once no handler runs. Ok
  // when everything finished in time, else ErrDeadlineExceeded.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Handlers running now (for tests and diagnostics).
  int RunningHandlers() const;
  int OpenConnections() const;
  // Threads started for the loops since the server was made, those that
  // have left since among them.
  int ThreadsStarted() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace cv::http
