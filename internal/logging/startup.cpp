/*
 * Turns the start-up facts into one log line and keeps a process-wide copy of them for later
 * readers. Line passes the endpoint through EndpointHost and the store id through StoreSuffix, so
 * the log gets shortened forms. RememberStartup and RememberedStartup copy the whole struct under
 * one mutex, and the preprocessor picks the build names.
 */
#include "internal/logging/startup.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <mutex>

#include "internal/base/text.h"

namespace cv::logging {

namespace {

std::mutex startup_mu;
// Call with startup_mu held. The object is allocated once and not freed, so it stays usable while
// other statics are destroyed at exit.
StartupInfo& Remembered() {
  static auto* info = new StartupInfo();
  return *info;
}

}  // namespace

std::string StartupInfo::Line() const {
  return fmt::format(
      "startup: version={} os={}/{} data_dir={} pos_env={} cloud_host={} enrolled={} store={} role={} log_file={}",
      Version, GOOS, GOARCH, Quote(DataDir),
      Quote(EnvFile.empty() ? "none (process environment and compiled defaults)" : EnvFile), EndpointHost(EndpointURL),
      Enrolled ? "yes" : "no", StoreSuffix(StoreID), Role.empty() ? "unknown" : Role,
      Quote(LogFile.empty() ? "off" : LogFile)) + (UpdateKeysFromEnv ? "; update keys from environment" : "");
}

std::string EndpointHost(std::string_view url) {
  std::string_view s = TrimUnicodeSpace(url);
  if (s.empty()) return "none";
  // A bare "example.com" parses as a relative path without a host and gives "invalid"; a user name
  // in the URL stays out of the result.
  auto u = boost::urls::parse_uri_reference(s);
  if (!u || u->encoded_host().empty()) return "invalid";
  return std::string(std::string_view(u->encoded_host_and_port()));
}

std::string StoreSuffix(std::string_view id) {
  std::string_view s = TrimUnicodeSpace(id);
  if (s.empty()) return "none";
  // The last four characters, counted as characters rather than bytes.
  size_t start = s.size();
  // "abé12" keeps "bé12": four characters, five bytes. With four or fewer, the whole id follows
  // the ellipsis.
  for (int chars = 0; chars < 4 && start > 0; ++chars) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  }
  return "…" + std::string(s.substr(start));
}

void RememberStartup(const StartupInfo& info) {
  std::lock_guard lock(startup_mu);
  Remembered() = info;
}

StartupInfo RememberedStartup() {
  std::lock_guard lock(startup_mu);
  return Remembered();
}

std::string_view BuildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace cv::logging
