#pragma once
// Test support: an event bus whose one plug-in gives a set answer to every ask,
// counting the asks, with a generation the test raises as the plug-in runtime
// would.

#include <atomic>
#include <string>

#include "internal/print/event_bus.h"

namespace cv::print {

class FakeBus final : public EventBus {
 public:
  bool subscribed = true;
  std::string body;  // "" answers nothing
  bool fail = false;
  std::atomic<uint64_t> generation{1};
  std::atomic<int> asks{0};
  std::string last_event, last_payload;

  bool HasSubscribers(std::string_view event_type) const override {
    return subscribed && event_type == "receipt.policy.ask";
  }
  uint64_t Generation() const override { return generation; }
  Result<Answer> AskFrom(const Context&, std::string_view event_type, std::string_view payload) override {
    ++asks;
    last_event = event_type;
    last_payload = payload;
    if (fail) return Fail(Error("ask receipt.policy.ask failed for plugin pt-fiscal: trap"));
    if (body.empty()) return Answer{};
    return Answer{.answered = true, .plugin_id = "pt-fiscal", .body = body};
  }
};

}  // namespace cv::print
