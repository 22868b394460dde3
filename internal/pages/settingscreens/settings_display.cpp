/*
 * Checks and saves the settings that shape one till's look and role, and keeps the built-in
 * plug-in layouts matched to the stored shop type. The small screen settings go through saveState,
 * which stores a RuntimeState change and then runs a publish step. Display mode and shop type take
 * a longer path: check the form, check the right to change settings, save, carry out side effects,
 * audit, answer. The stored shop type is also reapplied once at start and then by a background
 * loop, both through syncBuiltinLayout. Handlers and loop hold deps and plugins by reference, so
 * these must outlive them.
 */
#include "internal/pages/settingscreens/settings_display.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/display_mode.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pos/service.h"
#include "internal/pages/sale_support.h"
#include "internal/pages/settingscreens/settings_support.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/setting_words.h"
#include "internal/pages/settingscreens/settings_tills.h"
#include "internal/pages/till_role.h"
#include "internal/paths/paths.h"
#include "internal/plugins/manager/builtin_layouts.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::settingscreens {

namespace {

// Each value also completes a message key, "setup.shop_type." plus the type, so a new entry needs
// its message too. The empty type is not listed here; shopType lets it through separately.
constexpr std::string_view kShopTypes[] = {"cafe", "retail", "service", "hospitality", "market_stall", "other"};
// Each value completes the key "settings.display.mode_" in the elevation prompt. displayMode also
// compares with "self_order" by name, so the satellite and sign-out steps depend on that exact
// spelling.
constexpr std::string_view kDisplayModes[] = {"register", "backoffice", "self_order"};
constexpr auto kReconcilePeriod = std::chrono::seconds(30);

// A plain decimal number, the whole text, finite.
bool parseDecimal(std::string_view text, double& out) {
  if (text.empty()) return false;
  // The fixed format stops at an exponent, so "1.25" is read whole while "1e0" ends at the "e" and
  // fails the end check below. The words "inf" and "nan" do parse, hence the isfinite test. out
  // may have been written even when the result is false, so callers must test the result before
  // using it.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::fixed);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

void saveState(http::ResponseWriter& w, http::Request& r, const Deps& deps,
               const std::function<void(RuntimeState&)>& change, const std::function<void()>& publish) {
  if (auto st = updateRuntimeState(r.context(), deps, change); !st) {
    // True means the sync error has already been answered, so nothing more may be written to w.
    if (respondSettingsSyncError(w, r, st.error())) return;
    return CouldNotSave(w, r, "display state", st.error());
  }
  // Runs after the save has succeeded, so a failed one leaves the running program on its old
  // value, in step with the store.
  publish();
  w.WriteHeader(204);
}

// The compiled-in layout of the shop type in, every other one out.
Result<bool> syncBuiltinLayout(const Context& ctx, const Deps& deps, std::string_view type) {
  // Having no database counts as "nothing changed" rather than as an error, so callers neither log
  // nor reload the plug-ins.
  if (!deps.Db) return false;
  return plugins::builtinlayouts::Sync(ctx, *deps.Db, paths::Plugins(), type);
}

// Changes what this till is for. Every refusal and prompt returns before applyDisplayMode, so an
// unfinished request changes no setting. A prompt posts back to the same route with its hidden
// fields, and the handler then runs again from the top; no state is kept between the rounds.
void displayMode(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  std::string mode = formField(r, "mode");
  if (!oneOf(mode, kDisplayModes)) {
    return render::RefuseText(w, l10n::T(locale, "settings.display.err_invalid_mode"), 400);
  }
  std::string role = ownTillRole(r.context(), deps);
  // A satellite may be set to "self_order" again, which passes as an ordinary save, but not to
  // "register" or "backoffice".
  if (role == "satellite" && mode != "self_order") {
    return render::RefuseText(w, l10n::T(locale, "settings.display.satellite_mode_blocked"), 400);
  }
  // True just for the step from additional till to kiosk. An additional till choosing "backoffice"
  // gives false and skips both the confirmation and the main till step below.
  bool make_satellite = role == "additional" && mode == "self_order";
  // The confirmation comes before the PIN check. Its hidden fields repeat the mode and add
  // confirm_satellite=1, which lets the next round pass this test.
  if (make_satellite && r.form().Get("confirm_satellite") != "1") {
    const elevationHiddenField hidden[] = {{"mode", mode}, {"confirm_satellite", "1"}};
    return renderConfirmPrompt(w, r, "/api/settings/display-mode", "#display-mode-msg",
                               l10n::T(locale, "confirm.make_satellite_title").str(),
                               l10n::T(locale, "confirm.make_satellite_body").str(),
                               l10n::T(locale, "confirm.make_satellite_confirm").str(), "multitill", hidden, false);
  }
  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    // The prompt's form must carry all that this round has settled. Without confirm_satellite the
    // approved request would land on the confirmation again.
    std::vector<elevationHiddenField> hidden = {{"mode", mode}};
    if (make_satellite) hidden.push_back({"confirm_satellite", "1"});
    return renderElevationPrompt(w, r, "/api/settings/display-mode", "#display-mode-msg",
                                 l10n::Tf(locale, "elevation.summary.display_mode",
                                           l10n::T(locale, "settings.display.mode_" + mode).str()),
                                 hidden, check);
  }
  if (make_satellite) {
    // The main till must learn of a new satellite before this till becomes
    // one; the till link that tells it is not built yet, so the main till
    // cannot be told and nothing changes.
    logging::L().Infof("till role: make satellite refused, main till not told: {}", "main till unreachable");
    // The status is 200 although nothing was saved; the X-CV-Response header is what marks the
    // answer as a refusal.
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.header().Set("X-CV-Response", "refused");
    w.WriteHeader(200);
    w.Write("<span class=\"error\" role=\"alert\">" +
            tmpl::HTMLEscapeString(l10n::T(locale, "settings.error.main_till_unreachable")) + "</span>")
        .Ignore("the client hung up; there is no one left to answer");
    return;
  }
  if (auto st = applyDisplayMode(r.context(), deps, mode); !st) {
    return CouldNotSave(w, r, "display.mode", st.error());
  }
  // Comes after the mode is stored, so a failed save leaves the operator signed in.
  if (mode == "self_order") {
    // The kiosk must not keep the operator's session.
    if (auto token = r.Cookie("cv_session"); token && deps.AuthSvc) {
      deps.AuthSvc->Logout(r.context(), *token);
      // With an approved elevation the session's end is recorded under the approver, otherwise
      // under the person who acted. check was filled before the logout, so both IDs are still at
      // hand.
      std::string actor = check.Outcome == elevationOutcome::kApproved ? check.ApproverID : check.ActorID;
      settingsAudit(r, deps, check, "user", actor, "self_order_session_revoked", nullptr);
    }
    // Max-Age=0 makes the browser drop the cookie, and this is sent even when there was no session
    // to end on the server. Add keeps other Set-Cookie headers that may already be on the
    // response.
    w.header().Add("Set-Cookie", "cv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  }
  settingsAudit(r, deps, check, "settings", "display.mode", "display_mode_changed", {{"mode", mode}});
  settingsRespondSaved(w, r, check);
}

// Saves the kind of shop and then brings the layouts in line. An empty type is valid and stores an
// empty setting; the elevation prompt shows it as a dash, since there is no type name to
// translate.
void shopType(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  std::string locale = l10n::RequestLocale(r);
  std::string type = formField(r, "shop_type");
  if (!type.empty() && !oneOf(type, kShopTypes)) return http::PlainError(w, "unknown shop type", 400);
  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    std::string name = type.empty() ? std::string("—") : l10n::T(locale, "setup.shop_type." + type).str();
    elevationHiddenField hidden[] = {{"shop_type", type}};
    return renderElevationPrompt(w, r, "/api/settings/shop-type", "#shop-type-msg",
                                 l10n::Tf(locale, "elevation.summary.shop_type", name), hidden, check);
  }
  // The save comes first: if it fails, the layouts stay as they are and still match the old stored
  // type.
  if (auto st = saveShopSettings(r.context(), deps, {{"shop.type", type}}, check); !st) {
    if (respondSettingsSyncError(w, r, st.error())) return;
    return CouldNotSave(w, r, "shop.type", st.error());
  }
  // Reports nothing back, so a layout that cannot be synced is logged and the operator still gets
  // the saved answer. The background loop tries again later.
  syncLayoutAfterShopType(r.context(), deps, plugins, type, "settings");
  settingsAudit(r, deps, check, "settings", "shop.type", "shop_type_changed", {{"shop_type", type}});
  settingsRespondSaved(w, r, check);
}

}  // namespace

std::span<const std::string_view> shopTypes() { return kShopTypes; }

void syncLayoutAfterShopType(const Context& ctx, const Deps& deps, const PluginServices& plugins, std::string_view type,
                             std::string_view who) {
  auto changed = syncBuiltinLayout(ctx, deps, type);
  if (!changed) {
    logging::L().Warnf("{}: could not sync builtin layout for shop_type {}: {}", who, Quote(type), changed.error());
  }
  // Reloads on a real change and also on failure, because an error does not tell how much the sync
  // had already altered. A result of false, nothing changed, skips the reload.
  if (!changed || *changed) {
    if (auto st = deps.ReloadPlugins(ctx, plugins); !st) {
      logging::L().Warnf("{}: could not reload plugins after shop_type layout sync: {}", who, st.error());
    }
  }
}

// The routes themselves ask just for a signed-in user. displayMode and shopType make their own
// "settings" check inside, because they can answer a refusal with a PIN prompt.
void registerDisplaySettings(auth::Router& router, const Deps& deps, const PluginServices& plugins) {
  router.Handle(
      "POST /api/settings/ui-scale",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        double scale = 0;
        // Both bounds are allowed: "0.5" and "2.0" pass, "2.01" is refused. parseDecimal must stay
        // first, as scale means nothing when it fails.
        if (!parseDecimal(formField(r, "scale"), scale) || scale < 0.5 || scale > 2.0) {
          return http::PlainError(w, "scale must be between 0.5 and 2.0", 400);
        }
        saveState(
            w, r, deps, [scale](RuntimeState& s) { s.UIScale = scale; }, [scale] { render::InitUIScale(scale); });
      },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/basket-panel-width",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        std::string text = formField(r, "width_rem");
        // The reset is matched on the text, not the number: an empty field or "0" resets, while
        // "0.0" is parsed, falls below 22 and is refused.
        bool reset = text.empty() || text == "0";
        double rem = 0;
        if (!reset && (!parseDecimal(text, rem) || rem < 22 || rem > 60)) {
          return http::PlainError(w, "width_rem must be between 22 and 60, or 0 to reset", 400);
        }
        saveState(
            w, r, deps,
            [reset, rem](RuntimeState& s) {
              s.BasketPanelWidthRem = reset ? 0 : ClampBasketPanelWidthRem(rem);
              s.BasketPanelWidthRemChanged = reset;
            },
            [] {});
      },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/osk",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        std::string mode = formField(r, "mode");
        if (mode != "auto" && mode != "on" && mode != "off") {
          return http::PlainError(w, "mode must be auto, on or off", 400);
        }
        saveState(
            w, r, deps, [mode](RuntimeState& s) { s.OSKMode = mode; }, [mode] { render::InitOSKMode(mode); });
      },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/display-mode",
      [&deps](http::ResponseWriter& w, http::Request& r) { displayMode(w, r, deps); }, auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/shop-type",
      [&deps, &plugins](http::ResponseWriter& w, http::Request& r) { shopType(w, r, deps, plugins); },
      auth::kSignedInRoute);
}

