#pragma once
// Clearing the transaction history without destroying it: a reset copies every
// row of the transaction tables into their archive twins under one new batch
// and empties the live tables; a batch comes back whole while the till has
// not traded since, and is purged for good only once the statutory retention
// of the shop's country has run out (an empty batch at any time; one that
// holds only shifts or stock movements is kept as long as one with sales).
// Receipt and invoice counters, the report archive, the audit log, vouchers,
// the catalogue, stock levels and settings are left as they are.
//
// HistoryRepo holds nothing. Each operation is one transaction (joining the
// caller's when it is given one), rolled back whole on any failure. Callers
// tell the refusals apart by the errors below (cv::Is, or cv::As for the
// retention window), never by their texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class Querier;
}

namespace cv::history {

extern const Error ErrResetBatchNotFound;        // "reset archive batch not found"
extern const Error ErrTradedSinceReset;          // "the till has traded since this reset: …"
extern const Error ErrArchiveReferencesRemoved;  // "this archive references a product, …"
extern const Error ErrUnsentToMainTill;          // "this till has records its main till has not taken yet"

// The detail of a refused purge (cv::As<ArchiveWithinRetentionWindowError>):
// "archive batch is within its statutory retention window until 2036-03-01".
struct ArchiveWithinRetentionWindowError {
  Time RetainedUntil;
};

// Kept when the shop has no country or its country has no retention of its own.
inline constexpr int64_t kDefaultArchiveMinDays = 3650;

struct ResetBatch {
  std::string ID;
  std::string CreatedAt;  // as stored
  std::string ActorID;    // "" when none was recorded
  int64_t SalesCount = 0;
  bool Purgeable = false;  // may be deleted now: empty, or past its retention
  Time RetainedUntil{};    // zero when not computed
};

struct ResetResult {
  int64_t SalesArchived = 0;
  std::string BatchID;
};

class HistoryRepo {
 public:
  // blocked_actor_id: for an action approved by step-up elevation, the
  // signed-in user whose own rights did not allow it; "" otherwise.
  Result<ResetResult> ResetTransactionHistory(const Context& ctx, db::Querier& q, std::string_view actor_id,
                                              std::string_view blocked_actor_id) const;
  // Newest first, at most 200.
  Result<std::vector<ResetBatch>> ListResetBatches(const Context& ctx, db::Querier& q) const;
  // The number of sales restored.
  Result<int64_t> RestoreResetBatch(const Context& ctx, db::Querier& q, std::string_view batch_id,
                                    std::string_view actor_id, std::string_view blocked_actor_id) const;
  Status DeleteResetBatch(const Context& ctx, db::Querier& q, std::string_view batch_id, std::string_view actor_id,
                          std::string_view blocked_actor_id) const;
};

// How many days an archived batch must be kept: archive_min_days of the
// shop's country ("store.country"), else kDefaultArchiveMinDays. The
// housekeeping sweep keeps copies of the database taken before a restore as
// long.
Result<int64_t> resolveArchiveMinDays(const Context& ctx, db::Querier& q);

// Midnight UTC of the batch's calendar date (in the time's own zone, UTC for
// stored batches), plus the days.
Time computeRetainedUntil(Time created_at, int offset_seconds, int64_t days);

bool isForeignKeyViolation(const Error& err);

}  // namespace cv::history
