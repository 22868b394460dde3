#pragma once
// What every store of the layer shares for its failures and timings: one
// repoObservability value per store, made once at start with the process
// logger and read-only afterwards (safe from any thread).
//
//   Status SettingsRepo::Delete(...) {
//     return obs().traced("delete", [&]() -> Status { ... return obs().wrapf(...); });
//   }

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace cv::logging {
class Logger;
}

namespace cv::data {

class repoObservability {
 public:
  // logger may be null: nothing is logged, errors are wrapped the same way.
  repoObservability(std::string component, logging::Logger* logger)
      : component_(std::move(component)), logger_(logger) {}

  const std::string& component() const { return component_; }

  // Logs "data.<component>.<op>: <err>" at ERROR and returns
  // "<component>.<op>: <err>" with err kept as the cause.
  Error wrap(std::string_view op, const Error& err) const;
  // Logs the same line and returns "<detail>: <err>" with err kept as the cause.
  Error wrapf(std::string_view op, std::string_view detail, const Error& err) const;

  // Times one operation. done is called exactly once with the error the
  // operation ends with (nullptr on success): DEBUG "data.<c>.<op> ok in <d>"
  // or ERROR "data.<c>.<op> failed in <d>: <err>".
  class Trace {
   public:
    void done(const Error* err) const;

   private:
    friend class repoObservability;
    Trace(const repoObservability* obs, std::string_view op)
        : obs_(obs), op_(op), start_(std::chrono::steady_clock::now()) {}
    const repoObservability* obs_;
    std::string_view op_;
    std::chrono::steady_clock::time_point start_;
  };
  Trace trace(std::string_view op) const { return Trace(this, op); }

  // Runs body under trace(op) and reports its result; body returns a Status
  // or a Result. ok_if, when given, maps an expected refusal to success for
  // the trace only (the caller still receives it).
  template <class F>
  auto traced(std::string_view op, F&& body, const Error* ok_if = nullptr) const -> std::invoke_result_t<F> {
    Trace t = trace(op);
    auto r = body();
    if (r) {
      t.done(nullptr);
    } else if (ok_if && Is(r.error(), *ok_if)) {
      t.done(nullptr);
    } else {
      t.done(&r.error());
    }
    return r;
  }

 private:
  void logFailure(std::string_view op, const Error& err) const;

  std::string component_;
  logging::Logger* logger_;
};

}  // namespace cv::data
