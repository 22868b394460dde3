/*
 * Counts running tasks under one mutex and wakes waiters when the count falls to zero. The state
 * is shared with the task threads, so a thread may finish after its Group is gone.
 */
#include "internal/tasks/group.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/thread_exit.h"
#include "internal/logging/logger.h"

namespace cv::tasks {

struct Group::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int running = 0;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::Add(int n) {
  std::lock_guard lock(state_->mu);
  state_->running += n;
}

void Group::Done() {
  std::lock_guard lock(state_->mu);
  if (--state_->running <= 0) state_->cv.notify_all();
}

void Group::Go(std::string name, std::function<void()> body) {
  // Counted before the thread exists, so a wait right after Go cannot miss the task.
  Add();
  // Detached on purpose: a bounded stop must be able to leave a task that
  // overruns; joining it would hang the stop.
  std::thread([state = state_, name = std::move(name), body = std::move(body)] {
    logging::RecoverAndLog(name, body);
    // Hooks run before the count drops, so a returning wait means they are done.
    base::RunThreadExitHooks();
    std::lock_guard lock(state->mu);
    if (--state->running <= 0) state->cv.notify_all();
  }).detach();
}

bool Group::WaitFor(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->running <= 0; });
}

void Group::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running <= 0; });
}

int Group::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace cv::tasks
