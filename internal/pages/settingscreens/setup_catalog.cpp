/*
 * Turns marketplace listings into the wizard's language and tax offers, and installs or queues
 * what the owner picks. Listings pass from a refresh into one of two process-wide caches, each
 * under its own mutex, and from there as copies through filters that drop what the till already
 * has. The three POST handlers pass a fresh-till gate, then work out the offer again from the same
 * caches, so a form can name a language or a country but not a listing. An install that fails in
 * the foreground moves to the stored pending list, which a background retry works through.
 */
#include "internal/pages/settingscreens/setup_catalog.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/settingscreens/base_plugins.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/plugins/market/catalog.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::settingscreens {

namespace market = plugins::market;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

constexpr auto kFreshFor = minutes(5);
// Counts failed attempts too: after a failure at 12:00:00, requests up to 12:00:29 are answered
// from what the cache holds, without another 3 s wait.
constexpr auto kAttemptSpacing = seconds(30);
constexpr auto kRefreshTimeout = seconds(3);
// Measured from the last successful read, not from the last attempt. Language listings have no
// such limit and are served at any age.
constexpr auto kTaxStaleCap = minutes(15);
// Bounds how long the browser waits for its redirect; an install cut off here counts as failed and
// joins the background retry.
constexpr auto kForegroundInstall = seconds(20);

// Each lock is held across its refresh, which a request arriving meanwhile
// waits for (at most the refresh's 3 s).
struct catalogCache {
  // Guards all the fields below. It is not recursive, so nothing called while it is held may read
  // the same cache again.
  std::mutex mu;
  // Survives a failed refresh; replaced as a whole by a successful one.
  std::vector<market::PluginSummary> entries;
  // Tells a catalogue that was read and is empty from one that was never read; read_at means
  // something only once this is true.
  bool ever = false;
  Time read_at{};
  // Time of the last attempt, successful or not; empty means the next request may ask at once.
  std::optional<Time> attempt_at;
};
// Two caches with separate locks, so a slow language refresh does not hold up the tax step.
catalogCache language_cache, tax_cache;

// Empty without a configuration or with a blank address; both cache readers then skip the request
// altogether.
std::string endpointOf(const Deps& deps) {
  if (!deps.Cfg) return {};
  return std::string(TrimSpace(enroll::Effective(*deps.Cfg).Marketplace.EndpointURL));
}

// One refresh of the listings with the capability, within 3 s in all.
Result<std::vector<market::PluginSummary>> fetchCatalog(const Deps& deps, std::string_view capability) {
  // Runs on a context of its own, not the request's: the result serves later requests as well, so
  // a browser that goes away does not cut the refresh short.
  auto [limited, cancel] = WithTimeout(Context::Background(), kRefreshTimeout);
  auto out = listAllListings(limited, *marketClientFor(deps), {.Capabilities = {std::string(capability)}});
  cancel();
  return out;
}

// A listing that names no market matches no country, so it is neither offered nor counted as
// installable.
bool namesMarket(const market::PluginSummary& l, std::string_view country) {
  return std::any_of(l.Markets.begin(), l.Markets.end(),
                     [&](const std::string& m) { return EqualFoldASCII(TrimSpace(m), country); });
}

// Whether the automatic tax install may take the listing for the country:
// an official listing naming the country, for this platform, asking nothing
// beyond what a tax plug-in needs.
bool autoInstallable(const market::PluginSummary& l, std::string_view country) {
  // One permission outside this list rules a listing out, while a listing that asks for nothing
  // passes. Permissions are compared exactly; tier and architecture ignore case and surrounding
  // blanks.
  static constexpr std::string_view kAllowed[] = {"events:receive", "sales:read", "storage"};
  if (!namesMarket(l, country) || !EqualFoldASCII(TrimSpace(l.TrustTier), "official")) return false;
  // An empty list means no restriction; otherwise one fitting entry is enough, so {"arm64", "any"}
  // passes and {"arm64"} does not.
  bool arch = l.Architectures.empty() || std::any_of(l.Architectures.begin(), l.Architectures.end(), [](auto& a) {
                std::string v = ToLowerASCII(TrimSpace(a));
                return v == "any" || v == "amd64" || v == "windows/amd64";
              });
  return arch && std::all_of(l.Permissions.begin(), l.Permissions.end(), [](const std::string& p) {
           return std::find(std::begin(kAllowed), std::end(kAllowed), p) != std::end(kAllowed);
         });
}

