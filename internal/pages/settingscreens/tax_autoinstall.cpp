/*
 * Keeps the stored record of how far a country's automatic tax plug-in install has come, and
 * serves the chip drawn from it. The recording functions turn install progress into one JSON
 * setting, which the polled route reads back and renders. A second setting holds the operator's
 * decline, and a non-empty value there stops automatic installs. Declining writes that marker
 * first, then drops the queued specs, and clears the status last because the marker may be taken
 * from it.
 */
#include "internal/pages/settingscreens/tax_autoinstall.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/settingscreens/base_plugins.h"
#include "internal/pages/settingscreens/tax_plugin_install.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/plugins/market/status.h"
#include "internal/settings/country_settings.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

namespace {

std::string taxMarketUpper(std::string_view market) { return settings::normaliseCountryCode(market); }

}  // namespace

// The order of the tests decides the class, since one error can wrap several. Cancellation goes
// first, so a catalogue read that the caller cancelled gives "" even though countryTaxListings
// also wraps it in errCatalogUnreachable.
std::string taxErrorClass(const Status& st) {
  if (st) return "";
  const Error& e = st.error();
  if (Is(e, ErrCanceled) || Is(e, ErrDeadlineExceeded)) return "";
  if (Is(e, errTaxRefused)) return "refused";
  if (Is(e, errNoMatchingListingPublished)) return "not_listed";
  if (Is(e, errCatalogUnreachable)) return "offline";
  // Matches on the message text. A catalogue read that failed with a 404 never gets here:
  // errCatalogUnreachable has already classed it "offline", so this serves errors from later steps
  // such as the install.
  if (e.message().find("status 404") != std::string::npos) return "not_listed";
  if (plugins::market::marketplaceUnreachable(e)) return "offline";
  return "refused";
}

