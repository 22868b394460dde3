/*
 * Stores the tables of a floor plan, their guest tokens and the claims that mark a table as in
 * use. Plain edits go through writeOne and single lookups through oneTable, while the listings
 * share one column list. A claim is a row of table_claims with at most one per table; an empty
 * till_id marks a local claim, any other value the till that holds it. Claims of other tills count
 * only while that till has been seen recently, which the callers define by passing an instant.
 * Held sales occupy a table too, but are only read here.
 */
#include "internal/tables/tables_repo.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/uuid.h"

namespace cv::tables {

namespace {

// The order must match scanTable and the longer Scan in ListTablesWithState, and queries using the
// list must name the table t. The comparison with 1 yields the flag as 0 or 1.
constexpr std::string_view kTableColumns =
    "t.id, t.label, t.area_zone, t.seat_count, t.shape, t.pos_x, t.pos_y, t.enabled = 1, t.created_at, t.updated_at";

// Keeps a table's position at least the inset away from each edge, so a value dragged off the
// canvas lands on the border of the allowed area instead of failing.
int clampPos(int v) { return std::clamp(v, kTableEdgeInset, kCanvasSize - kTableEdgeInset); }

bool validShape(std::string_view s) { return s == "rect" || s == "round"; }

std::string now() { return FormatRFC3339UTC(clock::Now()); }

Status scanTable(db::Rows& rows, Table& t) {
  return rows.Scan(t.ID, t.Label, t.AreaZone, t.SeatCount, t.Shape, t.PosX, t.PosY, t.Enabled, t.CreatedAt,
                   t.UpdatedAt);
}

// The where text is pasted into the statement, so it must be fixed text from the code; only arg is
// bound as a value. No matching row is not an error but a result with Found unset.
Result<FoundTable> oneTable(const Context& ctx, db::Querier& q, std::string_view where, std::string_view arg,
                            std::string_view op) {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM tables t WHERE {}", kTableColumns, where), arg);
  if (!rows) return Fail(Wrap(rows.error(), op));
  FoundTable out;
  if (rows->Next()) {
    if (auto st = scanTable(*rows, out.T); !st) return Fail(Wrap(st.error(), op));
    out.Found = true;
  }
  // Next returns false both at the end and on a failure; only Err tells a missing table from a
  // broken read.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), op));
  return out;
}

// A write of one row by id; no row changed is "<op>: <id> not found".
template <class... A>
Status writeOne(const Context& ctx, db::Querier& q, std::string_view op, std::string_view id, std::string_view sql,
                const A&... args) {
  auto r = q.Exec(ctx, sql, args...);
  if (!r) return Fail(Wrap(r.error(), op));
  // SQLite counts the rows an UPDATE matched, also when the new values equal the old, so zero
  // means that the id does not exist.
  if (r->rows_affected == 0) return Fail(Errorf("{}: {} not found", op, id));
  return Ok();
}

// Instants are compared as instants: the fleet writes last_seen_at in
// RFC 3339, and julianday reads both stored forms.
constexpr std::string_view kTillSeenSince =
    "SELECT id FROM tills WHERE last_seen_at IS NOT NULL AND julianday(last_seen_at) >= julianday(?)";

}  // namespace

Result<std::string> NewTableGuestToken() {
  auto token = db::RandomHex(16);
  if (!token) return Fail(Wrap(token.error(), "table guest token"));
  return token;
}

Result<std::vector<Table>> TablesRepo::ListTables(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM tables t ORDER BY t.area_zone, t.label", kTableColumns));
  if (!rows) return Fail(Wrap(rows.error(), "list tables"));
  std::vector<Table> out;
  while (rows->Next()) {
    Table t;
    if (auto st = scanTable(*rows, t); !st) return Fail(Wrap(st.error(), "scan table"));
    out.push_back(std::move(t));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate tables"));
  return out;
}

Result<std::string> TablesRepo::CreateTable(const Context& ctx, db::Querier& q, std::string_view label,
                                            std::string_view area, int seats, std::string_view shape, int x,
                                            int y) const {
  // Checked before an id or a token is drawn, so a bad shape writes nothing.
  if (!validShape(shape)) return Fail(Errorf("create table: invalid shape {}", Quote(shape)));
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "create table"));
  auto token = NewTableGuestToken();
  if (!token) return Fail(Wrap(token.error(), "create table"));
  std::string at = now();
  // A negative seat count becomes 0 and the position is clamped, so neither is refused. Both
  // timestamps take the same instant, and the table starts enabled and with its guest token
  // already set.
  auto r = q.Exec(ctx,
                  "INSERT INTO tables (id, label, area_zone, seat_count, shape, pos_x, pos_y, enabled, created_at, "
                  "updated_at, guest_token) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
                  *id, label, area, std::max(seats, 0), shape, clampPos(x), clampPos(y), at, at, *token);
  if (!r) return Fail(Wrap(r.error(), "create table"));
  return *id;
}