// The id used for offers and for looking up the install status; a listing without a ListingID goes
// by its ID.
std::string listingIDOf(const market::PluginSummary& l) { return l.ListingID.empty() ? l.ID : l.ListingID; }

// Normalises without validating: " fr " becomes "FR" and "d1" becomes "D1". Handlers call this
// before plausibleCountryCode, which accepts capitals only.
std::string countryOf(std::string_view raw) {
  std::string out(TrimSpace(raw));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// After a failed foreground install the plug-in it asked for joins the
// background retry; a pending list that cannot be read is replaced by one
// holding only that plug-in.
void joinBackgroundRetry(const Context& ctx, const Deps& deps,
                         const basePluginSpec& spec, std::string_view what) {
  if (auto st = addPendingBasePlugins(ctx, deps, {spec}); !st) {
    logging::L().Errorf("setup wizard: persist pending {} install: {}", what, st.error());
  }
  // Woken after the write, so the retry can find the new entry, and also when the write failed.
  wakeBasePluginRetry();
}

class setupMarketRoutes {
 public:
  setupMarketRoutes(const Deps& deps, const PluginServices& plugins, auth::Service& svc)
      : deps_(deps), plugins_(plugins), svc_(svc) {}

  // Installs the pack while the browser waits. On success the wizard reopens in the new language;
  // on failure it stays in the current one and the address carries the queued code.
  void language(http::ResponseWriter& w, http::Request& r) {
    if (!gate(w, r)) return;
    const Context& ctx = r.context();
    std::string code = baseLang(r.post_form().Get("locale"));
    [[maybe_unused]] auto [offers, unavailable] = setupInstallableLanguages(ctx, deps_);
    // Membership in the offers is what validates the submitted code: languages the till already
    // has and invented codes go back to the plain wizard.
    if (std::none_of(offers.begin(), offers.end(), [&](const auto& o) { return o.Locale == code; })) {
      return http::Redirect(w, r, "/setup", 303);
    }
    basePluginSpec spec{.CanonicalType = "language", .Locale = code};
    auto [limited, cancel] = WithTimeout(ctx, kForegroundInstall);
    Status st = resolveAndInstallBasePlugin(limited, deps_, plugins_, spec);
    cancel();
    if (st) return http::Redirect(w, r, "/setup?lang=" + http::QueryEscape(code), 303);
    logging::L().Warnf("setup wizard: foreground install of language/{} failed, joining background retry: {}", code,
                       st.error());
    joinBackgroundRetry(ctx, deps_, spec, "language");
    // The queued language cannot be shown yet, so the wizard keeps the request's language, or
    // English if the till lacks that one. Picking "nl" in an Arabic wizard leads to
    // "/setup?lang=ar&install_pending=nl".
    std::string current = baseLang(l10n::RequestLocale(r));
    if (!localeAvailable(current)) current = "en";
    http::Redirect(w, r, "/setup?lang=" + http::QueryEscape(current) + "&install_pending=" + http::QueryEscape(code),
                   303);
  }

  void tax(http::ResponseWriter& w, http::Request& r) {
    if (!gate(w, r)) return;
    const Context& ctx = r.context();
    std::string country = countryOf(r.post_form().Get("country"));
    if (!plausibleCountryCode(country)) return http::Redirect(w, r, "/setup", 303);
    std::string back = "/setup?tax_country=" + http::QueryEscape(country);
    [[maybe_unused]] auto [tile, unavailable] = setupInstallableTaxPlugin(ctx, deps_, country);
    // No tile means there is nothing to ask: a plug-in is already there, nothing serves the
    // country, the automatic install will take the single eligible listing, or the catalogue is
    // unavailable for a country other than Germany.
    if (!tile) return http::Redirect(w, r, back, 303);
    // Prompted marks the entry as coming from the owner's step; setupTaxPluginQueued counts no
    // others.
    basePluginSpec spec{.CanonicalType = "tax", .Market = country, .Prompted = true};
    // An install is held back while there is no catalogue, while registration is held, or while
    // the shop name is still awaited. The settings are read only if neither of the first two
    // already decides.
    bool hold = tile->Offline || enroll::RegistrationHeld();
    if (!hold && deps_.Cfg && deps_.Db) {
      enroll::DBSettings settings(*deps_.Db);
      hold = enroll::AwaitingShopName(ctx, *deps_.Cfg, settings);
    }
    if (hold) {
      // Stored without waking the retry, unlike after a failed install, because the reason for
      // holding still stands at this point.
      if (auto st = addPendingBasePlugins(ctx, deps_, {spec}); !st) {
        logging::L().Errorf("setup wizard: persist queued tax plugin install: {}", st.error());
      }
      return http::Redirect(w, r, back + "&tax_plugin_pending=1", 303);
    }
    auto [limited, cancel] = WithTimeout(ctx, kForegroundInstall);
    Status st = resolveAndInstallBasePlugin(limited, deps_, plugins_, spec);
    cancel();
    if (st) return http::Redirect(w, r, back, 303);
    logging::L().Warnf("setup wizard: foreground install of tax/{} failed, joining background retry: {}", country,
                       st.error());
    joinBackgroundRetry(ctx, deps_, spec, "tax plugin");
    http::Redirect(w, r, back + "&tax_plugin_pending=1", 303);
  }

  void skip(http::ResponseWriter& w, http::Request& r) {
    if (!gate(w, r)) return;
    const Context& ctx = r.context();
    std::string country = countryOf(r.post_form().Get("country"));
    if (!plausibleCountryCode(country)) return http::Redirect(w, r, "/setup", 303);
    // Skipping the prompt still queues the plug-in, but only where a tile was on offer; otherwise
    // the answer is acknowledged and nothing is stored.
    if (setupInstallableTaxPlugin(ctx, deps_, country).first) {
      if (auto st = addPendingBasePlugins(ctx, deps_, {{.CanonicalType = "tax", .Market = country, .Prompted = true}});
          !st) {
        logging::L().Errorf("setup wizard: persist skipped tax plugin as pending: {}", st.error());
      }
    }
    http::Redirect(w, r, "/setup?tax_country=" + http::QueryEscape(country) + "&tax_plugin_skip_ack=1", 303);
  }

 private:
  // Only a fresh till offers these; otherwise to the sign-in.
  bool gate(http::ResponseWriter& w, http::Request& r) {
    // Must run first in every handler, since it also parses the form they read. A check that fails
    // is treated like a till already set up and leads to the sign-in.
    auto first = svc_.NeedsFirstBoot(r.context());
    if (first && *first) {
      r.ParseForm().Ignore(
          "a body that does not parse reads as an empty form, which the checks below treat as missing");
      return true;
    }
    http::Redirect(w, r, "/login", 303);
    return false;
  }

  // References, not copies: the objects given at registration must live as long as the routes.
  const Deps& deps_;
  const PluginServices& plugins_;
  auth::Service& svc_;
};

}  // namespace

