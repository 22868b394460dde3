#include "internal/render/page_rules.h"

#include <atomic>

#include "internal/render/rail.h"

namespace cv::render {

namespace {

// The one cell of the page layer's rules: installed once at start (and by
// tests), read by every render without a lock.
std::atomic<std::shared_ptr<const PageRules>>& installed() {
  static auto* r = new std::atomic<std::shared_ptr<const PageRules>>();
  return *r;
}

}  // namespace

void UsePageRules(std::shared_ptr<const PageRules> rules) {
  installed().store(std::move(rules));
  // The core rail is kept less the links the rules refuse: judged once, now.
  resetDefaultRail();
}

std::shared_ptr<const PageRules> CurrentPageRules() { return installed().load(); }

}  // namespace cv::render
