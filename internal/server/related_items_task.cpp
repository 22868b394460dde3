#include "internal/server/related_items_task.h"

#include <chrono>

#include "internal/analytics/related_items_repo.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/tasks/group.h"

namespace cv::server {

namespace {
constexpr auto kRunLimit = std::chrono::seconds(120);
constexpr auto kRebuildEvery = std::chrono::hours(24);
}  // namespace

void rebuildRelatedItems(const Context& ctx, db::DB& db) {
  auto [bounded, cancel] = WithTimeout(ctx, kRunLimit);
  auto rows = analytics::RelatedItemsRepo().Rebuild(bounded, db);
  cancel();
  if (!rows) {
    logging::Printf("[RelatedItems] rebuild failed: {}", rows.error());
    return;
  }
  logging::Printf("[RelatedItems] rebuilt {} co-occurrence pairs", *rows);
}

void startRelatedItems(const Context& ctx, tasks::Group& wg, std::shared_ptr<db::DB> db) {
  wg.Go("server.relatedItems", [ctx, db = std::move(db)] {
    rebuildRelatedItems(ctx, *db);
    while (ctx.SleepFor(kRebuildEvery)) rebuildRelatedItems(ctx, *db);
  });
}

}  // namespace cv::server
