#pragma once
// The part of the plug-in event bus that printing and the baskets use:
// synchronous asks put to the plug-ins that subscribe to an event. The page
// layer hands the askers the process's plug-in bus; where there is none,
// NoPluginsBus stands in for it: nobody subscribes, so every ask is answered
// by the till's own defaults.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::print {

class EventBus {
 public:
  virtual ~EventBus() = default;

  // Whether at least one plug-in subscribes to the event.
  virtual bool HasSubscribers(std::string_view event_type) const = 0;
  // The plug-ins subscribed to the event, in the order the bus asks them.
  virtual std::vector<std::string> Subscribers(std::string_view) const { return {}; }
  // Raised whenever the plug-ins or their settings change.
  virtual uint64_t Generation() const = 0;

  struct Answer {
    bool answered = false;  // some subscriber gave a non-empty body
    std::string plugin_id;
    std::string body;
  };
  // Asks the subscribers in their order; the first non-empty body wins. A
  // failing subscriber ends the ask with its error.
  virtual Result<Answer> AskFrom(const Context& ctx, std::string_view event_type, std::string_view payload_json) = 0;
  // Asks one subscriber alone; not answered when it gives an empty body or
  // does not subscribe.
  virtual Result<Answer> AskPlugin([[maybe_unused]] const Context& ctx, [[maybe_unused]] std::string_view plugin_id,
                                   [[maybe_unused]] std::string_view event_type,
                                   [[maybe_unused]] std::string_view payload_json) {
    return Answer{};
  }
};

// The bus of a till without plug-ins. Safe from any thread.
std::shared_ptr<EventBus> NoPluginsBus();

}  // namespace cv::print
