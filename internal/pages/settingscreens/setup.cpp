#include "internal/pages/settingscreens/setup.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/catalog/gift_voucher_item.h"
#include "internal/config/config.h"
#include "internal/countrytax/country_tax_codes.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/errors.h"
#include "internal/pages/settingscreens/base_plugins.h"
#include "internal/pages/plugin_slots.h"
#include "internal/pages/settingscreens/country_settings_page.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/locale_generation.h"
#include "internal/pages/papers/order_types.h"
#include "internal/pages/sale_support.h"
#include "internal/pages/settingscreens/settings_support.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/settingscreens/settings_display.h"
#include "internal/pages/next_steps.h"
#include "internal/pages/settingscreens/setup_cloud.h"
#include "internal/pages/settingscreens/setup_cloud_state.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/reporting_policy.h"
#include "internal/clock/clock.h"
#include "internal/pages/settingscreens/setup_catalog.h"
#include "internal/pages/settingscreens/setup_countries.h"
#include "internal/pages/settingscreens/setup_detect.h"
#include "internal/pages/till_role.h"
#include "internal/pages/signing/fiscal_country_change.h"
#include "internal/pages/signing/tse_identity.h"
#include "internal/pages/signing/tse_provisioning.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/country_settings.h"
#include "internal/settings/store.h"
#include "internal/taxrate/taxrate.h"
#include "internal/tills/registers_repo.h"
#include "internal/pages/first_boot.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::settingscreens {

