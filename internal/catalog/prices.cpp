// Price history, the price in force and price changes.
#include "internal/catalog/catalog_internal.h"

#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/code_resolution.h"
#include "internal/catalog/errors.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_lists.h"
#include "internal/db/uuid.h"

namespace cv::catalog {

// The arguments must be string literals, since the preprocessor joins them into one SQL text; no
// run-time value can enter it this way. A row holds from its start up to, but not including, its
// end. datetime() gives NULL for a text it cannot read, and a comparison with NULL is not true, so
// a bad start or end drops the row. It also cuts fractions: starts at 10:00:00.900 and
// 10:00:00.100 are equal, and the higher rowid decides.
#define CV_PRICE_IN_FORCE(owner_column, owner_ref)                                \
  "(SELECT ph.price FROM price_history ph WHERE ph." owner_column " = " owner_ref \
  " AND datetime(ph.starts_at) <= datetime('now')"                                \
  " AND (ph.ends_at IS NULL OR datetime(ph.ends_at) > datetime('now'))"           \
  " ORDER BY datetime(ph.starts_at) DESC, ph.rowid DESC LIMIT 1)"

const std::string_view kItemPriceInForceSQL = CV_PRICE_IN_FORCE("item_id", "i.id");
const std::string_view kVariantPriceInForceSQL = CV_PRICE_IN_FORCE("variant_id", "v.id");

namespace {

// Ends the open rows that have started by `at`, then adds the new open row. These are two separate
// writes, so the caller must hold a transaction: a failure between them would otherwise leave the
// old price ended with no successor. With 200 open since 09:00 and 500 due tomorrow, an append at
// 10:00 ends the first at 10:00 and leaves the second alone.
Status appendPriceHistoryExec(const Context& ctx, db::Querier& q, PriceOwner owner, std::string_view id, int64_t price,
                              Time at) {
  // The same text becomes the old row's end and the new row's start, so the two periods meet with
  // neither gap nor overlap.
  std::string when = FormatRFC3339Local(at);
  const bool item = owner == PriceOwner::kItem;
  // The close has to come before the insert. The new row is open and starts at `when`, so it would
  // match this condition and be ended as soon as it was written.
  auto closed = q.Exec(ctx,
                       item ? "UPDATE price_history SET ends_at = ?1 WHERE item_id = ?2 AND ends_at IS NULL "
                              "AND datetime(starts_at) <= datetime(?1)"
                            : "UPDATE price_history SET ends_at = ?1 WHERE variant_id = ?2 AND ends_at IS NULL "
                              "AND datetime(starts_at) <= datetime(?1)",
                       when, id);
  if (!closed) return Fail(Wrap(closed.error(), "close previous price"));
  auto row_id = db::NewUUID();
  if (!row_id) return Fail(Wrap(row_id.error(), "insert price_history"));
  auto inserted = q.Exec(ctx,
                         item ? "INSERT INTO price_history (id, item_id, price, starts_at) VALUES (?, ?, ?, ?)"
                              : "INSERT INTO price_history (id, variant_id, price, starts_at) VALUES (?, ?, ?, ?)",
                         *row_id, id, price, when);
  if (!inserted) return Fail(Wrap(inserted.error(), "insert price_history"));
  return Ok();
}

}  // namespace

Result<std::optional<int64_t>> lookupPriceHistory(const Context& ctx, db::Querier& q, PriceOwner owner,
                                                  std::string_view id) {
  // One row always: the price in force, or NULL without one.
  std::optional<int64_t> in_force;
  auto st = q.QueryRow(ctx,
                       owner == PriceOwner::kVariant ? "SELECT " CV_PRICE_IN_FORCE("variant_id", "?")
                                                     : "SELECT " CV_PRICE_IN_FORCE("item_id", "?"),
                       id)
                .Scan(in_force);
  if (!st) return Fail(st.error());
  return in_force;
}

Result<std::optional<int64_t>> resolveCurrentPriceExec(const Context& ctx, db::Querier& q, std::string_view item_id,
                                                       std::string_view variant_id) {
  // A given variant id wins and the item id is then ignored, so passing both is not an error here,
  // unlike in ResolveCurrentPrice.
  const bool variant = !variant_id.empty();
  std::string_view id = variant ? variant_id : item_id;
  auto in_force = lookupPriceHistory(ctx, q, variant ? PriceOwner::kVariant : PriceOwner::kItem, id);
  if (!in_force) return Fail(Wrap(in_force.error(), "lookup price_history"));
  // Tests whether a price was found, not its amount: a price of 0 in force is returned and does
  // not fall through to the configured one.
  if (*in_force) return in_force;
  int64_t price = 0;
  auto configured =
      q.QueryRow(ctx,
                 variant ? "SELECT price FROM item_variants WHERE id = ?" : "SELECT base_price FROM items WHERE id = ?",
                 id)
          .Scan(price);
  if (!configured) {
    // A missing row is an empty result rather than an error, because SetItemPrice first tries its
    // id as an item and goes on to the variants when no item matches.
    if (Is(configured.error(), db::ErrNoRows)) return std::optional<int64_t>();
    return Fail(Wrap(configured.error(), "load configured price"));
  }
  return std::optional<int64_t>(price);
}

#undef CV_PRICE_IN_FORCE

Status appendPriceHistoryItemExec(const Context& ctx, db::Querier& q, std::string_view item_id, int64_t price,
                                  Time at) {
  return appendPriceHistoryExec(ctx, q, PriceOwner::kItem, item_id, price, at);
}

Status appendPriceHistoryVariantExec(const Context& ctx, db::Querier& q, std::string_view variant_id, int64_t price,
                                     Time at) {
  return appendPriceHistoryExec(ctx, q, PriceOwner::kVariant, variant_id, price, at);
}

Status recordPriceChangeExec(const Context& ctx, db::Querier& q, std::string_view item_id, std::string_view variant_id,
                             int64_t old_price, int64_t new_price, Time at) {
  // SetItemPrice passes the price that was in force as old_price, which can differ from the stored
  // one. With a stored 100 and 200 in force, setting 200 updates the stored price but adds no row.
  if (old_price == new_price) return Ok();
  if (!variant_id.empty()) return appendPriceHistoryVariantExec(ctx, q, variant_id, new_price, at);
  return appendPriceHistoryItemExec(ctx, q, item_id, new_price, at);
}

// The till's books read the same history with one difference: the stored
// price stands in only for an item or variant that still sells, while a
// history row in force prices even a retired one.
Result<int64_t> CatalogRepo::ResolveCurrentPrice(const Context& ctx, db::Querier& q, std::string_view item_id,
                                                 std::string_view variant_id) const {
  // The two tests are equal both when neither id is given and when both are, so one comparison
  // refuses both cases.
  if (item_id.empty() == variant_id.empty()) {
    return Fail(Error("resolve price requires exactly one of itemID or variantID"));
  }
  const bool variant = !variant_id.empty();
  std::string_view id = variant ? variant_id : item_id;
  auto in_force = lookupPriceHistory(ctx, q, variant ? PriceOwner::kVariant : PriceOwner::kItem, id);
  if (!in_force) return Fail(Wrap(in_force.error(), "lookup price_history"));
  // The first star opens the Result, the second the optional inside it.
  if (*in_force) return **in_force;
  int64_t price = 0;
  auto st = q.QueryRow(ctx,
                       variant ? "SELECT price FROM item_variants WHERE id = ? AND is_active = 1"
                               : "SELECT base_price FROM items WHERE id = ? AND is_active = 1",
                       id)
                .Scan(price);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) {
      // The query filters on is_active, so an unknown id and a retired one end up here alike and
      // share one message.
      return Fail(Errorf("{} not found or inactive: {}", variant ? "variant" : "item", id));
    }
    return Fail(Wrap(st.error(), variant ? "load variant price" : "load item price"));
  }
  return price;
}

