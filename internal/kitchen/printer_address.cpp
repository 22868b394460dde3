#include "internal/kitchen/printer_address.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "internal/paths/paths.h"

namespace cv::kitchen {

namespace {

constexpr size_t kMaxHostLength = 253;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int v = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// A host name or an IPv4 address: letters, digits, dots, hyphens and
// underscores, beginning with a letter or digit.
bool validHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostLength || !isAlnum(host.front())) return false;
  for (char c : host) {
    if (!isAlnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address with an optional "%zone".
bool validIPv6(std::string_view inside) {
  std::string_view addr = inside.substr(0, inside.find('%'));
  if (addr.size() < inside.size()) {
    std::string_view zone = inside.substr(addr.size() + 1);
    if (zone.empty()) return false;
    for (char c : zone) {
      if (!isAlnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
  }
  in6_addr out{};
  return ::inet_pton(AF_INET6, std::string(addr).c_str(), &out) == 1;
}

bool validNetworkAddress(std::string_view a) {
  if (a.front() == '[') {
    // The transport adds its default port only to an address without a
    // colon, so a bracketed address must name its port.
    size_t close = a.find("]:");
    return close != std::string_view::npos && validIPv6(a.substr(1, close - 1)) && validPort(a.substr(close + 2));
  }
  size_t colon = a.find(':');
  if (colon == std::string_view::npos) return validHost(a);
  return validHost(a.substr(0, colon)) && validPort(a.substr(colon + 1));
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool validDevicePath(std::string_view a) {
  if (a.find('\0') != std::string_view::npos) return false;
  const std::string path(a);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // The device itself is no link, but a folder on its way may be one.
  const std::string real = realPath(path);
  if (real.empty()) return false;
  const std::string data = realPath(paths::DataDir());
  if (data.empty()) return true;  // no data folder: nothing of it can be named
  if (data == "/") return false;
  return !(real == data || (real.starts_with(data) && real[data.size()] == '/'));
}

}  // namespace

bool ValidPrinterAddress(std::string_view address) {
  if (address.empty()) return false;
  if (address.front() == '/') return validDevicePath(address);
  return validNetworkAddress(address);
}

}  // namespace cv::kitchen
