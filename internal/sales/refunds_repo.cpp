// What earlier returns took back of a sale, and the links between returns
// and their originals.
#include "internal/sales/refunds_repo.h"

#include <fmt/format.h>

#include "internal/db/errors.h"

namespace cv::sales {

namespace {

// The completed returns linked to the sale bound as the one parameter, asked
// from the links' side: the sale's links by their index, each return by its
// id. A return linked twice still counts once (IN, not a join). The type and
// status are only tested (the unary +), never walked: the planner would
// otherwise read every completed sale of the books to find the few linked.
constexpr std::string_view kCountingReturns =
    "s.id IN (SELECT l.sale_id FROM sale_links l WHERE l.original_sale_id = ?) "
    "AND +s.sale_type = 'return' AND +s.status = 'completed'";

// Reads (key, value) rows into a map. A failed row read comes back as the
// database gave it, the statement and scan failures wrapped.
template <class V>
Result<std::map<std::string, V>> readMap(const Context& ctx, db::Querier& q, const std::string& sql,
                                         std::string_view sale_id, std::string_view what,
                                         std::string_view scan_what, std::string_view iterate_what = {}) {
  auto rows = q.Query(ctx, sql, sale_id);
  if (!rows) return Fail(Wrap(rows.error(), what));
  std::map<std::string, V> out;
  while (rows->Next()) {
    std::string key;
    V value{};
    if (auto st = rows->Scan(key, value); !st) return Fail(Wrap(st.error(), scan_what));
    // The callers group by key, so a key arrives once and adds to a fresh zero entry.
    out[std::move(key)] += value;
  }
  // Next also ends the loop when reading breaks off midway, so the map may be handed out only
  // after this check: a partial map would show too little as already returned.
  if (auto st = rows->Err(); !st) {
    if (iterate_what.empty()) return Fail(st.error());
    return Fail(Wrap(st.error(), iterate_what));
  }
  return out;
}

// The keyed sum of one column of the counting returns' lines.
std::string keyedLineSum(std::string_view column) {
  // The column name is pasted in because a placeholder can't stand for a column, so it must be a
  // fixed name from the code. The condition needs the alias s for sales and brings the one
  // placeholder. GROUP BY repeats the COALESCE expressions, so a NULL and an empty id fall into
  // one group.
  return fmt::format(
      "SELECT COALESCE(sl.item_id, ''), COALESCE(sl.variant_id, ''), sl.unit_price, COALESCE(sl.order_type, ''), "
      "SUM(sl.{}) FROM sale_lines sl JOIN sales s ON s.id = sl.sale_id WHERE {} "
      "GROUP BY COALESCE(sl.item_id, ''), COALESCE(sl.variant_id, ''), sl.unit_price, COALESCE(sl.order_type, '')",
      column, kCountingReturns);
}

// Unlike readMap, which takes the key as the database gives it, this builds it from four columns
// through RefundLineKey, so the maps and a caller's own look-ups agree on the form of the key.
template <class V>
Result<std::map<std::string, V>> readKeyedLineSum(const Context& ctx, db::Querier& q, std::string_view column,
                                                  std::string_view sale_id, std::string_view what,
                                                  std::string_view scan_what) {
  auto rows = q.Query(ctx, keyedLineSum(column), sale_id);
  if (!rows) return Fail(Wrap(rows.error(), what));
  std::map<std::string, V> out;
  while (rows->Next()) {
    std::string item, variant, order_type;
    int64_t unit_price = 0;
    V value{};
    if (auto st = rows->Scan(item, variant, unit_price, order_type, value); !st) {
      return Fail(Wrap(st.error(), scan_what));
    }
    out[RefundLineKey(item, variant, unit_price, order_type)] += value;
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Groups by the original line's id alone, so two return lines naming l1 add up even if their
// prices or order types differ. Without the NULL test, the lines that name no original would form
// a group whose key is NULL.
std::string byOriginalLineSum(std::string_view column) {
  return fmt::format(
      "SELECT sl.refund_of_line_id, SUM(sl.{}) FROM sale_lines sl JOIN sales s ON s.id = sl.sale_id "
      "WHERE sl.refund_of_line_id IS NOT NULL AND {} GROUP BY sl.refund_of_line_id",
      column, kCountingReturns);
}

}  // namespace

std::string RefundLineKey(std::string_view item_id, std::string_view variant_id, int64_t unit_price,
                          std::string_view order_type) {
  // No bar is added for a missing order type: "A||250", not "A||250|". An empty variant keeps its
  // place between two bars, so an id can't slip from one part into the other.
  if (order_type.empty()) return fmt::format("{}|{}|{}", item_id, variant_id, unit_price);
  return fmt::format("{}|{}|{}|{}", item_id, variant_id, unit_price, order_type);
}

Result<std::map<std::string, double>> RefundsRepo::ReturnedQuantities(const Context& ctx, db::Querier& q,
                                                                      std::string_view original_sale_id) const {
  return readKeyedLineSum<double>(ctx, q, "quantity", original_sale_id, "returned quantities", "scan returned qty");
}

// Differs from ReturnedQuantities in the summed column only, so for unchanged data both maps hold
// the same keys; a line returned without a discount still has its entry, with 0.
Result<std::map<std::string, int64_t>> RefundsRepo::ReturnedLineDiscounts(const Context& ctx, db::Querier& q,
                                                                          std::string_view original_sale_id) const {
  return readKeyedLineSum<int64_t>(ctx, q, "line_discount", original_sale_id, "returned line discounts",
                                   "scan returned line discount");
}

// Lines counted here are also in ReturnedQuantities under their key, so the two maps are two views
// of the same returns and must not be added together.
Result<std::map<std::string, double>> RefundsRepo::ReturnedQuantitiesByOriginalLine(
    const Context& ctx, db::Querier& q, std::string_view original_sale_id) const {
  return readMap<double>(ctx, q, byOriginalLineSum("quantity"), original_sale_id,
                         "returned quantities by original line", "scan returned quantity by original line");
}

Result<std::map<std::string, int64_t>> RefundsRepo::ReturnedLineDiscountsByOriginalLine(
    const Context& ctx, db::Querier& q, std::string_view original_sale_id) const {
  return readMap<int64_t>(ctx, q, byOriginalLineSum("line_discount"), original_sale_id,
                          "returned line discounts by original line", "scan returned line discount by original line");
}

Result<int64_t> RefundsRepo::RefundedServiceChargeTotal(const Context& ctx, db::Querier& q,
                                                        std::string_view original_sale_id) const {
  // An aggregate without GROUP BY gives one row even when no return counts; its SUM is then NULL
  // and COALESCE turns it into 0. The sum runs over sales without joining their lines, since a
  // join would repeat a return's charge once per line.
  auto r = q.QueryRow(ctx,
                      fmt::format("SELECT COALESCE(SUM(s.service_charge_amount), 0) FROM sales s WHERE {}",
                                  kCountingReturns),
                      original_sale_id)
               .Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "refunded service charge total"));
  return *r;
}

Result<ReturnedTotals> RefundsRepo::ReturnedSaleTotals(const Context& ctx, db::Querier& q,
                                                        std::string_view original_sale_id) const {
  ReturnedTotals t;
  // Both sums come from one statement and so cover the same returns: totals 270 and 300 with
  // discounts 15 and 0 give Total 570 and SaleDiscount 15. Scan fills by position, so its
  // arguments must keep the order of the SELECT.
  auto st = q.QueryRow(ctx,
                       fmt::format("SELECT COALESCE(SUM(s.discount_total), 0), COALESCE(SUM(s.total), 0) "
                                   "FROM sales s WHERE {}",
                                   kCountingReturns),
                       original_sale_id)
                .Scan(t.SaleDiscount, t.Total);
  if (!st) return Fail(Wrap(st.error(), "returned sale totals"));
  return t;
}

Result<std::vector<std::string>> RefundsRepo::CountingReturnIDs(const Context& ctx, db::Querier& q,
                                                                std::string_view original_sale_id) const {
  auto rows = q.Query(ctx, fmt::format("SELECT s.id FROM sales s WHERE {} ORDER BY s.created_at, s.rowid",
                                       kCountingReturns),
                      original_sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "counting returns"));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "scan counting return"));
    out.push_back(std::move(id));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::map<std::string, int64_t>> RefundsRepo::RefundedChargeTotalsByKey(
    const Context& ctx, db::Querier& q, std::string_view original_sale_id) const {
  // Reads the rows of sale_charges, while RefundedServiceChargeTotal reads a column of the sale
  // itself; a service charge can stand in both, so adding the two results could count it twice.
  return readMap<int64_t>(ctx, q,
                          fmt::format("SELECT c.key, SUM(c.amount_minor) FROM sale_charges c JOIN sales s ON "
                                      "s.id = c.sale_id WHERE {} GROUP BY c.key",
                                      kCountingReturns),
                          original_sale_id, "refunded charge totals", "scan refunded charge total",
                          "iterate refunded charge totals");
}