void syncShopTypeLayoutAtStart(const Context& ctx, const Deps& deps, const PluginServices& plugins) {
  if (!deps.Settings) return;
  auto stored = deps.Settings->Get(ctx, "shop.type");
  // Stops without touching the layouts. Going on with an empty type instead would take out the
  // layout of a shop whose type merely could not be read.
  if (!stored) {
    logging::L().Warnf("boot: could not read shop_type for builtin layout reconciliation: {}", stored.error());
    return;
  }
  std::string type(TrimSpace(stored->value_or("")));
  auto changed = syncBuiltinLayout(ctx, deps, type);
  if (!changed) {
    logging::L().Warnf("boot: could not sync builtin layout for shop_type {}: {}", Quote(type), changed.error());
  }
  // Same rule as in syncLayoutAfterShopType: unchanged layouts need no reload, a change or a
  // failed sync does.
  if (changed && !*changed) return;
  if (auto st = deps.ReloadPlugins(ctx, plugins); !st) {
    logging::L().Warnf("boot: could not reload plugins after shop_type layout sync: {}", st.error());
  }
}

void StartShopTypeLayoutReconcile(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                  tasks::Group& wg) {
  // ctx is copied because the task runs on after this function has returned; deps and plugins are
  // references and must live until the group has finished.
  wg.Go("pages.shopTypeLayoutReconcile", [ctx, &deps, &plugins] {
    std::string fingerprint;  // the shop type and text of the last sync error logged
    while (!ctx.Done()) {
      // Sleeps before the first pass, since syncShopTypeLayoutAtStart has just done the same work.
      ctx.SleepFor(kReconcilePeriod);
      // ctx may have ended during the sleep, so it is tested again before the store is touched.
      // Without a settings store there is nothing to compare with, and the task ends for good.
      if (ctx.Done() || !deps.Settings) break;
      // Keeps plug-ins from being reloaded in the middle of a sale. The skipped pass is not made
      // up at once: the next try comes after another full period.
      if (deps.Engine && !deps.Engine->Lines().empty()) continue;  // a sale is under way
      auto stored = deps.Settings->Get(ctx, "shop.type");
      if (!stored) {
        logging::L().Warnf("shop_type layout: could not read shop_type: {}", stored.error());
        continue;
      }
      std::string type(TrimSpace(stored->value_or("")));
      auto changed = syncBuiltinLayout(ctx, deps, type);
      bool reload = false;
      if (!changed) {
        // An error that stays the same is logged and followed by a reload once, not on each pass.
        // A sync failing alike for ten minutes makes about 20 passes but one warning; another shop
        // type or error text counts as new.
        std::string now = type + "\n" + changed.error().message();
        if (now != fingerprint) {
          logging::L().Warnf("shop_type layout: could not sync builtin layout for shop_type {}: {}", Quote(type),
                             changed.error());
          reload = true;
        }
        fingerprint = now;
      } else {
        // Forgetting the old error after a good sync means that the same failure is logged again
        // if it returns later.
        fingerprint.clear();
        reload = *changed;
      }
      if (!reload) continue;
      if (auto st = deps.ReloadPlugins(ctx, plugins); !st) {
        logging::L().Warnf("shop_type layout: could not reload plugins after layout sync: {}", st.error());
      } else if (changed) {
        // A reload can also follow a failed sync, and then the layout must not be reported as
        // matching.
        logging::L().Infof("shop_type layout: builtin layout now matches shop_type {}", Quote(type));
      }
    }
  });
}

