/*
 * Keeps a stored list of plug-ins the shop still needs, language packs and tax plug-ins, and works
 * through it until an attempt succeeds or the entry is dismissed. The setup wizard and a change of
 * country add to the list; attempts run through resolveAndInstallBasePlugin, and success takes the
 * entry off again. What fails waits for the background task of StartBasePluginRetry, which runs
 * periodically or when woken. Beside the list stands a stored set of tax entries for which the
 * catalogue had no listing. An installed language pack can also switch the till to its country's
 * default locale, unless the locale was confirmed.
 */
#include "internal/pages/settingscreens/base_plugins.h"

#include <algorithm>
#include <mutex>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/config/config.h"
#include "internal/config/i18n.h"
#include "internal/l10n/locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/runtime_state.h"
#include "internal/pages/settingscreens/country_settings_page.h"
#include "internal/pages/settingscreens/tax_plugin_install.h"
#include "internal/pages/tax_chip.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/plugins/market/catalog.h"
#include "internal/plugins/market/market.h"
#include "internal/settings/country_settings.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"

namespace cv::pages::settingscreens {

namespace market = plugins::market;

// recordBasePluginAttempt tells outcomes apart with Is, so code that wraps one of these has to
// keep it as a cause and not just quote its text.
const Error errNoMatchingListingPublished("no matching listing published in the catalog");
const Error errCatalogUnreachable("catalog unreachable");
const Error errTaxRefused("refused");

namespace {

constexpr auto kRetryFirst = std::chrono::seconds(30);
constexpr auto kRetryPeriod = std::chrono::minutes(5);
// Shared by all attempts of one setup run, not granted to each plug-in.
constexpr auto kSetupDeadline = std::chrono::seconds(5);
// Ends the paging even if the catalogue keeps handing out a next-page token.
constexpr int kMaxPages = 25;

std::mutex pending_mu;        // every read-change-write of the pending list
std::mutex not_published_mu;  // every change of the not-published set
WakeChannel retry_wake;

// The names are read once, on the first call, and kept for the life of the process. If the folder
// cannot be read the set stays empty, and every language then counts as not built in.
bool builtinCatalogueHas(std::string_view lang) {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    if (auto fs = config::EmbeddedFS("locales")) {
      if (auto entries = fs->ReadDir()) {
        for (const auto& e : *entries) out.insert(e.name);
      }
    }
    return out;
  }();
  return names.contains(std::string(lang) + ".json");
}

// The caller holds pending_mu, so that no other change slips in between its read and this write.
Status savePending(const Context& ctx, const Deps& deps, const std::vector<basePluginSpec>& list) {
  if (list.empty()) return deps.Settings->Set(ctx, "setup.pending_base_plugins", "");
  return savePendingBasePlugins(ctx, deps, list);
}

// Empty fields are left out, and loadBasePluginsNotPublished fills them in again with "" and
// false. A tax spec for DE becomes {"CanonicalType":"tax","Market":"DE"}.
nlohmann::json specJSON(const basePluginSpec& s) {
  nlohmann::json j = {{"CanonicalType", s.CanonicalType}};
  if (!s.Locale.empty()) j["Locale"] = s.Locale;
  if (!s.Market.empty()) j["Market"] = s.Market;
  if (s.Prompted) j["Prompted"] = true;
  return j;
}

bool candidateFor(const market::PluginSummary& l, const basePluginSpec& s) {
  if (l.CanonicalType != s.CanonicalType) return false;
  // A tax plug-in is found by the country it serves, a language pack by its language.
  if (s.CanonicalType == "tax") {
    // Markets are compared as exact text, unlike locales, where only the language part counts.
    return std::find(l.Markets.begin(), l.Markets.end(), s.Market) != l.Markets.end();
  }
  return localeInList(l.AvailableLocales, s.Locale);
}

// Ok means that the spec needs no further work, not that something was installed; the callers take
// such a spec off the pending list.
Status attempt(const Context& ctx, const Deps& deps, const PluginServices& plugins, const basePluginSpec& s) {
  const bool tax = s.CanonicalType == "tax";
  if (tax && !s.Market.empty()) {
    // Asked before the catalogue, so a shop that already has an active tax plug-in for the market
    // needs no connection here.
    auto satisfied = taxSpecSatisfiedLocally(ctx, deps, s);
    if (!satisfied) return Fail(satisfied.error());
    if (*satisfied) {
      auto status = loadTaxAutoInstallStatus(ctx, deps);
      // The plug-in is there, so a left-over state other than "installed" no longer applies.
      // Failing to clear it is only logged, as the spec itself is satisfied.
      if (!s.Prompted && status && status->State != "installed" && deps.Settings) {
        if (auto st = deps.Settings->Set(ctx, "setup.tax_autoinstall.status", ""); !st)
          logging::L().Warnf("tax plug-in install: clear its state: {}", st.error());
      }
      return Ok();
    }
    return resolveAndInstallTaxForMarket(ctx, deps, plugins, s.Market, s.Prompted);
  }
  // Every tax spec with a market has returned by now; what follows handles language packs and tax
  // specs without a market.
  market::ListPluginsRequest req{.Locale = tax ? "" : s.Locale, .Markets = tax ? s.Market : ""};
  auto listings = listAllListings(ctx, *marketClientFor(deps), req);
  if (!listings) {
    // Carries both causes, so a cancelled or timed-out listing can still be recognised as such
    // behind the unreachable catalogue.
    return Fail(Errorw(fmt::format("{}: {}", errCatalogUnreachable, listings.error()),
                       {errCatalogUnreachable, listings.error()}));
  }
  // Points into listings, which therefore has to stay alive and unchanged until the install is
  // done.
  const market::PluginSummary* best = nullptr;
  for (const auto& l : *listings) {
    if (candidateFor(l, s) && (!best || market::VersionNewer(l.Version, best->Version))) best = &l;
  }
  // The two types part here: a tax spec fails and stays pending, while a language without a pack
  // counts as done and is not tried again.
  if (!best) return tax ? Fail(errNoMatchingListingPublished) : Ok();
  std::string listing = best->ListingID.empty() ? best->ID : best->ListingID;
  // An active install is not repeated, but the locale is still applied, in case an earlier run
  // installed the pack without getting that far. A failed status read falls through to the
  // install.
  if (deps.Db) {
    auto st = pluginreg::InstallStatusRepo{}.Get(ctx, *deps.Db, listing);
    if (st && st->found && st->row.State == "active" && !st->row.PluginID.empty()) {
      if (!tax) applyDerivedLocaleIfLanguagePackNowAvailable(ctx, deps, s.Locale);
      return Ok();
    }
  }
  MarketInstallOutcome out = plugins.Plugins ? plugins.Plugins->Install(ctx, listing, best->Version, {})
                                             : MarketInstallOutcome{.message = "installer not available"};
  if (!out.ok) return Fail(Errorf("install {}@{}: {}", listing, best->Version, out.message));
  if (!tax) applyDerivedLocaleIfLanguagePackNowAvailable(ctx, deps, s.Locale);
  return Ok();
}

}  // namespace

