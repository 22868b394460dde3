/*
 * Keeps joinable threads, each of which records its id as its last locked step; the next Start
 * joins those recorded, and JoinAll takes all.
 */
#include "internal/tasks/thread_set.h"

#include <algorithm>
#include <iterator>

namespace cv::tasks {

void ThreadSet::Start(std::function<void()> body) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (!finished_.empty()) {
      auto it = std::partition(threads_.begin(), threads_.end(), [&](const std::thread& t) {
        return std::find(finished_.begin(), finished_.end(), t.get_id()) == finished_.end();
      });
      std::move(it, threads_.end(), std::back_inserter(done));
      threads_.erase(it, threads_.end());
      finished_.clear();
    }
    // Started under the lock, so a quick body cannot record its id before the thread is stored.
    threads_.emplace_back([this, body = std::move(body)] {
      body();
      std::lock_guard lock(mu_);
      finished_.push_back(std::this_thread::get_id());
    });
  }
  for (auto& t : done) t.join();
}

void ThreadSet::JoinAll() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    // Moved out and joined unlocked: ending threads need mu_, so joining under it would deadlock.
    all = std::move(threads_);
    threads_.clear();
    finished_.clear();
  }
  for (auto& t : all) t.join();
}

size_t ThreadSet::Size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace cv::tasks
