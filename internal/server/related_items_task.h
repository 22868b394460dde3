#pragma once
// The daily rebuild of the items bought together: at start, then every 24
// hours, each run within 120 seconds.

#include <memory>

#include "internal/base/context.h"

namespace cv::db {
class DB;
}
namespace cv::tasks {
class Group;
}

namespace cv::server {

// One rebuild under its time limit, with its log line.
void rebuildRelatedItems(const Context& ctx, db::DB& db);

// Starts the task "server.relatedItems" on wg; it ends with ctx.
void startRelatedItems(const Context& ctx, tasks::Group& wg, std::shared_ptr<db::DB> db);

}  // namespace cv::server
