/*
 * Gives every caller the same bus, built on the first call, which reports no subscribers, a
 * generation fixed at 0 and an unanswered result for asks.
 */
#include "internal/print/event_bus.h"

namespace cv::print {

namespace {

class noPlugins final : public EventBus {
 public:
  bool HasSubscribers(std::string_view) const override { return false; }
  uint64_t Generation() const override { return 0; }
  Result<Answer> AskFrom(const Context&, std::string_view, std::string_view) override { return Answer{}; }
};

}  // namespace

std::shared_ptr<EventBus> NoPluginsBus() {
  static const auto bus = std::make_shared<noPlugins>();
  return bus;
}

}  // namespace cv::print
