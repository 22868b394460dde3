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

// Moves after every install: a thread's own copy is good while it stays.
std::atomic<uint64_t> g_installs{0};

}  // namespace

void UsePageRules(std::shared_ptr<const PageRules> rules) {
  installed().store(std::move(rules));
  g_installs.fetch_add(1, std::memory_order_acq_rel);
  // The core rail is kept less the links the rules refuse: judged once, now.
  resetDefaultRail();
}

std::shared_ptr<const PageRules> CurrentPageRules() { return installed().load(); }

const PageRules* PageRulesHere() {
  thread_local uint64_t seen = 0;  // none installed, none held
  thread_local std::shared_ptr<const PageRules> mine, before;
  if (uint64_t installs = g_installs.load(std::memory_order_acquire); installs != seen) {
    // The rules held so far live on until the next install: a question
    // asked up the stack of this one may still be using them.
    before = std::move(mine);
    mine = installed().load();
    seen = installs;
  }
  return mine.get();
}

}  // namespace cv::render