void saveTaxAutoInstallStatus(const Context& ctx, const Deps& deps, const std::optional<taxAutoInstallStatus>& status) {
  (void)ctx;  // the record is written even once the caller's request has ended
  if (!deps.Settings) return;
  std::string text;
  if (status) {
    nlohmann::json j = {{"Market", status->Market}, {"State", status->State}};
    // Empty fields are left out of the JSON instead of being stored as "".
    if (!status->ErrorClass.empty()) j["ErrorClass"] = status->ErrorClass;
    if (!status->PluginID.empty()) j["PluginID"] = status->PluginID;
    if (!status->PluginName.empty()) j["PluginName"] = status->PluginName;
    // With the replace handler, invalid UTF-8 in a plug-in's name is substituted; the default
    // handler would throw from dump.
    text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (auto st = deps.Settings->Set(Context::Background(), "setup.tax_autoinstall.status", text); !st) {
    logging::L().Warnf("tax auto-install: persist status: {}", st.error());
  }
}

void recordTaxAutoInstallFailure(const Context& ctx, const Deps& deps, const Status& st, std::string_view market) {
  std::string cls = taxErrorClass(st);
  // The caller's deadline ran out (the wizard's short budget): no failure of
  // the install. A request's own time limit is cut to the caller's deadline,
  // so it may give up a moment before the deadline itself.
  auto left = ctx.Remaining();
  // With 120 ms left, a request timeout counts as the caller's budget running out and is not
  // recorded; with 5 s left, the same timeout does not. The test of st comes before st.error(),
  // which is read only for a failure.
  bool budget_spent = left && *left < std::chrono::milliseconds(250) && !st && Is(st.error(), netaccess::ErrTimeout);
  if (cls.empty() || ctx.Done() || budget_spent) return;
  auto status = loadTaxAutoInstallStatus(ctx, deps);
  // An "installing" or "retrying" record is reused, so the name written by
  // recordTaxAutoInstallInstalling survives into the retry message. An "installed" one describes
  // an earlier plug-in, whose name and id must not be carried over.
  if (!status || status->State == "installed") status = taxAutoInstallStatus{};
  status->Market = taxMarketUpper(market);
  status->State = "retrying";
  status->ErrorClass = cls;
  saveTaxAutoInstallStatus(ctx, deps, status);
}

void recordTaxAutoInstallInstalling(const Context& ctx, const Deps& deps, std::string_view name,
                                    std::string_view market) {
  // Replaces the whole record, so an error class or plug-in id from an earlier attempt disappears.
  saveTaxAutoInstallStatus(ctx, deps,
                           taxAutoInstallStatus{.Market = taxMarketUpper(market), .State = "installing", .PluginName = std::string(name)});
}

void recordTaxAutoInstallDone(const Context& ctx, const Deps& deps, std::string_view listing_id,
                              std::string_view name, std::string_view market) {
  if (listing_id.empty()) return saveTaxAutoInstallStatus(ctx, deps, std::nullopt);
  taxAutoInstallStatus status{.Market = taxMarketUpper(market), .State = "installed", .PluginName = std::string(name)};
  if (deps.Db) {
    // A failed or empty lookup is tolerated: the record then keeps the catalogue name and has no
    // plug-in id, and a later decline falls back to the market for its marker.
    if (auto rec = pluginreg::InstallStatusRepo{}.Get(ctx, *deps.Db, listing_id); rec && rec->found) {
      status.PluginID = rec->row.PluginID;
      if (!rec->row.PluginName.empty()) status.PluginName = rec->row.PluginName;
    }
  }
  saveTaxAutoInstallStatus(ctx, deps, status);
}

std::string taxAutoInstallDeclined(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return "";
  auto v = deps.Settings->Get(ctx, "setup.tax_autoinstall.declined");
  if (!v || !*v) return "";
  return TrimmedCopy(**v);
}

void declineTaxAutoInstall(const Context& ctx, const Deps& deps, std::string_view plugin_id) {
  (void)ctx;  // an operator's decline must not be lost with the request
  const Context& keep = Context::Background();
  if (!deps.Settings) return;
  auto status = loadTaxAutoInstallStatus(keep, deps);
  std::string marker(TrimSpace(plugin_id));
  // The id passed in wins, then the recorded plug-in's id, then the market, as in "market:DE". The
  // last resort below keeps the marker non-empty, which matters because an empty one reads as not
  // declined.
  if (marker.empty() && status) marker = !status->PluginID.empty() ? status->PluginID : "market:" + status->Market;
  if (marker.empty()) marker = "declined";
  // A failed write is logged and the clean-up still goes on.
  if (auto st = deps.Settings->Set(keep, "setup.tax_autoinstall.declined", marker); !st) {
    logging::L().Errorf("tax auto-install: record declined: {}", st.error());
  }
  if (auto pending = loadPendingBasePlugins(keep, deps)) {
    std::vector<basePluginSpec> drop;
    for (const auto& s : *pending) {
      // Only automatic specs are dropped: a tax plug-in the shop asked for itself has Prompted set
      // and stays queued, as do the other types.
      if (s.CanonicalType == "tax" && !s.Market.empty() && !s.Prompted) drop.push_back(s);
    }
    if (auto st = removePendingBasePlugins(keep, deps, drop); !st) {
      logging::L().Errorf("tax auto-install: drop pending spec: {}", st.error());
    }
    for (const auto& s : drop) setBasePluginNotPublished(keep, deps, false, s);
  }
  saveTaxAutoInstallStatus(keep, deps, std::nullopt);
}

namespace {

class taxDecline final : public TaxAutoInstallDecline {
 public:
  // Keeps a reference, not a copy, so deps must live as long as the shared object that
  // NewTaxAutoInstallDecline hands out.
  explicit taxDecline(const Deps& deps) : deps_(deps) {}
  void Decline(const Context& ctx, std::string_view plugin_id) const override {
    declineTaxAutoInstall(ctx, deps_, plugin_id);
  }

 private:
  const Deps& deps_;  // the record holds this object, so it outlives it
};

}  // namespace

std::shared_ptr<const TaxAutoInstallDecline> NewTaxAutoInstallDecline(const Deps& deps) {
  return std::make_shared<taxDecline>(deps);
}

void registerTaxAutoInstallChip(auth::Router& router, const Deps& deps, const PluginServices& plugins) {
  router.Handle(
      "GET /ui/tax-autoinstall-chip",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("Cache-Control", "no-store");
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        // A user without the permission gets the same empty 200 as when there is nothing to show,
        // not an error.
        if (!canPerform(deps, r, "settings")) return w.WriteHeader(200);
        auto view = taxAutoInstallChipView(r.context(), deps, l10n::RequestLocale(r));
        if (!view) return w.WriteHeader(200);
        // Rendered to text before anything is written to the body, so a template failure can still
        // be answered with a 500.
        auto html = renderPartialText(w, r, "ui/partials/tax_autoinstall_chip.html", "tax_autoinstall_chip",
                                      taxChipValue(*view));
        if (!html) {
          logging::L().Errorf("tax auto-install chip: {}", html.error());
          return http::PlainError(w, http::StatusText(500), 500);
        }
        w.Write(*html).Ignore("the client hung up; there is no one left to answer");
      },
      {.background = true, .board = auth::Board::kFragment});
  registerTaxPluginOffer(router, deps, plugins);
}

}  // namespace cv::pages::settingscreens
