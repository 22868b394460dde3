#include "internal/pages/audit_row.h"

#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/data/pos_repo.h"

namespace cv::pages {

std::string auditTimeNow() { return FormatRFC3339UTC(clock::Now()); }

Status writeAudit(const Context& ctx, db::DB& db, db::Tx* tx, std::string_view actor_id,
                  std::string_view blocked_actor_id, std::string_view entity_type, std::string_view entity_id,
                  std::string_view action, const nlohmann::json& details) {
  data::POSRepo pos(db);
  std::string at = auditTimeNow();
  if (blocked_actor_id.empty()) {
    return pos.InsertAudit(ctx, tx, actor_id, entity_type, entity_id, action, details, at);
  }
  return pos.InsertAuditElevated(ctx, tx, actor_id, blocked_actor_id, entity_type, entity_id, action, details, at);
}

}  // namespace cv::pages
