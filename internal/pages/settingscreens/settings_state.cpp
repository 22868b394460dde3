/*
 * Handles the posts that change the shop's running state: the shop card, the theme, the raw key
 * editor, and the notices on pending base plug-ins and TSE provisioning. A state save checks the
 * input and the right to act, stores the values, then puts the resulting RuntimeState in force.
 * The card and the raw editor share the steps around a country change: prepareCountryChange before
 * the save, followCountryChange after it. An additional till, known by its primary URL, skips the
 * local clearing and follow-up, and raises the language generation when it takes an installed
 * language.
 */
#include "internal/pages/settingscreens/settings_state.h"
#include "internal/db/db.h"
#include "internal/pages/sale_support.h"
#include "internal/pages/settingscreens/base_plugins.h"
#include "internal/pages/settingscreens/settings_language.h"
#include "internal/pages/settingscreens/settings_support.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/settingscreens/country_settings_page.h"
#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/display_mode.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/locale_generation.h"
#include "internal/pages/sale_support.h"
#include "internal/pages/settingscreens/settings_support.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/signing/fiscal_country_change.h"
#include "internal/fiscal/market_rules.h"
#include "internal/pages/settingscreens/settings_shop.h"
#include "internal/pages/setting_words.h"
#include "internal/pages/themes.h"
#include "internal/pages/till_role.h"
#include "internal/pages/settingscreens/settings_data_cards.h"
#include "internal/pages/settingscreens/tax_autoinstall.h"
#include "internal/pages/signing/tse_identity.h"
#include "internal/pages/signing/tse_provisioning.h"
#include "internal/pages/papers/voucher_slip_text.h"
#include "internal/settings/country_settings.h"
#include "internal/settings/store.h"
#include "internal/taxrate/taxrate.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::settingscreens {

namespace {

// Shared by the shop card and the raw editor; both spell the three values out in their error text,
// so a new one must be added there too.
constexpr std::string_view kCurrencyDisplays[] = {"auto", "symbol", "code"};
// "display.mode" as stored: "" is the register too.
constexpr std::string_view kStoredDisplayModes[] = {"", "register", "backoffice", "self_order"};

// An empty primary URL means a main or single till. The answer decides whether this till clears
// fiscal records and follows a country change itself.
bool additionalTill(const Context& ctx, const Deps& deps) { return !deps.SyncPrimaryURL(ctx).empty(); }

// Cuts at the first hyphen or underscore and lowercases: "de-AT" and "DE_at" both give "de". A tag
// with neither is taken whole, since npos as a length reaches to the end.
std::string baseLanguage(std::string_view tag) {
  size_t cut = tag.find_first_of("-_");
  return ToLowerASCII(tag.substr(0, cut));
}

// The stored value, "" when absent; a read error is logged as the caller says.
std::string settingOrEmpty(const Context& ctx, const Deps& deps, std::string_view key, bool* failed = nullptr) {
  // Without a store the key reads as absent and failed is left untouched.
  if (!deps.Settings) return {};
  auto v = deps.Settings->Get(ctx, key);
  if (!v) {
    // The returned text is "" for an absent key and for a failed read alike; a caller that must
    // tell them apart passes failed.
    if (failed) *failed = true;
    logging::L().Warnf("settings: read {}: {}", key, v.error());
    return {};
  }
  return v->value_or("");
}

// Anything else, such as "yes" or "", counts as false.
bool truthy(std::string_view v) { return EqualFoldASCII(v, "true") || v == "1" || v == "on"; }

// The locally stored language generation plus one, as decimal text; none when
// it cannot be read.
std::optional<std::string> nextLocaleGeneration(const Context& ctx, const Deps& deps) {
  auto v = deps.Settings->Get(ctx, "store.locale_generation");
  // A failed read gives none, not a first generation: restarting the count could land on a number
  // already used.
  if (!v) {
    logging::L().Errorf("settings: read {}: {}", "store.locale_generation", v.error());
    return std::nullopt;
  }
  int64_t gen = 0;
  std::string_view text = TrimSpace(v->value_or(""));
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), gen);
  if (ec != std::errc() || end != text.data() + text.size()) gen = 0;
  return std::to_string(gen + 1);
}

// Without a database, or when the read fails, the result is none, and the callers go on as for a
// country with no known default language.
std::optional<settings::CountrySetting> countryRow(const Context& ctx, const Deps& deps, std::string_view code) {
  if (!deps.Db) return std::nullopt;
  auto row = settings::CountrySettingsRepo().Get(ctx, *deps.Db, code);
  if (!row) {
    logging::L().Warnf("settings: read country settings {}: {}", code, row.error());
    return std::nullopt;
  }
  return *row;
}

// The country's default locale when the shop never confirmed a language of
// its own and the default may be preset and differs from the current one.
std::string derivedLocaleForCountry(const Context& ctx, const Deps& deps, std::string_view country,
                                    std::string_view current) {
  bool failed = false;
  if (truthy(settingOrEmpty(ctx, deps, "store.locale_confirmed", &failed)) && !failed) return {};
  auto row = countryRow(ctx, deps, country);
  // No row, the language already in use, and one that may not be preset all give "", which the
  // callers take as no change of language.
  if (!row || row->DefaultLocale == current || !localeSafeToPreset(row->DefaultLocale)) return {};
  return row->DefaultLocale;
}

// Must be asked while s still holds the country being left, so both callers do it before the new
// state is installed.
bool countryChanging(const RuntimeState& s, std::string_view next) { return signing::countryChanging(s.Country, next); }