namespace {

// The country whose business identity has a step of its own.
constexpr std::string_view kTSECountry = "DE";
constexpr std::string_view kFirstReceiptPrefix = "1-";

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isShopNameKey(std::string_view key) {
  return key == "setup.error.store_name_required" || key == "settings.store_name.error_invalid_chars";
}
bool isTillNameKey(std::string_view key) {
  return key == "tills.pairing.error.name_required_field" || key == "common.error.name_invalid_characters" ||
         key == "sync.error.name_too_long";
}

// The step a refusal sends the operator back to.
int errorStep(std::string_view key) {
  if (key.starts_with("setup.error.tse_")) return 3;
  if (isShopNameKey(key) || isTillNameKey(key)) return 4;
  if (key == "setup.cloud.error.expired") return 1;
  if (key == "setup.error.save_failed" || key == kStorageErrorKey) return 7;
  return 6;
}

std::string tillNameErrKey(const Error& err) {
  if (Is(err, ErrTillNameEmpty)) return "tills.pairing.error.name_required_field";
  if (Is(err, ErrTillNameTooLong)) return "sync.error.name_too_long";
  return "common.error.name_invalid_characters";
}

// 4 to 8 ASCII digits: the PIN pad of every screen types those.
bool wizardPIN(std::string_view pin) {
  return pin.size() >= 4 && pin.size() <= 8 && std::all_of(pin.begin(), pin.end(), [](char c) {
           return c >= '0' && c <= '9';
         });
}

tmpl::Value countryValue(const setupCountry& c) {
  return tmpl::Value(tmpl::Map{{"Code", tmpl::Value(c.Code)},
                               {"NameKey", tmpl::Value(c.NameKey)},
                               {"Currency", tmpl::Value(c.Currency)},
                               {"TaxRateBP", tmpl::Value(c.TaxRateBP)},
                               {"TaxRate", tmpl::Value(c.TaxRate)},
                               {"TaxInclusive", tmpl::Value(c.TaxInclusive)}});
}

// What the form answers, once each answer passed its check.
struct setupAnswers {
  std::string pin_hash;
  std::string country;
  signing::tseIdentity tse;  // empty: no signing device ordered now
  std::string store_name;
  std::string till_name;
};

// Checks the answers in the order the wizard asks them: the PIN and its
// confirmation, the business identity, the shop's name, the till's name.
// The error key of the first refused, "" when all passed and out holds them.
std::string refusedSetupAnswer(const http::Request& r, const http::Values& form, setupAnswers& out) {
  std::string pin(form.Get("pin"));
  if (!wizardPIN(pin)) return "auth.error.pin_format";
  if (pin != form.Get("pin_confirm")) return "auth.error.pin_mismatch";
  auto hash = auth::HashPIN(pin);
  if (!hash) return "auth.error.pin_format";
  out.pin_hash = std::move(*hash);
  out.country = settings::normaliseCountryCode(form.Get("country"));
  signing::tseIdentityForm identity = signing::parseTSEIdentityForm(out.country, form);
  if (!identity.key.empty()) return identity.key;
  out.tse = std::move(identity.identity);
  auto [store_name, name_key] = firstBootStoreName(r, form.Get("store_name"));
  if (!name_key.empty()) return name_key;
  out.store_name = std::move(store_name);
  auto till_name = validateTillName(form.Get("till_name"));
  if (!till_name) return tillNameErrKey(till_name.error());
  out.till_name = std::move(*till_name);
  return {};
}

// A save the wizard could not make: the step its log line names, and why.
struct failedSave {
  std::string_view step;
  Error err;
};

// The installed state put in force: the money formats, the default language,
// the remembered language choices withdrawn and the sale engines' money settings.
void putStateInForce(const Context& ctx, const Deps& deps, const SaleServices& sale, const RuntimeState& installed) {
  InitCurrencyFromState(installed);
  if (!installed.Locale.empty()) l10n::SetDefaultLocale(installed.Locale);
  retireLocaleOverrides(ctx, deps.Settings.get());
  applyEngineConfig(ctx, deps, sale);
}

void auditFirstBoot(const Context& ctx, const Deps& deps, const std::string& admin, const RuntimeState& installed) {
  if (auto st = writeAudit(ctx, *deps.Db, admin, "", "user", admin, "first_boot_setup",
                           {{"via", "wizard"}, {"country", installed.Country}, {"currency", installed.Currency}});
      !st) {
    logging::L().Warnf("setup wizard: audit first_boot_setup: {}", st.error());
  }
}

// The import page's welcome, where a new shop brings its products in; the
// sale screen instead when the signing device's order was refused, which
// its home page then explains.
std::string firstPageAfterSetup(const Context& ctx, const Deps& deps) {
  if (auto tse = signing::loadTSEProvisioningState(ctx, deps); tse && *tse && (*tse)->Status == "kickoff_rejected") {
    return "/?tse_setup=rejected";
  }
  return "/import?welcome=1";
}

// The wizard's countries from the shop's table; the built-in list, logged,
// when the table cannot be read.
std::vector<setupCountry> setupCountriesOf(const Context& ctx, const Deps& deps) {
  auto listed_countries = deps.Db ? wizardCountries(ctx, *deps.Db)
                                  : Result<std::vector<setupCountry>>(Fail(Error("no database")));
  if (listed_countries) return std::move(*listed_countries);
  logging::L().Errorf("setup wizard: load country settings, falling back to builtin defaults: {}",
                      listed_countries.error());
  return builtinSetupCountries();
}

const setupCountry* listedCountry(const std::vector<setupCountry>& countries, std::string_view code) {
  auto it = std::find_if(countries.begin(), countries.end(), [&](const setupCountry& c) { return c.Code == code; });
  return it == countries.end() ? nullptr : &*it;
}

// The listed country the till's time zone or locale suggests; never "OTHER".
std::string guessedCountry(const std::vector<setupCountry>& countries) {
  std::vector<std::string> candidates;
  for (const auto& c : countries) {
    if (c.Code != "OTHER") candidates.push_back(c.Code);
  }
  return detectCountry(candidates);
}

// The country a page load asks to come back to on its tax step
// (?tax_country=): one listed that has the step, else "".
std::string taxResumeCountry(http::Request& r, bool post, const std::vector<setupCountry>& countries,
                             const std::vector<std::string>& tax_step_countries) {
  if (post || !r.query().Has("tax_country")) return {};
  std::string wanted = upperASCII(TrimSpace(r.query().Get("tax_country")));
  bool tax_step = std::find(tax_step_countries.begin(), tax_step_countries.end(), wanted) != tax_step_countries.end();
  if (wanted != "OTHER" && listedCountry(countries, wanted) && tax_step) return wanted;
  return {};
}

// The step the page opens on: the error's, else the one an install came back
// to, else the last one while a cloud pairing is held, else the first.
int startStep(std::string_view err_key, bool tax_plugin_skipped, bool tax_resume, bool paired) {
  if (!err_key.empty()) return errorStep(err_key);
  if (tax_plugin_skipped) return 4;
  if (tax_resume) return 3;
  if (paired) return 4;  // the shop comes from the cloud: only the till's own answers are left
  return 1;
}

// What every load of the page carries.
tmpl::Map setupPageBase(http::Request& r, std::string_view err_key, const std::string& nonce,
                        std::string_view detected_lang) {
  return tmpl::Map{
      {"title", tmpl::Value(l10n::T(l10n::RequestLocale(r), "setup.title").str())},
      {"errKey", tmpl::Value(std::string(err_key))},
      {"setupNonce", tmpl::Value(nonce)},
      {"tseCountry", tmpl::Value(std::string(kTSECountry))},
      {"detectedLangCode", tmpl::Value(std::string(detected_lang))},
      {"pluginSlot", tmpl::Value(std::string())},
  };
}

void addShopTypesAndCountries(tmpl::Map& data, const std::vector<setupCountry>& countries) {
  tmpl::List types;
  for (std::string_view t : shopTypes()) {
    types.push_back(tmpl::Value(tmpl::Map{{"Type", tmpl::Value(std::string(t))},
                                          {"NameKey", tmpl::Value("setup.shop_type." + std::string(t))}}));
  }
  data.emplace("shopTypes", tmpl::Value(std::move(types)));
  tmpl::List country_values;
  for (const auto& c : countries) country_values.push_back(countryValue(c));
  data.emplace("countries", tmpl::Value(std::move(country_values)));
}

// The currency and tax the preselected country brings; none when it is not listed.
void addDetectedCountry(tmpl::Map& data, const std::vector<setupCountry>& countries, const std::string& preselected) {
  std::string detected_country, detected_currency, detected_rate;
  bool detected_inclusive = true;
  if (const setupCountry* c = listedCountry(countries, preselected); !preselected.empty() && c) {
    detected_country = c->Code;
    detected_currency = c->Currency;
    detected_rate = c->TaxRate;
    detected_inclusive = c->TaxInclusive;
  }
  data.emplace("detectedCountry", tmpl::Value(detected_country));
  data.emplace("detectedCurrency", tmpl::Value(detected_currency));
  data.emplace("detectedTaxRate", tmpl::Value(detected_rate));
  data.emplace("detectedTaxInclusive", tmpl::Value(detected_inclusive));
}

// The language and tax plug-in installs the page comes back from.
void addInstallsComingBack(tmpl::Map& data, http::Request& r, const std::string& tax_resume, bool skipped) {
  std::string pending_lang(r.query().Get("install_pending"));
  if (!plausibleLanguageTag(pending_lang)) pending_lang.clear();
  data.emplace("installPendingLang", tmpl::Value(pending_lang));
  // Each language by its own name, as the drop-down shows them.
  data.emplace("installPendingName",
               tmpl::Value(pending_lang.empty() ? pending_lang : l10n::NativeLanguageName(pending_lang)));
  data.emplace("currentLangName", tmpl::Value(l10n::NativeLanguageName(l10n::RequestLocale(r))));
  data.emplace("taxPluginPending", tmpl::Value(r.query().Get("tax_plugin_pending") == "1"));
  data.emplace("taxResumeCountry", tmpl::Value(tax_resume));
  data.emplace("taxPluginSkipped", tmpl::Value(skipped));
}

// What a refused submit typed, given back, but for the name the refusal is
// about; the till's name from a held pairing stands until then.
void addTypedAnswers(tmpl::Map& data, http::Request& r, bool post, std::string_view err_key,
                     const std::optional<heldCloudPairing>& pairing) {
  std::string store_name, till_name;
  if (pairing) till_name = pairing->TillName;
  if (post) {
    const http::Values& form = r.post_form();
    if (!isShopNameKey(err_key)) store_name = std::string(TrimSpace(form.Get("store_name")));
    if (!isTillNameKey(err_key)) till_name = std::string(TrimSpace(form.Get("till_name")));
    static constexpr std::pair<std::string_view, std::string_view> kIdentity[] = {
        {"tse_legal_name", "tseLegalName"},
        {"tse_owner_name", "tseOwnerName"},
        {"tse_tax_number", "tseTaxNumber"},
        {"tse_address", "tseAddress"}};
    for (auto [field, key] : kIdentity) {
      data.emplace(std::string(key), tmpl::Value(std::string(TrimSpace(form.Get(field)))));
    }
    data.emplace("shopType", tmpl::Value(std::string(TrimSpace(form.Get("shop_type")))));
  }
  data.emplace("storeName", tmpl::Value(store_name));
  data.emplace("tillName", tmpl::Value(till_name));
}

// The tax plug-in tiles, the countries with a tax step ("DE" first), and the
// queued tax plug-ins without a tile.
std::vector<std::string> addTaxPluginOffers(tmpl::Map& data, const Context& ctx, const Deps& deps) {
  std::vector<std::string> step_countries{std::string(kTSECountry)};
  std::set<std::string> tile_countries;
  tmpl::List tiles;
  for (installableTaxPlugin& t : setupInstallableTaxPlugins(ctx, deps)) {
    tile_countries.insert(t.Country);
    if (t.Offline && setupTaxPluginQueued(ctx, deps, t.Country)) t.Pending = true;
    if (std::find(step_countries.begin(), step_countries.end(), t.Country) == step_countries.end()) {
      step_countries.push_back(t.Country);
    }
    tiles.push_back(tmpl::Value(tmpl::Map{{"Country", tmpl::Value(t.Country)},
                                          {"ListingID", tmpl::Value(t.ListingID)},
                                          {"Offline", tmpl::Value(t.Offline)},
                                          {"Pending", tmpl::Value(t.Pending)}}));
  }
  tmpl::List queued;
  std::set<std::string> seen = tile_countries;
  auto pending = loadPendingBasePlugins(ctx, deps);
  for (const basePluginSpec& s : pending ? *pending : std::vector<basePluginSpec>{}) {
    if (s.CanonicalType != "tax" || !s.Prompted || seen.contains(s.Market)) continue;
    if (setupTaxPluginQueued(ctx, deps, s.Market) && seen.insert(s.Market).second) {
      queued.push_back(tmpl::Value(s.Market));
    }
  }
  tmpl::List countries;
  for (const auto& c : step_countries) countries.push_back(tmpl::Value(c));
  data.emplace("installableTaxPlugins", tmpl::Value(std::move(tiles)));
  data.emplace("taxStepCountries", tmpl::Value(std::move(countries)));
  data.emplace("taxPluginQueuedCountries", tmpl::Value(std::move(queued)));
  return step_countries;
}

void addLanguageOffers(tmpl::Map& data, const Context& ctx, const Deps& deps) {
  auto [offers, unavailable] = setupInstallableLanguages(ctx, deps);
  tmpl::List langs;
  for (const auto& o : offers) {
    langs.push_back(tmpl::Value(tmpl::Map{{"Code", tmpl::Value(o.Locale)}, {"Name", tmpl::Value(o.NativeName)}}));
  }
  data.emplace("installableLangs", tmpl::Value(std::move(langs)));
  data.emplace("langCatalogUnavailable", tmpl::Value(unavailable));
}

// The languages this till shows, each in its own name, the page's own selected.
tmpl::List pageLanguages(http::Request& r) {
  std::string locale = l10n::RequestLocale(r);
  std::vector<std::string> own = l10n::AvailableLocales();
  if (own.empty()) own = {"en"};
  std::string current = l10n::MatchLocale(locale, own);
  if (current.empty()) current = "en";
  tmpl::List langs;
  for (const auto& code : own) {
    langs.push_back(tmpl::Value(tmpl::Map{{"Code", tmpl::Value(code)},
                                          {"Name", tmpl::Value(l10n::NativeLanguageName(code))},
                                          {"Current", tmpl::Value(code == current)}}));
  }
  return langs;
}

class setupRoutes {
 public:
  setupRoutes(const Deps& deps, const PluginServices& plugins, const SaleServices& sale, auth::Service& svc)
      : deps_(deps),
        plugins_(plugins),
        sale_(sale),
        svc_(svc),
        state_(languard::NetworksFromConfig(deps.Cfg ? std::string_view(deps.Cfg->UIAllowCIDRs) : "")) {}

