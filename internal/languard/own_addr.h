#pragma once
// This machine's own interface addresses, cached: a browser on the till that
// opens the till's own LAN address counts as local. The system is asked at
// most every 30 seconds per cache; a failed query keeps the last good list.
// Safe from any thread; the query runs under the cache's lock, so concurrent
// requests wait for one query rather than each making their own.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/base/error.h"
#include "internal/languard/ip.h"

namespace cv::languard {

using AddrSource = std::function<Result<std::vector<IP>>()>;

// The addresses of every network interface (IPv4-mapped ones as IPv4).
Result<std::vector<IP>> SystemAddrs();

inline constexpr std::chrono::seconds kOwnAddrRefresh{30};

class ownAddrCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // No source: the system's list. No clock: the steady clock.
  explicit ownAddrCache(AddrSource addr = nullptr, Clock now = nullptr);

  std::vector<IP> get();
  bool Contains(const IP& ip);

 private:
  const std::vector<IP>& currentLocked();  // under mu_

  std::mutex mu_;
  std::chrono::steady_clock::time_point at_{};  // guarded by mu_
  bool asked_ = false;                          // guarded by mu_
  std::vector<IP> ips_;                         // guarded by mu_
  AddrSource addr_;
  Clock now_;
};

}  // namespace cv::languard