// "de-AT" gives "de" and " PT-br" gives "pt"; without a hyphen the whole text is used, so "de_AT"
// becomes "de_at".
std::string baseLang(std::string_view locale) {
  return ToLowerASCII(TrimSpace(locale.substr(0, locale.find('-'))));
}

// The catalogue's listings for the request, following the pages.
Result<std::vector<market::PluginSummary>> listAllListings(const Context& ctx, const market::Client& client,
                                                  market::ListPluginsRequest req) {
  std::vector<market::PluginSummary> out;
  for (int page = 0; page < kMaxPages; ++page) {
    auto res = client.ListPlugins(ctx, req);
    // One failing page discards those already read, so callers never take part of the catalogue
    // for the whole.
    if (!res) return Fail(res.error());
    out.insert(out.end(), res->Plugins.begin(), res->Plugins.end());
    if (res->NextPageToken.empty()) break;
    req.PageToken = res->NextPageToken;
  }
  return out;
}

std::shared_ptr<market::Client> marketClientFor(const Deps& deps) {
  config::MarketplaceConfig m = deps.Cfg ? enroll::Effective(*deps.Cfg).Marketplace : config::MarketplaceConfig{};
  return market::Client::New(m);
}

// Prompted belongs to the identity: the same plug-in queued once with and once without it makes
// two entries.
bool sameBasePluginSpec(const basePluginSpec& a, const basePluginSpec& b) {
  return a.CanonicalType == b.CanonicalType && a.Locale == b.Locale && a.Market == b.Market &&
         a.Prompted == b.Prompted;
}