// The flag stays true once a read has succeeded, however old it is. The context is unused because
// the refresh brings its own.
std::pair<std::vector<market::PluginSummary>, bool> setupLanguageCatalogEntries([[maybe_unused]] const Context& ctx,
                                                                                 const Deps& deps) {
  std::lock_guard lock(language_cache.mu);
  catalogCache& c = language_cache;
  Time now = clock::Now();
  if (c.ever && now - c.read_at < kFreshFor) return {c.entries, true};
  if (c.attempt_at && now - *c.attempt_at < kAttemptSpacing) return {c.entries, c.ever};
  // Noted before the endpoint check and the fetch, so a blank address and a failure both start the
  // 30 s spacing.
  c.attempt_at = now;
  if (endpointOf(deps).empty()) return {c.entries, c.ever};
  auto fetched = fetchCatalog(deps, "language");
  if (!fetched) {
    logging::L().Warnf("setup wizard: language catalog fetch failed (serving {}): {}",
                       c.ever ? "stale cache" : "bundled only", fetched.error());
    return {c.entries, c.ever};
  }
  c.entries = std::move(*fetched);
  c.ever = true;
  // Read again after the fetch, so the 5 minutes run from the arrival of the listings and not from
  // the start of the request.
  c.read_at = clock::Now();
  return {c.entries, true};
}

std::vector<installableLanguage> installableSetupLanguages(const std::vector<market::PluginSummary>& listings,
                                                           const std::vector<std::string>& own) {
  // Holds the till's own languages first and then each one offered, so a single insert settles
  // both "already shipped" and "already offered". With own {"ar-SA"}, a listing for "ar" is
  // dropped.
  std::set<std::string> known;
  for (const auto& l : own) {
    if (std::string b = baseLang(l); !b.empty()) known.insert(b);
  }
  std::vector<installableLanguage> out;
  for (const auto& l : listings) {
    if (l.CanonicalType != "language") continue;
    for (const auto& loc : l.AvailableLocales) {
      std::string code = baseLang(loc);
      // The shape is checked before the insert, so a malformed code never enters the set. The
      // first listing to name a language becomes its provider.
      if (!plausibleLanguageTag(code) || !known.insert(code).second) continue;
      out.push_back({code, l10n::NativeLanguageName(code), listingIDOf(l)});
    }
  }
  // Codes are unique by now, so the order does not depend on the order of the listings.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Locale < b.Locale; });
  return out;
}

