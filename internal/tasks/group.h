#pragma once
// The process task group: a counter of running background tasks with a bounded
// wait. Tasks run on their own threads; a task that ignores cancellation can be
// left behind by a bounded wait without blocking the caller (its thread keeps
// the group's state alive until it ends). Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace cv::tasks {

class Group {
 public:
  Group();

  // Starts body on a new thread as one task of the group. A fault escaping the
  // body is logged under name and ends only this task.
  void Go(std::string name, std::function<void()> body);

  // For work counted here but run elsewhere: Add before it starts, Done when it ends.
  void Add(int n = 1);
  void Done();

  // Waits until no task runs or the limit passes; true when none runs.
  bool WaitFor(std::chrono::nanoseconds limit) const;
  void Wait() const;
  int Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cv::tasks