bool basePluginSpecLess::operator()(const basePluginSpec& a, const basePluginSpec& b) const {
  // Has to compare the same four fields as sameBasePluginSpec, or the set would merge specs that
  // the pending list keeps apart.
  return std::tie(a.CanonicalType, a.Locale, a.Market, a.Prompted) <
         std::tie(b.CanonicalType, b.Locale, b.Market, b.Prompted);
}

bool localeInList(const std::vector<std::string>& list, std::string_view locale) {
  std::string want = baseLang(locale);
  // A blank locale matches nothing, not even a blank entry in the list.
  if (want.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](const std::string& l) { return baseLang(l) == want; });
}

// Gives at most one spec, for a language pack; tax plug-ins come from taxPluginForCountry. A
// failed read is logged and looks to the caller like a country that needs nothing.
std::vector<basePluginSpec> basePluginsForCountry(const Context& ctx, const Deps& deps, std::string_view country) {
  if (TrimSpace(country).empty() || !deps.Db) return {};
  auto row = settings::CountrySettingsRepo{}.Get(ctx, *deps.Db, settings::normaliseCountryCode(country));
  if (!row) {
    logging::L().Warnf("base plugins: read country {}: {}", Quote(country), row.error());
    return {};
  }
  if (!*row) return {};
  std::string lang = baseLang((*row)->DefaultLocale);
  // Only two or three letters a to z pass as a language. "de_AT" is cut to "de_at" by baseLang,
  // five characters long, and is refused.
  if (lang.size() < 2 || lang.size() > 3 ||
      !std::all_of(lang.begin(), lang.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return {};
  }
  if (builtinCatalogueHas(lang)) return {};
  return {{.CanonicalType = "language", .Locale = lang}};
}

void installBasePluginsForSetup(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                std::string_view country) {
  if (!deps.Settings) return;
  std::vector<basePluginSpec> specs = basePluginsForCountry(ctx, deps, country);
  for (auto& t : taxPluginForCountry(ctx, deps, country)) specs.push_back(std::move(t));
  // Stored before the first attempt, so an install that fails or is interrupted is still known to
  // the background task.
  if (!specs.empty()) {
    if (auto st = addPendingBasePlugins(ctx, deps, specs); !st) {
      logging::L().Errorf("setup wizard: persist pending base plugins: {}", st.error());
    }
  }
  // Read back instead of using specs, so entries left from earlier are tried as well.
  auto pending = loadPendingBasePlugins(ctx, deps);
  if (!pending) {
    logging::L().Errorf("setup wizard: load pending base plugins: {}", pending.error());
    return;
  }
  if (pending->empty()) return;
  // Only the attempts run under the deadline. Removing an installed spec uses ctx, because the
  // limited context may have expired by then.
  auto [limited, cancel] = WithTimeout(ctx, kSetupDeadline);
  bool failed = false;
  for (const basePluginSpec& s : *pending) {
    if (auto st = resolveAndInstallBasePlugin(limited, deps, plugins, s); !st) {
      logging::L().Warnf("setup wizard: base plugin {}/{} not installed yet, will retry in background: {}",
                         s.CanonicalType, s.Locale, st.error());
      failed = true;
    } else if (auto gone = removePendingBasePlugins(ctx, deps, {s}); !gone) {
      logging::L().Errorf("setup wizard: clear installed pending base plugin {}/{}: {}", s.CanonicalType, s.Locale,
                          gone.error());
    }
  }
  cancel();
  // Saves the failed specs from waiting out the rest of the retry period.
  if (failed) wakeBasePluginRetry();
}

Status addPendingBasePlugins(const Context& ctx, const Deps& deps, const std::vector<basePluginSpec>& specs) {
  std::vector<basePluginSpec> added;
  {
    std::lock_guard lock(pending_mu);
    auto list = loadPendingBasePlugins(ctx, deps);
    if (!list) {
      // An unreadable list is replaced by the new specs, so setup can go on; removing and
      // dismissing return the error instead and leave the stored text alone.
      logging::L().Warnf("setup wizard: pending base plugins unreadable, resetting list: {}", list.error());
      list = std::vector<basePluginSpec>{};
    }
    for (const basePluginSpec& s : specs) {
      // Compared with the list as it grows, so a spec given twice in one call is added once.
      if (std::any_of(list->begin(), list->end(), [&](const auto& e) { return sameBasePluginSpec(e, s); })) continue;
      list->push_back(s);
      added.push_back(s);
    }
    if (added.empty()) return Ok();
    if (auto st = savePending(ctx, deps, *list); !st) return st;
  }
  // A newly queued spec starts without an old not-published mark. This runs after pending_mu is
  // released, so the two mutexes are never held together.
  for (const basePluginSpec& s : added) setBasePluginNotPublished(ctx, deps, false, s);
  return Ok();
}

Status removePendingBasePlugins(const Context& ctx, const Deps& deps, const std::vector<basePluginSpec>& specs) {
  if (specs.empty()) return Ok();
  std::lock_guard lock(pending_mu);
  // Read afresh under the lock, so specs queued while the attempts were running survive the write.
  auto list = loadPendingBasePlugins(ctx, deps);
  if (!list) return Fail(list.error());
  size_t before = list->size();
  std::erase_if(*list, [&](const basePluginSpec& e) {
    return std::any_of(specs.begin(), specs.end(), [&](const auto& s) { return sameBasePluginSpec(e, s); });
  });
  if (list->size() == before) return Ok();
  return savePending(ctx, deps, *list);
}

Status dismissPendingBasePluginSpec(const Context& ctx, const Deps& deps, const basePluginSpec& spec) {
  std::vector<basePluginSpec> dropped;
  {
    std::lock_guard lock(pending_mu);
    auto list = loadPendingBasePlugins(ctx, deps);
    if (!list) return Fail(list.error());
    std::erase_if(*list, [&](const basePluginSpec& e) {
      // Prompted is left out here, so dismissing a plug-in drops both its prompted and its
      // unprompted entry.
      bool same = e.CanonicalType == spec.CanonicalType && e.Locale == spec.Locale && e.Market == spec.Market;
      if (same) dropped.push_back(e);
      return same;
    });
    if (auto st = savePending(ctx, deps, *list); !st) return st;
  }
  // The marks do tell Prompted apart, so the spec as given and each dropped variant are cleared
  // one by one. The list has to be written first: setBasePluginNotPublished relies on it when it
  // sets a mark.
  setBasePluginNotPublished(ctx, deps, false, spec);
  for (const basePluginSpec& s : dropped) setBasePluginNotPublished(ctx, deps, false, s);
  return Ok();
}

// False also covers specs it cannot judge: another type, no market or no database. A failed query
// is an error, so the caller does not start an install on a guess.
Result<bool> taxSpecSatisfiedLocally(const Context& ctx, const Deps& deps, const basePluginSpec& spec) {
  if (spec.CanonicalType != "tax" || spec.Market.empty() || !deps.Db) return false;
  auto has = pluginreg::PluginEntriesRepo{}.HasActiveEntryTypeForMarket(ctx, *deps.Db, "tax", spec.Market);
  if (!has) return Fail(Wrap(has.error(), fmt::format("check local tax plugin for {}", spec.Market)));
  return *has;
}

// Attempts have to come through here and not call attempt directly, or the not-published set falls
// behind. Trouble while recording does not change the status returned.
Status resolveAndInstallBasePlugin(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                   const basePluginSpec& spec) {
  Status st = attempt(ctx, deps, plugins, spec);
  recordBasePluginAttempt(ctx, deps, st, spec);
  return st;
}

basePluginSpecSet loadBasePluginsNotPublished(const Context& ctx, const Deps& deps) {
  basePluginSpecSet out;
  if (!deps.Settings) return out;
  auto v = deps.Settings->Get(ctx, "setup.pending_base_plugins_not_published");
  if (!v) {
    logging::L().Warnf("base plugins: read not-published list: {}", v.error());
    return out;
  }
  std::string text = TrimmedCopy(v->value_or(""));
  if (text.empty()) return out;
  // With exceptions off, broken text parses to a discarded value, which is no array, so it takes
  // the same way out as JSON of the wrong shape.
  auto list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) {
    logging::L().Warnf("base plugins: not-published list unreadable: {}", "not a list");
    return out;
  }
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    out.insert({e.value("CanonicalType", ""), e.value("Locale", ""), e.value("Market", ""), e.value("Prompted", false)});
  }
  return out;
}