Result<TablesRepo::Spot> TablesRepo::NextFreeSpot(const Context& ctx, db::Querier& q) const {
  // A cell holds the widest table drawn (130 × 90, or a circle of 110) with
  // room to tap between neighbours.
  constexpr int kCellW = 150, kCellH = 120;
  // Disabled tables take no room, so a new table may be given the place of one.
  auto rows = q.Query(ctx, "SELECT pos_x, pos_y FROM tables WHERE enabled = 1");
  if (!rows) return Fail(Wrap(rows.error(), "next free spot"));
  std::vector<Spot> taken;
  while (rows->Next()) {
    Spot s;
    if (auto st = rows->Scan(s.X, s.Y); !st) return Fail(Wrap(st.error(), "next free spot"));
    taken.push_back(s);
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "next free spot"));
  const int mid = kCanvasSize / 2;
  std::vector<Spot> cells;
  // The grid is laid out from the middle. The division gives the whole steps that fit before the
  // inset: a canvas of 1000 with an inset of 50 would give 450 / 150 = 3, so dx would run from -3
  // to 3 and x from 50 to 950.
  for (int dy = -((mid - kTableEdgeInset) / kCellH); mid + dy * kCellH <= kCanvasSize - kTableEdgeInset; ++dy) {
    for (int dx = -((mid - kTableEdgeInset) / kCellW); mid + dx * kCellW <= kCanvasSize - kTableEdgeInset; ++dx) {
      cells.push_back({mid + dx * kCellW, mid + dy * kCellH});
    }
  }
  // The squared distance is enough for sorting and stays in whole numbers; int64_t leaves room for
  // the squares.
  auto distance = [&](const Spot& c) {
    int64_t dx = c.X - mid, dy = c.Y - mid;
    return dx * dx + dy * dy;
  };
  // The stable sort keeps cells of equal distance in the order they were built, top row first and
  // then left to right. After the middle come the cell 120 above, the one 120 below, then those
  // 150 to the left and to the right, as far as they fit the canvas.
  std::stable_sort(cells.begin(), cells.end(), [&](const Spot& a, const Spot& b) { return distance(a) < distance(b); });
  for (const Spot& c : cells) {
    // A table blocks a cell only when it is too close on both axes. One exactly 150 to the side
    // does not, so neighbouring cells never block each other, while a table dragged between cells
    // can block several.
    bool free = std::none_of(taken.begin(), taken.end(), [&](const Spot& t) {
      return std::abs(t.X - c.X) < kCellW && std::abs(t.Y - c.Y) < kCellH;
    });
    if (free) return c;
  }
  // With every cell blocked the new table goes to the middle, on top of whatever stands there,
  // rather than failing.
  return Spot{mid, mid};
}