// What follows a country change on a till of its own: the new market's base
// plug-ins (the plug-in installer does not exist on this build), the
// customers' phone numbers in its format, and, before the first sale, its
// tax codes and its rate (unless the same change chose one).
void followCountryChange(const Context& ctx, const Deps& deps, std::string_view country,
                         countrytax::ShopRate rate = countrytax::ShopRate::kFollow) {
  // The shop card passes kChosen when its form gave a tax rate as well. The raw editor writes one
  // key at a time and leaves the default.
  followCountryTaxCodes(ctx, deps, country, rate);
  startCustomerPhoneE164BackfillForCountryChange(deps);
  queueBasePluginsForCountryChange(ctx, deps, country);
}

// The shared answer for a failed save: status 500 with the same message key whatever the cause.
// The component tells the callers apart.
void saveFailed(http::ResponseWriter& w, http::Request& r, std::string_view component, const Error& err) {
  LogAndLocalizedError(w, r, 500, "settings.error.save_failed", component, err);
}

// ---- POST /api/settings/save ------------------------------------------------

struct saveDetails {
  // Starts as an empty object, not JSON null, so a form that changes nothing is still audited with
  // {}.
  nlohmann::json details = nlohmann::json::object();
  // Set when an installed language was picked. If it stays false although the form had a pick,
  // storeSave tries to queue that language's install.
  bool locale_applied = false;
  bool country_changed = false;
  bool rate_chosen = false;  // the form gave the shop's rate
  std::string generation;  // written on an additional till
};

// What the shop card's form asks to change, each field trimmed; "" leaves
// that part of the state as it is.
struct storeSaveForm {
  std::string display, currency, country, pick, region, tax;
};

storeSaveForm readStoreSaveForm(http::Request& r) {
  auto trimmed = [&r](std::string_view key) { return std::string(TrimSpace(r.form().Get(key))); };
  return {.display = trimmed("currency_display"),
          .currency = trimmed("currency"),
          .country = trimmed("country"),
          .pick = trimmed("locale"),
          .region = trimmed("region"),
          .tax = trimmed("taxRatePct")};
}

// The manager's PIN asked for, the form's fields carried as they came.
void askStoreSaveElevation(http::ResponseWriter& w, http::Request& r, std::string_view locale,
                           const elevationCheck& check) {
  std::vector<elevationHiddenField> hidden;
  // A field that readStoreSaveForm reads must be in this list too, or its change is lost when the
  // form is posted again with the PIN.
  for (std::string_view f : {"currency", "currency_display", "country", "region", "taxRatePct", "locale"}) {
    hidden.push_back({std::string(f), std::string(r.form().Get(f))});
  }
  renderElevationPrompt(w, r, "/api/settings/save", "#settings-save-msg",
                        l10n::T(locale, "elevation.summary.store_save").str(), hidden, check);
}

// Before the shop's country changes: the owner's fiscal right where it is
// needed, then on a till of its own the records of the market being left
// cleared. False when refused or failed, and answered.
bool prepareCountryChange(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view country,
                          bool additional) {
  // False here means the request has been answered, so the caller has nothing left to do but
  // return.
  if (!signing::requireFiscalAuthorityForCountryChange(w, r, deps, country)) return false;
  if (additional) return true;
  // Clearing comes before the save, so a failure here ends the request with the old country still
  // in place.
  if (auto st = signing::clearFiscalStateForCountryChange(r.context(), deps, settingsActorID(r), country); !st) {
    saveFailed(w, r, "settings", st.error());
    return false;
  }
  return true;
}

// The state a save installs, worked out from the one in force: only what the
// form gave changes, and the details say what did.
struct storeSaveChange {
  // The references point into the running storeSave, whose form and request must outlive this
  // object.
  const Context& ctx;
  const Deps& deps;
  const storeSaveForm& form;
  bool additional = false;

  // Works on next in a fixed order: the country goes in before the language pick, because
  // applyLocalePick looks up the default of next.Country. If the form gives a new country whose
  // default is "de-AT" together with the pick "de", the pick can resolve to "de-AT". Keys put into
  // implied are stored along with the state.
  saveDetails apply(const RuntimeState& old_state, RuntimeState& next, SettingsKV& implied) const {
    saveDetails out;
    if (!form.currency.empty()) {
      // Takes the code as the currency table spells it, not as the form did.
      next.Currency = l10n::CurrencyByCode(form.currency).Code;
      out.details["currency"] = next.Currency;
      // Any currency given in the form counts as confirmed, even the one already in force.
      implied["store.currency_confirmed"] = "true";
    }
    if (!form.display.empty()) {
      next.CurrencyDisplay = form.display;
      out.details["currency_display"] = form.display;
    }
    if (!form.country.empty()) applyCountry(old_state, next, out);
    if (!form.region.empty()) {
      next.Region = form.region;
      out.details["region"] = form.region;
    }
    if (!form.pick.empty()) applyLocalePick(old_state, next, implied, out);
    if (int64_t bp = 0; !form.tax.empty() && taxrate::ParsePercent(form.tax, bp)) {
      next.TaxRateBP = bp;
      // Set even when the rate equals the old one: a rate given together with a new country is the
      // shop's choice, and followCountryChange is told so.
      out.rate_chosen = true;
      out.details["tax_rate_pct"] = taxrate::FormatPercent(bp);
    }
    return out;
  }

  // The new country brings its language when no language was picked with it.
  void applyCountry(const RuntimeState& old_state, RuntimeState& next, saveDetails& out) const {
    // Compared with the old state, because the next line overwrites the country in next.
    out.country_changed = countryChanging(old_state, form.country);
    next.Country = form.country;
    out.details["country"] = form.country;
    // A pick in the same form wins over the country's own language; apply handles it after this
    // method.
    if (!form.pick.empty()) return;
    std::string derived = derivedLocaleForCountry(ctx, deps, form.country, old_state.Locale);
    // No confirmation is implied here, unlike for a picked language, so a later country change may
    // bring its own language again.
    if (!derived.empty()) {
      next.Locale = derived;
      out.details["locale"] = derived;
    }
  }