void setBasePluginNotPublished([[maybe_unused]] const Context& ctx, const Deps& deps, bool mark,
                               const basePluginSpec& spec) {
  // A finished request must not abandon the write half-way.
  const Context& keep = Context::Background();
  if (!deps.Settings) return;
  std::lock_guard lock(not_published_mu);
  if (mark) {
    // The spec may have been dismissed while its attempt ran. Dismissal removes it from the list
    // before clearing marks under this mutex, so either it is missing here or its clearing comes
    // after this write; no mark outlives it.
    auto pending = loadPendingBasePlugins(keep, deps);
    if (!pending || std::none_of(pending->begin(), pending->end(),
                                 [&](const auto& e) { return sameBasePluginSpec(e, spec); })) {
      return;
    }
  }
  basePluginSpecSet set = loadBasePluginsNotPublished(keep, deps);
  // Already as wanted, so nothing is written.
  if (set.contains(spec) == mark) return;
  if (mark) {
    set.insert(spec);
  } else {
    set.erase(spec);
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : set) out.push_back(specJSON(s));
  if (auto st = deps.Settings->Set(keep, "setup.pending_base_plugins_not_published", set.empty() ? "" : out.dump());
      !st) {
    logging::L().Warnf("base plugins: persist not-published list: {}", st.error());
  }
}

