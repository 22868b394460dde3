#pragma once
// One event on the plug-in bus, and the bounded queue that carries events to
// one subscribed plug-in.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/time.h"

namespace cv::eventbus {

struct Event {
  std::string ID;       // a UUID (time-ordered where recorded in its publisher's transaction), or the caller's
  std::string Type;     // the event or ask name
  Time Timestamp{};     // when the event was built, UTC
  std::string Payload;  // JSON text
  int Hop = 0;          // 0 for the till's events; one more per plug-in that re-raises
  bool Scheduled = false;
  std::string Publisher;  // the plug-in that raised it; "" for the till's events
};

// A plug-in's delivery queue: offers never wait, and closing it ends its
// consumer once what it holds is taken. Thread-safe.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 100;

  // False when full or closed: the event is not taken.
  bool TryPush(Event e);
  // Waits for the next event; nullopt once closed and empty.
  std::optional<Event> Pop();
  void Close();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
  bool closed_ = false;
};

}  // namespace cv::eventbus
