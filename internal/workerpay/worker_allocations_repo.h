#pragma once
// Payouts to workers (table worker_allocations): one row per sum a manager
// handed to one worker out of tips, a service charge or a pool collection.
// Nothing here divides, rounds or caps an amount; the store keeps what it is
// given, and sets it beside what came in over the same dates.
//
// WorkerAllocationsRepo holds nothing: every operation runs on the querier it
// is given (an insert joins the caller's transaction, so a payout and its
// audit row commit together). Dates are "YYYY-MM-DD", both ends inclusive,
// matched against the local calendar date the database stored with the row.
// Failures come back wrapped with the operation; nothing is logged here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::workerpay {

inline constexpr std::string_view kSourceTip = "tip";
inline constexpr std::string_view kSourceServiceCharge = "service_charge";
inline constexpr std::string_view kSourcePool = "yuzde_usulu_pool";

// Whether s is one of the three source types, exactly.
bool IsSourceType(std::string_view s);

struct WorkerAllocation {
  std::string ID;
  std::string SourceType;
  std::string SourceID;  // the pool collection for kSourcePool, else ""
  std::string CashierID;
  int64_t AmountMinor = 0;
  std::string AllocatedAt;  // RFC 3339 UTC as recorded; read back as stored
  std::string Note;
  bool operator==(const WorkerAllocation&) const = default;
};

struct WorkerAllocationSummary {
  std::string SourceType;
  int64_t ReceivedMinor = 0;
  int64_t AllocatedMinor = 0;
  bool operator==(const WorkerAllocationSummary&) const = default;
};

class WorkerAllocationsRepo {
 public:
  // Writes a as given; the database derives the local date from AllocatedAt
  // ("" when it is not a time). The table refuses an unknown source type.
  Status InsertWorkerAllocation(const Context& ctx, db::Querier& q, const WorkerAllocation& a) const;

  // The payouts of one source type over the dates, newest stamp first; an
  // empty cashier means every worker.
  Result<std::vector<WorkerAllocation>> ListWorkerAllocations(const Context& ctx, db::Querier& q,
                                                              std::string_view from, std::string_view to,
                                                              std::string_view cashier_id,
                                                              std::string_view source_type) const;

  // What came in for the source type beside what was paid out of it. Tips
  // count by the day they were taken (employee tips of completed sales, those
  // the cashier rang up when one is named); a pool by its collections, for the
  // whole shop whatever the cashier; a service charge has no record of what
  // came in, so its received side is 0. On failure the error carries, as its
  // WorkerAllocationSummary detail (cv::As), the figures set before it failed.
  Result<WorkerAllocationSummary> WorkerAllocationsSummary(const Context& ctx, db::Querier& q, std::string_view from,
                                                           std::string_view to, std::string_view cashier_id,
                                                           std::string_view source_type) const;
};

}  // namespace cv::workerpay
