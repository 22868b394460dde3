/*
 * Stores parked baskets as rows of held_sales and remembers as tombstones which of them were taken
 * or deleted, and for which till. Writes first bring a caller's times into one fixed-width UTC
 * text, because the SQL compares and sorts times as text. A claim deletes the row and writes its
 * tombstone in one transaction; a later claim of the same id is answered from that tombstone. The
 * class has no state of its own, so whatever one call leaves for the next is in the database.
 */
#include "internal/heldsales/held_sales_repo.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"

namespace cv::heldsales {

namespace {

// scanHeld reads in this order, so the two change together. COALESCE turns the NULL of a sale
// without a table into the "" of HeldSale::TableID.
constexpr std::string_view kColumns =
    "id, label, total_minor, line_count, payload, COALESCE(table_id, ''), created_at, updated_at, primary_synced";

// Fills h by position, not by column name. All nine fields are overwritten, which lets Each reuse
// one HeldSale from row to row.
Status scanHeld(db::Rows& rows, HeldSale& h) {
  return rows.Scan(h.ID, h.Label, h.TotalMinor, h.LineCount, h.Payload, h.TableID, h.CreatedAt, h.UpdatedAt,
                   h.PrimarySynced);
}

// The way back from COALESCE in kColumns: NULL passes the foreign key, whereas "" would be looked
// up as a table id and refused.
std::optional<std::string> tableOrNull(std::string_view table_id) {
  if (table_id.empty()) return std::nullopt;
  return std::string(table_id);
}

bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// "YYYY-MM-DD HH:MM:SS" exactly.
bool isStoreForm(std::string_view s) {
  return s.size() == 19 && isDigits(s.substr(0, 4)) && s[4] == '-' && isDigits(s.substr(5, 2)) && s[7] == '-' &&
         isDigits(s.substr(8, 2)) && s[10] == ' ' && isDigits(s.substr(11, 2)) && s[13] == ':' &&
         isDigits(s.substr(14, 2)) && s[16] == ':' && isDigits(s.substr(17, 2));
}

enum class SyncMode { kKeepHigher, kLocalOnly };

// The insert-or-rewrite of Upsert and UpsertLocalOnly.
Status upsert(const Context& ctx, db::Querier& q, const HeldSale& h, SyncMode mode, std::string_view detail) {
  auto fail = [&](const Error& e) { return Fail(Wrap(e, detail)); };
  auto created = normaliseHeldSaleTime(h.CreatedAt);
  if (!created) return fail(created.error());
  std::string now = heldSaleTimeText(clock::Now());
  // Matters for a new row only: the conflict branch below leaves created_at out, so a re-park
  // keeps the time of the first park.
  if (created->empty()) created = now;
  const bool local = mode == SyncMode::kLocalOnly;
  // One statement covers insert and rewrite, so nothing can come between looking for the id and
  // writing it. With max, a stored 1 and an incoming 0 give 1: a caller that does not know the
  // mark cannot clear it.
  std::string sql = fmt::format(
      "INSERT INTO held_sales (id, label, total_minor, line_count, payload, table_id, created_at, updated_at, "
      "primary_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET label = excluded.label, "
      "total_minor = excluded.total_minor, line_count = excluded.line_count, payload = excluded.payload, "
      "table_id = excluded.table_id, updated_at = excluded.updated_at, primary_synced = {}",
      local ? "0" : "max(held_sales.primary_synced, excluded.primary_synced)");
  auto r = q.Exec(ctx, sql, h.ID, h.Label, h.TotalMinor, h.LineCount, h.Payload, tableOrNull(h.TableID), *created, now,
                  local ? false : h.PrimarySynced);
  if (!r) return fail(r.error());
  return Ok();
}

// Tombstones past the window, as of now.
Status pruneTombstones(const Context& ctx, db::Querier& tx, std::string_view now) {
  // At 2026-06-02 09:00:00 the cut is 2026-06-01 09:00:00. A tombstone of exactly that second
  // stays, because HasTombstone still counts it.
  auto r = tx.Exec(ctx, "DELETE FROM held_sales_tombstones WHERE deleted_at < datetime(?, ?)", now, kTombstoneWindow);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

// Offset 0 makes the civil time UTC, and zero padding makes text order equal time order. Fractions
// of a second are dropped: 09:00:00.700 becomes 09:00:00, which ReconcileWithPrimary has to allow
// for.
std::string heldSaleTimeText(Time t) {
  CivilTime c = Civil(t, 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Lets empty text through so that callers can put in the current time. For example,
// 2026-06-01T10:30:00+02:00 becomes 2026-06-01 08:30:00.
Result<std::string> normaliseHeldSaleTime(std::string_view text) {
  if (text.empty() || isStoreForm(text)) return std::string(text);
  if (auto p = ParseRFC3339(text)) return heldSaleTimeText(p->time);
  return Fail(Errorf("invalid time {}", Quote(text)));
}

Status HeldSalesRepo::Upsert(const Context& ctx, db::Querier& q, const HeldSale& h) const {
  return upsert(ctx, q, h, SyncMode::kKeepHigher, fmt::format("upsert held sale {}", h.ID));
}

Status HeldSalesRepo::UpsertLocalOnly(const Context& ctx, db::Querier& q, const HeldSale& h) const {
  return upsert(ctx, q, h, SyncMode::kLocalOnly, fmt::format("upsert held sale {} local-only", h.ID));
}

// Unlike Upsert, it stores the caller's UpdatedAt, so writes of two tills can be ordered. Both
// times are checked before the statement runs, so a bad one writes nothing.
Result<bool> HeldSalesRepo::UpsertIfNewer(const Context& ctx, db::Querier& q, const HeldSale& h) const {
  const std::string detail = fmt::format("upsert held sale {}", h.ID);
  auto created = normaliseHeldSaleTime(h.CreatedAt);
  if (!created) return Fail(Wrap(created.error(), detail));
  auto updated = normaliseHeldSaleTime(h.UpdatedAt);
  if (!updated) return Fail(Wrap(updated.error(), detail));
  std::string now = heldSaleTimeText(clock::Now());
  if (created->empty()) created = now;
  if (updated->empty()) updated = now;
  // The WHERE belongs to the conflict branch: a new id is inserted regardless. A stored 08:00:00
  // against an incoming 07:59:59 changes nothing, primary_synced included, and counts no affected
  // row; an equal 08:00:00 is applied and counts one.
  auto r = q.Exec(ctx,
                  "INSERT INTO held_sales (id, label, total_minor, line_count, payload, table_id, created_at, "
                  "updated_at, primary_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                  "label = excluded.label, total_minor = excluded.total_minor, line_count = excluded.line_count, "
                  "payload = excluded.payload, table_id = excluded.table_id, updated_at = excluded.updated_at, "
                  "primary_synced = max(held_sales.primary_synced, excluded.primary_synced) "
                  "WHERE held_sales.updated_at <= excluded.updated_at",
                  h.ID, h.Label, h.TotalMinor, h.LineCount, h.Payload, tableOrNull(h.TableID), *created, *updated,
                  h.PrimarySynced);
  if (!r) return Fail(Wrap(r.error(), detail));
  return r->rows_affected == 1;
}

Result<std::vector<HeldSale>> HeldSalesRepo::List(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM held_sales ORDER BY created_at, id", kColumns));
  if (!rows) return Fail(Wrap(rows.error(), "list held sales"));
  std::vector<HeldSale> out;
  while (rows->Next()) {
    HeldSale h;
    if (auto st = scanHeld(*rows, h); !st) return Fail(Wrap(st.error(), "scan held sale"));
    out.push_back(std::move(h));
  }
  // Next also stops on a failure; without this check a list cut short would pass for a complete
  // one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate held sales"));
  return out;
}

// The next row overwrites the sale passed to each, so a callback copies what it wants to keep. If
// a later row fails, the earlier ones have already been delivered, where List returns only the
// error.
Status HeldSalesRepo::Each(const Context& ctx, db::Querier& q, const std::function<void(const HeldSale&)>& each) const {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM held_sales ORDER BY created_at, id", kColumns));
  if (!rows) return Fail(Wrap(rows.error(), "list held sales"));
  HeldSale h;
  while (rows->Next()) {
    if (auto st = scanHeld(*rows, h); !st) return Fail(Wrap(st.error(), "scan held sale"));
    each(h);
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate held sales"));
  return Ok();
}

Result<int64_t> HeldSalesRepo::Version(const Context& ctx, db::Querier& q) const {
  auto v = q.QueryRow(ctx, "SELECT n FROM held_sales_version").Get<int64_t>();
  if (!v) return Fail(Wrap(v.error(), "held sales version"));
  return *v;
}

Result<GetResult> HeldSalesRepo::Get(const Context& ctx, db::Querier& q, std::string_view id) const {
  const std::string detail = fmt::format("get held sale {}", id);
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM held_sales WHERE id = ?", kColumns), id);
  if (!rows) return Fail(Wrap(rows.error(), detail));
  GetResult out;
  if (rows->Next()) {
    if (auto st = scanHeld(*rows, out.Sale); !st) return Fail(Wrap(st.error(), detail));
    out.Found = true;
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), detail));
  return out;
}

Result<bool> HeldSalesRepo::SwapPayload(const Context& ctx, db::Querier& q, std::string_view id,
                                        std::string_view expected, std::string_view payload) const {
  // The expected payload sits in the WHERE, so comparing and writing are one step with no room for
  // another write between them. A mismatch leaves updated_at alone too.
  auto r = q.Exec(ctx, "UPDATE held_sales SET payload = ?, updated_at = ? WHERE id = ? AND payload = ?", payload,
                  heldSaleTimeText(clock::Now()), id, expected);
  if (!r) return Fail(Wrap(r.error(), fmt::format("swap held sale {} payload", id)));
  return r->rows_affected == 1;
}

Status HeldSalesRepo::Delete(const Context& ctx, db::Querier& q, std::string_view id) const {
  if (auto r = q.Exec(ctx, "DELETE FROM held_sales WHERE id = ?", id); !r) {
    return Fail(Wrap(r.error(), fmt::format("delete held sale {}", id)));
  }
  return Ok();
}

// Needs the caller's transaction so that the tombstone stands or falls with the removal it
// records. A second tombstone for an id replaces the time and till, which starts the window
// afresh.
Status tombstoneHeldSaleTx(const Context& ctx, db::Querier& tx, std::string_view id, std::string_view till) {
  std::string now = heldSaleTimeText(clock::Now());
  auto r = tx.Exec(ctx,
                   "INSERT INTO held_sales_tombstones (id, deleted_at, till) VALUES (?, ?, ?) "
                   "ON CONFLICT (id) DO UPDATE SET deleted_at = excluded.deleted_at, till = excluded.till",
                   id, now, till);
  if (!r) return Fail(r.error());
  return pruneTombstones(ctx, tx, now);
}

// Writes the tombstone even when no row was deleted. Both statements share one Commit, so neither
// takes effect alone.
Status HeldSalesRepo::DeleteAndTombstone(const Context& ctx, db::Querier& q, std::string_view id,
                                         std::string_view till) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin"));
  if (auto r = tx->Exec(ctx, "DELETE FROM held_sales WHERE id = ?", id); !r) {
    return Fail(Wrap(r.error(), fmt::format("delete held sale {}", id)));
  }
  if (auto st = tombstoneHeldSaleTx(ctx, *tx, id, till); !st) {
    return Fail(Wrap(st.error(), fmt::format("tombstone held sale {}", id)));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "commit"));
  return Ok();
}

// If the DELETE returns the row, this claim wins and the tombstone, the table claim and, for a
// named till, a copy of the order are written. If not, the tombstone decides the answer. Both ways
// end in the one Commit.
Result<ClaimResult> HeldSalesRepo::ClaimAndTombstone(const Context& ctx, db::Querier& q, std::string_view id,
                                                     std::string_view till) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin"));
  ClaimResult out;
  {
    // The delete that hands the row back decides between two claims.
    auto rows = tx->Query(ctx, fmt::format("DELETE FROM held_sales WHERE id = ? RETURNING {}", kColumns), id);
    if (!rows) return Fail(Wrap(rows.error(), fmt::format("claim held sale {}", id)));
    if (rows->Next()) {
      if (auto st = scanHeld(*rows, out.Sale); !st) return Fail(Wrap(st.error(), fmt::format("claim held sale {}", id)));
      out.Claimed = out.Known = true;
    }
    while (rows->Next()) {
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), fmt::format("claim held sale {}", id)));
  }
  if (out.Claimed) {
    if (auto st = tombstoneHeldSaleTx(ctx, *tx, id, till); !st) {
      return Fail(Wrap(st.error(), fmt::format("tombstone held sale {}", id)));
    }
    // The table goes with its order: whoever parked it there, the till that
    // takes it now holds the table, and gives it back when its sale is done.
    if (!out.Sale.TableID.empty()) {
      // Removes an earlier claim whichever till holds it, so the insert meets no older row for
      // this table.
      auto moved = tx->Exec(ctx, "DELETE FROM table_claims WHERE table_id = ?", out.Sale.TableID);
      if (moved) {
        moved = tx->Exec(ctx, "INSERT INTO table_claims (table_id, claimed_at, till_id) VALUES (?, ?, ?)",
                         out.Sale.TableID, FormatRFC3339UTC(clock::Now()), till);
      }
      if (!moved) return Fail(Wrap(moved.error(), fmt::format("hand over the table of held sale {}", id)));
    }
    // Another till's claim keeps the order: its answer may get lost.
    if (!till.empty()) {
      const HeldSale& h = out.Sale;
      nlohmann::json row{{"label", h.Label},         {"total_minor", h.TotalMinor}, {"line_count", h.LineCount},
                         {"payload", h.Payload},     {"table_id", h.TableID},       {"created_at", h.CreatedAt},
                         {"updated_at", h.UpdatedAt}};
      // Comes after tombstoneHeldSaleTx, which makes the row updated here. The replace handler
      // swaps invalid UTF-8 for a replacement character; the default one would throw, while this
      // function reports errors through its result.
      auto kept = tx->Exec(ctx, "UPDATE held_sales_tombstones SET sale_json = ? WHERE id = ?",
                           row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), id);
      if (!kept) return Fail(Wrap(kept.error(), fmt::format("tombstone held sale {}", id)));
    }
  } else {
    // Pruning comes before the read below, so a tombstone found there is inside the window and its
    // age needs no further test.
    if (auto st = pruneTombstones(ctx, *tx, heldSaleTimeText(clock::Now())); !st) {
      return Fail(Wrap(st.error(), "prune tombstones"));
    }
    // An optional, because no tombstone at all and one left for the till "" have to be told apart.
    std::optional<std::string> by;
    std::string kept;
    auto rows = tx->Query(ctx, "SELECT till, sale_json FROM held_sales_tombstones WHERE id = ?", id);
    if (!rows) return Fail(Wrap(rows.error(), fmt::format("read tombstone {}", id)));
    if (rows->Next()) {
      std::string t;
      if (auto st = rows->Scan(t, kept); !st) return Fail(Wrap(st.error(), fmt::format("read tombstone {}", id)));
      by = std::move(t);
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), fmt::format("read tombstone {}", id)));
    // With a tombstone of till-1, a claim by till-2 gets Known true; till-1 itself gets false,
    // unless its order can be handed back below.
    out.Known = by.has_value() && *by != till;
    // The same till claiming again: the answer of its claim got lost, so it
    // gets the order it took once more.
    if (by && *by == till && !till.empty() && !kept.empty()) {
      // Parsing without exceptions turns bad text into a discarded value, which is not an object,
      // so the answer above stands.
      nlohmann::json row = nlohmann::json::parse(kept, nullptr, false);
      if (row.is_object()) {
        out.Sale = {.ID = std::string(id), .Label = row.value("label", ""), .TotalMinor = row.value("total_minor", int64_t{0}),
                    .LineCount = row.value("line_count", int64_t{0}), .Payload = row.value("payload", ""),
                    .TableID = row.value("table_id", ""), .CreatedAt = row.value("created_at", ""),
                    .UpdatedAt = row.value("updated_at", "")};
        out.Claimed = out.Known = true;
      }
    }
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "commit"));
  return out;
}

