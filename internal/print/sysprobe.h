#pragma once
// Whether this machine's system print queue has any destination, asked of
// `lpstat -e` and cached. A kiosk device with no printer at all must not offer
// the browser's print dialog, which would open with nothing to print to. Only
// a clean "no destination" counts as none: every failure is unknown, which
// keeps the dialog on. Safe from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::print {

enum class DestState : int {
  DestUnknown = 0,    // the probe failed, ran out of time, or has not run yet
  DestNone = 1,       // no lpstat, or it lists nothing
  DestAvailable = 2,  // lpstat lists at least one destination
};

class DestProber {
 public:
  virtual ~DestProber() = default;
  virtual DestState Probe(const Context& ctx) = 0;
};

// "not found" for a command that is not there; any other error is a failed search.
extern const Error ErrCommandNotFound;

class LpstatProber final : public DestProber {
 public:
  // The limit of one probe; zero or negative means 2 s.
  std::chrono::nanoseconds Timeout{0};
  // How lpstat is found; absent: the executable search path.
  std::function<Result<std::string>(std::string_view name)> LookPath;

  DestState Probe(const Context& ctx) override;
};

// The executable named on PATH, or ErrCommandNotFound.
Result<std::string> lookPath(std::string_view name);

class CachedProber {
 public:
  using Clock = std::chrono::system_clock;

  CachedProber(std::shared_ptr<DestProber> inner, std::chrono::nanoseconds ttl, std::function<Clock::time_point()> now,
               std::function<void(std::function<void()>)> spawn);

  // The cached answer at once; a missing or stale one starts one refresh in
  // the background (never two at a time) and is answered meanwhile.
  DestState State();
  // Probes now and answers the fresh state.
  DestState Refresh(const Context& ctx);

 private:
  DestState refresh(const Context& ctx);

  std::shared_ptr<DestProber> inner_;
  std::chrono::nanoseconds ttl_;
  std::function<Clock::time_point()> now_;
  std::function<void(std::function<void()>)> spawn_;
  std::mutex mu_;
  DestState state_ = DestState::DestUnknown;
  Clock::time_point at_{};
  bool have_ = false;
  bool busy_ = false;
};

// Over inner with the wall clock; each refresh runs on a thread of its own,
// which logs its own unexpected failure as "print.sysprobe".
std::shared_ptr<CachedProber> NewCachedProber(std::shared_ptr<DestProber> inner, std::chrono::nanoseconds ttl);

}  // namespace cv::print