Result<coreviews::ShopContextRow> shopContextView(const Context& ctx, db::DB& db) {
  settings::Store store(db);
  auto name = store.Get(ctx, "store.name");
  if (!name) return Fail(name.error());
  auto code = store.Get(ctx, "store.currency");
  if (!code) return Fail(code.error());
  // The active currency stands in when the stored code is unset or blank, so the row has a code
  // and decimals either way.
  l10n::CurrencyInfo currency = l10n::ActiveCurrency();
  if (*code && !TrimSpace(**code).empty()) currency = l10n::CurrencyByCode(**code);
  std::string locale = l10n::DefaultLocale();
  // An unset store name becomes an empty string, not an error; an empty default locale becomes
  // "en".
  return coreviews::ShopContextRow{.StoreName = *name ? std::string(TrimSpace(**name)) : std::string(),
                                   .TillName = DeviceNameIn(ctx, store),
                                   .CurrencyCode = currency.Code,
                                   .CurrencyDecimals = currency.Decimals,
                                   .Locale = locale.empty() ? std::string("en") : locale};
}

Result<coreviews::ShopContextRow> ViewShopFacts::ShopContext(const Context& ctx, db::DB& db) const {
  return shopContextView(ctx, db);
}

std::string ViewShopFacts::SettingText(std::string_view key) const {
  auto catalogue = l10n::Catalogue();
  return catalogue ? catalogue->T("en", key).str() : std::string(key);
}

}  // namespace cv::pages::settingscreens