Result<bool> HeldSalesRepo::HasTombstone(const Context& ctx, db::Querier& q, std::string_view id) const {
  // Tests the age itself because it prunes nothing, so an outdated tombstone may still be there.
  // The >= is the counterpart of the < in pruneTombstones.
  auto n = q.QueryRow(ctx, "SELECT count(*) FROM held_sales_tombstones WHERE id = ? AND deleted_at >= datetime(?, ?)",
                      id, heldSaleTimeText(clock::Now()), kTombstoneWindow)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), fmt::format("read tombstone {}", id)));
  return *n > 0;
}

Result<int64_t> HeldSalesRepo::ReconcileWithPrimary(const Context& ctx, db::Querier& q,
                                                    std::span<const std::string> ids, Time cutoff) const {
  // The list goes in as one JSON array, so its length meets no limit on
  // bound parameters.
  std::string listed = nlohmann::json(std::vector<std::string>(ids.begin(), ids.end())).dump();
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin"));
  // An empty list has nothing to mark, but the delete below still runs: NOT IN holds for every id
  // then, so all marked rows go.
  if (!ids.empty()) {
    // The cutoff loses its fraction, so the comparison is strict: for 09:00:00.700 a row written
    // at 09:00:00 stays unmarked, since it may be younger than the list. Marking it could let a
    // later list drop a sale the main till has not seen.
    auto r = tx->Exec(ctx,
                      "UPDATE held_sales SET primary_synced = 1 WHERE primary_synced = 0 AND updated_at < ? "
                      "AND id IN (SELECT value FROM json_each(?))",
                      heldSaleTimeText(cutoff), listed);
    if (!r) return Fail(Wrap(r.error(), "mark synced"));
  }
  auto r = tx->Exec(ctx,
                    "DELETE FROM held_sales WHERE primary_synced <> 0 AND id NOT IN (SELECT value FROM json_each(?))",
                    listed);
  if (!r) return Fail(Wrap(r.error(), "drop resolved mirrors"));
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "commit"));
  return r->rows_affected;
}

