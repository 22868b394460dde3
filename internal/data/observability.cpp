/*
 * Gives a store's failures one log format and times its operations. Both wrapping methods log
 * through logFailure before building the returned error, while a Trace reports separately when its
 * operation ends.
 */
#include "internal/data/observability.h"

#include "internal/base/text.h"
#include "internal/logging/logger.h"

namespace cv::data {

void repoObservability::logFailure(std::string_view op, const Error& err) const {
  if (logger_) logger_->Errorf("data.{}.{}: {}", component_, op, err);
}

Error repoObservability::wrap(std::string_view op, const Error& err) const {
  logFailure(op, err);
  return Errorw(fmt::format("{}.{}: {}", component_, op, err), {err});
}

// The returned text names neither component nor operation; only the log line does.
Error repoObservability::wrapf(std::string_view op, std::string_view detail, const Error& err) const {
  logFailure(op, err);
  return Errorw(fmt::format("{}: {}", detail, err), {err});
}

void repoObservability::Trace::done(const Error* err) const {
  logging::Logger* log = obs_->logger_;
  if (!log) return;
  // A success skips the clock and formatting when DEBUG is off; a failure goes on at any level.
  if (!err && !log->Enabled(logging::Level::kDebug)) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  if (err) {
    log->Errorf("data.{}.{} failed in {}: {}", obs_->component_, op_, FormatDuration(elapsed), *err);
  } else {
    log->Debugf("data.{}.{} ok in {}", obs_->component_, op_, FormatDuration(elapsed));
  }
}

}  // namespace cv::data