  // An installed language becomes the shop's, confirmed; an additional till
  // raises the language generation with it.
  void applyLocalePick(const RuntimeState& old_state, RuntimeState& next, SettingsKV& implied,
                       saveDetails& out) const {
    // A language without its catalogue is downloaded first (after the save).
    if (!l10n::InstalledLocale(form.pick)) return;
    // A bare pick may keep the region of a language the shop has confirmed: with "de-AT"
    // confirmed, "de" stays "de-AT". An unconfirmed language is passed as "", which leaves the
    // country's default as the only source of a region.
    std::string confirmed =
        truthy(settingOrEmpty(ctx, deps, "store.locale_confirmed")) ? old_state.Locale : std::string();
    auto row = countryRow(ctx, deps, next.Country);
    next.Locale = resolveShopLocalePick(form.pick, confirmed, row ? row->DefaultLocale : "");
    // Records the resolved language, which may carry a region the form did not name.
    out.details["locale"] = next.Locale;
    implied["store.locale_confirmed"] = "true";
    out.locale_applied = true;
    if (!additional) return;
    // When the generation cannot be read, the language is still saved; out.generation stays empty
    // and the running generation is left as it is.
    if (auto gen = nextLocaleGeneration(ctx, deps)) {
      implied["store.locale_generation"] = *gen;
      out.generation = *gen;
    }
  }
};

// The saved state put in force: what follows a country change on a till of
// its own, the money formats, the default language, the language generation
// or the remembered language choices withdrawn, and the sale engines' money
// settings.
void putSavedStateInForce(const Context& ctx, const Deps& deps, const SaleServices& sale, const RuntimeState& installed,
                          const saveDetails& out, bool additional) {
  // An additional till stores the country but does none of the local follow-up.
  if (out.country_changed && !additional) {
    followCountryChange(ctx, deps, installed.Country,
                        out.rate_chosen ? countrytax::ShopRate::kChosen : countrytax::ShopRate::kFollow);
  }
  InitCurrencyFromState(installed);
  // An empty locale in the state leaves the running default alone.
  if (!installed.Locale.empty()) l10n::SetDefaultLocale(installed.Locale);
  if (out.locale_applied) {
    if (!out.generation.empty()) {
      // The text comes from std::to_string in nextLocaleGeneration, so it reads back as a number.
      l10n::SetLocaleGeneration(std::stoll(out.generation));
    } else if (!additional) {
      // A till of its own withdraws the remembered choices directly. An additional till whose
      // generation could not be read does neither.
      retireLocaleOverrides(ctx, deps.Settings.get());
    }
  }
  // Comes last, so the engines are set up after the new country's tax codes and rate have been
  // followed.
  applyEngineConfig(ctx, deps, sale);
}

void storeSave(http::ResponseWriter& w, http::Request& r, const Deps& deps, const DeviceServices& devices,
               const SaleServices& sale) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string locale = l10n::RequestLocale(r);
  storeSaveForm form = readStoreSaveForm(r);
  // This check and the currency's come before the elevation, so nobody is asked for a PIN for a
  // form that would be refused anyway.
  if (!form.display.empty() && !oneOf(form.display, kCurrencyDisplays)) {
    return http::PlainError(w, "currency_display must be one of auto, symbol, code", 400);
  }
  // A code outside the table would format every price with a made-up symbol
  // and two decimals.
  if (!form.currency.empty() && !l10n::IsKnownCurrency(form.currency)) {
    return http::PlainError(w, "unknown currency", 400);
  }

  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) return askStoreSaveElevation(w, r, locale, check);

  const Context& ctx = r.context();
  bool additional = additionalTill(ctx, deps);
  if (!form.country.empty()) {
    // Normalised in place, so the authority check, the comparison with the old country and the
    // stored value all see the same spelling.
    form.country = settings::normaliseCountryCode(form.country);
    if (!prepareCountryChange(w, r, deps, form.country, additional)) return;
  }

  // Filled by the callback and by updateRuntimeState below; both are read only after the save has
  // succeeded.
  saveDetails out;
  RuntimeState installed;
  const storeSaveChange change{.ctx = ctx, .deps = deps, .form = form, .additional = additional};
  auto st = updateRuntimeState(
      ctx, deps, check,
      [&](const RuntimeState& old_state, RuntimeState& next, SettingsKV& implied) -> Status {
        // The change is worked out from the state handed in at the time of the save, not from one
        // read earlier in the request, so fields the form leaves blank keep the value they have at
        // that moment.
        out = change.apply(old_state, next, implied);
        return Ok();
      },
      &installed);
  if (!st) {
    // When this returns true the request is answered already; other errors get the general save
    // failure.
    if (respondSettingsSyncError(w, r, st.error())) return;
    return saveFailed(w, r, "settings: save shop state", st.error());
  }
  // Uses the installed state, not the form, since the language or currency may have been resolved
  // to something else.
  putSavedStateInForce(ctx, deps, sale, installed, out, additional);
  if (out.locale_applied) {
    // An installed language is in force now, so a switch still waiting from an earlier pick must
    // not take over later.
    clearLanguageSwitchPending(ctx, deps);
  } else if (!form.pick.empty() && queueSettingsLanguageInstall(ctx, deps, devices, form.pick)) {
    // Present only when an install was queued, which sets it apart from "locale", the entry for a
    // language already applied.
    out.details["locale_install"] = baseLang(form.pick);
  }
  // Written last, because the language step above may still add to the details.
  settingsAudit(r, deps, check, "settings", "-", "store_settings_saved", out.details);
  settingsRespondSaved(w, r, check);
}

// ---- /api/settings/theme ----------------------------------------------------

