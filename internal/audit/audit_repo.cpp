// The audit trail: the one writer every subsystem records through, and the
// list, export, entity types, summary and existence tests that read it.
#include "internal/audit/audit_repo.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_internal.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/sql_batch.h"
#include "internal/db/uuid.h"

namespace cv::audit {

namespace {

// The column order must match the Scan in readEntries, and the alias a is the one
// buildAuditWhere's conditions name. The LEFT JOIN keeps rows that have no actor or whose user is
// gone; COALESCE turns their NULLs into empty texts.
constexpr std::string_view kAuditColumns =
    "SELECT a.id, COALESCE(a.actor_id, ''), COALESCE(u.display_name, ''), a.entity_type, a.entity_id, a.action, "
    "COALESCE(a.data_json, ''), a.created_at, COALESCE(a.blocked_actor_id, '') "
    "FROM audit_log a LEFT JOIN users u ON u.id = a.actor_id";

// By instant, fractions included: rows written by SQLite's own default
// ("YYYY-MM-DD HH:MM:SS") or with an offset sit among the "…Z" stamps where
// their time puts them, not where their text sorts.
constexpr std::string_view kNewestFirst = " ORDER BY julianday(a.created_at) DESC, a.created_at DESC";

constexpr int64_t kDefaultAuditLimit = 50;
constexpr int64_t kMaxAuditLimit = 500;

// Compact JSON; a value that cannot be encoded (text that is not UTF-8) is
// written as nothing rather than lose the row.
template <class J>
std::string encodeDetails(const J& details) {
  // dump throws on text that is not UTF-8. The one catch serves both json and ordered_json, which
  // share their exception type.
  try {
    return details.dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

// Drains the rows into entries. A failed scan drops what was read so far, and Err is asked after
// the loop so that a read that broke off is not passed on as a complete list.
Result<std::vector<AuditEntry>> readEntries(db::Rows& rows, std::string_view context) {
  std::vector<AuditEntry> out;
  while (rows.Next()) {
    AuditEntry e;
    if (auto st = rows.Scan(e.ID, e.ActorID, e.ActorName, e.EntityType, e.EntityID, e.Action, e.DataJSON, e.CreatedAt,
                            e.BlockedActorID);
        !st) {
      return Fail(Wrap(st.error(), "scan audit_log"));
    }
    out.push_back(std::move(e));
  }
  if (auto st = rows.Err(); !st) return Fail(Wrap(st.error(), context));
  return out;
}

// The writer behind both forms.
Status insertAudit(const Context& ctx, db::Querier& q, const AuditRecord& rec, std::string_view blocked_actor_id,
                   const std::string& encoded) {
  // A caller's own id is kept; only an empty one draws a new id, and failing to draw it fails the
  // write before any SQL runs.
  std::string row_id(rec.ID);
  if (row_id.empty()) {
    auto u = db::NewOrderedUUID();
    if (!u) return Fail(Wrap(u.error(), "insert audit_log"));
    row_id = std::move(*u);
  }
  // Both actor columns hold NULL rather than an empty text, which the readers turn back into "".
  // Running on the caller's querier ties the row to the caller's transaction, if there is one.
  auto r = q.Exec(ctx,
                  "INSERT INTO audit_log (id, actor_id, blocked_actor_id, entity_type, entity_id, action, "
                  "data_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  row_id, db::NullIfEmpty(rec.ActorID), db::NullIfEmpty(blocked_actor_id), rec.EntityType, rec.EntityID,
                  rec.Action, encoded, rec.CreatedAt);
  if (!r) return Fail(Wrap(r.error(), "insert audit_log"));
  return Ok();
}

}  // namespace

// The JSON library finds this by argument-dependent lookup, so it has to stay in the namespace of
// AuditActionCount.
void to_json(nlohmann::json& j, const AuditActionCount& c) {
  j = nlohmann::json{{"actor_id", c.ActorID}, {"entity_type", c.EntityType}, {"action", c.Action}, {"count", c.Count}};
}

AuditWhere buildAuditWhere(const AuditFilters& f) {
  AuditWhere w;
  auto add = [&](std::string_view cond, std::string value) {
    w.Clause += w.Clause.empty() ? " WHERE " : " AND ";
    w.Clause += cond;
    w.Args.emplace_back(std::move(value));
  };
  if (!f.EntityType.empty()) add("a.entity_type = ?", f.EntityType);
  if (!f.ActorID.empty()) add("a.actor_id = ?", f.ActorID);
  if (!f.Action.empty()) add("a.action LIKE ?", "%" + f.Action + "%");
  // Compared as instants: a stamp with a fraction or an offset sorts apart
  // from its own second as text, and would fall on the wrong side of a bound.
  if (!f.Since.empty()) add("datetime(a.created_at) >= datetime(?)", f.Since);
  if (!f.Until.empty()) {
    // A bare date means midnight to datetime(), which would drop the rest of that day:
    // "2024-05-01" becomes "2024-05-01T23:59:59Z". datetime() cuts fractions off, so a row at
    // 23:59:59.7 still counts. Since needs no such step, as midnight is already the start of its
    // day.
    add("datetime(a.created_at) <= datetime(?)", f.Until.size() == 10 ? f.Until + "T23:59:59Z" : f.Until);
  }
  return w;
}

Status AuditRepo::InsertAudit(const Context& ctx, db::Querier& q, const AuditRecord& rec,
                              const nlohmann::json& details) const {
  return insertAudit(ctx, q, rec, "", encodeDetails(details));
}

Status AuditRepo::InsertAuditText(const Context& ctx, db::Querier& q, const AuditRecord& rec,
                                  std::string_view text) const {
  // Printable ASCII without a quote or a backslash is its own JSON string;
  // anything else is escaped (or found not to be UTF-8) by the encoder.
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  // Bytes of multi-byte characters fail the test above whether char is signed or not, so they take
  // this path.
  if (!plain) return insertAudit(ctx, q, rec, "", encodeDetails(nlohmann::json(std::string(text))));
  std::string encoded;
  encoded.reserve(text.size() + 2);
  // An empty text counts as plain and is stored as two quotes, which sets it apart from the empty
  // column left by details that could not be encoded.
  encoded.append(1, '"').append(text).append(1, '"');
  return insertAudit(ctx, q, rec, "", encoded);
}

// A plain json object sorts its keys; ordered_json keeps them as inserted, so it must reach the
// encoder without being converted.
Status AuditRepo::InsertAuditOrdered(const Context& ctx, db::Querier& q, const AuditRecord& rec,
                                     const nlohmann::ordered_json& details) const {
  return insertAudit(ctx, q, rec, "", encodeDetails(details));
}

Status AuditRepo::InsertAuditElevated(const Context& ctx, db::Querier& q, const AuditRecord& rec,
                                      std::string_view blocked_actor_id, const nlohmann::json& details) const {
  return insertAudit(ctx, q, rec, blocked_actor_id, encodeDetails(details));
}

Result<bool> AuditRepo::HasAuditEntry(const Context& ctx, db::Querier& q, std::string_view entity_type,
                                      std::string_view entity_id, std::string_view action) const {
  // EXISTS yields one row holding 0 or 1, so a missing entry comes back as false and not as a
  // no-rows error.
  auto r =
      q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM audit_log WHERE entity_type = ? AND entity_id = ? AND action = ?)",
                 entity_type, entity_id, action)
          .Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "check audit_log entry"));
  return *r != 0;
}

