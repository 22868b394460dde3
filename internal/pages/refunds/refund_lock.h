#pragma once
// Locks by name: refunds of one sale run one at a time (each reads what
// earlier refunds took back, pays out and records a return), while refunds of
// different sales never wait for each other. A key's entry exists only while
// someone holds or waits for it. Not re-entrant: a holder that locks its own
// key again waits until its context ends.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::pages::refunds {

class keyedLocks {
 public:
  // Releases the lock the first time it is called; later calls do nothing.
  using Unlock = std::function<void()>;

  // Waits until the caller holds the key, or answers the context's error
  // (holding nothing) when it ends first.
  Result<Unlock> lock(const Context& ctx, std::string_view key);

  // How many keys have an entry (held or waited for); for tests.
  size_t size() const;
  // How many hold or wait for the key; for tests.
  int users(std::string_view key) const;

 private:
  struct entry;
  void drop(const std::string& key);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<entry>, std::less<>> m_;
};

// The process's one table, keyed by the id of the sale being refunded.
keyedLocks& refundLocks();

}  // namespace cv::pages::refunds
