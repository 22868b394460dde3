#include "internal/discovery/bounded.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "internal/logging/logger.h"

namespace cv::discovery {

void runBounded(const Context& ctx, size_t n, std::string_view name, const std::function<void(size_t)>& fn) {
  // A fixed crew of at most 64 workers takes the items in turn: the same
  // bound as one task per item each waiting for a place, without a thread
  // for every host of a /24.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) {
      if (ctx.Done()) continue;
      logging::RecoverAndLog(name, [&] { fn(i); });
    }
  };
  std::vector<std::thread> crew;
  size_t size = std::min(n, kStageLimit);
  crew.reserve(size);
  for (size_t k = 0; k < size; ++k) {
    try {
      crew.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // out of threads: the ones started share the items
    }
  }
  if (crew.empty()) work();
  for (auto& t : crew) t.join();
}

void forEachBounded(const Context& ctx, const std::vector<std::string>& items,
                    const std::function<void(const std::string&)>& fn) {
  runBounded(ctx, items.size(), "discovery.sweep", [&](size_t i) { fn(items[i]); });
}

}  // namespace cv::discovery
