/*
 * Reads the shop's staff languages from the settings and hands them, with a lookup for each
 * language's own labels, to the icon matching library. The matcher and the picker groups take the
 * same route and differ only in the tag their log line carries. Nothing is kept between calls, so
 * each call asks the store again. The groups can then be turned into nested template values for a
 * page.
 */
#include "internal/pages/shop_icons.h"

#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/settings/store.h"
#include "platform/template/value.h"

namespace cv::pages {

namespace {

// Only a text the language itself has: a label that fell back to English
// would make every language match English words.
std::optional<std::string> exactText(std::string_view lang, std::string_view key) {
  auto t = l10n::TExact(lang, key);
  if (!t) return std::nullopt;
  return t->str();
}

}  // namespace

std::vector<std::string> shopLanguages(const Context& ctx, const settings::Store* settings, std::string_view tag) {
  std::string value;
  if (settings) {
    if (auto got = settings->Get(ctx, "store.staff_locales")) {
      // An unset key is no error: it leaves the value empty, as a failed read does, but only the
      // failure is logged.
      value = got->value_or("");
    } else {
      logging::Printf("[{}] staff locales unavailable, using default language: {}", tag, got.error());
    }
  }
  return l10n::ShopLanguages(value);
}

iconmatch::IconMatcher ShopIconMatcher(const Context& ctx, const settings::Store* settings) {
  return iconmatch::NewIconMatcher(shopLanguages(ctx, settings, "icon-suggest"), exactText);
}

std::vector<iconmatch::BuiltinIconGroup> ShopPickerIconGroups(const Context& ctx, const settings::Store* settings) {
  return iconmatch::PickerIconGroups(shopLanguages(ctx, settings, "icon-search"), exactText);
}

tmpl::Value iconGroupsValue(const std::vector<iconmatch::BuiltinIconGroup>& groups) {
  tmpl::List out;
  for (const auto& g : groups) {
    tmpl::List icons;
    for (const auto& icon : g.Icons) {
      // The map keys are the names a template looks the fields up by, so renaming one here means
      // changing the templates too.
      icons.push_back(tmpl::Map{{"Key", tmpl::Value(icon.Key)},
                                {"ID", tmpl::Value(icon.ID)},
                                {"Path", tmpl::Value(icon.Path)},
                                {"I18nKey", tmpl::Value(icon.I18nKey)},
                                {"Group", tmpl::Value(icon.Group)},
                                {"Keywords", tmpl::Value(icon.Keywords)}});
    }
    out.push_back(tmpl::Map{{"Key", tmpl::Value(g.Key)},
                            {"I18nKey", tmpl::Value(g.I18nKey)},
                            {"Icons", tmpl::Value(std::move(icons))}});
  }
  return tmpl::Value(std::move(out));
}

}  // namespace cv::pages
