#include "internal/pages/settingscreens/tax_autoinstall.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/partial_render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

std::optional<taxAutoInstallStatus> loadTaxAutoInstallStatus(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return std::nullopt;
  auto v = deps.Settings->Get(ctx, "setup.tax_autoinstall.status");
  if (!v || !*v || TrimSpace(**v).empty()) return std::nullopt;
  auto j = nlohmann::json::parse(**v, nullptr, false);
  if (!j.is_object()) {
    logging::L().Warnf("tax auto-install: status unreadable, ignoring: {}", "not a JSON object");
    return std::nullopt;
  }
  auto text = [&j](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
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
    view.Text = sprintfKey(locale, "setup.tax_autoinstall.retrying", name);
    const std::string& c = status->ErrorClass;
    if (c == "offline" || c == "refused" || c == "not_listed") {
      view.ErrorText = l10n::T(locale, "setup.tax_autoinstall.error." + c).str();
    }
    view.Poll = true;
  } else if (status->State == "installed") {
    view.Text = sprintfKey(locale, "setup.tax_autoinstall.installed", name);
  } else {
    // Anything else is an install still under way.
    view.State = "installing";
    view.Text = sprintfKey(locale, "setup.tax_autoinstall.installing", name);
    view.Poll = true;
  }
  return view;
}

std::optional<taxChipView> taxAutoInstallChipView(const Context& ctx, const Deps& deps, std::string_view locale) {
  return taxChipViewOf(loadTaxAutoInstallStatus(ctx, deps), locale);
}

tmpl::Map taxChipValue(const taxChipView& view) {
  return tmpl::Map{{"State", tmpl::Value(view.State)},
                   {"ErrorClass", tmpl::Value(view.ErrorClass)},
                   {"Text", tmpl::Value(view.Text)},
                   {"ErrorText", tmpl::Value(view.ErrorText)},
                   {"Poll", tmpl::Value(view.Poll)}};
}

void registerTaxAutoInstallChip(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/tax-autoinstall-chip",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("Cache-Control", "no-store");
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        if (!canPerform(deps, r, "settings")) return w.WriteHeader(200);
        auto view = taxAutoInstallChipView(r.context(), deps, l10n::RequestLocale(r));
        if (!view) return w.WriteHeader(200);
        auto html = renderPartialText(w, r, "ui/partials/tax_autoinstall_chip.html", "tax_autoinstall_chip",
                                      taxChipValue(*view));
        if (!html) {
          logging::L().Errorf("tax auto-install chip: {}", html.error());
          return http::PlainError(w, http::StatusText(500), 500);
        }
        (void)w.Write(*html);
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages::settingscreens