std::pair<std::vector<installableLanguage>, bool> setupInstallableLanguages(const Context& ctx, const Deps& deps) {
  auto [entries, at_hand] = setupLanguageCatalogEntries(ctx, deps);
  // Turns the flag round: the reader reports "at hand", callers of this one receive "unavailable".
  return {installableSetupLanguages(entries, l10n::AvailableLocales()), !at_hand};
}

bool localeAvailable(std::string_view code) {
  auto own = l10n::AvailableLocales();
  return std::find(own.begin(), own.end(), code) != own.end();
}

std::pair<std::vector<market::PluginSummary>, bool> setupTaxCatalogEntries([[maybe_unused]] const Context& ctx,
                                                                            const Deps& deps) {
  std::lock_guard lock(tax_cache.mu);
  catalogCache& c = tax_cache;
  Time now = clock::Now();
  if (c.ever && now - c.read_at < kFreshFor) return {c.entries, true};
  // Unlike the language reader, an attempt that is not yet due falls through to the age check at
  // the end instead of returning the entries as they are.
  if ((!c.attempt_at || now - *c.attempt_at >= kAttemptSpacing) && !endpointOf(deps).empty()) {
    c.attempt_at = now;
    auto fetched = fetchCatalog(deps, "tax");
    if (fetched) {
      c.entries = std::move(*fetched);
      c.ever = true;
      c.read_at = clock::Now();
      return {c.entries, true};
    }
    // Worked out for the log alone; it follows the same rule as the final return.
    std::string_view serving = !c.ever                          ? "nothing"
                               : now - c.read_at < kTaxStaleCap ? "stale cache"
                                                                : "nothing: cache past the stale cap";
    logging::L().Warnf("setup wizard: tax catalog fetch failed (serving {}): {}", serving, fetched.error());
  } else if (!c.attempt_at || now - *c.attempt_at >= kAttemptSpacing) {
    c.attempt_at = now;
  }
  // With a last good read at 12:00 and failures since, 12:06 still serves those listings and 12:16
  // returns none, reported as unusable.
  if (c.ever && now - c.read_at < kTaxStaleCap) return {c.entries, true};
  return {{}, false};
}

// Counts the listings the automatic install could take and tracks the newest for the country in
// the same pass. One eligible listing needs no question; with none or several the owner is asked
// about the newest, whether or not it is itself eligible.
std::optional<market::PluginSummary> taxTileFor(const std::vector<market::PluginSummary>& listings,
                                                std::string_view country) {
  const market::PluginSummary* candidate = nullptr;
  int eligible = 0;
  for (const auto& l : listings) {
    if (l.CanonicalType != "tax" || !namesMarket(l, country)) continue;
    if (autoInstallable(l, country)) ++eligible;
    // Only a strictly newer version replaces the candidate, so the earlier listing wins a tie.
    if (!candidate || market::VersionNewer(l.Version, candidate->Version)) candidate = &l;
  }
  if (eligible == 1 || !candidate) return std::nullopt;
  return *candidate;
}

std::pair<std::optional<installableTaxPlugin>, bool> setupInstallableTaxPlugin(const Context& ctx, const Deps& deps,
                                                                               std::string_view raw) {
  std::string country = countryOf(raw);
  if (country.empty()) return {std::nullopt, false};
  // Asked first, so a plug-in that is already there needs no catalogue and no wait. If the check
  // fails, the prompt is still shown.
  if (auto has = taxSpecSatisfiedLocally(ctx, deps, {.CanonicalType = "tax", .Market = country}); !has) {
    logging::L().Warnf("setup wizard: local tax plugin check failed (still prompting): {}", has.error());
  } else if (*has) {
    return {std::nullopt, false};
  }
  auto [listings, usable] = setupTaxCatalogEntries(ctx, deps);
  if (!usable) {
    // Germany alone keeps a tile without a catalogue; it has no listing id, and the tax handler
    // queues it instead of installing.
    if (country == "DE") return {installableTaxPlugin{.Country = "DE", .Offline = true}, true};
    return {std::nullopt, true};
  }
  auto listing = taxTileFor(listings, country);
  if (!listing) return {std::nullopt, false};
  std::string id = listingIDOf(*listing);
  if (deps.Db) {
    // A lookup that fails or finds no row leaves the tile up; it goes only for an active install
    // with a plug-in id.
    auto st = pluginreg::InstallStatusRepo{}.Get(ctx, *deps.Db, id);
    if (st && st->found && st->row.State == "active" && !st->row.PluginID.empty()) return {std::nullopt, false};
  }
  return {installableTaxPlugin{.Country = country, .ListingID = id}, false};
}