// Only tax specs are marked. No listing sets the mark; success or an unreachable catalogue clears
// it; every other failure, such as a failed install, leaves it as it was.
void recordBasePluginAttempt(const Context& ctx, const Deps& deps, const Status& st, const basePluginSpec& spec) {
  if (spec.CanonicalType != "tax") return;
  if (!st && Is(st.error(), errNoMatchingListingPublished)) return setBasePluginNotPublished(ctx, deps, true, spec);
  // Has to come before the test for the unreachable catalogue, since that error carries its cause:
  // a listing cut off by the deadline would otherwise match there and clear the mark.
  if (!st && (Is(st.error(), ErrCanceled) || Is(st.error(), ErrDeadlineExceeded))) return;
  if (!st && !Is(st.error(), errCatalogUnreachable)) return;
  setBasePluginNotPublished(ctx, deps, false, spec);
}

void basePluginRetryTick(const Context& ctx, const Deps& deps, const PluginServices& plugins) {
  auto pending = loadPendingBasePlugins(ctx, deps);
  if (!pending) {
    logging::L().Warnf("base plugin retry: load pending list: {}", pending.error());
    return;
  }
  // Collected and removed in one write after the round. If that write fails, the specs stay
  // pending and the next round tries them again.
  std::vector<basePluginSpec> done;
  for (const basePluginSpec& s : *pending) {
    if (auto st = resolveAndInstallBasePlugin(ctx, deps, plugins, s); !st) {
      logging::L().Infof("base plugin retry: {}/{} still pending: {}", s.CanonicalType, s.Locale, st.error());
    } else {
      done.push_back(s);
    }
  }
  if (auto st = removePendingBasePlugins(ctx, deps, done); !st) {
    logging::L().Errorf("base plugin retry: persist pending list: {}", st.error());
  }
}

