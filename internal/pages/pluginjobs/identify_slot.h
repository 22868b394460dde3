#pragma once
// Identify-by-photo as the sale screen and the plug-in screens share it: the
// till's identify plug-in, the photo a finished identify job left waiting for
// the cashier's pick (one a plug-in, each with its expiry), and the learning
// from a pick (the photo kept as a reference picture of the picked item, the
// plug-in told which item it was).

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"

namespace cv::pages {
struct Deps;
}
namespace cv::http {
class Request;
}

namespace cv::pages::pluginjobs {

// The route that owns every identify job.
inline constexpr std::string_view kIdentifyRoute = "/api/pos/identify/plugin";
inline constexpr std::chrono::seconds kIdentifySlotLife{135}, kIdentifyPickWindow{120};

// Among the plug-ins subscribed to "catalog.identify", in byte order, the
// first whose "events:receive" is recorded and granted; "" when none is.
std::string IdentifyPlugin(const Context& ctx, const Deps& deps);

// The owner of a cashier's identify jobs and photo: one sign-in's, so one
// cashier's start never cancels another's job nor deletes their photo. Jobs
// are registered under this route; it begins with kIdentifyRoute.
std::string IdentifyOwner(http::Request& r);

class identifySlotRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  identifySlotRegistry();
  ~identifySlotRegistry();  // discards every slot
  identifySlotRegistry(const identifySlotRegistry&) = delete;
  identifySlotRegistry& operator=(const identifySlotRegistry&) = delete;

  struct taken {
    std::string plugin, path, ctype;
  };
  // Fills owner's slot with the photo of plugin's job (the file is the
  // slot's now) and the SKUs the job suggested; a slot it replaces is
  // discarded.
  void put(const std::string& owner, const std::string& plugin, const std::string& job, std::string path,
           std::string ctype, std::set<std::string> skus, Clock::duration life);
  // When owner's slot belongs to the job, its expiry starts again.
  void handedOut(const std::string& owner, const std::string& job, Clock::duration life = kIdentifyPickWindow);
  // The job's slot, removed, when the job suggested sku; the file is the
  // caller's. A SKU the job never suggested takes nothing.
  std::optional<taken> take(const std::string& job, const std::string& sku);
  void clear(const std::string& owner);

 private:
  struct identifySlot {
    std::string plugin, jobID, path, ctype;
    std::set<std::string> skus;
    Clock::time_point until;
  };
  void timerLoop(std::stop_token stop);

  std::mutex mu_;
  std::map<std::string, identifySlot> slots_;  // by owner
  uint64_t changes_ = 0;                       // a new expiry for the timer to see
  std::condition_variable_any wake_;
  std::jthread timer_;
};

// The one registry of the process.
identifySlotRegistry& IdentifySlots();

// After a pick of sku from job's result: on Deps' asynchronous work, takes
// the job's photo, stores it as a reference picture of the item the SKU
// resolves to and tells the plug-in. Starts nothing unless the SKU is set and
// job is 32 lower-case hexadecimal digits. Never changes the pick's answer.
void learnFromIdentifyPick(const Deps& deps, http::Request& r, std::string job, std::string sku);

// The learning itself (the background task's body).
void learnIdentifyPick(const Context& ctx, const Deps& deps, const std::string& job, const std::string& sku,
                       const std::string& user_id);

}  // namespace cv::pages::pluginjobs
