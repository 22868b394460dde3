#pragma once
// Live states of card readers for the sale screen's picker. Only the payment
// plug-in behind a reader knows its state, and asking costs a plug-in call,
// so states are asked in batches (16 readers a call, methods in parallel)
// within a hard deadline, served from a short-lived cache, and concurrent
// pickers asking for the same readers share one call.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::cardreaders {

// "ready", "busy", "offline", "unknown" or "needs_setup".
struct Answer {
  std::string State = "unknown";
  std::string Reason;  // "reader_busy", "reader_unreachable", "reader_needs_setup" or empty
  bool operator==(const Answer&) const = default;
};

struct Probe {
  std::string ID;      // the reader's row id
  std::string Method;  // its payment method key
  std::string Ref;     // the provider's id of the reader
};

// A method's plug-in asked about some of its readers: its raw answer
// {"readers":[{"reader_id","state","reason"}...]}, or an error.
using AskFunc =
    std::function<Result<std::string>(const Context& ctx, std::string_view method, const std::vector<std::string>& refs)>;

inline constexpr size_t kMaxAnswerBytes = 8192;
inline constexpr size_t kReadersPerAsk = 16;
inline constexpr size_t kMaxCachedAnswers = 32;

// Every asked reference, "unknown" unless the answer says otherwise.
std::map<std::string, Answer> ParseAnswer(std::string_view answer, const std::vector<std::string>& refs);

class Cache {
 public:
  Cache(std::chrono::nanoseconds ttl, std::chrono::nanoseconds deadline, std::function<Time()> now);
  // An answer for every probe by reader id; never waits for plug-ins longer
  // than the deadline. A failed or late ask reads "unknown" and is not cached.
  std::map<std::string, Answer> States(const Context& ctx, const std::vector<Probe>& probes, const AskFunc& ask);
  void Reset();
  // How many asks so far found the same ask in progress and waited for it.
  size_t JoinedAsks() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> in_;
};

// The process's one: 10 s answers, a 3 s deadline, the system clock.
Cache& readerStateCache();

}  // namespace cv::cardreaders
