#pragma once
// Raw loopback sockets for tests: a free port for a server the test starts, a
// port held by a listening socket, the way another program would hold it, and
// a plain client connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace cv::testsupport {

// Whether no other test program has taken port for its own: each port a test
// hands out is locked in a file under /tmp until the program that took it
// ends (the kernel drops the lock then, however it ends), so tests running
// beside each other never pick one port between one choosing it and its
// server binding it, nor while that server restarts.
inline bool ClaimTestPort(int port) {
  // One folder for every test program, whatever temporary folder each was given.
  static const std::string dir = [] {
    std::string d = "/tmp/cv-test-ports";
    ::mkdir(d.c_str(), 0777);
    return d;
  }();
  const std::string file = dir + "/" + std::to_string(port);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no folder to lock in: the bind check alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the port claimed, while this program runs
}

// A free 127.0.0.1 port below the kernel's range of ports it hands out
// itself: no test running beside this one gets it from a bind to port 0 or as
// the local end of a connection (a client retrying a server that is down can
// even connect to itself there), nor from this function, before the server
// given it has bound it, or while that server restarts on it. 0 when there is
// none.
inline int FreeLoopbackPort() {
  int low = 0;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  std::mt19937 rng(std::random_device{}());
  for (int tries = 0; low > 11000 && tries < 1000; ++tries) {
    const int port = std::uniform_int_distribution<int>(10000, low - 1)(rng);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool unused = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (unused && ClaimTestPort(port)) return port;
  }
  // Otherwise one the kernel picks.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

// Listens on a free 127.0.0.1 port until destroyed.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("held port: cannot listen");
    }
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The listening socket, for a test server that accepts on it.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A connected socket to 127.0.0.1:port; -1 when the connection failed.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace cv::testsupport
