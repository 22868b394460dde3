// Stock movements and balances: one signed movement at a time, the balance
// reads and writes around it, and the writer the sale batch shares.
#include "internal/stock/stock_movements.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_batch.h"
#include "internal/db/uuid.h"
#include "internal/jsonnum/json_number.h"
#include "internal/sales/quantities.h"
#include "internal/stock/stock_internal.h"
#include "internal/stock/stock_repo.h"

namespace cv::stock {

namespace {

// One inventory row: the location and exactly one of the two ids, the other
// NULL. Empty ids bind as NULL, so "= NULL" never matches.
constexpr std::string_view kKeyMatch =
    "location_id = ? AND ((item_id = ? AND variant_id IS NULL) OR (variant_id = ? AND item_id IS NULL))";

// Shared by the movement check and the balance reads, so that a key with both ids is refused in
// the same words everywhere it is tested.
constexpr std::string_view kBothIDs = "cannot specify both itemID and variantID";

// Error prefixes for a movement recorded alone, in the order of the writer's stages: movements,
// balance update, balance insert, audit.
const stockWriteTexts kSingleTexts{"insert stock movement", "update inventory", "insert inventory", "insert audit"};

// Keeps three outcomes apart: a balance, an empty optional when no row matches, and an error. A
// NULL quantity counts as a row holding 0. With both ids set the match could accept the item's row
// or the variant's, which is why CurrentQty and AggregateInventory refuse such a key before
// calling.
Result<std::optional<double>> readQty(const Context& ctx, db::Querier& q, const StockKey& k) {
  double qty = 0;
  auto st = q.QueryRow(ctx, fmt::format("SELECT COALESCE(quantity, 0) FROM inventory WHERE {}", kKeyMatch),
                       k.LocationID, db::NullIfEmpty(k.ItemID), db::NullIfEmpty(k.VariantID))
                .Scan(qty);
  if (st) return std::optional<double>(qty);
  if (Is(st.error(), db::ErrNoRows)) return std::optional<double>();
  return Fail(st.error());
}

// Balances are kept in thousandths: each change is added to the balance's
// own count of thousandths, so a weighed item sold and refunded in parts
// comes back to its balance exactly (0 - 1.235 + 0.5 + 0.735 is 0, not
// -1.1e-16, which the screens showed as "-0").
const std::string kUpdateBalance =
    fmt::format("UPDATE inventory SET quantity = ({} + ?) / {}.0, updated_at = ? WHERE {}",
                sales::QtyThousandthsSQL("quantity"), sales::kQtyThousandthsPerUnit, kKeyMatch);

// A quantity as the ledger keeps it: to the thousandth.
double kept(double qty) { return sales::QtyOfThousandths(sales::QtyThousandths(qty)); }

// All or nothing: the first id that cannot be made fails the whole call, so callers never see a
// list shorter than n.
Result<std::vector<std::string>> newUUIDs(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto id = db::NewOrderedUUID();
    if (!id) return Fail(id.error());
    out.push_back(std::move(*id));
  }
  return out;
}

// New balance rows, each starting at its key's change (thousandths).
Status insertBalances(const Context& ctx, db::Querier& q, std::span<const std::pair<StockKey, int64_t>> rows,
                      std::string_view at) {
  // Ids are made before the insert starts, and n hands them out one per bound row. The number 6
  // and the order of the binds must follow the column list. rows may be empty, as when each key of
  // a batch already had a balance.
  auto ids = newUUIDs(rows.size());
  if (!ids) return Fail(ids.error());
  size_t n = 0;
  return db::InsertBatched(ctx, q, "INSERT INTO inventory (id, item_id, variant_id, location_id, quantity, updated_at)",
                           6, rows, [&](db::ParamBinder& b, const std::pair<StockKey, int64_t>& r) {
                             b.Text((*ids)[n++]).TextOrNull(r.first.ItemID).TextOrNull(r.first.VariantID);
                             b.Text(r.first.LocationID).Real(sales::QtyOfThousandths(r.second)).Text(at);
                           });
}

// The summed signed change of each key in thousandths, keys in the order
// they first appear.
std::vector<std::pair<StockKey, int64_t>> netChangePerKey(std::span<const StockMovementInput> moves) {
  // The vector holds the sums in order and the map only finds a key's place in it. Moves of -1 on
  // A, -2 on B and 0.5 on A give A -500, then B -2000. An index is stored instead of a pointer
  // because the vector may reallocate as it grows.
  std::vector<std::pair<StockKey, int64_t>> net;
  std::map<StockKey, size_t> at_index;
  for (const StockMovementInput& m : moves) {
    StockKey k = m.Key();
    // Each movement is rounded before summing, as the ledger rounds each row, so the balance
    // changes by exactly the sum of the stored quantities.
    const int64_t change = sales::QtyThousandths(m.Quantity);
    // The key is copied into the map here, which leaves k free to be moved into the vector below.
    auto [it, fresh] = at_index.emplace(k, net.size());
    if (fresh) {
      net.emplace_back(std::move(k), change);
    } else {
      net[it->second].second += change;
    }
  }
  return net;
}

// Names the item, or the variant when the item id is blank. The two decimals are for reading only;
// callers compare in thousandths.
std::string shortfall(const StockKey& k, double have, double need) {
  std::string_view item = TrimUnicodeSpace(k.ItemID).empty() ? std::string_view(k.VariantID) : k.ItemID;
  return fmt::format("insufficient stock for item {} at location {} (have {:.2f}, need {:.2f})", item, k.LocationID,
                     have, need);
}

}  // namespace

