#include "internal/settings/translation_repo.h"

namespace cv::settings {

Result<config::LocaleTexts> TranslationRepo::ListOverrides(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, "SELECT locale, key, value FROM translation_overrides");
  if (!rows) return Fail(rows.error());
  config::LocaleTexts out;
  while (rows->Next()) {
    std::string locale, key, value;
    if (auto st = rows->Scan(locale, key, value); !st) return Fail(st.error());
    out[std::move(locale)].insert_or_assign(std::move(key), std::move(value));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Status TranslationRepo::SetOverride(const Context& ctx, db::Querier& q, std::string_view locale, std::string_view key,
                                    std::string_view text, std::string_view updated_by,
                                    std::string_view updated_at) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO translation_overrides (locale, key, value, updated_at, updated_by) "
                  "VALUES (?, ?, ?, ?, ?) ON CONFLICT (locale, key) DO UPDATE SET value = excluded.value, "
                  "updated_at = excluded.updated_at, updated_by = excluded.updated_by",
                  locale, key, text, updated_at, updated_by);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> TranslationRepo::ClearOverride(const Context& ctx, db::Querier& q, std::string_view locale,
                                            std::string_view key) const {
  auto r = q.Exec(ctx, "DELETE FROM translation_overrides WHERE locale = ? AND key = ?", locale, key);
  if (!r) return Fail(r.error());
  return r->rows_affected > 0;
}

}  // namespace cv::settings
