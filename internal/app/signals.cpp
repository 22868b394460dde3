#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "internal/app/app.h"

namespace cv::app {

struct SignalContext::Impl {
  sigset_t set{};
  std::atomic<bool> stop{false};
  std::thread watcher;
};

SignalContext::SignalContext() : impl_(new Impl) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  sigaddset(&impl_->set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &impl_->set, nullptr);
  impl_->watcher = std::thread([impl = impl_, cancel = cancel_] {
    timespec poll{0, 200'000'000};
    while (!impl->stop.load()) {
      if (sigtimedwait(&impl->set, nullptr, &poll) > 0) cancel();
    }
  });
}

SignalContext::~SignalContext() {
  impl_->stop.store(true);
  impl_->watcher.join();
  // Swallow signals that came in after the stop began, so that unblocking them
  // does not end the process with their default action.
  timespec none{0, 0};
  while (sigtimedwait(&impl_->set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &impl_->set, nullptr);
  delete impl_;
}

}  // namespace cv::app
