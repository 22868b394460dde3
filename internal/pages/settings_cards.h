#pragma once
// A card of the settings page that another screen family fills in (the
// backups' list and restore, the software updates'), so the settings screens
// draw it without depending on that family: the start makes it over the
// family's card function (SettingsCardOf) and hands it to PluginServices::Cards. Asked
// during the settings page's render; safe from any thread.

#include <memory>
#include <string_view>

#include "platform/template/value.h"

namespace cv::http {
class Request;
}

namespace cv::pages {

struct Deps;

class SettingsCard {
 public:
  virtual ~SettingsCard() = default;
  // The card's template data for the request's user; an empty value where
  // this user or build has none.
  virtual tmpl::Value Card(http::Request& r, std::string_view locale) const = 0;
};

// The card a family's function draws (backups::backupCardValue,
// updatescreens::updateCardValue); deps outlives it (the record holds it).
using SettingsCardFunc = tmpl::Value (*)(const Deps& deps, http::Request& r, std::string_view locale);
inline std::shared_ptr<const SettingsCard> SettingsCardOf(const Deps& deps, SettingsCardFunc fn) {
  struct card final : SettingsCard {
    card(const Deps& d, SettingsCardFunc f) : deps(d), fn(f) {}
    tmpl::Value Card(http::Request& r, std::string_view locale) const override { return fn(deps, r, locale); }
    const Deps& deps;
    SettingsCardFunc fn;
  };
  return std::make_shared<card>(deps, fn);
}

// The cards the settings page shows from other families; each absent in
// tests of other screens, where the card shows nothing.
struct SettingsCards {
  std::shared_ptr<const SettingsCard> Backups;
  std::shared_ptr<const SettingsCard> Updates;
};

}  // namespace cv::pages
