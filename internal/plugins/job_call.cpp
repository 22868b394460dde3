#include "internal/plugins/job_call.h"

#include <mutex>
#include <vector>

namespace cv::plugins {

namespace {

// Found by the context's own stop token, as the import sinks are: a scope's
// fresh child shares its token with no other context.
struct jobBinding {
  std::stop_token key;
  JobCall call;
};
std::mutex job_bindings_mu;
std::vector<jobBinding>& jobBindings() {
  static auto* b = new std::vector<jobBinding>();
  return *b;
}

}  // namespace

std::chrono::nanoseconds JobCallLimit(const JobCall& call) {
  if (call.Deadline <= std::chrono::nanoseconds::zero() || call.Deadline > kMaxJobCall) return kMaxJobCall;
  return call.Deadline;
}

JobCallScope::JobCallScope(const Context& parent, JobCall call) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  key_ = ctx_.Token();
  std::lock_guard lk(job_bindings_mu);
  jobBindings().push_back({key_, std::move(call)});
}

JobCallScope::~JobCallScope() {
  {
    std::lock_guard lk(job_bindings_mu);
    std::erase_if(jobBindings(), [&](const jobBinding& b) { return b.key == key_; });
  }
  cancel_();
}

std::optional<JobCall> JobCallFrom(const Context& ctx) {
  std::stop_token key = ctx.Token();
  if (!key.stop_possible()) return std::nullopt;
  std::lock_guard lk(job_bindings_mu);
  for (const auto& b : jobBindings()) {
    if (b.key == key) return b.call;
  }
  return std::nullopt;
}

}  // namespace cv::plugins