// Returns the first reason to refuse, or nothing if the movement may be written; the order of the
// tests decides which message a movement with several faults gets. The views point at constant
// text, so they outlive the call. writeStockMovements does not repeat these tests.
std::optional<std::string_view> stockMovementRefusal(const StockMovementInput& m) {
  if (m.LocationID.empty()) return "locationID required";
  if (m.ItemID.empty() && m.VariantID.empty()) return "itemID or variantID required";
  if (!m.ItemID.empty() && !m.VariantID.empty()) return kBothIDs;
  if (m.Type.empty()) return "type required";
  // NaN is unequal to 0 and passes here, so the finite test below is needed as well.
  if (m.Quantity == 0) return "quantity must be non-zero";
  // A NaN would be stored as NULL and an infinity would poison the balance
  // for good.
  if (!std::isfinite(m.Quantity)) return "quantity must be a finite number";
  return std::nullopt;
}

// The quantity is rounded as in the ledger, so the audit entry and the movement row show the same
// number. The ordered type keeps the keys as set: quantity, reason, type.
std::string stockAuditJSON(const StockMovementInput& m) {
  nlohmann::ordered_json j;
  jsonnum::SetShortestNumber(j["quantity"], kept(m.Quantity));
  j["reason"] = m.Reason;
  j["type"] = m.Type;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be encoded; the movement still counts.
    nlohmann::ordered_json plain;
    // The fallback keeps the same three keys, so a reader of the log finds the same shape with
    // blank texts.
    jsonnum::SetShortestNumber(plain["quantity"], kept(m.Quantity));
    plain["reason"] = "";
    plain["type"] = "";
    return plain.dump();
  }
}