namespace {

// Runs the close and the insert of appendPriceHistoryExec in a transaction scope. A failed step
// returns before Commit, so an ended previous price is not kept without its replacement. The empty
// id is refused before the scope begins.
Status appendPriceHistoryOwnTx(const Context& ctx, db::Querier& db, PriceOwner owner, std::string_view id,
                               int64_t price, Time start) {
  if (id.empty()) return Fail(Error(owner == PriceOwner::kItem ? "itemID required" : "variantID required"));
  auto tx = db::TxScope::Begin(ctx, db);
  if (!tx) return Fail(Wrap(tx.error(), "begin tx"));
  if (auto st = appendPriceHistoryExec(ctx, *tx, owner, id, price, start); !st) return st;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "commit price update"));
  return Ok();
}

}  // namespace

Status CatalogRepo::AppendPriceHistoryItem(const Context& ctx, db::Querier& q, std::string_view item_id, int64_t price,
                                           Time start) const {
  return appendPriceHistoryOwnTx(ctx, q, PriceOwner::kItem, item_id, price, start);
}

Status CatalogRepo::AppendPriceHistoryVariant(const Context& ctx, db::Querier& q, std::string_view variant_id,
                                              int64_t price, Time start) const {
  return appendPriceHistoryOwnTx(ctx, q, PriceOwner::kVariant, variant_id, price, start);
}

