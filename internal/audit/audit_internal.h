#pragma once
// The audit store's own pieces, shared with its tests only.

#include <string>
#include <vector>

#include "internal/audit/audit_repo.h"
#include "internal/db/value.h"

namespace cv::audit {

// The WHERE clause of the list and export ("" when no filter is set, else it
// begins with " WHERE ") over audit_log aliased a, with its arguments in order.
struct AuditWhere {
  std::string Clause;
  std::vector<db::Value> Args;
};
AuditWhere buildAuditWhere(const AuditFilters& f);

// ListAuditForExport under another ceiling.
Result<AuditExport> listAuditForExportWithCeiling(const Context& ctx, db::Querier& q, int ceiling,
                                                  const AuditFilters& f);

}  // namespace cv::audit