Status TablesRepo::UpdateTable(const Context& ctx, db::Querier& q, std::string_view id, std::string_view label,
                               std::string_view area, int seats, std::string_view shape) const {
  if (!validShape(shape)) return Fail(Errorf("update table: invalid shape {}", Quote(shape)));
  // The id is passed twice: once for the not-found message and once, last, for the WHERE clause.
  // Position, enabled flag and guest token are left as they are.
  return writeOne(ctx, q, "update table", id,
                  "UPDATE tables SET label = ?, area_zone = ?, seat_count = ?, shape = ?, updated_at = ? WHERE id = ?",
                  label, area, std::max(seats, 0), shape, now(), id);
}

Status TablesRepo::SetTablePosition(const Context& ctx, db::Querier& q, std::string_view id, int x, int y) const {
  // Clamped as in CreateTable, so a moved table obeys the same bounds as a new one.
  return writeOne(ctx, q, "set table position", id,
                  "UPDATE tables SET pos_x = ?, pos_y = ?, updated_at = ? WHERE id = ?", clampPos(x), clampPos(y),
                  now(), id);
}

Status TablesRepo::SetTableEnabled(const Context& ctx, db::Querier& q, std::string_view id, bool enabled) const {
  return writeOne(ctx, q, "set table enabled", id, "UPDATE tables SET enabled = ?, updated_at = ? WHERE id = ?",
                  enabled, now(), id);
}

Result<FoundTable> TablesRepo::GetTable(const Context& ctx, db::Querier& q, std::string_view id) const {
  return oneTable(ctx, q, "t.id = ?", id, "get table");
}

Result<FoundTable> TablesRepo::TableByGuestToken(const Context& ctx, db::Querier& q, std::string_view token) const {
  // An empty token is answered as not found without a query, so it can never match a row.
  if (token.empty()) return FoundTable{};
  return oneTable(ctx, q, "t.guest_token = ?", token, "table by guest token");
}

// Draws a token, stores it only if the table has none, and then reads back what is stored. An
// existing token therefore survives and is the one returned, and a second caller gets the first
// one's token instead of replacing it.
Result<std::string> TablesRepo::EnsureGuestToken(const Context& ctx, db::Querier& q, std::string_view id) const {
  auto token = NewTableGuestToken();
  if (!token) return Fail(token.error());
  if (auto r = q.Exec(ctx, "UPDATE tables SET guest_token = ? WHERE id = ? AND guest_token IS NULL", *token, id); !r) {
    return Fail(Wrap(r.error(), "ensure guest token"));
  }
  // Optional because the column may be NULL.
  std::optional<std::string> stored;
  auto st = q.QueryRow(ctx, "SELECT guest_token FROM tables WHERE id = ?", id).Scan(stored);
  if (!st) {
    // The update above changes nothing for an unknown id, so a missing table first shows here; it
    // gives an empty string, not an error.
    if (Is(st.error(), db::ErrNoRows)) return std::string();
    return Fail(Wrap(st.error(), "ensure guest token"));
  }
  return stored.value_or("");
}

