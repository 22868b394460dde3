// What a device on the shop's network answers the printer search's IPP
// question with: the HTTP answer as libcurl reads it over the search's
// connector, then the IPP status and the document formats as the search
// reads them. Every format it names is bytes of the answer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/discovery/ipp.h"

using namespace cv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  // The IPP message alone, as a body would carry it.
  for (const auto& f : discovery::parseIPPFormats(answer)) {
    if (f.size() > answer.size() || answer.find(f) == std::string_view::npos) __builtin_trap();
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  size_t sent = 0;
  while (sent < answer.size()) {
    ssize_t n = send(sv[1], answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  int device = sv[0];
  discovery::Hooks hooks;
  hooks.dial = [&device](const Context&, std::string_view, std::chrono::milliseconds) -> Result<netaccess::Socket> {
    if (device < 0) return Fail(Error("no second device"));
    return netaccess::Socket(std::exchange(device, -1));
  };
  hooks.limits.ipp_exchange = std::chrono::seconds(5);
  auto formats = discovery::ippFormats(Context::Background(), hooks, "127.0.0.2", "/ipp/print");
  if (device >= 0) close(device);
  close(sv[1]);
  if (formats) {
    for (const auto& f : *formats) {
      if (answer.find(f) == std::string_view::npos) __builtin_trap();
    }
  }
  return 0;
}
