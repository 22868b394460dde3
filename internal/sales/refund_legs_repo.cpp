// What refunds sent back to each payment leg of a sale.
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/sales/refund_legs_repo.h"

namespace cv::sales {

// recordLeg wraps this error and adds the payment id to the message, so callers should test for it
// with Is and not compare texts.
const Error ErrRefundExceedsLeg("refund exceeds what is left on the payment leg");

namespace {

// Checks one leg against its payment and what was already sent back to it,
// then records the new amount.
Status recordLeg(const Context& ctx, db::Querier& q, std::string_view original_sale_id, std::string_view return_sale_id,
                 const RefundLegRefund& leg) {
  // What the leg can give back is net of change: 1000 cash with 200 change leaves 800. Matching
  // sale_id as well makes another sale's payment look like no row, which is reported as not a leg.
  int64_t taken = 0;
  auto st = q.QueryRow(ctx, "SELECT amount - change_given FROM payments WHERE id = ? AND sale_id = ?",
                       leg.OriginalPaymentID, original_sale_id)
                .Scan(taken);
  if (!st && Is(st.error(), db::ErrNoRows)) {
    return Fail(Errorf("payment {} is not a leg of sale {}", leg.OriginalPaymentID, original_sale_id));
  }
  if (!st) return Fail(st.error());
  // The sum is read again for each leg, so it includes rows written earlier in the same call; two
  // entries for one payment are checked together.
  auto sent = q.QueryRow(ctx,
                         "SELECT COALESCE(SUM(amount), 0) FROM refund_leg_refunds "
                         "WHERE original_sale_id = ? AND original_payment_id = ?",
                         original_sale_id, leg.OriginalPaymentID)
                  .Get<int64_t>();
  if (!sent) return Fail(sent.error());
  int64_t total = 0;
  // The overflow test comes first, so total is compared only when it holds a true sum. Reaching
  // taken exactly is allowed.
  if (__builtin_add_overflow(*sent, leg.Amount, &total) || total > taken) {
    return Fail(
        Errorw(fmt::format("{}: {}", ErrRefundExceedsLeg.message(), leg.OriginalPaymentID), {ErrRefundExceedsLeg}));
  }
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  if (auto r =
          q.Exec(ctx,
                 "INSERT INTO refund_leg_refunds (id, original_sale_id, original_payment_id, return_sale_id, amount) "
                 "VALUES (?, ?, ?, ?, ?)",
                 *id, original_sale_id, leg.OriginalPaymentID, return_sale_id, leg.Amount);
      !r) {
    return Fail(r.error());
  }
  return Ok();
}

// Stops at the first leg that fails and leaves the rows already written to the surrounding
// transaction.
Status recordLegs(const Context& ctx, db::Querier& q, std::string_view original_sale_id,
                  std::string_view return_sale_id, std::span<const RefundLegRefund> legs) {
  for (const RefundLegRefund& leg : legs) {
    // The skip must come before recordLeg: a negative amount would lower the recorded sum and make
    // room for refunding more than the leg took in.
    if (leg.Amount <= 0 || leg.OriginalPaymentID.empty()) continue;
    if (auto st = recordLeg(ctx, q, original_sale_id, return_sale_id, leg); !st) {
      return Fail(Wrap(st.error(), "record refund legs"));
    }
  }
  return Ok();
}

}  // namespace

Status RefundLegsRepo::InsertRefundLegRefunds(const Context& ctx, db::Querier& q, std::string_view original_sale_id,
                                              std::string_view return_sale_id,
                                              std::span<const RefundLegRefund> legs) const {
  // Nothing to record means no transaction is opened.
  if (legs.empty()) return Ok();
  // The checks and the rows of all legs go under one write lock (the
  // caller's transaction, or one of its own), so two refunds of the same sale
  // can never both take what is left on a leg.
  auto own = db::TxScope::Begin(ctx, q);
  if (!own) return Fail(Wrap(own.error(), "record refund legs"));
  // Returning before Commit is what discards the earlier legs of a failed call when the
  // transaction is this method's own.
  if (auto st = recordLegs(ctx, *own, original_sale_id, return_sale_id, legs); !st) return st;
  return own->Commit();
}

// Grouping gives one row per payment, so emplace never meets a key twice.
Result<std::map<std::string, int64_t>> RefundLegsRepo::RefundedByLeg(const Context& ctx, db::Querier& q,
                                                                     std::string_view sale_id) const {
  auto rows = q.Query(ctx,
                      "SELECT original_payment_id, SUM(amount) FROM refund_leg_refunds "
                      "WHERE original_sale_id = ? GROUP BY original_payment_id",
                      sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "refunded by leg"));
  std::map<std::string, int64_t> out;
  while (rows->Next()) {
    std::string id;
    int64_t amount = 0;
    if (auto st = rows->Scan(id, amount); !st) return Fail(Wrap(st.error(), "scan refunded by leg"));
    out.emplace(std::move(id), amount);
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Adds up the payments of the linked returns, not refund_leg_refunds, so it can differ from the
// totals of RefundedByLeg. ABS counts a payback the same whichever sign its payment is stored
// with, and COALESCE gives 0 when nothing matches.
Result<int64_t> RefundLegsRepo::RefundedByMethod(const Context& ctx, db::Querier& q, std::string_view sale_id,
                                                 std::string_view method_id) const {
  // EXISTS, not a join: a return linked twice still counts its payments once.
  auto r = q.QueryRow(ctx,
                      "SELECT COALESCE(SUM(ABS(p.amount)), 0) FROM payments p JOIN sales s ON s.id = p.sale_id "
                      "WHERE p.method_id = ? AND s.sale_type = 'return' AND s.status = 'completed' "
                      "AND EXISTS (SELECT 1 FROM sale_links l WHERE l.sale_id = s.id AND l.original_sale_id = ?)",
                      method_id, sale_id)
               .Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "refunded by method"));
  return *r;
}

}  // namespace cv::sales
