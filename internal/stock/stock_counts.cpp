/*
 * Turns counted figures into correcting movements and reads the sheet that people count from. A
 * count is validated, then inside one transaction its balance is read, the movements since
 * counting began are summed, and the difference goes to StockRepo as a "count" movement. The
 * arithmetic is done in whole thousandths and turned back into quantities for the result and the
 * movement. LedgerMark has to be read when counting starts and handed back as StartedAfter, since
 * it splits the movements of that second. The two sheet readers share one SQL text and differ in
 * their filters.
 */
#include "internal/stock/stock_counts.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/sql_reads.h"
#include "internal/sales/quantities.h"
#include "internal/stock/stock_internal.h"
#include "internal/stock/stock_repo.h"

namespace cv::stock {

namespace {

// An absent optional is bound as NULL, which the "IS ?" comparisons match against the id column
// that an inventory or movement row leaves unset.
std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

Status validateStockCount(const StockCountInput& in) {
  if (in.LocationID.empty()) return Fail(Error("locationID required"));
  // The two tests are equal both when neither id is given and when both are, so one comparison
  // refuses either mistake.
  if (in.ItemID.empty() == in.VariantID.empty()) return Fail(Error("exactly one of itemID and variantID required"));
  // The finite test is needed as well as the sign test: NaN < 0 is false, so NaN would otherwise
  // pass as a target.
  if (!std::isfinite(in.Target) || in.Target < 0) return Fail(Error("target must be a non-negative number"));
  return Ok();
}

// Needs q to be inside a transaction: the balance, the sum and the write belong together, and a
// movement slipping in between would make the difference wrong.
Result<StockCountResult> applyStockCountTx(const Context& ctx, db::Querier& q, const StockCountInput& in) {
  StockCountResult out;
  auto item = nullIfEmpty(in.ItemID), variant = nullIfEmpty(in.VariantID);
  auto current = db::QueryOptional<double>(
      ctx, q, "SELECT quantity FROM inventory WHERE location_id = ? AND item_id IS ? AND variant_id IS ?",
      in.LocationID, item, variant);
  if (!current) return Fail(Wrap(current.error(), "read inventory"));
  // A missing row counts as a balance of 0. Rounding comes before the subtraction, so a stored
  // 0.3333 is taken as 333 thousandths, and counting it to 0 gives -333.
  const int64_t current_t = sales::QtyThousandths(current->value_or(0));
  out.Current = sales::QtyOfThousandths(current_t);
  // Cut down to the second because created_at has no finer part. A start at 10:00:05.7 becomes
  // 10:00:05, so a movement stamped in that second still passes the >= test and is left to the
  // mark to decide.
  const std::string from = FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(in.CountedAt));
  // Movements are stamped to the second: within the start's own second the
  // ledger's order tells a movement made before the counting started from
  // one made after it. Summed in thousandths, as the ledger keeps them.
  auto since = q.QueryRow(ctx,
                          fmt::format("SELECT COALESCE(SUM({}), 0) FROM stock_movements WHERE location_id = ?1 "
                                      "AND item_id IS ?2 AND variant_id IS ?3 AND type <> 'count' AND created_at >= ?4 "
                                      "AND (?5 IS NULL OR created_at > ?4 OR rowid > ?5)",
                                      sales::QtyThousandthsSQL("quantity")),
                          in.LocationID, item, variant, from, in.StartedAfter)
                   .Get<int64_t>();
  if (!since) return Fail(Wrap(since.error(), "sum movements since count"));
  out.Since = sales::QtyOfThousandths(*since);
  // The new balance should be the target plus what moved since the start. With a balance of 10, a
  // target of 8 and a sale of 3 meanwhile, 8000 - 3000 - 10000 gives -5000, which leaves 5.
  // Earlier "count" movements are outside the sum, being corrections and not goods that moved.
  const int64_t delta = sales::QtyThousandths(in.Target) + *since - current_t;
  out.Delta = sales::QtyOfThousandths(delta);
  // An agreeing count writes no movement, but Current and Since are still reported.
  if (delta == 0) return out;
  StockMovementInput m;
  m.ItemID = in.ItemID;
  m.VariantID = in.VariantID;
  m.LocationID = in.LocationID;
  m.Type = "count";
  m.Quantity = out.Delta;
  m.Reason = in.Reason;
  m.ActorID = in.ActorID;
  // Written through the same q, so the movement belongs to the caller's transaction and is undone
  // with it.
  auto id = StockRepo().RecordStockMovement(ctx, q, m);
  if (!id) return Fail(id.error());
  return out;
}

}  // namespace

Result<StockCountResult> StockCountRepo::ApplyStockCount(const Context& ctx, db::Querier& q,
                                                         const StockCountInput& in) const {
  if (auto st = validateStockCount(in); !st) return Fail(st.error());
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  auto r = applyStockCountTx(ctx, *tx, in);
  // Leaving without Commit drops the transaction, so nothing of a failed count stays behind.
  if (!r) return Fail(r.error());
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "commit stock count"));
  return r;
}

