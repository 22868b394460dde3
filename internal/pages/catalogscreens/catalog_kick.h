#pragma once
// The catalogue kick: after a successful catalogue write (a route of the
// write-through table, on any till) the cloud sync loop is woken at once, at
// most once every 10 s; writes within the interval arm one wake-up for its
// end, so the last change of a burst is never left for the periodic
// check-in. Reads pass untouched.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/time.h"
#include "platform/http/response.h"

namespace cv::pages {
struct Deps;
class WakeChannel;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


// Sends or schedules wake-ups on one channel. Safe from any thread.
class catalogKicker : public std::enable_shared_from_this<catalogKicker> {
 public:
  // Runs fn once after d, on a thread of its own.
  using Timer = std::function<void(std::chrono::nanoseconds d, std::function<void()> fn)>;
  static constexpr std::chrono::seconds kInterval{10};

  explicit catalogKicker(Timer timer = {});
  void kick(const std::shared_ptr<WakeChannel>& ch);

 private:
  Timer timer_;
  std::mutex mu_;
  Time last_{};
  bool sent_ = false;
  bool pending_ = false;
};

// The middleware around the router; one kicker for its lifetime.
http::Handler catalogKickWrap(const Deps& deps, http::Handler next,
                              std::shared_ptr<catalogKicker> kicker = std::make_shared<catalogKicker>());

}  // namespace cv::pages::catalogscreens