std::vector<installableTaxPlugin> setupInstallableTaxPlugins(const Context& ctx, const Deps& deps) {
  // Germany is always looked at, so its offline tile can appear when no listing names it. The set
  // drops duplicates and fixes the order of the tiles.
  std::set<std::string> markets{"DE"};
  auto [listings, usable] = setupTaxCatalogEntries(ctx, deps);
  if (usable) {
    for (const auto& l : listings) {
      if (l.CanonicalType != "tax") continue;
      for (const auto& m : l.Markets) {
        if (std::string c = countryOf(m); !c.empty()) markets.insert(c);
      }
    }
  }
  std::vector<installableTaxPlugin> out;
  for (const auto& m : markets) {
    // Takes the tax cache's lock again, which works because setupTaxCatalogEntries returned a copy
    // and has let go of it.
    if (auto tile = setupInstallableTaxPlugin(ctx, deps, m).first) out.push_back(std::move(*tile));
  }
  return out;
}

// Both failures answer false, so the note is left out in doubt; a tile, by contrast, is still
// shown when the local check fails.
bool setupTaxPluginQueued(const Context& ctx, const Deps& deps, std::string_view raw) {
  std::string country = countryOf(raw);
  if (country.empty()) return false;
  auto has = taxSpecSatisfiedLocally(ctx, deps, {.CanonicalType = "tax", .Market = country});
  if (!has) {
    logging::L().Warnf("setup wizard: queued tax note suppressed (local tax plugin check failed): {}", has.error());
    return false;
  }
  if (*has) return false;
  auto list = loadPendingBasePlugins(ctx, deps);
  if (!list) {
    logging::L().Warnf("setup wizard: queued tax note suppressed (pending list unreadable): {}", list.error());
    return false;
  }
  return std::any_of(list->begin(), list->end(), [&](const basePluginSpec& s) {
    return s.CanonicalType == "tax" && s.Prompted && EqualFoldASCII(s.Market, country);
  });
}

// Compares byte ranges itself, so the process locale has no say and bytes of non-ASCII letters are
// refused.
bool plausibleLanguageTag(std::string_view tag) {
  return tag.size() >= 2 && tag.size() <= 12 && std::all_of(tag.begin(), tag.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
         });
}

// Checks the shape alone: "ZZ" passes, "de" does not until countryOf has raised it.
bool plausibleCountryCode(std::string_view code) {
  return code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::optional<languageCatalogView> peekLanguageCatalog() {
  // A refresh may hold the lock for up to 3 s, so this gives up at once. An empty result means
  // busy; a catalogue never read comes back as a view with ever false.
  std::unique_lock lock(language_cache.mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return languageCatalogView{language_cache.ever, language_cache.read_at, language_cache.entries};
}

void resetSetupCatalogCaches() {
  // Takes one lock at a time, so it cannot deadlock with a reader. Clearing attempt_at lets the
  // next request ask without waiting out the spacing.
  for (catalogCache* c : {&language_cache, &tax_cache}) {
    std::lock_guard lock(c->mu);
    c->entries.clear();
    c->ever = false;
    c->read_at = {};
    c->attempt_at.reset();
  }
}

void registerSetupMarketRoutes(auth::Router& router, const Deps& deps, const PluginServices& plugins,
                               auth::Service& svc) {
  // Shared by the three handlers below and freed with the last of them.
  auto routes = std::make_shared<setupMarketRoutes>(deps, plugins, svc);
  // Public because no user can sign in yet; the gate inside the handlers does the restricting.
  router.Handle(
      "POST /api/setup/language", [routes](http::ResponseWriter& w, http::Request& r) { routes->language(w, r); },
      auth::kPublicRoute);
  router.Handle(
      "POST /api/setup/tax-plugin", [routes](http::ResponseWriter& w, http::Request& r) { routes->tax(w, r); },
      auth::kPublicRoute);
  router.Handle(
      "POST /api/setup/tax-plugin-skip", [routes](http::ResponseWriter& w, http::Request& r) { routes->skip(w, r); },
      auth::kPublicRoute);
}

}  // namespace cv::pages::settingscreens
