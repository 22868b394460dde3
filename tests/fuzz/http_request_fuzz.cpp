// Raw bytes from a client, served by the real server over a socket pair: the
// request line and header parse, chunked bodies, pipelined requests, and in
// the handler the query, cookies, URL-encoded and multipart forms and the
// rest of the body.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/server.h"

namespace {

cv::http::Server& server() {
  // Never destroyed: connections may still be closing on its loops at exit.
  static cv::http::Server* s = [] {
    cv::http::Limits limits;
    limits.header_timeout = std::chrono::seconds(2);
    limits.idle_timeout = std::chrono::seconds(2);
    limits.body_grace = std::chrono::seconds(2);
    limits.write_grace = std::chrono::seconds(2);
    limits.max_header_bytes = 8192;
    return new cv::http::Server(
        [](cv::http::ResponseWriter& w, cv::http::Request& r) {
          // As the application's sign-in check does: the context starts the
          // watch for the client's end of input.
          (void)r.context();
          // Only a crash or a sanitizer report counts, not the answer.
          (void)r.query();
          (void)r.Cookies();
          (void)r.Cookie("session");
          (void)r.ParseMultipartForm(1024);
          (void)r.FormValue("q");
          (void)cv::http::ReadAll(r.body(), 1 << 20);
          w.header().Set("Content-Type", "text/plain");
          w.WriteHeader(200);
          // Only a crash or a sanitizer report counts, not the answer.
          (void)w.Write(r.path());
        },
        limits);
  }();
  return *s;
}

int WaitMs(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  server().ServeConn(cv::http::NewTCPTransport(sv[0]));
  int fd = sv[1];
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  // Write the input and read the answers at once, so that neither side waits
  // on a full socket; the server closes after our end of input.
  size_t sent = 0;
  bool write_closed = false;
  char buf[16384];
  for (;;) {
    if (sent == size && !write_closed) {
      shutdown(fd, SHUT_WR);
      write_closed = true;
    }
    pollfd p{.fd = fd, .events = static_cast<short>(POLLIN | (write_closed ? 0 : POLLOUT))};
    // libFuzzer's SIGALRM (every timeout/2+1 seconds) interrupts the poll: a
    // wait broken off that way goes on for what is left of its ten seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int rc;
    while ((rc = poll(&p, 1, WaitMs(until))) < 0 && errno == EINTR) {
    }
    if (rc <= 0) __builtin_trap();  // the server neither answered nor closed
    if (p.revents & POLLOUT) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN) {
        sent = size;  // the server closed while we were writing
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
  }
  close(fd);
  return 0;
}
