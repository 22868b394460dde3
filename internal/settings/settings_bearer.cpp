/*
 * Serves the sync bearer from the file registered for the handle, when there is one. Without a
 * file only rotation still works, on the settings row; the other two calls answer empty.
 */
#include "internal/clock/clock.h"
#include "internal/settings/settings_internal.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/sync_bearer_file.h"

namespace cv::settings {

Result<std::string> SettingsRepo::SyncBearerPrev(const Context&, db::Querier&) const {
  auto file = registeredBearerFile(*db_);
  if (!file) return std::string();
  return file->Prev();
}

Result<bool> SettingsRepo::RotateSyncBearer(const Context& ctx, db::Querier& q, std::string_view old_bearer,
                                            std::string_view new_bearer) const {
  // An empty or unchanged bearer is answered with false, not an error, and nothing is touched.
  if (old_bearer.empty() || new_bearer.empty() || old_bearer == new_bearer) return false;
  auto file = registeredBearerFile(*db_);
  if (file) return file->Rotate(old_bearer, new_bearer);
  // The old value in the WHERE makes check and change one step: if another rotation came first, no
  // row matches and the answer is false.
  auto r = q.Exec(ctx, "UPDATE settings SET value = ?, updated_at = ? WHERE key = ? AND value = ?", new_bearer,
                  settingsTimestamp(clock::Now()), kSyncBearerKey, old_bearer);
  if (!r) return Fail(Wrap(r.error(), fmt::format("set setting {}", kSyncBearerKey)));
  return r->rows_affected > 0;
}

Result<SettingsRepo::AdoptedBearer> SettingsRepo::AdoptPrevSyncBearer(const Context&, db::Querier&,
                                                                     std::string_view refused) const {
  auto file = registeredBearerFile(*db_);
  if (!file || refused.empty()) return AdoptedBearer{};
  auto r = file->AdoptPrev(refused);
  if (!r) return Fail(r.error());
  // The file's own err travels inside the result, apart from a failed call, which returns above.
  return AdoptedBearer{std::move(r->bearer), r->adopted, std::move(r->err)};
}

}  // namespace cv::settings