  // The gate in front of the page.
  void page(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    auto first = svc_.NeedsFirstBoot(ctx);
    if (!first) {
      logging::L().Errorf("[page-error] {} {} 500: first-boot check failed: {}", r.method(), r.path(), first.error());
      return http::PlainError(w, "setup unavailable", 500);
    }
    if (!*first) return http::Redirect(w, r, "/", 303);
    std::string detected_code;
    if (!r.query().Has("lang") && !l10n::LocaleOverride(r)) {
      detectedLanguage lang = detectLanguage();
      if (!lang.Language.empty() && lang.Installed) {
        http::Values q = r.query();
        q.Set("lang", lang.Language);
        return http::Redirect(w, r, "/setup?" + q.Encode(), 303);
      }
      // One the marketplace offers is left to the language step.
      auto offers = lang.Language.empty() ? std::vector<installableLanguage>{}
                                          : setupInstallableLanguages(ctx, deps_).first;
      bool installable = std::any_of(offers.begin(), offers.end(),
                                     [&](const auto& o) { return o.Locale == baseLang(lang.Language); });
      if (!lang.Language.empty() && !installable) {
        detected_code = lang.Language;
        if (!deps_.Settings) {
          logging::L().Errorf("setup wizard: persist detected unavailable locale: {}", "no settings store");
        } else if (auto st = deps_.Settings->Set(ctx, "setup.detected_lang_unavailable", detected_code); !st) {
          logging::L().Errorf("setup wizard: persist detected unavailable locale: {}", st.error());
        }
      }
    }
    renderSetupPage(w, r, "", detected_code);
  }