Result<std::vector<GuestTable>> TablesRepo::GuestTables(const Context& ctx, db::Querier& q, int limit) const {
  // Returns before any token is written; SQLite would take a negative LIMIT as no limit at all.
  if (limit <= 0) return std::vector<GuestTable>{};
  // The ids are collected first, in a block of their own, so that the cursor is closed before the
  // updates write to the same table.
  std::vector<std::string> untokened;
  {
    auto rows = q.Query(ctx, "SELECT id FROM tables WHERE enabled = 1 AND guest_token IS NULL ORDER BY id");
    if (!rows) return Fail(Wrap(rows.error(), "guest tables: list untokened"));
    while (rows->Next()) {
      std::string id;
      if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "guest tables: scan untokened"));
      untokened.push_back(std::move(id));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "guest tables: iterate untokened"));
  }
  for (const auto& id : untokened) {
    auto token = NewTableGuestToken();
    if (!token) return Fail(token.error());
    // The NULL test is repeated in the update, so a token set since the list was read is kept.
    if (auto r = q.Exec(ctx, "UPDATE tables SET guest_token = ? WHERE id = ? AND guest_token IS NULL", *token, id);
        !r) {
      return Fail(Wrap(r.error(), "guest tables: mint token"));
    }
  }
  // The limit applies only to this listing; tokens have been given to all enabled tables that
  // lacked one. The id as last sort key keeps the cut the same between calls when area and label
  // are equal.
  auto rows = q.Query(ctx,
                      "SELECT guest_token, label FROM tables WHERE enabled = 1 AND guest_token IS NOT NULL "
                      "ORDER BY area_zone, label, id LIMIT ?",
                      limit);
  if (!rows) return Fail(Wrap(rows.error(), "guest tables"));
  std::vector<GuestTable> out;
  while (rows->Next()) {
    GuestTable g;
    if (auto st = rows->Scan(g.Token, g.Label); !st) return Fail(Wrap(st.error(), "guest tables: scan"));
    out.push_back(std::move(g));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "guest tables: iterate"));
  return out;
}

Result<bool> TablesRepo::IsTableFree(const Context& ctx, db::Querier& q, std::string_view table_id,
                                     std::string_view ignore_held) const {
  // Adds the held sales and the claims on the table, so a claim of any till counts, however old.
  // The sale named by ignore_held is left out, so it does not block its own table. The numbered
  // parameter ?1 serves both counts with one bound value.
  auto n = q.QueryRow(ctx,
                      "SELECT (SELECT count(*) FROM held_sales WHERE table_id = ?1 AND id <> ?2) + "
                      "(SELECT count(*) FROM table_claims WHERE table_id = ?1)",
                      table_id, ignore_held)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "is table free"));
  return *n == 0;
}

Result<bool> TablesRepo::ClaimTable(const Context& ctx, db::Querier& q, std::string_view table_id) const {
  // The insert both tests and takes the claim in one statement, so two callers cannot both win. An
  // existing claim changes no row and gives false, also when it is a local one or belongs to a
  // till long unseen. Held sales are not looked at.
  auto r = q.Exec(ctx,
                  "INSERT INTO table_claims (table_id, claimed_at, till_id) VALUES (?, ?, '') "
                  "ON CONFLICT (table_id) DO NOTHING",
                  table_id, now());
  if (!r) return Fail(Wrap(r.error(), "claim table"));
  return r->rows_affected == 1;
}

Status TablesRepo::ReleaseTableClaim(const Context& ctx, db::Querier& q, std::string_view table_id) const {
  // Limited to local claims, so another till's claim on the table stays. Having nothing to delete
  // is a success.
  if (auto r = q.Exec(ctx, "DELETE FROM table_claims WHERE table_id = ? AND till_id = ''", table_id); !r) {
    return Fail(Wrap(r.error(), "release table claim"));
  }
  return Ok();
}

Result<std::vector<std::string>> TablesRepo::LocalClaimsBefore(const Context& ctx, db::Querier& q,
                                                               Time before) const {
  // claimed_at is compared as text, which relies on both sides being written by FormatRFC3339UTC.
  // A claim made exactly at the given instant is not listed.
  auto rows = q.Query(ctx, "SELECT table_id FROM table_claims WHERE till_id = '' AND claimed_at < ? ORDER BY table_id",
                      FormatRFC3339UTC(before));
  if (!rows) return Fail(Wrap(rows.error(), "local table claims"));
  std::vector<std::string> out;
  while (rows->Next()) {
    if (auto st = rows->Scan(out.emplace_back()); !st) return Fail(Wrap(st.error(), "local table claims"));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "local table claims"));
  return out;
}

Status TablesRepo::ClearLocalTableClaims(const Context& ctx, db::Querier& q) const {
  if (auto r = q.Exec(ctx, "DELETE FROM table_claims WHERE till_id = ''"); !r) {
    return Fail(Wrap(r.error(), "clear local table claims"));
  }
  return Ok();
}

