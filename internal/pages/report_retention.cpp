/*
 * Reads where archived reports are kept and, when that includes the cloud, gathers the pending
 * count and the refusal mark for display.
 */
#include "internal/pages/report_retention.h"

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/stored_setting.h"
#include "internal/reports/reports_repo.h"

namespace cv::pages {

Result<std::string> readReportRetentionMode(const Context& ctx, const Deps& deps) {
  auto v = readSetting(ctx, deps, kRetentionModeKey);
  if (!v) return Fail(Wrap(v.error(), "report retention mode"));
  std::string mode(TrimSpace(v->value_or("")));
  return mode.empty() ? std::string("till") : mode;
}

bool retentionKeepsCloudCopy(std::string_view mode) {
  // The comparison is case-sensitive, so "Cloud" keeps no cloud copy.
  std::string_view m = TrimSpace(mode);
  return m == "cloud" || m == "both";
}

reportArchiveCloudStatus loadReportArchiveCloudStatus(const Context& ctx, const Deps& deps, std::string_view mode) {
  reportArchiveCloudStatus out;
  out.Show = retentionKeepsCloudCopy(mode);
  // The store is not asked when the cloud keeps nothing, so rows left unsent from an earlier mode
  // stay hidden.
  if (!out.Show) return out;
  auto n = reports::ReportsRepo().CountUnackedReportArchives(ctx, *deps.Db);
  if (!n) {
    logging::L().Errorf("report archive pending count: {}", n.error());
    // Refused stays false here too, because the mark is read after the count.
    return out;
  }
  out.Pending = *n;
  auto refused = readSetting(ctx, deps, kReportArchiveRefusedKey);
  out.Refused = refused && !TrimSpace(refused->value_or("")).empty();
  return out;
}

}  // namespace cv::pages
