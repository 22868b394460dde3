#pragma once
// The audit trail (table audit_log): who did what, append-only. AuditRepo
// holds the one writer every subsystem records through (the stock writers
// excepted, which write rows of the same form with the movements they
// record) and the readers of the back office.
//
// AuditRepo holds nothing: every operation runs on the querier it is given
// (the pool, or the caller's transaction, so that a row commits or rolls back
// with the work it records). Failures come back wrapped with the operation
// ("insert audit_log: ..."), never logged here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"

namespace cv::audit {

// The audit export carries at most this many rows.
inline constexpr int kAuditExportCeiling = 10000;

// One row to write. The views must stay valid for the call. An empty actor is
// stored as NULL; the time is stored as given (RFC 3339 UTC); an empty id
// draws a new time-ordered one.
struct AuditRecord {
  std::string_view ActorID;
  std::string_view EntityType;
  std::string_view EntityID;
  std::string_view Action;
  std::string_view CreatedAt;
  std::string_view ID;
};

// One row. Empty texts stand for NULL columns; ActorName is the display name
// of the actor's user ("" without actor or user). The blocked actor's name is
// not looked up.
struct AuditEntry {
  std::string ID;
  std::string ActorID;
  std::string ActorName;
  std::string EntityType;
  std::string EntityID;
  std::string Action;
  std::string DataJSON;
  std::string CreatedAt;
  std::string BlockedActorID;
  bool operator==(const AuditEntry&) const = default;
};

// An empty text sets no filter. Action matches as a case-insensitive
// substring; Since and Until are compared with the stored stamps as instants
// (whole seconds; a text that is no time matches nothing), and an Until of a
// bare date (ten characters) includes that whole day. Limit lies
// from 1 to 500 (else 50).
struct AuditFilters {
  std::string EntityType;
  std::string ActorID;
  std::string Action;
  std::string Since;
  std::string Until;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// The rows of an export and whether more matched than it may carry.
struct AuditExport {
  std::vector<AuditEntry> Entries;
  bool More = false;
};

// One group of the per-actor summary; "actor_id" is "" for rows without one.
struct AuditActionCount {
  std::string ActorID;
  std::string EntityType;
  std::string Action;
  int64_t Count = 0;
  bool operator==(const AuditActionCount&) const = default;
};
// {"actor_id", "entity_type", "action", "count"}.
void to_json(nlohmann::json& j, const AuditActionCount& c);

class AuditRepo {
 public:
  // One row: the details as compact JSON (a null value gives "null", a value
  // that cannot be encoded an empty text), no blocked actor.
  Status InsertAudit(const Context& ctx, db::Querier& q, const AuditRecord& rec, const nlohmann::json& details) const;
  // The same for details that are one text: stored as that JSON string, as
  // InsertAudit stores it.
  Status InsertAuditText(const Context& ctx, db::Querier& q, const AuditRecord& rec, std::string_view text) const;
  // The same, for details whose keys keep the order they were written in.
  Status InsertAuditOrdered(const Context& ctx, db::Querier& q, const AuditRecord& rec,
                            const nlohmann::ordered_json& details) const;
  // For an action approved by step-up elevation: rec's actor is the approver,
  // blocked_actor_id the signed-in user whose own rights did not allow it (an
  // empty one is stored as NULL).
  Status InsertAuditElevated(const Context& ctx, db::Querier& q, const AuditRecord& rec,
                             std::string_view blocked_actor_id, const nlohmann::json& details) const;
  Result<bool> HasAuditEntry(const Context& ctx, db::Querier& q, std::string_view entity_type,
                             std::string_view entity_id, std::string_view action) const;
  // Distinct entity ids with one of the actions since the time, leaving out
  // those that also carry a "fiscal_signing_resolved" row.
  Result<int64_t> CountUnresolvedAuditActionsSince(const Context& ctx, db::Querier& q, std::string_view entity_type,
                                                   std::span<const std::string> actions, Time since) const;
  // Newest first.
  Result<std::vector<AuditEntry>> ListAudit(const Context& ctx, db::Querier& q, const AuditFilters& f) const;
  // Like ListAudit without paging, at most kAuditExportCeiling rows.
  Result<AuditExport> ListAuditForExport(const Context& ctx, db::Querier& q, const AuditFilters& f) const;
  // In byte order.
  Result<std::vector<std::string>> DistinctAuditEntityTypes(const Context& ctx, db::Querier& q) const;
  // Rows per (actor, entity type, action) from 00:00 UTC of the date `days`
  // days ago, largest groups first, at most limit groups.
  Result<std::vector<AuditActionCount>> AuditActionSummary(const Context& ctx, db::Querier& q, int days,
                                                           int limit) const;
};

}  // namespace cv::audit