// The id may name an item or a variant. The item table is tried first, and the number of rows its
// UPDATE touched decides whether the variant table is tried in the same transaction. Returns
// before a Commit leave neither a new stored price nor a history row.
Status CatalogRepo::SetItemPrice(const Context& ctx, db::Querier& q, std::string_view id, int64_t price) const {
  if (id.empty()) return Fail(Error("id required"));
  if (auto st = validatePriceMinor(price); !st) return st;
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "set item price: begin"));
  // Every price change keeps its history: a previous price that cannot be
  // read fails the change rather than leaving the new price without a row.
  auto item_prev = resolveCurrentPriceExec(ctx, *tx, id, "");
  if (!item_prev) return Fail(Wrap(item_prev.error(), "set item price"));
  // Matches retired items too, while the variant UPDATE further down asks for is_active = 1.
  auto upd = tx->Exec(ctx, "UPDATE items SET base_price = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?", price, id);
  if (!upd) return Fail(Wrap(upd.error(), "set item price"));
  // The new row's start comes from the program's clock, which tests can pin, while the queries for
  // the price in force use the database's own 'now'.
  Time now = clock::Now();
  if (upd->rows_affected > 0) {
    if (*item_prev) {
      if (auto st = recordPriceChangeExec(ctx, *tx, id, "", **item_prev, price, now); !st) {
        return Fail(Wrap(st.error(), "set item price: record price change"));
      }
    }
    if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "set item price: commit"));
    return Ok();
  }
  // Reached only when no item row matched. As above, the old price is read before the variant's
  // row is changed.
  auto variant_prev = resolveCurrentPriceExec(ctx, *tx, "", id);
  if (!variant_prev) return Fail(Wrap(variant_prev.error(), "set variant price"));
  auto vupd =
      tx->Exec(ctx, "UPDATE item_variants SET price = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ? AND is_active = 1",
               price, id);
  if (!vupd) return Fail(Wrap(vupd.error(), "set variant price"));
  // Covers an id that matches nothing and a variant that is retired; both give the item error.
  if (vupd->rows_affected == 0) return Fail(ErrItemNotFound);
  if (*variant_prev) {
    if (auto st = recordPriceChangeExec(ctx, *tx, "", id, **variant_prev, price, now); !st) {
      return Fail(Wrap(st.error(), "set variant price: record price change"));
    }
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "set variant price: commit"));
  return Ok();
}