  void submit(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    // Steps up to the new session run one submit at a time, and the PIN's
    // transaction asks once more whether the till is still fresh: of two
    // submits at once exactly one sets the administrator's PIN.
    std::unique_lock lock(submit_mu_);
    auto first = svc_.NeedsFirstBoot(ctx);
    if (!first || !*first) return http::Redirect(w, r, "/login", 303);
    if (!state_.guard(w, r)) return;
    http::Values form = r.post_form();
    std::optional<heldCloudPairing> pairing;
    std::optional<cloudShop> shop;
    if (form.Get("cloud_paired") == "1") {
      pairing = state_.current();
      if (!pairing) return renderSetupPage(w, r, "setup.cloud.error.expired", "");
      // What the cloud holds for the shop stands over what the browser sent.
      shop = cloudShopView(r, *pairing, setupCountriesOf(ctx, deps_));
      applyCloudShop(*shop, form);
    }
    setupAnswers answers;
    if (std::string key = refusedSetupAnswer(r, form, answers); !key.empty()) return renderSetupPage(w, r, key, "");
    if (!deps_.Settings) return saveFailed(w, r, "settings", Error("no settings store"));

    std::optional<RuntimeState> installed = installShopState(w, r, form, answers.country);
    if (!installed) return;
    putStateInForce(ctx, deps_, sale_, *installed);
    if (shop) persistCloudShopCurrency(ctx, deps_, *shop);
    if (auto st = startingTaxCodes(ctx, installed->Country, pairing); !st) return saveFailed(w, r, "tax codes", st.error());
    if (auto failed = saveWizardSettings(ctx, form, answers)) return saveFailed(w, r, failed->step, failed->err);
    identity::AuthRepo& users = svc_.Repo();
    if (auto reg = tills::RegistersRepo().EnsureRegister(ctx, users.handle()); !reg) {
      return saveFailed(w, r, "ensure register", reg.error());
    }
    // The till's register takes the till's name, so that its shifts and
    // reports say which till they are; the name stays the till's own when
    // another register has it already.
    renameOwnRegisterAfterTill(ctx, deps_, answers.till_name);
    auto admin = ensureFirstBootAdmin(ctx, svc_);
    if (!admin) return saveFailed(w, r, "ensure admin", admin.error());
    auto pin_set = setFirstPIN(ctx, *admin, answers.pin_hash);
    if (!pin_set) return saveFailed(w, r, "set pin", pin_set.error());
    if (!*pin_set) return http::Redirect(w, r, "/login", 303);
    auto token = svc_.CreateSession(ctx, *admin);
    if (!token) return saveFailed(w, r, "create session", token.error());
    lock.unlock();

    auditFirstBoot(ctx, deps_, *admin, *installed);
    signing::startTSEProvisioningForSetup(ctx, deps_, installed->Country, answers.tse);
    setSessionCookie(w, *token);
    if (!pairing) state_.drop();
    const bool joined = pairing && commitPairing(ctx, *pairing);
    finishFirstRun(ctx, *installed);
    if (!joined) installBasePluginsForSetup(ctx, deps_, plugins_, installed->Country);
    http::Redirect(w, r, joined ? "/import?welcome=1&syncing=1" : firstPageAfterSetup(ctx, deps_), 303);
  }

