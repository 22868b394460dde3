#pragma once
// Nested work inside a caller's transaction that can be undone on its own.

#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::db {

// Every failure of the savepoint machinery itself (not of the work inside it)
// wraps this value, so callers can tell the storage failing from a refused row.
extern const Error ErrSavepointFailed;  // "savepoint failed"

// Runs fn between SAVEPOINT name and RELEASE name, inside q's transaction
// (refused with "savepoint failed: not in a transaction" otherwise: on the
// pool the savepoint would open a transaction on a borrowed connection). When fn fails, its work is
// rolled back to the savepoint (the transaction stays usable) and fn's error
// comes back unchanged. The name must match ^[a-z_]{1,32}$. Errors of its own:
// "savepoint failed: bad name", "savepoint failed: <cause>", "savepoint failed:
// rollback: <cause> (after <fn error>)", "savepoint failed: release: <cause>
// (after <fn error>)", "savepoint failed: release: <cause>".
Status WithSavepoint(const Context& ctx, Querier& tx, std::string_view name, const std::function<Status()>& fn);

}  // namespace cv::db