void wakeBasePluginRetry() { (void)retry_wake.TrySend(); }  // false when a wake is pending already

void StartBasePluginRetry(const Context& ctx, const Deps& deps, const PluginServices& plugins, tasks::Group& wg) {
  // Has to finish before the task starts, since its first round may install a language pack and
  // then replace a locale not yet marked as confirmed.
  backfillLocaleConfirmedForDivergedPendingTills(ctx, deps);
  // The context is copied, but deps and plugins are held by reference and have to outlive the
  // task.
  wg.Go("pages.basePluginRetry", [ctx, &deps, &plugins] {
    // Woken or timed out, the round runs the same.
    (void)retry_wake.Wait(ctx, kRetryFirst);
    // The result of the wait is ignored, so this condition is what ends the task after a cancel.
    while (!ctx.Done()) {
      basePluginRetryTick(ctx, deps, plugins);
      // Woken or timed out, the round runs the same.
      (void)retry_wake.Wait(ctx, kRetryPeriod);
    }
  });
}

// Queues the language pack only and leaves the install to the background task, so the caller does
// not wait for the catalogue.
void queueBasePluginsForCountryChange(const Context& ctx, const Deps& deps, std::string_view country) {
  auto specs = basePluginsForCountry(ctx, deps, country);
  if (specs.empty()) return;
  if (auto st = addPendingBasePlugins(ctx, deps, specs); !st) {
    logging::L().Errorf("country change: queue base plugins for {}: {}", country, st.error());
    return;
  }
  wakeBasePluginRetry();
}

void applyDerivedLocaleIfLanguagePackNowAvailable(const Context& ctx, const Deps& deps,
                                                  std::string_view pack_locale) {
  RuntimeState state = deps.CurrentState();
  // Applies only to a till that has a country and no sync primary.
  if (state.Country.empty() || !deps.SyncPrimaryURL(ctx).empty() || !deps.Db || !deps.Settings) return;
  auto confirmed = deps.Settings->Get(ctx, "store.locale_confirmed");
  if (!confirmed) {
    logging::L().Warnf("base plugin install: read {}: {}", "store.locale_confirmed", confirmed.error());
    return;
  }
  if (confirmed->value_or("") == "true") return;
  auto row = settings::CountrySettingsRepo{}.Get(ctx, *deps.Db, state.Country);
  if (!row || !*row || (*row)->DefaultLocale.empty()) return;
  const std::string def = (*row)->DefaultLocale;
  // With the default "de-AT", a pack for "de" goes on and one for "fr" stops here, as does a till
  // already set to "de-AT".
  if (baseLang(def) != baseLang(pack_locale) || state.Locale == def) return;
  // An installed pack alone is not enough: until the locale can be preset, the till keeps its
  // present one.
  if (!settingscreens::localeSafeToPreset(def)) {
    std::vector<std::string> avail = l10n::AvailableLocales();
    logging::L().Warnf("base plugin install: {} installed but {} still not safe to preset (available: [{}])",
                       pack_locale, def, fmt::join(avail, " "));
    return;
  }
  state.Locale = def;
  // Saved before the running state changes, so after a failed save the stored and the running
  // locale still agree.
  if (auto st = SaveState(ctx, *deps.Settings, state); !st) {
    logging::L().Errorf("base plugin install: persist derived locale: {}", st.error());
    return;
  }
  deps.SetState(state);
  l10n::SetDefaultLocale(def);
}

