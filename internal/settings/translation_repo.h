#pragma once
// The shop's own wording of interface texts (table translation_overrides),
// per locale and message key, laid over the built-in catalogue as its shop
// layer (config::I18n::SetShopOverrides takes ListOverrides as it comes).
// Locale and key are compared exactly; texts are stored as given, blank ones
// too. Every write moves the admin fingerprint and reloads open sale screens
// (the table's triggers).
//
// TranslationRepo holds nothing: every operation is one statement on the
// querier it is given. Database errors come back unchanged.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"

namespace cv::settings {

class TranslationRepo {
 public:
  // Every override, locale -> key -> text.
  Result<config::LocaleTexts> ListOverrides(const Context& ctx, db::Querier& q) const;
  // Inserts the override or replaces its text, time and author.
  Status SetOverride(const Context& ctx, db::Querier& q, std::string_view locale, std::string_view key,
                     std::string_view text, std::string_view updated_by, std::string_view updated_at) const;
  // Whether a row was removed.
  Result<bool> ClearOverride(const Context& ctx, db::Querier& q, std::string_view locale, std::string_view key) const;
};

}  // namespace cv::settings