  setupCloudState& cloudState() { return state_; }

 private:
  // The held pairing becomes the till's cloud identity; a failure leaves the
  // till set up without it and the next-steps card deferred until it pairs.
  bool commitPairing(const Context& ctx, const heldCloudPairing& held) {
    const std::string master = held.Pairing.Store ? held.Pairing.Store->CatalogMaster : "";
    if (!deps_.Cfg || !deps_.Db) return false;
    enroll::DBSettings settings(*deps_.Db);
    enroll::Registered reg = held.Pairing.Commit(ctx, *deps_.Cfg, settings);
    if (reg.err || !reg.status.Registered) {
      logging::L().Warnf("setup wizard: join the cloud shop: {}", reg.err ? reg.err->message() : "not registered");
      deferNextSteps(ctx, deps_, master);
      return false;
    }
    markNextSteps(ctx, deps_, master);
    markJoinedShop(ctx, deps_);
    if (deps_.CloudSyncNow) (void)deps_.CloudSyncNow->TrySend();  // false when a wake is pending already
    return true;
  }

 private:
  // The currency, country, language and tax the form chose, saved and
  // installed as the shop's state; none when a save failed, answered here.
  std::optional<RuntimeState> installShopState(http::ResponseWriter& w, http::Request& r, const http::Values& form,
                                               const std::string& country) {
    const Context& ctx = r.context();
    auto state_lock = lockStateSaves();
    RuntimeState next = deps_.CurrentState();
    std::string currency(TrimSpace(form.Get("currency")));
    if (!currency.empty() && l10n::IsKnownCurrency(currency)) {
      next.Currency = l10n::CurrencyByCode(currency).Code;
      // The country step shows its currency beside the country picked or
      // recognised; moving on from it is the shop's word on its currency, so
      // the first import does not ask again.
      if (form.Get("currency_touched") == "1" || !country.empty()) {
        if (auto st = deps_.Settings->Set(ctx, "store.currency_confirmed", "true"); !st) {
          saveFailed(w, r, "persist currency confirmed", st.error());
          return std::nullopt;
        }
      }
    }
    if (!country.empty()) {
      // A till set up again in another market starts without the old one's device.
      if (auto st = signing::clearFiscalStateForCountryChange(ctx, deps_, "", country); !st) {
        saveFailed(w, r, fmt::format("clear the fiscal posture of {}", next.Country), st.error());
        return std::nullopt;
      }
      next.Country = country;
      auto row = settings::CountrySettingsRepo().Get(ctx, *deps_.Db, country);
      if (row && *row && localeSafeToPreset((*row)->DefaultLocale)) next.Locale = (*row)->DefaultLocale;
    }
    if (int64_t bp = 0; taxrate::ParsePercent(TrimSpace(form.Get("tax_rate_pct")), bp)) next.TaxRateBP = bp;
    next.TaxInclusive = form.Get("tax_inclusive") != "off";
    if (auto st = SaveState(ctx, *deps_.Settings, next); !st) {
      saveFailed(w, r, "save the money settings", st.error());
      return std::nullopt;
    }
    RuntimeState installed = next;
    deps_.SetState(std::move(next));
    return installed;
  }