// Marks a locale as confirmed when it appears to be the shop's own choice, so that
// applyDerivedLocaleIfLanguagePackNowAvailable leaves it alone. When in doubt it returns without
// marking.
void backfillLocaleConfirmedForDivergedPendingTills(const Context& ctx, const Deps& deps) {
  constexpr std::string_view key = "store.locale_confirmed";
  if (!deps.Settings || !deps.Db || !deps.SyncPrimaryURL(ctx).empty()) return;
  auto confirmed = deps.Settings->Get(ctx, key);
  if (!confirmed) {
    logging::L().Warnf("locale-confirmed backfill: read {}: {}", key, confirmed.error());
    return;
  }
  if (confirmed->value_or("") == "true") return;
  auto pending = loadPendingBasePlugins(ctx, deps);
  if (!pending) {
    logging::L().Warnf("locale-confirmed backfill: load pending base plugins: {}", pending.error());
    return;
  }
  // Without a pending language pack there is no install that could change the locale.
  if (std::none_of(pending->begin(), pending->end(), [](const auto& s) { return s.CanonicalType == "language"; })) {
    return;
  }
  RuntimeState state = deps.CurrentState();
  std::string compiled = deps.Cfg ? TrimmedCopy(deps.Cfg->CompiledDefaultLocale) : "";
  if (state.Country.empty() || state.Locale.empty() || state.Locale == compiled) return;
  auto countries = settings::CountrySettingsRepo{}.List(ctx, *deps.Db);
  if (!countries) {
    logging::L().Warnf("locale-confirmed backfill: list country settings: {}", countries.error());
    return;
  }
  // Compares with every country, not just the till's own, since such a locale may have been
  // derived and not chosen. With "en-US" compiled in and "en-NZ" set, the mark is written only if
  // no country has "en-NZ" as its default.
  for (const auto& c : *countries) {
    if (!c.DefaultLocale.empty() && c.DefaultLocale == state.Locale) return;
  }
  if (auto st = deps.Settings->Set(ctx, key, "true"); !st) {
    logging::L().Errorf("locale-confirmed backfill: persist {}: {}", key, st.error());
    return;
  }
  logging::L().Infof("locale-confirmed backfill: marked {} for country={} locale={} (matches neither the compiled "
                     "default nor any known country's default) — a pending language-pack install would otherwise "
                     "have silently overridden it",
                     key, state.Country, state.Locale);
}

// The flag says whether the listing was found, so an empty list with true means a pack that names
// no locales. A failed catalogue read gives false too, and differs only by its log line.
std::pair<std::vector<std::string>, bool> languagePackLocalesForListing(const Context& ctx,
                                                                        const market::Client& client,
                                                                        std::string_view id) {
  auto listings = listAllListings(ctx, client, {.Capabilities = {"language"}});
  if (!listings) {
    logging::L().Warnf("base plugin install: locale catch-up: list catalog for {}: {}", id, listings.error());
    return {{}, false};
  }
  for (const auto& l : *listings) {
    // The id may be either of the listing's two identifiers, as attempt installs by ListingID and
    // falls back to ID.
    if (l.CanonicalType == "language" && (l.ID == id || l.ListingID == id)) return {l.AvailableLocales, true};
  }
  return {{}, false};
}

}  // namespace cv::pages::settingscreens