Result<bool> TablesRepo::ClaimTableForTill(const Context& ctx, db::Querier& q, std::string_view table_id,
                                           std::string_view till_id, Time since) const {
  // Clearing the way and claiming belong in one transaction; otherwise a failed insert could leave
  // the old claim deleted and nothing in its place.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "claim table for till: begin"));
  // Removes the till's own claim, so that claiming again succeeds with a fresh time, and that of
  // another till not seen since the given instant. With since at 10:00, a holder last seen at
  // 09:50 loses the table and one seen at 10:05 keeps it. A till that is unknown or has no
  // last_seen_at counts as unseen. A local claim does not expire this way.
  auto expired = tx->Exec(ctx,
                          fmt::format("DELETE FROM table_claims WHERE table_id = ? AND (till_id = ? OR "
                                      "(till_id <> '' AND till_id NOT IN ({})))",
                                      kTillSeenSince),
                          table_id, till_id, FormatRFC3339UTC(since));
  if (!expired) return Fail(Wrap(expired.error(), "claim table for till: expire stale"));
  auto r = tx->Exec(ctx,
                    "INSERT INTO table_claims (table_id, claimed_at, till_id) VALUES (?, ?, ?) "
                    "ON CONFLICT (table_id) DO NOTHING",
                    table_id, now(), till_id);
  if (!r) return Fail(Wrap(r.error(), "claim table for till"));
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "claim table for till: commit"));
  // Zero rows means that a claim which outlasted the delete still holds the table.
  return r->rows_affected == 1;
}

Status TablesRepo::ReleaseTableClaimForTill(const Context& ctx, db::Querier& q, std::string_view table_id,
                                            std::string_view till_id) const {
  // Both columns must match, so a late release cannot remove a claim that has since passed to
  // another till.
  if (auto r = q.Exec(ctx, "DELETE FROM table_claims WHERE table_id = ? AND till_id = ?", table_id, till_id); !r) {
    return Fail(Wrap(r.error(), "release table claim for till"));
  }
  return Ok();
}

Status TablesRepo::ReleaseAllTableClaimsForTill(const Context& ctx, db::Querier& q, std::string_view till_id,
                                                std::span<const std::string> keep) const {
  // An empty till_id would match the local claims and delete them.
  if (till_id.empty()) return Ok();
  // The kept ids go in as one JSON array: no limit on their number.
  std::string kept = nlohmann::json(std::vector<std::string>(keep.begin(), keep.end())).dump();
  // With nothing to keep the array is empty, NOT IN holds for each row, and all claims of the till
  // go.
  auto r = q.Exec(ctx,
                  "DELETE FROM table_claims WHERE till_id = ? AND table_id NOT IN (SELECT value FROM json_each(?))",
                  till_id, kept);
  if (!r) return Fail(Wrap(r.error(), "release all table claims for till"));
  return Ok();
}