// Writes movements, then balances, then audit rows, and returns the movement ids in the order of
// moves. It opens no transaction: after an error the earlier stages may already be written, and
// undoing them is up to the caller's transaction. A null known means nothing was read beforehand,
// so an update is tried for each key.
Result<std::vector<std::string>> writeStockMovements(const Context& ctx, db::Querier& q,
                                                     std::span<const StockMovementInput> moves,
                                                     const StockQuantities* known, const stockWriteTexts& texts) {
  // One time for the whole batch, so its movements, balances and audit rows can be matched by it.
  const std::string at = FormatRFC3339UTC(clock::Now());
  auto ids = newUUIDs(moves.size());
  if (!ids) return Fail(Wrap(ids.error(), texts.movements));

  struct Row {
    const StockMovementInput* m;
    const std::string* id;
  };
  std::vector<Row> rows;
  rows.reserve(moves.size());
  // Pairs each movement with its id for the binder. The rows point into moves and ids, so neither
  // may change while the insert runs.
  for (size_t i = 0; i < moves.size(); ++i) rows.push_back({&moves[i], &(*ids)[i]});

  auto st = db::InsertBatched(ctx, q,
                              "INSERT INTO stock_movements (id, item_id, variant_id, location_id, sale_line_id, type, "
                              "quantity, cost_price, created_at)",
                              9, std::span<const Row>(rows), [&](db::ParamBinder& b, const Row& r) {
                                b.Text(*r.id).TextOrNull(r.m->ItemID).TextOrNull(r.m->VariantID).Text(r.m->LocationID);
                                b.TextOrNull(r.m->SaleLineID).Text(r.m->Type).Real(kept(r.m->Quantity));
                                // A cost of 0 is stored as NULL, so the column does not tell a
                                // zero cost from one not given.
                                if (r.m->CostPrice == 0) {
                                  b.Null();
                                } else {
                                  b.Int64(r.m->CostPrice);
                                }
                                b.Text(at);
                              });
  if (!st) return Fail(Wrap(st.error(), texts.movements));

  // One balance change per key, by the sum of its movements: an update where
  // a row may exist, then one multi-row insert for the keys that have none
  // (those read absent in this very transaction first).
  std::vector<std::pair<StockKey, int64_t>> fresh, updated_none;
  for (auto& [k, change] : netChangePerKey(moves)) {
    // A key missing from known skips the update that would find nothing. A key that is in known
    // but has no row is still handled, by the zero-rows case below.
    if (known && !known->contains(k)) {
      fresh.emplace_back(std::move(k), change);
      continue;
    }
    // The change is bound in thousandths and the statement divides the sum: a balance of 2.5 with
    // a change of -1235 becomes (2500 - 1235) / 1000.0 = 1.265.
    auto upd =
        q.Exec(ctx, kUpdateBalance, change, at, k.LocationID, db::NullIfEmpty(k.ItemID), db::NullIfEmpty(k.VariantID));
    if (!upd) return Fail(Wrap(upd.error(), texts.update));
    if (upd->rows_affected == 0) updated_none.emplace_back(std::move(k), change);
  }
  // Keys are unique after netting, so each one lands in at most one of the two lists and gets at
  // most one new row.
  fresh.insert(fresh.end(), std::make_move_iterator(updated_none.begin()), std::make_move_iterator(updated_none.end()));
  if (auto st_ins = insertBalances(ctx, q, fresh, at); !st_ins) return Fail(Wrap(st_ins.error(), texts.insert));

  auto audit_ids = newUUIDs(moves.size());
  if (!audit_ids) return Fail(Wrap(audit_ids.error(), texts.audit));
  // The audit binder needs a position, not a movement, to pick the matching entries of moves, ids
  // and audit_ids.
  std::vector<size_t> order(moves.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  st = db::InsertBatched(ctx, q,
                         "INSERT INTO audit_log (id, actor_id, entity_type, entity_id, action, data_json, created_at)",
                         7, std::span<const size_t>(order), [&](db::ParamBinder& b, size_t i) {
                           // The entity id is the movement's id, not that of the inventory row,
                           // although the entity type reads "inventory".
                           b.Text((*audit_ids)[i]).TextOrNull(moves[i].ActorID).Text("inventory").Text((*ids)[i]);
                           b.Text(moves[i].Type).Text(stockAuditJSON(moves[i])).Text(at);
                         });
  if (!st) return Fail(Wrap(st.error(), texts.audit));
  // Moved out only now, because the audit binder still reads these ids.
  return std::move(*ids);
}

// Refuses bad input before a transaction is begun, then runs the shared writer on a batch of one.
Result<std::string> StockRepo::RecordStockMovement(const Context& ctx, db::Querier& q,
                                                   const StockMovementInput& m) const {
  if (auto refused = stockMovementRefusal(m)) return Fail(Error(std::string(*refused)));
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  auto ids = writeStockMovements(ctx, *tx, std::span<const StockMovementInput>(&m, 1), nullptr, kSingleTexts);
  if (!ids) return Fail(ids.error());
  // Commits only a transaction begun here; inside a caller's transaction the commit is left to the
  // caller.
  if (tx->Own()) {
    if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "commit stock movement"));
  }
  return std::move(ids->front());
}