Result<std::vector<StockCountResult>> StockCountRepo::ApplyStockCounts(const Context& ctx, db::Querier& q,
                                                                       const std::vector<StockCountInput>& in) const {
  // The whole sheet is validated before the transaction opens. Lines are numbered from 0 in these
  // errors, as in those of the loop below.
  for (size_t i = 0; i < in.size(); ++i) {
    if (auto st = validateStockCount(in[i]); !st) return Fail(Wrap(st.error(), fmt::format("line {}", i)));
  }
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  std::vector<StockCountResult> out;
  for (size_t i = 0; i < in.size(); ++i) {
    // Lines run in order in one transaction, so a later line sees what earlier ones wrote.
    // Counting one item to 3 and then to 5 gives the second line a Current of 3 and, with no
    // movements since, a Delta of 2.
    auto r = applyStockCountTx(ctx, *tx, in[i]);
    if (!r) return Fail(Wrap(r.error(), fmt::format("line {}", i)));
    out.push_back(*r);
  }
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "commit stock count"));
  return out;
}

Result<int64_t> StockCountRepo::LedgerMark(const Context& ctx, db::Querier& q) const {
  // Rows inserted later get a higher rowid, which is what the "rowid > ?5" test in
  // applyStockCountTx rests on.
  auto mark = q.QueryRow(ctx, "SELECT COALESCE(MAX(rowid), 0) FROM stock_movements").Get<int64_t>();
  if (!mark) return Fail(Wrap(mark.error(), "stock ledger mark"));
  return *mark;
}

namespace {

// The sheet's rows at location ?1: the active tracked items without active
// variants, and the active variants of active tracked items, by item name,
// item, variant name and variant (names ignoring ASCII case). items and
// variants narrow each part; "+" keeps SQLite off the index of every active
// item, so a narrowed read goes by the ids it is given.
std::string stockTakeSQL(std::string_view items, std::string_view variants) {
  // Each filter is pasted in front of further conditions, so it must be empty or end in AND. ORDER
  // BY uses column positions because it sorts both halves of the UNION, so moving a column changes
  // the sort as well as the Scan in stockTakeRows.
  return fmt::format(
      "SELECT i.id, '', i.name, '', COALESCE(i.sku, ''), COALESCE(i.category_id, ''), "
      "COALESCE((SELECT quantity FROM inventory n WHERE n.location_id = ?1 AND n.item_id = i.id "
      "AND n.variant_id IS NULL), 0), i.is_weighed "
      "FROM items i WHERE {} +i.is_active = 1 AND i.stock_untracked = 0 "
      "AND NOT EXISTS (SELECT 1 FROM item_variants v WHERE v.item_id = i.id AND v.is_active = 1) "
      "UNION ALL "
      "SELECT i.id, v.id, i.name, v.name, COALESCE(v.sku, ''), COALESCE(i.category_id, ''), "
      "COALESCE((SELECT quantity FROM inventory n WHERE n.location_id = ?1 AND n.variant_id = v.id "
      "AND n.item_id IS NULL), 0), i.is_weighed "
      "FROM item_variants v JOIN items i ON i.id = v.item_id "
      "WHERE {} v.is_active = 1 AND +i.is_active = 1 AND i.stock_untracked = 0 "
      "ORDER BY 3 COLLATE NOCASE, 1, 4 COLLATE NOCASE, 2",
      items, variants);
}

Result<std::vector<StockTakeRow>> stockTakeRows(const Context& ctx, db::Querier& q, const std::string& sql,
                                                std::vector<db::Value> args, std::string_view what) {
  return db::collectRows<StockTakeRow>(ctx, q, sql, args, what, "scan stock-take row",
                                       [](db::Rows& r, StockTakeRow& row) {
                                         return r.Scan(row.ItemID, row.VariantID, row.Name, row.VariantName, row.SKU,
                                                       row.CategoryID, row.Quantity, row.IsWeighed);
                                       });
}

}  // namespace

Result<std::vector<StockTakeRow>> StockCountRepo::ListStockTakeRows(const Context& ctx, db::Querier& q,
                                                                    std::string_view location_id) const {
  // The text does not depend on the arguments, so it is built on the first call and reused. With
  // empty filters ?1 is the one parameter left.
  static const std::string sql = stockTakeSQL("", "");
  return stockTakeRows(ctx, q, sql, {db::Value(location_id)}, "list stock-take rows");
}

Result<std::vector<StockTakeRow>> StockCountRepo::StockTakeRowsOf(const Context& ctx, db::Querier& q,
                                                                  std::string_view location_id,
                                                                  std::span<const std::string> item_ids,
                                                                  std::span<const std::string> variant_ids) const {
  // The ids travel as JSON arrays, so three values are bound however many ids there are. ?2 serves
  // both halves: a listed item brings its own row or its active variants, while ?3 adds single
  // variants without their siblings.
  static const std::string sql =
      stockTakeSQL("i.id IN (SELECT value FROM json_each(?2)) AND",
                   "(v.item_id IN (SELECT value FROM json_each(?2)) OR v.id IN (SELECT value FROM json_each(?3))) AND");
  return stockTakeRows(ctx, q, sql,
                       {db::Value(location_id), db::Value(idListJSON(item_ids)), db::Value(idListJSON(variant_ids))},
                       "stock-take rows of a page");
}

}  // namespace cv::stock
