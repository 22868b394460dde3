#pragma once
// The kinds of data each event carries. A plug-in that declares "ai.agent"
// may send what it sees to an outside AI service, so it receives an event
// only when the shop granted it "ai.send.<class>" for every class the
// payload carries; events of no known class are withheld from it, except
// its own.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"
#include "internal/eventbus/event.h"

namespace cv::wasmrt {

enum class EventGate { kNone = 0, kAIAgent = 1, kUnreadable = 2 };

// The classes of a type, and whether the type is known at all.
std::optional<std::vector<std::string>> EventDataClasses(std::string_view type);
// For one plug-in: its own events (scheduled, or raised by itself in its
// namespace) carry no class.
std::optional<std::vector<std::string>> EventClassesFor(const std::string& plugin, const eventbus::Event& e);

// Decided when the plug-in is loaded: its installed manifest, else its
// "ai.agent" permission row.
Result<EventGate> InstalledEventGate(const Context& ctx, db::Querier& q, const std::string& plugin);

// One denial row per plug-in and event type a minute, with the count of
// those swallowed since. Thread-safe.
class DenialThrottle {
 public:
  std::pair<bool, int64_t> Allow(const std::string& plugin, const std::string& type, Time now);

 private:
  std::mutex mu_;
  std::map<std::string, Time> at_;
  std::map<std::string, int64_t> n_;
};

}  // namespace cv::wasmrt
