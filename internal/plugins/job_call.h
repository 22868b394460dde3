#pragma once
// The mark of a long plug-in job on the context of its ask. The runtime gives
// such a call the job's deadline instead of the short call limits, never
// counts it as a sale-path call, and hands its progress callback to the
// plug-in's job_progress.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::plugins {

struct JobCall {
  std::chrono::nanoseconds Deadline{0};
  // A percentage (0..100) and a message key; an error refuses the report.
  std::function<Status(int percent, std::string key)> Progress;
};

// The longest a job call may run, and the time it gets when its deadline is
// not one above zero and within it.
inline constexpr std::chrono::seconds kMaxJobCall{300};
std::chrono::nanoseconds JobCallLimit(const JobCall& call);

// Binds a job call to a fresh child of parent for as long as the scope lives;
// the child is cancelled when the scope ends.
class JobCallScope {
 public:
  JobCallScope(const Context& parent, JobCall call);
  ~JobCallScope();
  JobCallScope(const JobCallScope&) = delete;
  JobCallScope& operator=(const JobCallScope&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::stop_token key_;
};

// The job call bound to exactly this context, if any.
std::optional<JobCall> JobCallFrom(const Context& ctx);

}  // namespace cv::plugins