Result<int64_t> AuditRepo::CountUnresolvedAuditActionsSince(const Context& ctx, db::Querier& q,
                                                            std::string_view entity_type,
                                                            std::span<const std::string> actions, Time since) const {
  // Without actions nothing can match, and the IN list would have no placeholders to hold.
  if (actions.empty()) return 0;
  std::vector<db::Value> in;
  for (const std::string& a : actions) in.emplace_back(a);
  // Counts entities, not rows: if A has two matching rows and B has one plus a resolved row, the
  // result is 1. The resolved row takes B out whatever its own time.
  std::string sql = fmt::format(
      "SELECT COUNT(DISTINCT a.entity_id) FROM audit_log a WHERE a.entity_type = ? AND a.action IN {} "
      "AND a.created_at >= ? AND NOT EXISTS (SELECT 1 FROM audit_log r WHERE r.entity_type = a.entity_type "
      "AND r.entity_id = a.entity_id AND r.action = 'fiscal_signing_resolved')",
      db::PlaceholderGroups(1, static_cast<int>(in.size())));
  // The arguments follow the placeholders: entity type, then the actions, then the time.
  auto r = q.QueryRow(ctx, sql, entity_type, in, FormatRFC3339UTC(since)).Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "count unresolved audit actions"));
  return *r;
}

