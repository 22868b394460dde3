#pragma once
// Records of the audit trail (table audit_log): who did what, append-only.
// The writers and readers are operations of POSRepo (pos_repo.h).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/db/value.h"

namespace cv::data {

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
// substring; Since and Until are RFC 3339 texts compared as text, and an
// Until of a bare date (ten characters) includes that whole day. Limit lies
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

// The WHERE clause of the list and export ("" when no filter is set, else it
// begins with " WHERE ") over audit_log aliased a, with its arguments in order.
struct AuditWhere {
  std::string Clause;
  std::vector<db::Value> Args;
};
AuditWhere buildAuditWhere(const AuditFilters& f);

}  // namespace cv::data
