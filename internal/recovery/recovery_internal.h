#pragma once
// The recovery site's own routines, shared with its tests only.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/languard/languard.h"
#include "internal/recovery/recovery.h"
#include "platform/http/response.h"

namespace cv::http {
class Request;
}

namespace cv::recovery {

// Four random bytes as "XXXX-XXXX" in upper-case hexadecimal.
std::string newRefCode();

// Whether the request's direct peer is a loopback address.
bool isLoopbackPeer(const http::Request& r);

// Whether today's sales can be listed from db at all.
bool probeSafeMode(const Context& ctx, db::DB& db, const SalesJournal& journal);

// The safe mode's export: a header record and one record per sale, each
// ended by a line feed, standard quoting; receipt numbers and till names that
// a spreadsheet would read as a formula get a leading "'".
std::string safeModeCSV(const std::vector<sales::SaleJournalEntry>& entries);

// The page templates.
std::string recoveryPageText();
std::string safeModePageText();

// What the waiting Serve is told by the site and its serving task.
struct Events {
  std::mutex mu;
  std::condition_variable_any cv;
  bool retry = false;             // a retry waits (at most one)
  std::optional<Status> served;   // the serving task ended with this
  // The last accepted retry; the limiter's own lock.
  std::mutex limiter_mu;
  std::optional<std::chrono::steady_clock::time_point> last_retry;
};

// How far apart two accepted retries are at least.
inline constexpr auto kRetrySpacing = std::chrono::seconds(2);

struct SiteParams {
  Classification c;
  // The read-only database when safe mode is offered; null otherwise.
  std::shared_ptr<db::DB> safe_db;
  SalesJournal journal;
  languard::Networks networks;
  std::shared_ptr<Events> events;
};

// The site's routes behind the LAN guard; fails on a route refused at
// registration (a conflict above all), which stops the recovery start.
Result<http::Handler> SiteHandler(SiteParams p);

}  // namespace cv::recovery
