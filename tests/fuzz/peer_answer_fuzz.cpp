// An answer another till (or any server the till asks) sends back, as the
// till's outbound transport reads it: libcurl parses the HTTP, our callbacks
// keep the status, the header fields and as much of the body as the request
// allows, or hand a 2xx body to a sink after telling its head; then the
// link's refusal readers look at what came. The answer comes over a socket
// pair the transport's dialer hands to libcurl, on a transport that keeps its
// connections (as the peer transport's does) or one that does not.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/netaccess/curl.h"
#include "internal/tilllink/ws.h"

using namespace cv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the request's shape (its remainder by 3): a kept
  // body up to 1 KiB, a body streamed to a sink, a HEAD; and (the next bit)
  // whether the transport keeps its connections.
  const uint8_t shape = data[0] % 3;
  const bool kept = (data[0] / 3) & 1;
  std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // The answer waits in the socket before the request goes: the pair's
  // buffer holds both, and the end of the answer is the end of the stream.
  size_t sent = 0;
  while (sent < answer.size()) {
    ssize_t n = send(sv[1], answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  int peer = sv[0];
  auto t = netaccess::NewCurlTransport(
      {.Dial = [&peer](const Context&, std::string_view, std::string_view) -> Result<netaccess::Socket> {
        if (peer < 0) return Fail(Error("dialled twice"));
        return netaccess::Socket(std::exchange(peer, -1));
      },
       .KeepIdle = kept ? std::chrono::seconds(60) : std::chrono::seconds(0)});
  netaccess::Request req{.method = shape == 2 ? "HEAD" : "GET", .url = "http://127.0.0.1:8080/api/sync/link",
                         .max_response_body = 1024};
  size_t sunk = 0;
  int heads = 0;
  if (shape == 1) {
    req.on_head = [&](int status, const std::vector<netaccess::Header>& headers) -> Status {
      // Told once, before the body, of a 2xx answer.
      if (++heads > 1 || sunk > 0 || status < 200 || status > 299) __builtin_trap();
      for (const auto& h : headers) {
        if (h.name.find_first_of("\r\n") != std::string::npos) __builtin_trap();
      }
      return Ok();
    };
    req.body_sink = [&](std::string_view b) -> Result<void> {
      if (heads != 1) __builtin_trap();
      sunk += b.size();
      return {};
    };
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto resp = t->RoundTrip(ctx, req);
  cancel();
  if (peer >= 0) close(peer);
  close(sv[1]);
  if (resp) {
    if (resp->body.size() > 1024 || sunk > 1024) __builtin_trap();
    if (resp->status < 0 || resp->status > 999) __builtin_trap();
    for (const auto& h : resp->headers) {
      if (h.name.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
    // Only a crash or a sanitizer report counts, not the answer.
    (void)tilllink::retryAfterOf(resp->Get("Retry-After"));
    if (tilllink::refusalCode(resp->body).size() > 64) __builtin_trap();
  }
  return 0;
}