  // The tax codes the shop starts with, in its country's rates and names;
  // not where the shop joins a cloud shop whose catalogue, and so whose tax
  // codes, the cloud keeps. The shop's own rate is the form's: the country's
  // tile sends the country's.
  Status startingTaxCodes(const Context& ctx, const std::string& country,
                          const std::optional<heldCloudPairing>& pairing) {
    const std::string master = pairing && pairing->Pairing.Store ? pairing->Pairing.Store->CatalogMaster : "";
    if (master == "cloud" || master == "adopting" || !deps_.Db) return Ok();
    auto out = countrytax::FollowCountry(ctx, *deps_.Db, country, countrytax::ShopRate::kChosen);
    if (!out) return Fail(out.error());
    logging::L().Infof("setup wizard: tax codes for country {}: {}", country, countrytax::OutcomeText(out->What));
    return Ok();
  }

  // The shop's and the till's names, the shop type, and the mark that the
  // set-up is done.
  std::optional<failedSave> saveWizardSettings(const Context& ctx, const http::Values& form,
                                               const setupAnswers& answers) {
    if (auto st = deps_.Settings->Set(ctx, "store.name", answers.store_name); !st) {
      return failedSave{"store.name", st.error()};
    }
    if (auto st = deps_.Settings->Set(ctx, "till.name", answers.till_name); !st) {
      return failedSave{"till.name", st.error()};
    }
    if (auto st = saveSetupShopType(ctx, deps_, plugins_, form.Get("shop_type")); !st)
      return failedSave{"shop type", st.error()};
    if (auto st = deps_.Settings->Set(ctx, "setup.completed", "true"); !st) {
      return failedSave{"setup.completed", st.error()};
    }
    return std::nullopt;
  }