// Confines the movement to a savepoint, so that a refused or failed one can be undone without
// giving up the caller's other work. That needs an open transaction, hence the check first.
Result<std::string> StockRepo::RecordStockMovementSavepoint(const Context& ctx, db::Querier& q,
                                                            const StockMovementInput& m) const {
  if (!q.InTransaction()) return Fail(Error("transaction required"));
  std::string id;
  // A failure of the savepoint itself (its rollback or release) comes back
  // as the error: the caller's transaction can then no longer be trusted.
  auto st = db::WithSavepoint(ctx, q, "record_stock_movement", [&]() -> Status {
    auto r = RecordStockMovement(ctx, q, m);
    if (!r) return Fail(r.error());
    // The callback can return only a status, so the id leaves through the captured variable.
    id = std::move(*r);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return id;
}

// Changes a balance with no movement or audit row. It adds the change to an existing row, or
// starts a new row at it: 2.5 on a key without a row gives a balance of 2.5. A change of 0 still
// updates the time, or creates a row holding 0.
Status StockRepo::UpsertInventory(const Context& ctx, db::Querier& q, const StockKey& key, double change,
                                  std::string_view updated_at) const {
  const int64_t thousandths = sales::QtyThousandths(change);
  auto upd = q.Exec(ctx, kUpdateBalance, thousandths, updated_at, key.LocationID, db::NullIfEmpty(key.ItemID),
                    db::NullIfEmpty(key.VariantID));
  if (!upd) return Fail(Wrap(upd.error(), "update inventory"));
  if (upd->rows_affected > 0) return Ok();
  const std::pair<StockKey, int64_t> row{key, thousandths};
  if (auto st = insertBalances(ctx, q, std::span(&row, 1), updated_at); !st) {
    return Fail(Wrap(st.error(), "insert inventory"));
  }
  return Ok();
}

// An empty optional means no row, which differs from a balance of 0. A key with neither id matches
// nothing and also comes back empty.
Result<std::optional<double>> StockRepo::CurrentQty(const Context& ctx, db::Querier& q, const StockKey& key) const {
  if (!key.ItemID.empty() && !key.VariantID.empty()) return Fail(Error(std::string(kBothIDs)));
  auto qty = readQty(ctx, q, key);
  if (!qty) return Fail(Wrap(qty.error(), "read inventory"));
  return qty;
}

// Unlike CurrentQty, reads a missing row as 0 and insists on a location and exactly one id.
Result<double> StockRepo::AggregateInventory(const Context& ctx, db::Querier& q, const StockKey& key) const {
  if (key.LocationID.empty()) return Fail(Error("locationID required"));
  if (key.ItemID.empty() && key.VariantID.empty()) return Fail(Error("itemID or variantID required"));
  if (!key.ItemID.empty() && !key.VariantID.empty()) return Fail(Error(std::string(kBothIDs)));
  auto qty = readQty(ctx, q, key);
  if (!qty) return Fail(Wrap(Wrap(qty.error(), "aggregate inventory"), "pos.aggregate_inventory"));
  return qty->value_or(0);
}

// A need of 0 or less passes before anything else is looked at, even outside a transaction.
// Otherwise one is required, so that the check and the write that follows it can belong together.
Status StockRepo::CheckNegativeInventory(const Context& ctx, db::Querier& q, const StockKey& key, double needed) const {
  if (needed <= 0) return Ok();
  if (!q.InTransaction()) return Fail(Error("transaction required"));
  auto qty = readQty(ctx, q, key);
  if (!qty) return Fail(Wrap(qty.error(), "read inventory"));
  double have = qty->value_or(0);
  // Needing exactly what is there is allowed. As doubles, 0.1 + 0.2 exceeds 0.3; in thousandths
  // both are 300 and the check passes.
  if (sales::QtyThousandths(needed) > sales::QtyThousandths(have)) return Fail(Error(shortfall(key, have, needed)));
  return Ok();
}

// Returns the exact signed quantity or the first reason against it. For example, 2.5 is accepted
// for a weighed item and refused as kWholeUnits for any other, while -2 is fine for both.
std::expected<double, MovedQtyRefusal> MovedQty(double qty, bool weighed) {
  if (qty == 0) return std::unexpected(MovedQtyRefusal::kZero);
  // The finite test is needed beside the limit because a comparison with NaN is false and would
  // let it through.
  if (!std::isfinite(qty) || std::fabs(qty) > kMaxMovedQty) return std::unexpected(MovedQtyRefusal::kTooLarge);
  auto exact = sales::ExactQty(qty);
  if (!exact || *exact == 0) return std::unexpected(MovedQtyRefusal::kTooFine);
  if (!weighed && *exact != std::trunc(*exact)) return std::unexpected(MovedQtyRefusal::kWholeUnits);
  return *exact;
}

// Checks the batch against balances the caller has already read, and writes nothing. Lines are
// netted per key first: with 4 on hand, lines of -2 and -3 each fit alone but together leave -1,
// so the key is short with 5 needed.
Status CheckSaleStock(std::span<const StockMovementInput> moves, const StockQuantities& on_hand) {
  // Counted in thousandths: what summing weighed lines leaves below zero by
  // a binary fraction alone is no shortfall.
  StockShortfall short_keys;
  for (auto& [k, change] : netChangePerKey(moves)) {
    auto it = on_hand.find(k);
    // A key without a balance counts as 0 on hand, so selling it is a shortage.
    const double have = it == on_hand.end() ? 0 : it->second;
    if (sales::QtyThousandths(have) + change < 0) {
      short_keys.Keys.push_back({.Key = std::move(k), .OnHand = have, .Needed = sales::QtyOfThousandths(-change)});
    }
  }
  if (short_keys.Keys.empty()) return Ok();
  const StockShortage& first = short_keys.Keys.front();
  // The message names only the first short key while the detail carries them all. The text is
  // built before the list is moved, since first refers into it.
  return Fail(Error(shortfall(first.Key, first.OnHand, first.Needed)).WithDetail(std::move(short_keys)));
}

}  // namespace cv::stock
