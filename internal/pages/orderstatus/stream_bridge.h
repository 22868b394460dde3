#pragma once
// The order-status stream bridge: on a till that follows a main till, a task
// follows the main till's stream of status changes and republishes each one
// on this till's own broadcaster, so every board of the shop refreshes when
// an order changes anywhere. It writes nothing; the boards read the list
// themselves.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::tasks {
class Group;
}
namespace cv::pages {
struct Deps;
struct SaleServices;
}

namespace cv::pages::orderstatus {

// Reads server-sent events as they arrive, piece by piece: comment lines are
// skipped, "data" lines of one event are joined by a line feed, and each
// "order-status" event (or one without a name) whose data is a change is
// handed on. A line over 64 KiB fails the feed.
class orderStatusFrames {
 public:
  using Handler = std::function<void(std::string_view receipt, std::string_view status, std::string_view actor,
                                     std::string_view at)>;
  explicit orderStatusFrames(Handler h) : handler_(std::move(h)) {}
  Status Feed(std::string_view chunk);
  // The end of the input: what is pending is dispatched.
  void Finish();

 private:
  void line(std::string_view l);
  void dispatch();
  Handler handler_;
  std::string partial_, event_, data_;
  bool has_data_ = false;
};

// The task "order-status stream bridge": back-off 2 s doubling to 30 s after
// failed connections, 2 s after one that was open, a look every 30 s while
// this till follows no main till, and a stream silent for 60 s dropped;
// before each connection the changes kept while the main till was away are
// sent, and again every 30 s beside it (a change kept because one answer of
// the main till was lost does not wait for the stream's next drop).
// How long the bridge waits for the stream's next bytes before it drops
// it (60 s: three missed pings; tests shorten it).
std::chrono::milliseconds& orderStreamSilenceLimit();
// How often kept changes are sent again while the stream is open (30 s; tests shorten it).
std::chrono::milliseconds& keptOrderStatusRetryEvery();
void StartOrderStatusStreamBridge(const Context& ctx, const Deps& deps, const SaleServices& services, tasks::Group& wg);

}  // namespace cv::pages::orderstatus
