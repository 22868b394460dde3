#pragma once
// Whether this till follows a main till ("sync.primary_url" is set).

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::settings {

extern const Error ErrNotReplica;  // "this till is not a replica (no sync.primary_url)"

// Nothing when "sync.primary_url" holds more than blanks, ErrNotReplica when
// it is blank or missing, "read sync.primary_url: ..." when it cannot be read.
// Inside a write transaction the answer holds until the transaction ends, and
// it sees the transaction's own uncommitted writes.
Status requireReplica(const Context& ctx, db::Querier& q);

}  // namespace cv::settings
