/*
 * Writes one time-stamped audit row per call and hands the insert's status back to the caller.
 */
#include "internal/pages/audit_row.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/querier.h"

namespace cv::pages {

std::string auditTimeNow() { return FormatRFC3339UTC(clock::Now()); }

Status writeAudit(const Context& ctx, db::Querier& q, std::string_view actor_id, std::string_view blocked_actor_id,
                  std::string_view entity_type, std::string_view entity_id, std::string_view action,
                  const nlohmann::json& details) {
  std::string at = auditTimeNow();
  audit::AuditRecord rec{
      .ActorID = actor_id, .EntityType = entity_type, .EntityID = entity_id, .Action = action, .CreatedAt = at};
  // Actor "u1" with no blocked actor gives a plain row; "u1" with blocked "u2" gives an elevated
  // one, where u1 approved what u2 could not do.
  if (blocked_actor_id.empty()) return audit::AuditRepo().InsertAudit(ctx, q, rec, details);
  return audit::AuditRepo().InsertAuditElevated(ctx, q, rec, blocked_actor_id, details);
}

}  // namespace cv::pages