  // What the new shop starts with: the gift voucher item, the first receipt
  // number's prefix, the customers' phones in the country's format, the
  // registration notice its last step showed (so the till registers without
  // anyone opening Settings); then the wizard forgets its nonce and pairing.
  void finishFirstRun(const Context& ctx, const RuntimeState& installed) {
    if (deps_.Db) {
      enroll::DBSettings settings(*deps_.Db);
      if (auto st = enroll::MarkNoticeShown(ctx, settings, clock::Now()); !st) {
        logging::L().Warnf("setup wizard: remember that the registration notice was shown: {}", st.error());
      }
    }
    seedDefaultGiftVoucherItem(ctx, deps_, installed.Locale.empty() ? l10n::DefaultLocale() : installed.Locale);
    setFirstReceiptPrefix(ctx);
    if (!installed.Country.empty()) startCustomerPhoneE164BackfillForCountryChange(deps_);
    state_.finish();
  }

  // The PIN, stored only while still no active user has one; false when
  // another submit got there first.
  Result<bool> setFirstPIN(const Context& ctx, const std::string& admin, const std::string& hash) {
    identity::AuthRepo& users = svc_.Repo();
    auto tx = db::TxScope::Begin(ctx, users.handle());
    if (!tx) return Fail(tx.error());
    auto holders = users.ListActiveUsersWithPIN(ctx, *tx);
    if (!holders) return Fail(holders.error());
    if (!holders->empty()) return false;
    if (auto st = users.SetUserPIN(ctx, *tx, admin, hash); !st) return Fail(st.error());
    if (auto st = tx->Commit(); !st) return Fail(st.error());
    return true;
  }

  void setFirstReceiptPrefix(const Context& ctx) {
    if (!deps_.Db) return;
    if (auto set = sales::SalesRepo().SetFirstReceiptPrefix(ctx, *deps_.Db, kFirstReceiptPrefix); !set) {
      logging::L().Warnf("setup wizard: set the till's receipt prefix: {}", set.error());
    }
  }

  void saveFailed(http::ResponseWriter& w, http::Request& r, std::string_view step, const Error& err) {
    logging::L().Errorf("setup wizard: {}: {}", step, err);
    renderSetupPage(w, r, writeErrorKey(err, "setup.error.save_failed"), "");
  }