void theme(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  // This route offers no PIN prompt: a user without the right gets a 403 at once.
  if (!canPerform(deps, r, "settings")) {
    return http::PlainError(w, l10n::T(locale, "common.error.manager_or_admin_required").str(), 403);
  }
  std::string value = formField(r, "theme");
  // No theme given is not an error; nothing is saved and the answer is the same empty 204 as after
  // a save.
  if (value.empty()) {
    w.WriteHeader(204);
    return;
  }
  if (!themeAvailable(r.context(), deps, value)) return http::PlainError(w, "unknown theme", 400);
  RuntimeState installed;
  // The right was settled by canPerform above, so the save is handed a check that already says
  // allowed.
  auto st = updateRuntimeState(
      r.context(), deps, elevationCheck{.Outcome = elevationOutcome::kAllowed},
      [&value](const RuntimeState&, RuntimeState& next, SettingsKV&) {
        next.Theme = value;
        return Ok();
      },
      &installed);
  if (!st) {
    if (respondSettingsSyncError(w, r, st.error())) return;
    return saveFailed(w, r, "settings: save theme", st.error());
  }
  // Reached only after the save, so a failed one leaves the theme on show unchanged.
  render::InitTheme(installed.Theme);
  w.WriteHeader(204);
}

// ---- POST /api/settings/upsert ----------------------------------------------

