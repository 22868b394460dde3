#pragma once
// The schema this build makes (the reference) and the comparison of a
// database from elsewhere against it: a foreign trigger or view would run
// inside the till's own writes, so a copy that brings one is refused.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::db {

// Every refusal of the full comparison wraps this value.
extern const Error ErrNotABackup;  // "not a Corvane backup"

struct schemaObject {
  std::string typ;  // "table", "view" or "trigger"
  std::string name;
  std::string tbl;
  std::string sql;
  // The columns of a table, in order (empty for views and triggers).
  std::vector<std::string> columns;
};

// Keyed by type, NUL, name.
using referenceMap = std::map<std::string, schemaObject>;

// The reference schema, built once per process by migrating a scratch
// database created in folder (and removed again). Errors: "reference schema: ...".
Result<std::shared_ptr<const referenceMap>> referenceSchema(std::string_view folder);

// Every table, view and trigger of a database, with the columns of its tables.
Result<std::vector<schemaObject>> schemaObjects(Querier& q);

// The full comparison of a candidate already migrated to this build's schema:
// refuses virtual tables but this build's own (statement for statement),
// unknown objects, views and triggers whose statement
// differs from this build's, and tables of this build that are missing or
// lack one of their columns.
Status checkMigratedSchema(Querier& candidate, std::string_view folder);

// Builds each of this build's full-text indexes in the candidate again from
// the texts it holds, so that no index page the file brought is read later.
Status rebuildTextIndexes(Querier& candidate, std::string_view folder);

// Only the triggers on settings: each must be one of this build's, byte for byte.
Status checkSettingsTriggers(Querier& candidate, std::string_view folder);

}  // namespace cv::db
