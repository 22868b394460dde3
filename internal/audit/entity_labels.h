#pragma once
// What audit rows are about, named as people know it: the back office shows
// these in place of the stored ids.

#include <map>
#include <span>
#include <string>

#include "internal/audit/audit_repo.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::audit {

// The labels of rows, by row id: a sale by its receipt number (a row may hold
// the sale's id or its receipt number), a stock movement ("inventory") by its
// item's name with the variant in brackets, an item by its name. Rows about
// anything else, or whose thing is no longer there, have none.
Result<std::map<std::string, std::string>> EntityLabels(const Context& ctx, db::Querier& q,
                                                        std::span<const AuditEntry> rows);

}  // namespace cv::audit