// Keys of the till's identity, its link to other tills and the cloud, its
// backups, updates and set-up: each has its own route, or none at all.
bool refusedUpsertKey(std::string_view key) {
  // This exception has to stand before the loop, where the "marketplace." prefix would refuse it.
  if (key == "marketplace.store_id") return false;
  for (std::string_view prefix : {"sync.", "backup.", "restore.", "marketplace.", "cloudsync.", "entitlement.",
                                  "setup.", "update.", "till_identity."}) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

// Runtime-state keys whose card validates them and applies their effect.
bool cardOnlyKey(std::string_view key) {
  // Every key under "kiosk." is covered, so a new one is kept out of the raw editor without a
  // change here.
  return key == "auth.idle_lock_minutes" || key.starts_with("kiosk.") || key == "display.ui_scale" ||
         key == "display.osk" || key == "display.basket_panel_width_rem";
}

// Takes the posture's family, not the typed key, because the value may be stored under a
// different, concrete key. For these five, upsert asks for the fiscal right of the signed-in user
// even after a PIN was accepted.
bool fiscalAuthorityKey(std::string_view family) {
  return family == "fiscal.system_of_record" || family == "fiscal.signing_device_configured" ||
         family == "fiscal.signing_override_actor" || family == "fiscal.signing_override_until" ||
         family == "fiscal.signing_override_reason";
}

struct upsertValue {
  // Starts as the form's text. refuseUpsertValue may replace it with a cleaned form, and that is
  // what gets stored, audited and applied.
  std::string stored;
  int64_t bp = 0;  // the parsed rate of the two rate keys
};

// The per-key check of the raw editor: the value as stored, or the refusal
// answered (true).
bool refuseUpsertValue(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view family,
                       std::string_view key, upsertValue& v) {
  std::string locale = l10n::RequestLocale(r);
  // Returns true so that a branch can answer and stop in one statement.
  auto refuse = [&](std::string_view msg_key, int status = 400) {
    render::RefuseText(w, l10n::T(locale, msg_key), status);
    return true;
  };
  // A reference to v.stored, not a copy: once a branch assigns the cleaned text, value shows that
  // text as well.
  const std::string& value = v.stored;
  if (key == "receipt.voucher_slip_text") {
    // Cleaned and limited as the receipt designer's card does it.
    auto clean = papers::normalizeVoucherSlipText(value);
    if (!clean) {
      render::RefuseText(w, papers::voucherSlipTextTooLongMsg(locale), 422);
      return true;
    }
    v.stored = *clean;
  } else if (key == "till.name") {
    auto clean = validateTillName(value);
    if (!clean) return refuse("common.error.name_invalid_characters");
    v.stored = *clean;
  } else if (key == "store.name") {
    auto checked = config::CheckStoreName(value);
    if (!checked) {
      // Invalid characters get the message the till's name uses; the other refusals keep the
      // wording of the shop card.
      return refuse(Is(checked.error(), config::ErrStoreNameInvalid) ? "common.error.name_invalid_characters"
                                                                      : storeNameErrorKey(checked.error()));
    }
    v.stored = *checked;
  } else if (key == "store.service_charge_rate_pct") {
    // The parsed rate goes to v.bp for the runtime state, while the text is stored as it was
    // given.
    if (!ParseServiceChargeRateBasisPoints(value, v.bp)) return refuse("settings.service_charge.invalid_rate");
    // A rate of 0 passes even where a service charge is forbidden, so a charge set earlier can
    // still be taken off.
    if (v.bp > 0 && ServiceChargeForbidden(deps.CurrentState().Country)) {
      return refuse("settings.service_charge.tr_forbidden");
    }
  } else if (key == "store.tax_rate") {
    if (!taxrate::ParsePercent(value, v.bp)) return refuse("taxcodes.err.invalid_rate");
    // The stored text is written from the parsed number, so different ways of typing one rate end
    // up the same.
    v.stored = taxrate::FormatPercent(v.bp);
  } else if (key == "store.currency_display") {
    if (!oneOf(value, kCurrencyDisplays)) {
      http::PlainError(w, "mode must be one of auto, symbol, code", 400);
      return true;
    }
  } else if (key == "sale.browsing_mode") {
    if (!oneOf(value, kBrowsingModes)) {
      http::PlainError(w, "mode must be one of category_tabs, all_filter_chips, strip_overflow", 400);
      return true;
    }
  } else if (key == "display.mode") {
    if (!oneOf(value, kStoredDisplayModes)) return refuse("settings.display.err_invalid_mode");
    // A satellite takes self_order and nothing else, so "" and "register" are refused there as
    // well. An additional till takes the other modes but not self_order. Any other role may use
    // all of them.
    std::string role = ownTillRole(r.context(), deps);
    if (role == "satellite" && value != "self_order") return refuse("settings.display.satellite_mode_blocked");
    if (role == "additional" && value == "self_order") return refuse("settings.display.additional_kiosk_use_profile");
  } else if (key == "fiscal.signing_override_actor" || key == "fiscal.signing_override_until" ||
             key == "fiscal.signing_override_reason") {
    if (!value.empty()) {
      http::PlainError(w, "fiscal override state is managed via POST /api/fiscal/signing-override", 400);
      return true;
    }
  } else if (family == "fiscal.signing_device_failing_since") {
    http::PlainError(w, "fiscal.signing_device_failing_since is not settable via this endpoint", 400);
    return true;
  }
  // A key without a rule above is accepted, with its value as given.
  return false;
}

// Copies the one written key into the matching field. Keys without a branch are stored settings
// with no field to update here, and leave the state as it was.
void applyUpsertToState(RuntimeState& s, std::string_view key, const upsertValue& v, std::string_view derived) {
  const std::string& value = v.stored;
  if (key == "theme") {
    s.Theme = value;
  } else if (key == "store.locale") {
    // The state takes the language only if it is installed; otherwise the running one stays.
    if (l10n::InstalledLocale(value)) s.Locale = value;
  } else if (key == "store.region") {
    s.Region = value;
  } else if (key == "store.country") {
    s.Country = value;
    // A country may bring a language with it; an empty derived leaves the locale alone.
    if (!derived.empty() && derived != s.Locale) s.Locale = std::string(derived);
  } else if (key == "store.currency") {
    s.Currency = value;
  } else if (key == "store.tax_rate") {
    // The number was parsed by refuseUpsertValue, which must have run first; otherwise bp is still
    // 0. The same holds for the service charge.
    s.TaxRateBP = v.bp;
  } else if (key == "sale.browsing_mode") {
    s.BrowsingMode = value;
  } else if (key == "store.tax_inclusive") {
    s.TaxInclusive = truthy(value);
  } else if (key == "store.currency_display") {
    s.CurrencyDisplay = value;
  } else if (key == "pos.allow_negative_inventory") {
    s.AllowNegativeInventory = truthy(value);
  } else if (key == "store.service_charge_rate_pct") {
    s.ServiceChargeRateBasisPoints = v.bp;
  }
}

// One write of the raw editor: the key, its checked value, and what comes
// along with it.
struct upsertWrite {
  // The key as the form named it. The write itself goes to posture.Concrete, while this one picks
  // the rules and effects.
  std::string key;
  upsertValue v;
  bool additional = false;
  bool country_changed = false;
  std::string derived;     // the new country's language, when it presets one
  std::string generation;  // the language generation an additional till writes with a new language
};

// The two fiscal postures whose changes have audit rows of their own.
bool fiscalPostureRow(std::string_view family) {
  // upsert reads the old value for exactly the keys this accepts, and auditUpsert compares it for
  // the same ones, so both must use this test.
  return family == "fiscal.system_of_record" || family == "fiscal.signing_device_configured";
}

// An additional till taking an installed language raises the language
// generation with it; "" otherwise.
std::string upsertLocaleGeneration(const Context& ctx, const Deps& deps, const upsertWrite& u) {
  if (u.key == "store.locale" && u.additional && l10n::InstalledLocale(u.v.stored)) {
    // If the generation cannot be read, the language is written without a new one.
    if (auto gen = nextLocaleGeneration(ctx, deps)) return *gen;
  }
  return {};
}

// The keys a write stores: the concrete key and the ones it implies.
std::map<std::string, std::string> upsertedValues(const fiscalPostureKey& posture, const upsertWrite& u) {
  // The implied keys share the map with the written one, so a single saveShopSettings call takes
  // them all. Writing "store.currency", for example, also stores "store.currency_confirmed" as
  // "true".
  std::map<std::string, std::string> values = {{posture.Concrete, u.v.stored}};
  if (u.key == "store.currency") values["store.currency_confirmed"] = "true";
  if (!u.derived.empty()) values["store.locale"] = u.derived;
  if (!u.generation.empty()) values["store.locale_generation"] = u.generation;
  return values;
}

// Stores the write, then installs the runtime state it changes.
Result<RuntimeState> storeUpsert(const Context& ctx, const Deps& deps, const elevationCheck& check,
                                 const std::map<std::string, std::string>& values, const upsertWrite& u) {
  // The raw editor writes keys the runtime state holds: it waits for any
  // state save under way, so neither writes back the other's old value.
  auto lock = lockStateSaves();
  // Storing comes first: when it fails, the runtime state has not been touched.
  if (auto st = saveShopSettings(ctx, deps, values, check); !st) return Fail(st.error());
  std::string derived = u.derived;
  // An additional till gets no derived language from upsert. The locale found in the store after
  // the save is used instead, provided it may be preset.
  if (u.key == "store.country" && u.additional) {
    std::string stored_locale = settingOrEmpty(ctx, deps, "store.locale");
    if (localeSafeToPreset(stored_locale)) derived = stored_locale;
  }
  // Still under the lock, so no other state save comes between the stored values and the state
  // built from them.
  return deps.UpdateState([&](RuntimeState& s) { applyUpsertToState(s, u.key, u.v, derived); });
}

// A fiscal posture's change gets its own audit row, naming both values; a
// posture written unchanged gets none. Any other key gets the setting's row.
void auditUpsert(http::Request& r, const Deps& deps, const elevationCheck& check, const fiscalPostureKey& posture,
                 const upsertWrite& u, const std::string& before) {
  if (!fiscalPostureRow(posture.Family)) {
    settingsAudit(r, deps, check, "settings", u.key, "setting_upserted", {{"key", u.key}, {"value", u.v.stored}});
    return;
  }
  // Compares the stored text before and after; before was read ahead of the save.
  if (before == u.v.stored) return;
  std::string actor = auth::UserID(r);
  std::string_view action =
      posture.Family == "fiscal.system_of_record" ? "system_of_record_changed" : "tse_configured_changed";
  Status st = writeAudit(r.context(), *deps.Db, actor, "", "fiscal_settings", posture.Concrete, action,
                         {{"actor", actor}, {"from", before}, {"to", u.v.stored}});
  // The setting is already stored by now, so a missing audit row is logged and does not fail the
  // request.
  if (!st) {
    logging::L().Errorf("fiscal settings: audit log for {} ({} -> {}) failed: {}", posture.Concrete, before,
                        u.v.stored, st.error());
  }
}

// What the stored key changes in the running till.
void putUpsertInForce(const Context& ctx, const Deps& deps, const SaleServices& sale, const upsertWrite& u,
                      const RuntimeState& state) {
  const std::string& key = u.key;
  const std::string& value = u.v.stored;
  if (key == "theme") render::InitTheme(state.Theme);
  if (key == "display.mode") {
    // The register is handed over as an empty mode, so "register" and "" come out the same.
    render::InitDisplayMode(value == "register" ? std::string_view() : std::string_view(value));
  }
  if (key == "store.locale") {
    // Takes the locale from the state, not the typed value: for a language that is not installed
    // the state has kept its old one.
    if (!state.Locale.empty()) l10n::SetDefaultLocale(state.Locale);
    if (!u.generation.empty()) {
      l10n::SetLocaleGeneration(std::stoll(u.generation));
    } else if (l10n::InstalledLocale(value)) {
      retireLocaleOverrides(ctx, deps.Settings.get());
    }
  }
  if (key == "store.currency" || key == "store.currency_display") InitCurrencyFromState(state);
  if (key == "sale.order_type_prompt") {
    // A value outside the known modes counts as "top".
    render::InitOrderTypePromptMode(oneOf(value, kOrderTypePromptModes) ? std::string_view(value) : "top");
  }
  if (key == "store.country" || key == "store.tax_rate" || key == "store.tax_inclusive" ||
      key == "store.service_charge_rate_pct") {
    // A new country may have changed the locale too, so the default language is set again here.
    if (!state.Locale.empty()) l10n::SetDefaultLocale(state.Locale);
    // Before the engines are configured, because it can change the tax codes and the rate they
    // work with.
    if (u.country_changed && !u.additional) followCountryChange(ctx, deps, state.Country);
    applyEngineConfig(ctx, deps, sale);
  }
}

// The kiosk must not keep the operator's session.
void endOperatorSession(http::ResponseWriter& w, http::Request& r, const Deps& deps, const elevationCheck& check) {
  if (auto token = r.Cookie("cv_session"); token && deps.AuthSvc) {
    // Ends the session on the till's side; the header below makes the browser forget the cookie.
    deps.AuthSvc->Logout(r.context(), *token);
    settingsAudit(r, deps, check, "user", settingsActorID(r), "self_order_session_revoked", nullptr);
  }
  // Max-Age=0 expires the cookie at once. It is sent even when no session was found to end.
  w.header().Add("Set-Cookie", "cv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

void upsert(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string locale = l10n::RequestLocale(r);
  const Context& ctx = r.context();
  upsertWrite u{.key = formField(r, "key"), .v = {.stored = formField(r, "value")}};
  // A reference into u, so u has to stay in place for the rest of the handler.
  const std::string& key = u.key;
  if (key.empty()) return http::PlainError(w, "key required", 400);
  // The refusals by key come before the value is looked at and before a PIN is asked for.
  if (refusedUpsertKey(key)) return http::PlainError(w, "this setting cannot be edited here", 403);
  if (cardOnlyKey(key)) return render::RefuseText(w, l10n::T(locale, "settings.error.use_card"), 400);
  if (key == "store.report_retention_mode") {
    return http::PlainError(w, l10n::T(locale, "settings.retention.err_use_retention_card").str(), 403);
  }
  // Family picks the rules that apply to the key; Concrete is the key the value is stored under.
  fiscalPostureKey posture = resolveFiscalPostureKey(deps, key);
  if (refuseUpsertValue(w, r, deps, posture.Family, key, u.v)) return;
  // Done ahead of the elevation check, so the prompt shows and carries the country as it will be
  // stored.
  if (key == "store.country") u.v.stored = settings::normaliseCountryCode(u.v.stored);

  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    // The cleaned value is posted back and goes through refuseUpsertValue again, so what that
    // function writes into stored must also pass its own check.
    elevationHiddenField hidden[] = {{"key", key}, {"value", u.v.stored}};
    return renderElevationPrompt(w, r, "/api/settings/upsert", "#settings-upsert-msg",
                                 l10n::Tf(locale, "elevation.summary.setting_upsert", key, u.v.stored), hidden,
                                 check);
  }
  // A manager's PIN does not lend the owner's fiscal right.
  if (fiscalAuthorityKey(posture.Family) && !canPerform(deps, r, "fiscal_tse_override")) {
    return render::RenderError(w, r, 403, "fiscaldevice.error.owner_required");
  }
  u.additional = additionalTill(ctx, deps);
  if (key == "store.country") {
    // The current state still holds the old country here; after storeUpsert the comparison would
    // find no change.
    u.country_changed = countryChanging(deps.CurrentState(), u.v.stored);
    if (!prepareCountryChange(w, r, deps, u.v.stored, u.additional)) return;
    // Worked out before the save, so that the language is stored together with the country. On an
    // additional till storeUpsert picks the language up instead.
    if (!u.additional) u.derived = derivedLocaleForCountry(ctx, deps, u.v.stored, deps.CurrentState().Locale);
  }
  // Has to be read before the save overwrites it. The other keys need no old value, so no read is
  // spent on them.
  std::string before = fiscalPostureRow(posture.Family) ? settingOrEmpty(ctx, deps, posture.Concrete) : std::string();
  // Depends on u.additional and on the checked value, so it comes after both are settled.
  u.generation = upsertLocaleGeneration(ctx, deps, u);

  auto state = storeUpsert(ctx, deps, check, upsertedValues(posture, u), u);
  if (!state) {
    if (respondSettingsSyncError(w, r, state.error())) return;
    return saveFailed(w, r, "settings_fiscal", state.error());
  }
  auditUpsert(r, deps, check, posture, u, before);
  // Runs on the state storeUpsert returned, so the effects match what was installed.
  putUpsertInForce(ctx, deps, sale, u, *state);
  // Must come before the answer is written, because it adds a Set-Cookie header.
  if (key == "display.mode" && u.v.stored == "self_order") endOperatorSession(w, r, deps, check);
  settingsRespondSaved(w, r, check);
}

// ---- The notices ------------------------------------------------------------


void dismissPendingBasePlugin(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string locale = l10n::RequestLocale(r);
  const Context& ctx = r.context();
  auto list = loadPendingBasePlugins(ctx, deps);
  if (!list) {
    return saveFailed(w, r, "settings: read pending base plugins", list.error());
  }
  std::string type = formField(r, "canonical_type"), loc = formField(r, "locale"), market = formField(r, "market");
  // The form does not say whether an entry was prompted, so of two entries that differ only in
  // that, the first is taken.
  auto match = std::find_if(list->begin(), list->end(), [&](const basePluginSpec& e) {
    return e.CanonicalType == type && e.Locale == loc && e.Market == market;
  });
  if (match == list->end()) return http::PlainError(w, "unknown pending base plugin", 400);
  // Copied, because the erase further down moves the list's elements and match would no longer
  // point at this entry.
  basePluginSpec entry = *match;
  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    elevationHiddenField hidden[] = {{"canonical_type", type}, {"locale", loc}, {"market", market}};
    return renderElevationPrompt(w, r, "/api/settings/dismiss-pending-base-plugin",
                                 "[id='pending-plugin-msg-" + type + "']",
                                 l10n::Tf(locale, "elevation.summary.dismiss_pending_base_plugin", type), hidden,
                                 check);
  }
  // Holds for an unprompted tax entry that names a market. Dismissing such an entry for "DE" also
  // removes an unprompted one for "AT", while a prompted tax entry and the other types stay.
  bool decline_tax = entry.CanonicalType == "tax" && !entry.Market.empty() && !entry.Prompted;
  std::erase_if(*list, [&](const basePluginSpec& e) {
    bool same = e.CanonicalType == entry.CanonicalType && e.Locale == entry.Locale && e.Market == entry.Market &&
                e.Prompted == entry.Prompted;
    // Declining the market's tax plug-in drops every unprompted tax entry.
    return same || (decline_tax && e.CanonicalType == "tax" && !e.Prompted);
  });
  // The list is saved first. A failure here is answered and leaves marker and status alone;
  // failures in the steps after it are only logged, since the entry is gone by then.
  if (auto st = savePendingBasePlugins(ctx, deps, *list); !st) {
    return saveFailed(w, r, "settings: dismiss pending base plugin", st.error());
  }
  if (decline_tax) {
    // The marker names what was declined as closely as is known; the
    // install's status goes with it, so no chip keeps saying it retries.
    auto status = loadTaxAutoInstallStatus(ctx, deps);
    // Tries the plug-in's id from the install status, then that status's market, then the
    // dismissed entry's market. With no status and an entry for "DE" the marker is "market:DE".
    std::string marker = status && !status->PluginID.empty() ? status->PluginID
                         : status && !status->Market.empty() ? "market:" + status->Market
                                                             : "market:" + entry.Market;
    if (auto st = deps.Settings->Set(ctx, "setup.tax_autoinstall.declined", marker); !st) {
      logging::L().Errorf("settings: record declined tax plug-in: {}", st.error());
    }
    if (status) {
      if (auto st = deps.Settings->Set(ctx, "setup.tax_autoinstall.status", ""); !st) {
        logging::L().Warnf("tax auto-install: persist status: {}", st.error());
      }
    }
  }
  settingsAudit(r, deps, check, "settings", entry.CanonicalType, "pending_base_plugin_dismissed",
                {{"canonical_type", entry.CanonicalType}, {"locale", entry.Locale}, {"market", entry.Market}});
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // Set only when the right came through a PIN; a user who needed none gets the bare 200.
  if (check.Outcome == elevationOutcome::kApproved) w.header().Set("X-CV-Response", "ok");
  w.WriteHeader(200);
}

void dismissTSEProvisioning(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  const Context& ctx = r.context();
  if (!canPerform(deps, r, "settings")) return http::PlainError(w, "manager or admin required", 403);
  // Held until the handler returns, so that a provisioning step taking the same lock cannot change
  // the state between the load and the clearing.
  auto step = signing::lockTSEProvisioning();
  auto state = signing::loadTSEProvisioningState(ctx, deps);
  if (!state) {
    logging::L().Errorf("settings: load TSE provisioning state: {}", state.error());
    return http::PlainError(w, "could not load state", 500);
  }
  // Where the country's rules demand the hard gate, the notice cannot be dismissed. With no stored
  // state there is no country to test, and the handler goes on.
  if (*state && fiscalHardGate((*state)->Country)) {
    return render::RefuseText(w, l10n::T(locale, "settings.tse.dismiss_blocked"), 409);
  }
  if (additionalTill(ctx, deps)) {
    return render::RefuseText(w, l10n::T(locale, "settings.error.change_on_main_till"), 409);
  }
  // The state is cleared by storing an empty text.
  if (auto st = deps.Settings->Set(ctx, "fiscal.tse_provisioning_state", ""); !st) {
    return saveFailed(w, r, "settings: clear TSE provisioning state", st.error());
  }
  // Uses the copy loaded before the clearing. If there was no state, nothing was dismissed and no
  // row is written.
  if (*state) {
    Status st = writeAudit(ctx, *deps.Db, settingsActorID(r), "", "fiscal", "tse", "tse_provisioning_dismissed",
                           {{"status", (*state)->Status}, {"error_code", (*state)->ErrorCode}});
    if (!st) logging::L().Errorf("settings: audit TSE provisioning dismiss: {}", st.error());
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
}

void retryTSEProvisioningRoute(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  if (!canPerform(deps, r, "settings")) return http::PlainError(w, "manager or admin required", 403);
  auto state = signing::retryTSEProvisioning(r.context(), deps, settingsActorID(r));
  if (!state) {
    // This and the next case are ordinary refusals, answered with 409 and a message of their own;
    // other errors count as a failed save.
    if (Is(state.error(), signing::errNoRetryableTSEProvisioning)) {
      return render::RefuseText(w, l10n::T(locale, "settings.tse.nothing_to_retry"), 409);
    }
    if (Is(state.error(), signing::errTSEProvisioningMainOnly)) {
      return render::RefuseText(w, l10n::T(locale, "settings.error.change_on_main_till"), 409);
    }
    return saveFailed(w, r, "settings: retry TSE provisioning", state.error());
  }
  // Draws the block from the state the retry returned, so the answer shows the new standing.
  renderTSEProvisioningBlock(w, r, *state);
}

}  // namespace

Result<std::vector<basePluginSpec>> loadPendingBasePlugins(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return Fail(Error("no settings store"));
  auto v = deps.Settings->Get(ctx, "setup.pending_base_plugins");
  if (!v) return Fail(v.error());
  std::vector<basePluginSpec> out;
  // With exceptions turned off, text that is not JSON gives a discarded value, which is no array.
  // An absent, empty or malformed setting therefore reads as an empty list, while a missing store
  // or a failed read is an error.
  auto list = nlohmann::json::parse(v->value_or(""), nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    // Entries that are not objects are skipped, and the next savePendingBasePlugins drops them for
    // good.
    if (!e.is_object()) continue;
    out.push_back({e.value("canonical_type", ""), e.value("locale", ""), e.value("market", ""),
                   e.value("prompted", false)});
  }
  return out;
}

// A pick with a region is kept as it is; a bare one may borrow a region from a tag of the same
// language. Pick "de" with "de-AT" confirmed and "de-DE" as the country's default gives "de-AT";
// with "en-GB" confirmed it gives "de-DE"; if neither fits, it stays "de".
std::string resolveShopLocalePick(std::string_view pick, std::string_view confirmed_locale,
                                  std::string_view country_default) {
  if (pick.find_first_of("-_") != std::string_view::npos) return std::string(pick);
  std::string base = baseLanguage(pick);
  // The order is the precedence: the shop's confirmed language goes before the country's default.
  for (std::string_view candidate : {confirmed_locale, country_default}) {
    if (candidate.find_first_of("-_") != std::string_view::npos && baseLanguage(candidate) == base) {
      return std::string(candidate);
    }
  }
  return std::string(pick);
}

bool fiscalHardGate(std::string_view country) { return fiscal::RequiresHardGate(country); }

// The handlers hold deps, devices and sale by reference, so all three must live as long as the
// router. The routes ask for a signed-in user; the "settings" right is checked inside each
// handler.
void registerStateSettings(auth::Router& router, const Deps& deps, const DeviceServices& devices,
                           const SaleServices& sale) {
  router.Handle(
      "POST /api/settings/save",
      [&deps, &devices, &sale](http::ResponseWriter& w, http::Request& r) { storeSave(w, r, deps, devices, sale); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/theme", [&deps](http::ResponseWriter& w, http::Request& r) { theme(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/upsert",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { upsert(w, r, deps, sale); }, auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/dismiss-pending-base-plugin",
      [&deps](http::ResponseWriter& w, http::Request& r) { dismissPendingBasePlugin(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/dismiss-tse-provisioning",
      [&deps](http::ResponseWriter& w, http::Request& r) { dismissTSEProvisioning(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/retry-tse-provisioning",
      [&deps](http::ResponseWriter& w, http::Request& r) { retryTSEProvisioningRoute(w, r, deps); },
      auth::kSignedInRoute);
}

// Opens derivedLocaleForCountry, which is local to this file, to other screens, so they follow the
// same rule.
std::string derivedLocaleFor(const Context& ctx, const Deps& deps, std::string_view country,
                             std::string_view current) {
  return derivedLocaleForCountry(ctx, deps, country, current);
}

// Replaces the whole stored list, so callers load it, change it and pass all of it back. The field
// names must match those loadPendingBasePlugins reads; an empty list is stored as "[]".
Status savePendingBasePlugins(const Context& ctx, const Deps& deps, const std::vector<basePluginSpec>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : list) {
    out.push_back(
        {{"canonical_type", e.CanonicalType}, {"locale", e.Locale}, {"market", e.Market}, {"prompted", e.Prompted}});
  }
  return deps.Settings->Set(ctx, "setup.pending_base_plugins", out.dump());
}

}  // namespace cv::pages::settingscreens
