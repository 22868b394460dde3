#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cv::tasks {

// Threads that are joined rather than detached. A thread still on its way out
// when the process ends never runs its thread-local destructors (OpenSSL's
// per-thread state among them), so owners that start threads on demand keep
// them here and join them when they stop. Threads that finish early are
// joined by the next Start, so a long-lived owner does not collect them.
class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { JoinAll(); }

  void Start(std::function<void()> body);
  // Joins every thread started so far. Never called from one of them: the
  // owner stops its threads from outside.
  void JoinAll();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

}  // namespace cv::tasks
