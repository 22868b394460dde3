#pragma once
// Whether the program on a loopback port answers "/healthz" with 200 now, on
// a connection of its own: the start benchmarks' sign that a till serves.

#include <unistd.h>

#include <string_view>

#include "tests/support/loopback_socket.h"

namespace cv::benchsupport {

inline bool Healthy(int port) {
  int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return false;
  const char req[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  char buf[64] = {};
  bool ok = ::write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1) &&
            ::read(fd, buf, sizeof buf - 1) > 0 && std::string_view(buf).starts_with("HTTP/1.1 200");
  ::close(fd);
  return ok;
}

}  // namespace cv::benchsupport