// Ids that match no item are simply absent from the map, and repeated ids end up in one entry. The
// ids go out in chunks because SQLite limits the number of bound values in a statement.
Result<std::map<std::string, int64_t>> CatalogRepo::ItemCurrentPrices(const Context& ctx, db::Querier& q,
                                                                      std::span<const std::string> ids) const {
  std::map<std::string, int64_t> out;
  auto st = db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    db::Placeholders p = db::inPlaceholders(chunk);
    // The first slot takes the price sub-query, which refers to the alias i, so the outer table
    // has to keep that name. COALESCE turns to base_price when no row is in force.
    std::string sql = fmt::format("SELECT i.id, COALESCE({}, i.base_price) FROM items i WHERE i.id IN ({})",
                                  kItemPriceInForceSQL, p.text);
    auto rows = q.Query(ctx, sql, p.args);
    if (!rows) return Fail(Wrap(rows.error(), "item current prices"));
    while (rows->Next()) {
      std::string id;
      int64_t price = 0;
      if (auto s = rows->Scan(id, price); !s) return Fail(Wrap(s.error(), "scan item current price"));
      out[std::move(id)] = price;
    }
    // The loop can also end because reading failed, so the error state is checked before the chunk
    // counts as done.
    return rows->Err();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::unordered_map<std::string, int64_t>> CatalogRepo::ItemPricesInForce(const Context& ctx,
                                                                             db::Querier& q) const {
  // Of each item's rows, the one the per-item look-up (kItemPriceInForceSQL)
  // takes: in force now (started, to the second as datetime() compares, and
  // not ended), the latest start, then the row written last. Each row's
  // times are read once as seconds and weighed here against the statement's
  // own "now"; a time that does not read leaves its row out, as there.
  auto rows = q.Query(ctx,
                      "SELECT ph.item_id, ph.price, unixepoch(ph.starts_at), ph.ends_at IS NULL, unixepoch(ph.ends_at), "
                      "ph.rowid, unixepoch('now') FROM price_history ph WHERE ph.item_id IS NOT NULL");
  if (!rows) return Fail(Wrap(rows.error(), "item prices in force"));
  // The start is in whole seconds, and row is the rowid that settles equal starts.
  struct inForce {
    int64_t price, start, row;
  };
  // Each item's slot holds the place of its best row in `best` while the rows
  // are read, and its price once they are: one table of the items, not two.
  std::unordered_map<std::string, int64_t> out;
  std::vector<inForce> best;
  std::string id;
  while (rows->Next()) {
    const auto& st = rows->stmt();
    const int64_t now = st.Int64(6);
    // The NULL check comes first: a start that cannot be read has no usable number to compare.
    if (st.IsNull(2) || st.Int64(2) > now) continue;                        // not started
    // Column 3 tells an open row from one whose end cannot be read, as column 4 is NULL for both.
    // An open row gives 1 and passes; an end of "never" gives 0 with a NULL in column 4 and is
    // skipped. An end equal to now counts as ended.
    if (st.Int64(3) == 0 && (st.IsNull(4) || st.Int64(4) <= now)) continue;  // ended
    id.assign(st.Text(0));
    inForce row{st.Int64(1), st.Int64(2), st.Int64(5)};
    // The stored number is the index the push_back below will fill, so a new key must always be
    // followed by exactly one push. The third distinct item gets 2, and best then grows to three
    // entries.
    auto [at, fresh] = out.try_emplace(id, static_cast<int64_t>(best.size()));
    if (fresh) {
      best.push_back(row);
      continue;
    }
    inForce& held = best[static_cast<size_t>(at->second)];
    // Pairs compare by start, then by rowid, so the result does not depend on the order rows
    // arrive in, which the query leaves open. (1000, 7) beats (1000, 5), and (2000, 1) beats both.
    if (std::pair(row.start, row.row) > std::pair(held.start, held.row)) held = row;
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "item prices in force"));
  // Turns each index into the price it points to. Until this pass the map's values are not prices,
  // so it must follow the whole read. Items without a row in force have no entry, and the caller
  // supplies their base price.
  for (auto& [item, slot] : out) slot = best[static_cast<size_t>(slot)].price;
  return out;
}

}  // namespace cv::catalog
