/*
 * Reads the stored JSON record of the automatic tax plug-in install and turns it into what a chip
 * shows. Control runs from loading the record, through choosing text and polling by its state, to
 * packing the view for the template. No state is kept here between calls. A separate lookup gives
 * a country's translated name.
 */
#include "internal/pages/tax_chip.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/settings/country_settings.h"
#include "internal/settings/store.h"

namespace cv::pages {

std::optional<taxAutoInstallStatus> loadTaxAutoInstallStatus(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return std::nullopt;
  auto v = deps.Settings->Get(ctx, "setup.tax_autoinstall.status");
  if (!v || !*v || TrimSpace(**v).empty()) return std::nullopt;
  // With exceptions off, broken text parses to a discarded value, which is not an object either,
  // so one check covers both it and valid JSON such as [].
  auto j = nlohmann::json::parse(**v, nullptr, false);
  if (!j.is_object()) {
    logging::L().Warnf("tax auto-install: status unreadable, ignoring: {}", "not a JSON object");
    return std::nullopt;
  }
  // A missing or non-string field reads as empty: {"State":"installed","Market":5} still loads,
  // with an empty Market.
  auto text = [&j](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  // Filled by position, so the order must match the struct's fields; all are strings, and a swap
  // would still compile.
  return taxAutoInstallStatus{text("Market"), text("State"), text("ErrorClass"), text("PluginID"),
                              text("PluginName")};
}

std::string taxAutoInstallPluginName(const std::optional<taxAutoInstallStatus>& status, std::string_view locale) {
  if (status && !status->PluginName.empty()) return status->PluginName;
  return l10n::T(locale, "setup.tax_autoinstall.plugin_fallback_name").str();
}

std::optional<taxChipView> taxChipViewOf(const std::optional<taxAutoInstallStatus>& status, std::string_view locale) {
  if (!status || status->State.empty()) return std::nullopt;
  std::string name = taxAutoInstallPluginName(status, locale);
  taxChipView view{.State = status->State, .ErrorClass = status->ErrorClass};
  if (status->State == "retrying") {
    view.Text = l10n::Tf(locale, "setup.tax_autoinstall.retrying", name);
    const std::string& c = status->ErrorClass;
    // Other classes get no catalogue lookup: "timeout" would leave ErrorText empty while
    // ErrorClass still carries it.
    if (c == "offline" || c == "refused" || c == "not_listed") {
      view.ErrorText = l10n::T(locale, "setup.tax_autoinstall.error." + c).str();
    }
    view.Poll = true;
  } else if (status->State == "installed") {
    view.Text = l10n::Tf(locale, "setup.tax_autoinstall.installed", name);
  } else {
    // Anything else is an install still under way.
    view.State = "installing";
    view.Text = l10n::Tf(locale, "setup.tax_autoinstall.installing", name);
    view.Poll = true;
  }
  return view;
}

std::optional<taxChipView> taxAutoInstallChipView(const Context& ctx, const Deps& deps, std::string_view locale) {
  return taxChipViewOf(loadTaxAutoInstallStatus(ctx, deps), locale);
}

std::optional<std::string> taxAutoInstalledPlugin(const Context& ctx, const Deps& deps, std::string_view plugin_id) {
  auto status = loadTaxAutoInstallStatus(ctx, deps);
  // The empty check keeps a record without an id from matching an empty plugin_id.
  if (!status || status->State != "installed" || status->PluginID.empty() || status->PluginID != plugin_id) {
    return std::nullopt;
  }
  return status->Market;
}

std::string countryDisplayName(const Context& ctx, const Deps& deps, std::string_view locale, std::string_view code) {
  std::string own(code);
  if (!deps.Db) return own;
  // The normalised code serves the lookup only; every fallback returns the code as the caller
  // wrote it.
  auto row = settings::CountrySettingsRepo{}.Get(ctx, *deps.Db, settings::normaliseCountryCode(code));
  if (!row || !*row || (*row)->NameKey.empty()) return own;
  std::string name = l10n::T(locale, (*row)->NameKey).str();
  // A translation equal to its own key counts as missing, so the operator sees the code rather
  // than a raw key.
  return name.empty() || name == (*row)->NameKey ? own : name;
}

tmpl::Map taxChipValue(const taxChipView& view) {
  return tmpl::Map{{"State", tmpl::Value(view.State)},
                   {"ErrorClass", tmpl::Value(view.ErrorClass)},
                   {"Text", tmpl::Value(view.Text)},
                   {"ErrorText", tmpl::Value(view.ErrorText)},
                   {"Poll", tmpl::Value(view.Poll)}};
}

}  // namespace cv::pages
