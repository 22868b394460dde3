#include "internal/base/thread_exit.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace cv::base {

namespace {

struct Hooks {
  std::mutex mu;
  std::vector<void (*)()> fns;
};

Hooks& hooks() {
  static Hooks* h = new Hooks();  // lives for the process: threads may still finish during exit
  return *h;
}

}  // namespace

void AddThreadExitHook(void (*fn)()) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  if (std::find(h.fns.begin(), h.fns.end(), fn) == h.fns.end()) h.fns.push_back(fn);
}

void RunThreadExitHooks() {
  Hooks& h = hooks();
  std::vector<void (*)()> fns;
  {
    std::lock_guard lock(h.mu);
    fns = h.fns;
  }
  for (auto* fn : fns) fn();
}

}  // namespace cv::base
