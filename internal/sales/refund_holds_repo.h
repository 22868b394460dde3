#pragma once
// Refund holds (table refund_holds): what a refund takes back of a sale,
// recorded on the main till before any money goes out, and the releases a
// till that follows a main till still owes it (table refund_hold_releases).
// A hold another till asks for carries that till's number of the request
// (its ask, rising with each request the till makes; 0 from a till that
// sends none); the main till remembers up to which number each till gave a
// hold up (table hold_releases_seen), and a till that follows a main till
// draws its numbers from hold_ask_seq.
// A hold is pending until the return it names is stored in these books; it
// then counts as that return, and its sequence number stays as the order in
// which the sale's parts were made. RefundHoldsRepo holds nothing: every
// operation runs on the querier it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sale_rows.h"

namespace cv::sales {

struct RefundHold {
  int64_t Seq = 0;             // set by the store
  std::string ID;              // the sale id of the return it becomes
  std::string OriginalSaleID;
  std::string TillID;          // "" for this till's own refunds
  std::string Method;
  int64_t Total = 0;           // what the return pays back
  int64_t Discount = 0;        // its share of the sale's discount
  int64_t ServiceCharge = 0;   // the charges it gives back
  std::vector<SaleDetailLine> Lines;  // ItemID, VariantID, UnitPrice, Qty, LineDiscount, OrderType, TaxRateBP
  std::vector<TaxBand> Bands;
  std::string CreatedAt;
  int64_t Ask = 0;             // the number of the request that holds it; 0: none
  bool operator==(const RefundHold&) const = default;
};

// A release owed to the main till: the hold's id and the number of the
// request it gives up (every request of that id up to it).
struct OwedRelease {
  std::string ID;
  int64_t Ask = 0;
  bool operator==(const OwedRelease&) const = default;
};

// An owed release of a void hold is kept under this prefix and the sale's id.
inline constexpr std::string_view kVoidHoldReleasePrefix = "void:";

// The main till's route and body that give an owed release up, with the
// number it gives up to.
struct ReleaseAsk {
  std::string_view path;
  std::string body;
};
ReleaseAsk ReleaseAskOf(const OwedRelease& owed);

// The kinds of hold a release is remembered for.
inline constexpr std::string_view kRefundHoldKind = "refund";
inline constexpr std::string_view kVoidHoldKind = "void";

// The hold as the return it stands for: its lines, bands, total and one
// payment of its total by its method.
SaleDetail HeldReturn(const RefundHold& h);

class RefundHoldsRepo {
 public:
  // Records the hold; the same id again takes the new figures and number
  // and keeps its place in the order. False when the id is another till's
  // hold, which stays as it is.
  Result<bool> Put(const Context& ctx, db::Querier& q, const RefundHold& h) const;
  // The hold of that id, pending or done; none when there is none.
  Result<std::optional<RefundHold>> Get(const Context& ctx, db::Querier& q, std::string_view id) const;
  // The pending holds of the sale, in the order they were taken.
  Result<std::vector<RefundHold>> PendingOf(const Context& ctx, db::Querier& q, std::string_view sale_id) const;
  // Every pending hold of every sale and till, in the order they were taken.
  Result<std::vector<RefundHold>> Pending(const Context& ctx, db::Querier& q) const;
  // Every hold till_id took of the sale, pending or done, in that order.
  Result<std::vector<RefundHold>> TakenBy(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                          std::string_view till_id) const;
  // Every hold of these sales, pending or done, by sale and in the order taken.
  Result<std::vector<RefundHold>> OfSales(const Context& ctx, db::Querier& q,
                                          const std::vector<std::string>& sale_ids) const;
  // The hold's place in the order; none when there is no hold of that id.
  Result<std::optional<int64_t>> SeqOf(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Removes till_id's hold while it is pending and was asked for at ask or
  // before (any, with ask 0); true when one was removed. A hold whose
  // return is stored stays (the return stands), and so does another till's
  // or one a newer request holds.
  Result<bool> Release(const Context& ctx, db::Querier& q, std::string_view id, std::string_view till_id,
                       int64_t ask = 0) const;

  // A release the main till has not confirmed, to be sent again; owed again
  // for the same id, it gives up the higher of the two numbers.
  Status OweRelease(const Context& ctx, db::Querier& q, std::string_view id, int64_t ask, std::string_view at) const;
  // The main till confirmed the release up to ask: what is owed of the id at
  // that number or below is paid.
  Status Released(const Context& ctx, db::Querier& q, std::string_view id, int64_t ask = INT64_MAX) const;
  Result<std::vector<OwedRelease>> OwedReleases(const Context& ctx, db::Querier& q) const;

  // On a till that follows a main till: the number of its next hold
  // request, and of the latest one (0 before the first).
  Result<int64_t> NextAsk(const Context& ctx, db::Querier& q) const;
  Result<int64_t> LastAsk(const Context& ctx, db::Querier& q) const;
  // The next number above both the latest one and at (a number the main
  // till named), which the numbers then go on from.
  Result<int64_t> NextAskAbove(const Context& ctx, db::Querier& q, int64_t at) const;

  // On the main till: till_id gave up its hold of kind and id at ask;
  // remembered at the highest number given (at, RFC 3339, prunes what is
  // older than 30 days).
  Status GivenUp(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view id,
                 std::string_view till_id, int64_t ask, std::string_view at) const;
  // The highest request number these books took from till_id (or under one
  // of its former ids); 0 before the first.
  Result<int64_t> AskSeen(const Context& ctx, db::Querier& q, std::string_view till_id) const;
  // These books took a request of till_id's numbered ask.
  Status SawAsk(const Context& ctx, db::Querier& q, std::string_view till_id, int64_t ask) const;
  // The highest number till_id (or the till under one of its former ids)
  // gave that hold up at; 0 when none.
  Result<int64_t> GivenUpTo(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view id,
                            std::string_view till_id) const;
};

}  // namespace cv::sales
