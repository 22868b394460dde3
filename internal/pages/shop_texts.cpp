/*
 * Looks up the English reference for a translation, formats message keys for display and refreshes
 * the catalogue's shop overrides from the database.
 */
#include "internal/pages/shop_texts.h"

#include <mutex>

#include "internal/base/html_escape.h"
#include "internal/db/querier.h"
#include "internal/l10n/translate.h"
#include "internal/pages/translate_mode.h"
#include "internal/settings/translation_repo.h"

namespace cv::pages {

std::string placeholderReference(const config::I18n& cat, std::string_view key) {
  if (auto text = coreEnglishText(key)) return *text;
  if (auto text = cat.Lookup("en", key)) return text->str();
  return {};
}

std::string keyBreakHTML(std::string_view key) {
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '.' && key[i] != '_') continue;
    // Each piece keeps its separator and is escaped alone, so the break mark itself stays HTML:
    // "cart.add_item" becomes "cart.", "add_" and "item" with a break after the first two.
    out += EscapeHTML(key.substr(from, i + 1 - from)) + "<wbr>";
    from = i + 1;
  }
  return out + EscapeHTML(key.substr(from));
}

void reloadShopOverrides(const Context& ctx, db::Querier& q) {
  // Allocated once and never freed, so it stays usable even during static destruction at exit.
  static std::mutex* mu = new std::mutex;
  std::lock_guard lock(*mu);
  auto cat = l10n::Catalogue();
  if (!cat) return;
  if (auto overrides = settings::TranslationRepo().ListOverrides(ctx, q)) cat->SetShopOverrides(std::move(*overrides));
}

}  // namespace cv::pages