  void renderSetupPage(http::ResponseWriter& w, http::Request& r, std::string_view err_key,
                       std::string_view detected_lang) {
    const Context& ctx = r.context();
    bool post = r.method() == "POST";
    std::vector<setupCountry> countries = setupCountriesOf(ctx, deps_);
    std::string preselected = guessedCountry(countries);
    std::string nonce = state_.ensureNonce();
    auto pairing = state_.current();
    if (post) preselected = upperASCII(TrimSpace(r.post_form().Get("country")));
    tmpl::Map data = setupPageBase(r, err_key, nonce, detected_lang);
    std::string tax_resume = taxResumeCountry(r, post, countries, addTaxPluginOffers(data, ctx, deps_));
    if (!tax_resume.empty()) preselected = tax_resume;
    bool skipped = !tax_resume.empty() && r.query().Get("tax_plugin_skip_ack") == "1";
    addLanguageOffers(data, ctx, deps_);
    addShopTypesAndCountries(data, countries);
    addDetectedCountry(data, countries, preselected);
    addInstallsComingBack(data, r, tax_resume, skipped);
    data.emplace("errStep", tmpl::Value(int64_t{errorStep(err_key)}));
    data.emplace("startStep",
                 tmpl::Value(int64_t{startStep(err_key, skipped, !tax_resume.empty(), pairing.has_value())}));
    addTypedAnswers(data, r, post, err_key, pairing);
    if (pairing) {
      cloudShop shop = cloudShopView(r, *pairing, countries);
      if (shop.HasName && !post) data["storeName"] = tmpl::Value(shop.Name);
      data.emplace("cloudShop", cloudShopValue(shop));
    }
    data.emplace("languages", tmpl::Value(pageLanguages(r)));
    // The plug-ins' read-only panels, drawn by the till's own templates.
    data["pluginSlot"] = tmpl::Value(tmpl::HTML{renderSetupSlot(w, r, deps_)});

    w.header().Set("Cache-Control", "no-store");
    render::RenderPartial("ui/pages/setup.html", tmpl::Value(std::move(data)))(w, r);
  }

  const Deps& deps_;
  const PluginServices& plugins_;
  const SaleServices& sale_;  // the table sessions, configured with the engines
  auth::Service& svc_;
  setupCloudState state_;
  std::mutex submit_mu_;
};

}  // namespace

bool knownShopType(std::string_view type) {
  auto types = shopTypes();
  return std::find(types.begin(), types.end(), type) != types.end();
}

Status saveSetupShopType(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                         std::string_view shop_type) {
  std::string type(TrimSpace(shop_type));
  if (type.empty() || !knownShopType(type)) return Ok();
  if (!deps.Settings) return Fail(Error("no settings store"));
  if (auto st = deps.Settings->Set(ctx, "shop.type", type); !st) return st;
  syncLayoutAfterShopType(ctx, deps, plugins, type, "setup");
  papers::applyShopTypeOrderTypeDefault(ctx, deps, type);
  return Ok();
}

void seedDefaultGiftVoucherItem(const Context& ctx, const Deps& deps, std::string_view locale) {
  constexpr std::string_view kKey = "catalog.item_type.gift_voucher";
  std::string name = l10n::T(locale, kKey).str();
  if (name == kKey) {
    logging::L().Warnf("setup: gift voucher item not created: no text for {} in {}", kKey, Quote(locale));
    return;
  }
  if (!deps.Db) return;
  if (auto seeded = catalog::GiftVoucherItemRepo().SeedDefaultGiftVoucherItem(ctx, *deps.Db, name); !seeded) {
    logging::L().Warnf("setup: gift voucher item not created: {}", seeded.error());
  }
}

void registerSetup(auth::Router& router, const Deps& deps, const PluginServices& plugins, const SaleServices& sale,
                   auth::Service& svc) {
  auto routes = std::make_shared<setupRoutes>(deps, plugins, sale, svc);
  // The first run comes before anyone can sign in; each handler asks itself
  // whether the till is still fresh.
  router.Handle(
      "GET /setup", [routes](http::ResponseWriter& w, http::Request& r) { routes->page(w, r); }, auth::kPublicRoute);
  router.Handle(
      "POST /api/setup", [routes](http::ResponseWriter& w, http::Request& r) { routes->submit(w, r); },
      auth::kPublicRoute);
  registerSetupUpdate(router, svc);
  registerSetupMarketRoutes(router, deps, plugins, svc);
  registerSetupCloudPair(router, deps, svc, std::shared_ptr<setupCloudState>(routes, &routes->cloudState()));
}

}  // namespace cv::pages::settingscreens