Result<std::string> RefundsRepo::OriginalSaleIDFor(const Context& ctx, db::Querier& q,
                                                   std::string_view return_sale_id) const {
  std::string id;
  // Neither sale's type nor status is tested, so a voided return still finds its original. With
  // several links the one with the lowest rowid wins, which keeps the answer the same from call to
  // call.
  auto st = q.QueryRow(ctx, "SELECT original_sale_id FROM sale_links WHERE sale_id = ? ORDER BY rowid LIMIT 1",
                       return_sale_id)
                .Scan(id);
  if (!st) {
    // Having no link is a normal answer, so only this one error becomes an empty id; any other
    // must reach the caller, or a failed read would pass for an ordinary sale.
    if (Is(st.error(), db::ErrNoRows)) return std::string();
    return Fail(Wrap(st.error(), "original sale id"));
  }
  return id;
}

Result<std::optional<std::string>> RefundsRepo::OriginalReceiptFor(const Context& ctx, db::Querier& q,
                                                                   std::string_view return_sale_id) const {
  std::string receipt_no;
  // LIMIT applies after the join: a link whose original is gone yields no row, and the next link
  // with an existing sale is taken. For such a return OriginalSaleIDFor still gives the first
  // link's id.
  auto st = q.QueryRow(ctx,
                       "SELECT o.receipt_no FROM sale_links l JOIN sales o ON o.id = l.original_sale_id "
                       "WHERE l.sale_id = ? ORDER BY l.rowid LIMIT 1",
                       return_sale_id)
                .Scan(receipt_no);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return Fail(Wrap(st.error(), "original receipt"));
  }
  return std::optional<std::string>(std::move(receipt_no));
}

Result<std::vector<std::string>> RefundsRepo::ReturnReceiptsFor(const Context& ctx, db::Querier& q,
                                                                std::string_view original_sale_id) const {
  // From the sale's links, each return once however often it is linked.
  auto rows = q.Query(ctx,
                      "SELECT s.receipt_no FROM sales s WHERE s.id IN (SELECT l.sale_id FROM sale_links l "
                      "WHERE l.original_sale_id = ?) ORDER BY s.created_at, s.rowid",
                      original_sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "return receipts"));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string receipt_no;
    if (auto st = rows->Scan(receipt_no); !st) return Fail(Wrap(st.error(), "scan return receipt"));
    out.push_back(std::move(receipt_no));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<bool> RefundsRepo::ReceiptExists(const Context& ctx, db::Querier& q, std::string_view receipt_no) const {
  // EXISTS gives one row with 0 or 1 whether or not the receipt is there, so an error here is a
  // real failure and never a missing receipt. Sales of every type and status are searched.
  auto r = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM sales WHERE receipt_no = ?)", receipt_no).Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "receipt exists"));
  return *r != 0;
}

}  // namespace cv::sales
