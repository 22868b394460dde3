#pragma once
// Cloud alerts: 120 s after start and then 24 h after each pass, the number
// of stock rows running out ("low_stock_digest") and a yesterday whose sales
// were far from the same weekday of the four weeks before ("unusual_sales")
// are posted to the cloud's "/v1/stores/notify". A till that is not enrolled
// sends nothing; nothing is stored or shown on the till. One task per process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/netaccess/http.h"

namespace cv::tasks {
class Group;
}

namespace cv::alerts {

// The shop's figures the alerts read, from the report and stock stores.
class Figures {
 public:
  struct Day {
    int64_t total = 0;  // minor units
    int64_t count = 0;
  };
  virtual ~Figures() = default;
  // Whether the shop sells stock it does not track.
  virtual Result<bool> StockUntracked(const Context& ctx) = 0;
  // Stock rows running out within their lead time, by the sales up to end.
  virtual Result<int64_t> RunningOutCount(const Context& ctx, Time end, bool untracked) = 0;
  // The completed sales of the local day days_back days before now.
  virtual Result<Day> DayTotal(const Context& ctx, int days_back, Time now) = 0;
};

struct Options {
  std::shared_ptr<Figures> figures;
  // The till's default interface language ("en" when empty).
  std::function<std::string()> locale;
  netaccess::Client client = netaccess::NewClient(std::chrono::seconds(15));
  std::chrono::nanoseconds first_delay = std::chrono::seconds(120);
  std::chrono::nanoseconds interval = std::chrono::hours(24);
};

// Starts the task in the wait group; returns at once.
void Start(const Context& ctx, Options opts, tasks::Group& wg);
// One pass: the digest, then the sales check for now.
void RunPass(const Context& ctx, const Options& opts, Time now);

struct Unusual {
  bool unusual = false;
  int64_t ratio_pct = 0;
  int64_t total = 0;
};
// Yesterday against days 8, 15, 22 and 29 before now: unusual above 1.8 or
// below 0.4 times their average, with at least three of them holding sales.
Unusual CheckUnusualSales(const Context& ctx, Figures& figures, Time now);
// The digest: sends the count when it is above 0.
Status RunDigest(const Context& ctx, const Options& opts);
// Posts one alert; success without sending when the till is not enrolled.
Status Send(const Context& ctx, const Options& opts, std::string_view type, const nlohmann::json& payload);

}  // namespace cv::alerts