Result<std::vector<AuditEntry>> AuditRepo::ListAudit(const Context& ctx, db::Querier& q, const AuditFilters& f) const {
  AuditWhere w = buildAuditWhere(f);
  // A limit out of range falls back to the default instead of being clamped: 500 stays 500, while
  // 501 and 0 both give 50.
  int64_t limit = (f.Limit >= 1 && f.Limit <= kMaxAuditLimit) ? f.Limit : kDefaultAuditLimit;
  // The filter arguments go first because the WHERE clause stands before LIMIT and OFFSET.
  auto rows = q.Query(ctx, std::string(kAuditColumns) + w.Clause + std::string(kNewestFirst) + " LIMIT ? OFFSET ?",
                      w.Args, limit, f.Offset);
  if (!rows) return Fail(Wrap(rows.error(), "list audit_log"));
  return readEntries(*rows, "list audit_log");
}

Result<AuditExport> AuditRepo::ListAuditForExport(const Context& ctx, db::Querier& q, const AuditFilters& f) const {
  return listAuditForExportWithCeiling(ctx, q, kAuditExportCeiling, f);
}

Result<AuditExport> listAuditForExportWithCeiling(const Context& ctx, db::Querier& q, int ceiling,
                                                  const AuditFilters& f) {
  AuditWhere w = buildAuditWhere(f);
  // One row past the ceiling tells whether more matched, without a count.
  auto rows = q.Query(ctx, std::string(kAuditColumns) + w.Clause + std::string(kNewestFirst) + " LIMIT ?", w.Args,
                      static_cast<int64_t>(ceiling) + 1);
  if (!rows) return Fail(Wrap(rows.error(), "list audit_log for export"));
  auto entries = readEntries(*rows, "list audit_log for export");
  if (!entries) return Fail(entries.error());
  AuditExport out;
  // With a ceiling of 3 the query asks for 4 rows: 4 back sets More and cuts the list to 3, while
  // 3 back leaves it whole. The max keeps a negative ceiling from turning into a huge size_t.
  out.More = entries->size() > static_cast<size_t>(std::max(ceiling, 0));
  if (out.More) entries->resize(static_cast<size_t>(std::max(ceiling, 0)));
  out.Entries = std::move(*entries);
  return out;
}

// Reads the types from the rows themselves, so a type appears once its first row is written and an
// empty table gives an empty list.
Result<std::vector<std::string>> AuditRepo::DistinctAuditEntityTypes(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, "SELECT DISTINCT entity_type FROM audit_log ORDER BY entity_type");
  if (!rows) return Fail(Wrap(rows.error(), "distinct audit entity types"));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string t;
    if (auto st = rows->Scan(t); !st) return Fail(Wrap(st.error(), "scan audit entity type"));
    out.push_back(std::move(t));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::vector<AuditActionCount>> AuditRepo::AuditActionSummary(const Context& ctx, db::Querier& q, int days,
                                                                    int limit) const {
  // The bound is SQLite's "date time" text while the rows carry "dateTtime":
  // the blank sorts before "T", so every row of the boundary date counts.
  CivilTime c = Civil(clock::Now() - std::chrono::hours(24) * std::max(days, 0), 0);
  // With days 7 at 14:30:00 on 2024-05-10 the bound is "2024-05-03 14:30:00". A row stamped
  // "2024-05-03T00:00:05Z" sorts after it and counts; one from 2024-05-02 does not. Negative days
  // are treated as 0, meaning today.
  std::string since =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // Rows without an actor share one NULL group, reported as "". Groups with equal counts come in
  // no set order, so the limit may cut between them either way.
  auto rows = q.Query(ctx,
                      "SELECT COALESCE(actor_id, ''), entity_type, action, COUNT(*) AS n FROM audit_log "
                      "WHERE created_at >= ? GROUP BY actor_id, entity_type, action ORDER BY n DESC LIMIT ?",
                      since, static_cast<int64_t>(limit));
  if (!rows) return Fail(Wrap(rows.error(), "audit summary"));
  std::vector<AuditActionCount> out;
  while (rows->Next()) {
    AuditActionCount a;
    if (auto st = rows->Scan(a.ActorID, a.EntityType, a.Action, a.Count); !st) {
      return Fail(Wrap(st.error(), "scan audit summary"));
    }
    out.push_back(std::move(a));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace cv::audit
