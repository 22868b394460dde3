/*
 * Gives catalog items without a SKU a generated one, but only where no primary URL is set, and
 * sends errors to the log instead of the caller.
 */
#include "internal/app/app.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/db/db.h"
#include "internal/settings/settings_repo.h"

namespace cv::app {

void backfillItemSKUsOnPrimary(const Context& ctx, db::DB& db, bootLogger& log) {
  auto primary = settings::SettingsRepo(db).Get(ctx, db, "sync.primary_url");
  if (!primary) {
    log.Errorf("backfill item skus: read sync.primary_url: {}", primary.error());
    return;
  }
  // Unset and blank both mean there is no primary: a value of two spaces trims to empty and goes
  // on to the backfill, while any other text returns here.
  if (*primary && !TrimUnicodeSpace(**primary).empty()) return;
  auto assigned = catalog::CatalogRepo().BackfillMissingItemSKUs(ctx, db);
  if (!assigned) {
    log.Errorf("backfill item skus: {}", assigned.error());
    return;
  }
  if (!assigned->empty()) {
    log.Infof("assigned a generated SKU to {} catalog item(s) that had none (cv-docs#3097)", assigned->size());
  }
}

}  // namespace cv::app