Result<TableReleaseResult> TablesRepo::ForceReleaseTableClaim(const Context& ctx, db::Querier& q,
                                                              std::string_view table_id, Time since) const {
  constexpr std::string_view kOp = "force release table claim";
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), fmt::format("{}: begin", kOp)));
  // Read before the delete, which would lose the holder. An empty answer stands for no claim as
  // well as for a local one; Released tells the two apart.
  auto holder = tx->QueryRow(ctx, "SELECT COALESCE((SELECT till_id FROM table_claims WHERE table_id = ?), '')",
                             table_id)
                    .Get<std::string>();
  if (!holder) return Fail(Wrap(holder.error(), fmt::format("{}: read claim", kOp)));
  TableReleaseResult out;
  auto del = tx->Exec(ctx, "DELETE FROM table_claims WHERE table_id = ?", table_id);
  if (!del) return Fail(Wrap(del.error(), kOp));
  out.Released = del->rows_affected > 0;
  // The claim is gone by now whoever held it. This only reports that its holder is another till
  // seen since the given instant, so the caller can tell that it may still be using the table.
  if (!holder->empty()) {
    auto seen = tx->QueryRow(ctx, fmt::format("SELECT count(*) FROM ({}) WHERE id = ?", kTillSeenSince),
                             FormatRFC3339UTC(since), *holder)
                    .Get<int64_t>();
    if (!seen) return Fail(Wrap(seen.error(), fmt::format("{}: check till", kOp)));
    if (*seen > 0) {
      out.OtherTillRecentlySeen = true;
      out.OtherTillID = *holder;
    }
  }
  // Held sales are not touched by the release, so a table can be Released and StillHeld at once
  // and remains occupied.
  auto held = tx->QueryRow(ctx, "SELECT count(*) FROM held_sales WHERE table_id = ?", table_id).Get<int64_t>();
  if (!held) return Fail(Wrap(held.error(), fmt::format("{}: check held sales", kOp)));
  out.StillHeld = *held > 0;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), fmt::format("{}: commit", kOp)));
  return out;
}

// Joins each table with its claim and the claiming till, which gives one row per table because a
// table has at most one claim. An instant julianday cannot read sorts last and is used only when
// there is no readable one. A local claim counts as online, another till's only if it was seen
// since online_since; without a claim the flag is 0.
Result<std::vector<TableWithState>> TablesRepo::ListTablesWithState(const Context& ctx, db::Querier& q,
                                                                    Time online_since) const {
  // Held sales keep created_at in the database's form, claims in RFC 3339:
  // the earliest is chosen as an instant and reported as it is stored.
  auto rows = q.Query(
      ctx,
      fmt::format("SELECT {}, COALESCE((SELECT x FROM (SELECT h.created_at AS x FROM held_sales h "
                  "WHERE h.table_id = t.id UNION ALL SELECT c2.claimed_at FROM table_claims c2 "
                  "WHERE c2.table_id = t.id) ORDER BY julianday(x) IS NULL, julianday(x), x LIMIT 1), ''), "
                  "c.table_id IS NOT NULL, COALESCE(c.till_id, ''), COALESCE(tl.name, ''), "
                  "CASE WHEN c.table_id IS NULL THEN 0 WHEN c.till_id = '' THEN 1 "
                  "WHEN tl.last_seen_at IS NOT NULL AND julianday(tl.last_seen_at) >= julianday(?) THEN 1 ELSE 0 END "
                  "FROM tables t LEFT JOIN table_claims c ON c.table_id = t.id "
                  "LEFT JOIN tills tl ON c.till_id <> '' AND tl.id = c.till_id "
                  "ORDER BY t.area_zone, t.label",
                  kTableColumns),
      FormatRFC3339UTC(online_since));
  if (!rows) return Fail(Wrap(rows.error(), "list tables with state"));
  std::vector<TableWithState> out;
  while (rows->Next()) {
    TableWithState s;
    // The reference points into s, so it must not be used after s is moved into the list.
    Table& t = s.T;
    // The shared columns come first, in the order of kTableColumns, then the state columns in the
    // order of the query.
    if (auto st = rows->Scan(t.ID, t.Label, t.AreaZone, t.SeatCount, t.Shape, t.PosX, t.PosY, t.Enabled, t.CreatedAt,
                             t.UpdatedAt, s.OccupiedSince, s.HasLiveClaim, s.ClaimTillID, s.ClaimTillName,
                             s.ClaimTillOnline);
        !st) {
      return Fail(Wrap(st.error(), "scan table state"));
    }
    // The query gives an empty string when the table has neither a held sale nor a claim. A claim
    // of a till that is offline still makes it occupied; HasLiveClaim too only says that a claim
    // exists.
    s.Occupied = !s.OccupiedSince.empty();
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate table states"));
  return out;
}

}  // namespace cv::tables
