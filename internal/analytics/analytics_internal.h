#pragma once
// The analytics store's own pieces, shared by its files and its tests only.

#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/db/sql_reads.h"

namespace cv::analytics {

using db::collectRows;

}  // namespace cv::analytics
