#pragma once
// The held sales store: parked baskets in held_sales, and the tombstones of
// held sales taken (resumed) or deleted in the last 24 hours, which tell a
// till that a copy it still holds was already dealt with elsewhere.
//
// HeldSalesRepo holds nothing: every operation runs on the querier it is
// given; those of more than one statement join a transaction they are given
// or begin their own. Times are stored as the database's UTC text
// "YYYY-MM-DD HH:MM:SS" (the current time comes from internal/clock); times
// a caller supplies are turned into that form before they are written, so
// the text comparisons between them stay comparisons of instants. Failures
// come back wrapped with the operation ("upsert held sale <id>: ..."),
// never logged here.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class Querier;
}

namespace cv::heldsales {

struct HeldSale {
  std::string ID;
  std::string Label;
  int64_t TotalMinor = 0;
  int64_t LineCount = 0;
  std::string Payload;  // the basket snapshot as compact JSON
  std::string TableID;  // "" for none
  std::string CreatedAt;
  std::string UpdatedAt;
  bool PrimarySynced = false;  // this till has seen the row on the main till
  bool operator==(const HeldSale&) const = default;
};

struct GetResult {
  HeldSale Sale;
  bool Found = false;
};

struct ClaimResult {
  HeldSale Sale;
  bool Claimed = false;  // the row was taken by this call
  bool Known = false;    // taken here, or already taken by another till
};

// How long a tombstone counts.
inline constexpr std::string_view kTombstoneWindow = "-24 hours";

class HeldSalesRepo {
 public:
  // Inserts or rewrites the held sale. created_at keeps the first park's time
  // (CreatedAt, or now when empty, on insert only); updated_at becomes now;
  // primary_synced never goes back from 1 to 0. A TableID naming no table
  // fails with the foreign-key error.
  Status Upsert(const Context& ctx, db::Querier& q, const HeldSale& h) const;
  // As Upsert, but the row becomes a local-only copy (primary_synced 0).
  Status UpsertLocalOnly(const Context& ctx, db::Querier& q, const HeldSale& h) const;
  // Last writer wins between tills: an existing row is rewritten only when
  // its updated_at is not later than the incoming UpdatedAt (now when
  // empty), which it then takes. Answers whether a row was written.
  Result<bool> UpsertIfNewer(const Context& ctx, db::Querier& q, const HeldSale& h) const;
  // Every held sale, oldest first.
  Result<std::vector<HeldSale>> List(const Context& ctx, db::Querier& q) const;
  // The same rows handed to each in turn, in one sale whose texts are reused
  // from row to row: a list written out as it is read allocates nothing per row.
  Status Each(const Context& ctx, db::Querier& q, const std::function<void(const HeldSale&)>& each) const;
  // A number every write to the held sales moves on, in its own transaction:
  // the same number read again means the same rows.
  Result<int64_t> Version(const Context& ctx, db::Querier& q) const;
  Result<GetResult> Get(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Compare and swap of the payload (byte for byte); false when the row is
  // gone or its payload changed meanwhile.
  Result<bool> SwapPayload(const Context& ctx, db::Querier& q, std::string_view id, std::string_view expected,
                           std::string_view payload) const;
  // Removes the row, leaving no tombstone; a missing row is no error.
  Status Delete(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Removes the row (if any) and leaves a tombstone for till ("" = this till).
  Status DeleteAndTombstone(const Context& ctx, db::Querier& q, std::string_view id, std::string_view till) const;
  // Takes the row for till: of two claims of one id exactly one gets it.
  // Without a row, Known tells whether another till took it within the
  // tombstone window (the caller's own tombstone does not count, so a till
  // may park again under the id it resumed). On an error nothing changed.
  Result<ClaimResult> ClaimAndTombstone(const Context& ctx, db::Querier& q, std::string_view id,
                                        std::string_view till) const;
  // Whether the id was taken or deleted within the tombstone window.
  Result<bool> HasTombstone(const Context& ctx, db::Querier& q, std::string_view id) const;
  // On a till that follows a main till, right after fetching the main till's
  // list (cutoff = the instant taken just before the fetch): marks the listed
  // rows last written before the cutoff's second as seen there, and drops
  // the rows seen there that the list no longer holds. Answers how many
  // rows it dropped.
  Result<int64_t> ReconcileWithPrimary(const Context& ctx, db::Querier& q, std::span<const std::string> ids,
                                       Time cutoff) const;
  // Held orders this till sold from its own copy while its main till was
  // away, which the main till still lists, with the table each sale let go
  // of ("" for none): noted in the sale's transaction, listed oldest first,
  // and forgotten once the main till has answered.
  struct SoldApartOrder {
    std::string ID;
    std::string TableID;
    bool operator==(const SoldApartOrder&) const = default;
  };
  Status NoteSoldApart(const Context& ctx, db::Querier& q, std::string_view id, std::string_view table_id) const;
  Result<std::vector<SoldApartOrder>> SoldApart(const Context& ctx, db::Querier& q) const;
  Status ForgetSoldApart(const Context& ctx, db::Querier& q, std::string_view id) const;
};

// The tombstone of id for till, written inside the caller's transaction,
// with the tombstones past the window pruned.
Status tombstoneHeldSaleTx(const Context& ctx, db::Querier& tx, std::string_view id, std::string_view till);

// t as the store writes times: UTC "YYYY-MM-DD HH:MM:SS".
std::string heldSaleTimeText(Time t);
// A caller's time in the store's form: "" stays "", the store's own form is
// kept, RFC 3339 with any offset is turned into UTC; anything else fails
// ("invalid time %q").
Result<std::string> normaliseHeldSaleTime(std::string_view text);

}  // namespace cv::heldsales
