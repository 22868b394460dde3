/*
 * Wraps a handler so that an exception it throws becomes a logged 500 or a dropped connection. The
 * handler writes through a recoveryResponseWriter, which forwards to the real writer and marks the
 * answer as started. After a catch, recoverMiddleware reads that mark to choose between
 * answerFault and http::AbortHandler. The wrapper is made anew for each request, so the mark is
 * never shared between requests.
 */
#include "internal/pages/recover.h"

#include <exception>

#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages {

void recoveryResponseWriter::WriteHeader(int status) {
  // Set before forwarding, so a call that throws still counts as a started answer.
  wrote_header_ = true;
  w_.WriteHeader(status);
}

Status recoveryResponseWriter::Write(std::string_view data) {
  wrote_header_ = true;
  return w_.Write(data);
}

Status recoveryResponseWriter::Flush() {
  wrote_header_ = true;
  return w_.Flush();
}

Status recoveryResponseWriter::WriteFile(int fd, int64_t offset, int64_t count) {
  wrote_header_ = true;
  return w_.WriteFile(fd, offset, count);
}

Result<std::unique_ptr<http::Conn>> recoveryResponseWriter::Hijack() {
  wrote_header_ = true;
  return w_.Hijack();
}

namespace {

void answerFault(http::ResponseWriter& w, http::Request& r) {
  std::string text = l10n::T(l10n::ResolveLocale(w, r), "common.error.server").str();
  if (r.path().starts_with("/api/")) {
    http::WriteJSONError(w, 500, "internal_error", text);
    return;
  }
  http::PlainError(w, text, 500);
}

}  // namespace

http::Handler recoverMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    recoveryResponseWriter rw(w);
    std::string what;
    try {
      next(rw, r);
      return;
    } catch (const http::AbortHandler&) {
      // A deliberate abort passes through unlogged.
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    // The trace is of the recovering frame upward: the handler chain that failed.
    std::string trace = logging::StackTrace();
    // substr(1) on an empty trace would throw std::out_of_range inside the recovery, so an empty
    // one starts at 0.
    logging::L().Errorf("panic recovered: {}\n{}", what, std::string_view(trace).substr(trace.empty() ? 0 : 1));
    // Half an answer cannot be taken back: the server drops the connection.
    if (rw.wroteHeader()) throw http::AbortHandler{};
    answerFault(w, r);
  };
}

}  // namespace cv::pages