Status HeldSalesRepo::NoteSoldApart(const Context& ctx, db::Querier& q, std::string_view id,
                                    std::string_view table_id) const {
  // Noting the same id again replaces its table and time, which moves it to the back of the
  // SoldApart list. Here "" is stored as it is, not as NULL.
  auto r = q.Exec(ctx,
                  "INSERT INTO held_sales_sold_apart (id, table_id, sold_at) VALUES (?, ?, ?) ON CONFLICT (id) DO "
                  "UPDATE SET table_id = excluded.table_id, sold_at = excluded.sold_at",
                  id, table_id, heldSaleTimeText(clock::Now()));
  if (!r) return Fail(Wrap(r.error(), fmt::format("note held sale {} sold apart", id)));
  return Ok();
}

Result<std::vector<HeldSalesRepo::SoldApartOrder>> HeldSalesRepo::SoldApart(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, "SELECT id, table_id FROM held_sales_sold_apart ORDER BY sold_at, id");
  if (!rows) return Fail(Wrap(rows.error(), "list held sales sold apart"));
  std::vector<SoldApartOrder> out;
  while (rows->Next()) {
    SoldApartOrder o;
    if (auto st = rows->Scan(o.ID, o.TableID); !st) return Fail(Wrap(st.error(), "scan held sale sold apart"));
    out.push_back(std::move(o));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate held sales sold apart"));
  return out;
}

Status HeldSalesRepo::ForgetSoldApart(const Context& ctx, db::Querier& q, std::string_view id) const {
  // An id that was not noted deletes nothing and still succeeds.
  if (auto r = q.Exec(ctx, "DELETE FROM held_sales_sold_apart WHERE id = ?", id); !r) {
    return Fail(Wrap(r.error(), fmt::format("forget held sale {} sold apart", id)));
  }
  return Ok();
}

}  // namespace cv::heldsales
