#pragma once
// Test support: whether statements ask for the rows of one sale or walk the
// books. A piece of work whose time must not grow with the sales a till has
// made (a refund, a void, another till's pushed return) is recorded
// (db::StatementLog) and each of its statements' query plans judged here.
// The planner has no statistics on the till's files, so a plan read on a
// small fixture is the plan a till of a million sales runs.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
}

namespace cv::dbtest {

// The lines of SQLite's query plan of sql, as EXPLAIN QUERY PLAN gives them
// (every parameter bound to NULL).
Result<std::vector<std::string>> QueryPlan(const Context& ctx, db::DB& db, std::string_view sql);

// The statements among texts whose plans walk a table of the books, each
// with its plan, for a test to list: a table of the books is one that grows
// with the sales (sales and every table with a sale_id, original_sale_id or
// sale_line_id column, the audit log, the stock movements, their copies of
// other tills' sales), and a walk reads all of it, or all of it of a status,
// a kind, a day or a register, rather than asking by an index for the rows
// of one sale (its id, a line's, a link's, its receipt or display number, an
// audit row's entity). A delete of what is older than a time (a prune, its
// search bounded from above) reads only what it removes and is no walk. A
// statement that does not prepare is listed with its error.
std::vector<std::string> WalksOfTheBooks(const Context& ctx, db::DB& db, const std::vector<std::string>& texts);

}  // namespace cv::dbtest
