/*
 * Finds the tax plug-in for a country, checks it and installs it. resolveAndInstallTaxForMarket is
 * the entry and takes one of three ways: a bundled plug-in is switched on in app-store builds, an
 * automatic install needs exactly one eligible listing, and a prompted one takes the newest
 * listing that names the country. The two catalogue ways share countryTaxListings and hand the
 * installer a hook that judges the downloaded package. The automatic way also keeps the status
 * record and obeys the operator's decline. The build override is shared state behind a mutex.
 */
#include "internal/pages/settingscreens/tax_plugin_install.h"

#include <algorithm>
#include <mutex>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/settingscreens/base_plugins.h"
#include "internal/pages/settingscreens/tax_autoinstall.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/manager/lock.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/market/catalog.h"
#include "internal/plugins/market/market.h"
#include "internal/settings/country_settings.h"
#include "internal/wasmrt/runtime.h"

namespace cv::pages::settingscreens {

namespace market = plugins::market;
using namespace std::chrono_literals;

namespace {

// Pages 0 to 24 are read; needing a 26th request is an error, not a shortened list.
constexpr int kTaxMaxPages = 25;
// Inclusive limit for rate_bp: 10000 passes and 10001 is refused.
constexpr int64_t kTaxMaxRateBP = 10000;
// The trailing dot matters: without it, an id whose second part merely begins with the same
// letters would pass.
constexpr std::string_view kFirstParty = "com.corvane.";
// Compared exactly, case included, and used twice: for the permissions a listing states and for
// those in the downloaded manifest. A permission added here therefore widens both checks.
const std::vector<std::string> kTaxAllowed = {"events:receive", "sales:read", "storage"};

std::mutex g_build_mu;
std::optional<TaxBuild> g_build;

TaxBuild taxBuild() {
  std::lock_guard lock(g_build_mu);
  // Returns a copy, so callers use the channel and the function after the lock is released.
  if (g_build) return *g_build;
  return {buildinfo::CurrentChannel(), [](std::string_view m) -> std::optional<std::string> {
            if (!plugins::manager::PinningEnabled()) return std::nullopt;
            return plugins::manager::EnabledByDefaultFor(m);
          }};
}

bool taxAllowed(const std::string& perm) { return std::find(kTaxAllowed.begin(), kTaxAllowed.end(), perm) != kTaxAllowed.end(); }

bool taxNamesMarket(const std::vector<std::string>& markets, std::string_view m) {
  // Trims only the listed names, so callers trim m themselves; " de " in the list matches "DE". An
  // empty list names no market and gives false, which is why callers that accept "every market"
  // test for emptiness separately.
  return std::any_of(markets.begin(), markets.end(), [&](const std::string& x) { return EqualFoldASCII(TrimSpace(x), m); });
}

std::string taxListingID(const market::PluginSummary& l) { return l.ListingID.empty() ? l.ID : l.ListingID; }

// The fiscal names a package declares, each with how it declares it.
Status noFiscalParts(const plugins::manifest::Manifest& m) {
  // A package can name events in its hooks, its entries' triggers and what it provides, so all
  // three are searched, and the first fiscal name found ends the search with its reason.
  for (const auto& h : m.Hooks) {
    if (isFiscalName(h.Event)) return Fail(Errorf("subscribes {}: a fiscal plugin is never auto-installed", h.Event));
  }
  for (const auto& e : m.Entries) {
    if (isFiscalName(e.TriggerEvent)) {
      return Fail(Errorf("entry {} subscribes {}: a fiscal plugin is never auto-installed", Quote(e.Key), e.TriggerEvent));
    }
  }
  for (const auto& p : m.Provides) {
    if (isFiscalName(p)) return Fail(Errorf("provides {}: a fiscal plugin is never auto-installed", p));
  }
  return Ok();
}

Status taxRefusedWith(const Error& why, std::string_view prefix = {}) {
  // Wraps both errors: errTaxRefused makes taxErrorClass answer "refused", while the cause stays
  // visible, so a check that ended in the caller's cancellation is still not shown as a failure.
  return Fail(Errorw(fmt::format("{}: {}{}", errTaxRefused, prefix, why), {errTaxRefused, why}));
}

// Even an install the operator chose is never a fiscal plug-in.
TaxPreInstall promptedPreInstall() {
  // Only the fiscal rule holds here. First-party id, permissions and the trial run are checked on
  // the automatic way alone.
  return [](const Context&, const plugins::manifest::Manifest& m, const std::string&) -> Status {
    if (auto st = noFiscalParts(m); !st) {
      logging::L().Warnf("tax install: refused after download: {}", st.error());
      return taxRefusedWith(st.error());
    }
    return Ok();
  };
}

Status installTaxListing(const Context& ctx, const PluginServices& plugins,
                         const market::PluginSummary& l, const TaxPreInstall& pre) {
  const std::string id = taxListingID(l);
  // Asks for the listing's exact version, so what was judged or confirmed in the catalogue is what
  // gets requested.
  MarketInstallOutcome out = plugins.Plugins ? plugins.Plugins->Install(ctx, id, l.Version, pre)
                                             : MarketInstallOutcome{.message = "installer not available"};
  if (out.ok) return Ok();
  // The text is taken from the error if there is one, else from the message, and from the message
  // key only when the message is empty.
  std::string why = out.err ? out.err->message() : out.message.empty() ? out.message_key : out.message;
  // The installer's error is kept as a cause, so taxErrorClass can still find errTaxRefused or a
  // cancellation through the added text.
  return Fail(Errorw(fmt::format("install {}@{}: {}", id, l.Version, why),
                     out.err ? std::vector{*out.err} : std::vector<Error>{}));
}

Status automaticTaxInstall(const Context& ctx, const Deps& deps, const PluginServices& plugins, const std::string& m) {
  auto listings = countryTaxListings(ctx, deps, m);
  if (!listings) return Fail(listings.error());
  // No listing is not a failure: the status is cleared and the call succeeds, so no chip is left
  // saying that an install is under way.
  if (listings->empty()) {
    saveTaxAutoInstallStatus(ctx, deps, std::nullopt);
    return Ok();
  }
  const market::PluginSummary* one = nullptr;
  int eligible = 0;
  for (const auto& l : *listings) {
    if (std::string why = taxListingEligible(l, m); !why.empty()) {
      logging::L().Infof("tax auto-install: listing {} not eligible for {}: {}", taxListingID(l), m, why);
      continue;
    }
    ++eligible;
    // Points into listings, which is not changed after this loop. With several eligible listings
    // it holds the last one, but it is used only when the count is exactly one.
    one = &l;
  }
  // Three listings with one eligible lead to an install; two eligible ones do not, because nothing
  // here chooses between them.
  if (eligible != 1) {
    logging::L().Infof(
        "tax auto-install: {} tax listing(s) for {}, {} eligible: installing nothing, the prompted tile is the fallback",
        listings->size(), m, eligible);
    saveTaxAutoInstallStatus(ctx, deps, std::nullopt);
    return Ok();
  }
  const std::string id = taxListingID(*one);
  if (deps.Db) {
    auto rec = pluginreg::InstallStatusRepo{}.Get(ctx, *deps.Db, id);
    // A listing already installed and active is only recorded as done, with no new download. If
    // the lookup fails, the install simply goes ahead.
    if (rec && rec->found && rec->row.State == "active" && !rec->row.PluginID.empty()) {
      recordTaxAutoInstallDone(ctx, deps, id, one->Name, m);
      return Ok();
    }
  }
  // Recorded before the download, so the chip shows the name meanwhile and
  // recordTaxAutoInstallFailure can keep it if the install fails.
  recordTaxAutoInstallInstalling(ctx, deps, one->Name, m);
  if (auto st = installTaxListing(ctx, plugins, *one, taxAutoInstallPreInstall(deps, m)); !st) return st;
  recordTaxAutoInstallDone(ctx, deps, id, one->Name, m);
  return Ok();
}

}  // namespace

std::vector<basePluginSpec> taxPluginForCountry(const Context& ctx, const Deps& deps, std::string_view country) {
  std::string m = settings::normaliseCountryCode(country);
  // An unusable country code or any decline, whichever plug-in or market it names, gives an empty
  // list, so nothing is queued.
  if (m.empty() || !taxAutoInstallDeclined(ctx, deps).empty()) return {};
  return {{.CanonicalType = "tax", .Market = m}};
}

const Error errTaxListingChanged("the catalogue's offer changed since it was confirmed");

// The bundled way is chosen before anything else, so an app-store build never reaches the
// catalogue from here. An automatic failure is both recorded for the chip and returned; a prompted
// one is only returned. The prompted catalogue way does not look at the declined marker, since the
// operator is asking for the plug-in now.
Status resolveAndInstallTaxForMarket(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                     std::string_view market, bool prompted, std::string_view confirmed_listing,
                                     std::string_view confirmed_version) {
  const std::string m = settings::normaliseCountryCode(market);
  if (appStoreTaxBuild()) return resolveBundledTaxForMarket(ctx, deps, plugins, m, prompted);
  if (!prompted) {
    if (!taxAutoInstallDeclined(ctx, deps).empty()) return Ok();
    Status st = automaticTaxInstall(ctx, deps, plugins, m);
    if (!st) recordTaxAutoInstallFailure(ctx, deps, st, m);
    return st;
  }
  auto chosen = promptedTaxListing(ctx, deps, m);
  if (!chosen) return Fail(chosen.error());
  // The listing is looked up afresh and compared with what was confirmed: if 1.2.0 was confirmed
  // and the catalogue now offers 1.3.0, nothing is installed. An empty confirmed value skips its
  // comparison.
  if ((!confirmed_listing.empty() && taxListingID(*chosen) != confirmed_listing) ||
      (!confirmed_version.empty() && chosen->Version != confirmed_version)) {
    return Fail(Errorw(fmt::format("{}: it now offers {}@{}", errTaxListingChanged, taxListingID(*chosen), chosen->Version),
                       {errTaxListingChanged}));
  }
  return installTaxListing(ctx, plugins, *chosen, promptedPreInstall());
}

Result<market::PluginSummary> promptedTaxListing(const Context& ctx, const Deps& deps, std::string_view market) {
  const std::string m = settings::normaliseCountryCode(market);
  auto listings = countryTaxListings(ctx, deps, m);
  if (!listings) return Fail(listings.error());
  const market::PluginSummary* best = nullptr;
  for (const auto& l : *listings) {
    // Listings without markets are passed over, so only one that names the country can be offered.
    // When neither version is newer, the earlier listing stays.
    if (!l.Markets.empty() && (!best || market::VersionNewer(l.Version, best->Version))) best = &l;
  }
  if (!best) return Fail(errNoMatchingListingPublished);
  return *best;
}

Result<std::vector<market::PluginSummary>> countryTaxListings(const Context& ctx, const Deps& deps,
                                                              std::string_view market) {
  const std::string m = settings::normaliseCountryCode(market);
  // Without a configuration the client gets a default-constructed marketplace section.
  config::MarketplaceConfig mc = deps.Cfg ? enroll::Effective(*deps.Cfg).Marketplace : config::MarketplaceConfig{};
  auto client = market::Client::New(mc);
  market::ListPluginsRequest req{.DeviceArch = std::string(market::BuildArch()), .Capabilities = {"tax"}, .Markets = m};
  std::vector<market::PluginSummary> out;
  for (int page = 0;; ++page) {
    // An unfinished catalogue cannot tell that one listing is the only one.
    if (page == kTaxMaxPages) {
      return Fail(Errorw(fmt::format("{}: more than {} pages", errCatalogUnreachable, kTaxMaxPages), {errCatalogUnreachable}));
    }
    auto res = client->ListPlugins(ctx, req);
    if (!res) {
      return Fail(Errorw(fmt::format("{}: {}", errCatalogUnreachable, res.error()), {errCatalogUnreachable, res.error()}));
    }
    for (auto& l : res->Plugins) {
      // The request already asks for tax plug-ins of this market, but the answer is filtered
      // again. Listings with no markets are kept here; taxListingEligible and promptedTaxListing
      // each turn them away later.
      if (l.CanonicalType != "tax" || !(l.Markets.empty() || taxNamesMarket(l.Markets, m))) continue;
      // Without an id there is nothing to hand to the installer.
      if (taxListingID(l).empty()) {
        logging::L().Infof("tax auto-install: a listing for {} without an id skipped", m);
        continue;
      }
      out.push_back(std::move(l));
    }
    if (res->NextPageToken.empty()) break;
    req.PageToken = res->NextPageToken;
  }
  return out;
}

// Gives the reason against the listing, or "" when it is eligible. It judges only what the
// catalogue states; taxAutoInstallEligible repeats the market and permission rules on the
// downloaded manifest.
std::string taxListingEligible(const market::PluginSummary& l, std::string_view market) {
  if (!taxNamesMarket(l.Markets, TrimSpace(market))) return "markets does not name the country explicitly";
  if (!EqualFoldASCII(TrimSpace(l.TrustTier), "official")) return "not first-party (trust level " + l.TrustTier + ")";
  if (!listingArchOK(l.Architectures)) return "incompatible architecture";
  for (const auto& p : l.Permissions) {
    if (!taxAllowed(p)) return "permission " + p + " is outside the auto-install allow-list";
  }
  return "";
}

bool listingArchOK(const std::vector<std::string>& architectures) {
  // No stated architecture counts as fitting every device.
  if (architectures.empty()) return true;
  const std::string own(market::BuildArch());
  // For "linux/arm64" this is "arm64", so a listing may use either form. Without a slash, find
  // gives npos, npos + 1 wraps to 0 and the whole name is kept.
  const std::string bare = own.substr(own.find('/') + 1);
  return std::any_of(architectures.begin(), architectures.end(), [&](const std::string& a) {
    std::string x = ToLowerASCII(TrimSpace(a));
    return x == "any" || x == "wasm32" || x == bare || x == own;
  });
}

// " Fiscal.Sign" counts as fiscal, while "fiscally" and a bare "fiscal" do not, because the dot is
// part of the prefix.
bool isFiscalName(std::string_view name) { return ToLowerASCII(TrimSpace(name)).starts_with("fiscal."); }

Status taxAutoInstallEligible(const plugins::manifest::Manifest* m, std::string_view market) {
  if (!m) return Fail(Error("no manifest"));
  if (!m->ID.starts_with(kFirstParty)) return Fail(Errorf("id {} is not first-party ({}…)", Quote(m->ID), kFirstParty));
  if (m->CanonicalType != "tax") return Fail(Errorf("canonical_type {} is not tax", Quote(m->CanonicalType)));
  // Tested before the country match only to give its own message; an empty list would fail that
  // match too.
  if (m->Markets.empty()) return Fail(Error("markets is empty (every market): never auto-installed"));
  if (!taxNamesMarket(m->Markets, TrimSpace(market))) {
    return Fail(Errorf("markets [{}] do not name {}", fmt::join(m->Markets, " "), market));
  }
  if (auto st = noFiscalParts(*m); !st) return st;
  for (const auto& p : m->Permissions) {
    if (!taxAllowed(p)) {
      return Fail(Errorf("permission {} is outside the auto-install allow-list [{}]", Quote(p), fmt::join(kTaxAllowed, " ")));
    }
  }
  return Ok();
}

// Runs the package's module once, outside any sale, and accepts it only if it answers a sample tax
// question sensibly. The path is checked before the module is loaded, because it comes from the
// manifest and is joined to the package folder.
Status taxFirstLoadCheck(const Context& ctx, const plugins::manifest::Manifest& m, const std::string& folder) {
  if (m.Runtime != "wasm") return Fail(Errorf("runtime {} cannot be sandboxed (want wasm)", Quote(m.Runtime)));
  std::string module = m.Executable;
  if (module.empty()) {
    module = m.Entrypoint;
    // Only the entrypoint has its leading "./" removed, so "./tax.wasm" becomes "tax.wasm"; an
    // executable is used as written.
    if (module.starts_with("./")) module.erase(0, 2);
  }
  if (module.empty()) return Fail(Error("no module named in the manifest"));
  // The module is the package's own: a name that climbs out of it is no module of it.
  if (module.starts_with("/") || module.find("..") != std::string::npos) {
    return Fail(Errorf("module {} lies outside the package", Quote(module)));
  }
  const std::string probe =
      R"({"item_id":"first-load-check","tax_code_id":"first-load-check","tax_rate_bp":2000,"order_type":""})";
  // The answer must come within 2 s; loading the module is not counted.
  auto answer = wasmrt::DryAskWasm(ctx, m.ID, m.Version, folder + "/" + module, "tax.rate.ask", probe, 2000ms);
  if (!answer) return Fail(answer.error());
  return validTaxAskAnswer(*answer);
}

// An empty answer and an object without rate_bp both pass, since the plug-in need not set a rate.
// {"rate_bp":1900} passes; "19" as a string, 19.5 and -1 do not.
Status validTaxAskAnswer(std::string_view answer) {
  if (TrimSpace(answer).empty()) return Ok();
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and so
  // fails the next test.
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (!j.is_object() || (j.contains("rate_bp") && !j["rate_bp"].is_number_integer())) {
    return Fail(Error("answer is not a JSON object with an integer rate_bp: not an integer rate"));
  }
  if (!j.contains("rate_bp")) return Ok();
  // An unsigned value above INT64_MAX would turn negative in the conversion. It is capped instead,
  // so it still fails the range check and the message shows a huge rate, not a negative one.
  int64_t rate = j["rate_bp"].is_number_unsigned() && j["rate_bp"].get<uint64_t>() > uint64_t(INT64_MAX)
                     ? INT64_MAX
                     : j["rate_bp"].get<int64_t>();
  if (rate < 0 || rate > kTaxMaxRateBP) return Fail(Errorf("rate_bp {} is outside 0..{}", rate, kTaxMaxRateBP));
  return Ok();
}

TaxPreInstall taxAutoInstallPreInstall(const Deps& deps, std::string_view market) {
  // The hook holds deps by reference, so deps must outlive the install; the market is copied in
  // normalised form, so the caller's view may go away.
  return [&deps, m = settings::normaliseCountryCode(market)](const Context& ctx, const plugins::manifest::Manifest& man,
                                                              const std::string& folder) -> Status {
    // Read again after the download, because the operator may have declined this plug-in id since
    // the check that came before it.
    if (taxAutoInstallDeclined(ctx, deps) == man.ID) {
      return Fail(Errorw(fmt::format("{}: {} was declined by the operator", errTaxRefused, man.ID), {errTaxRefused}));
    }
    if (auto st = taxAutoInstallEligible(&man, m); !st) {
      logging::L().Warnf("tax auto-install: refused after download: {}", st.error());
      return taxRefusedWith(st.error());
    }
    // Comes last, so the package's code runs only once its manifest has passed every rule above.
    if (auto st = taxFirstLoadCheck(ctx, man, folder); !st) {
      logging::L().Warnf("tax auto-install: first-load check failed for {}@{}: {}", man.ID, man.Version, st.error());
      return taxRefusedWith(st.error(), "first-load check: ");
    }
    return Ok();
  };
}

void SetTaxBuildForTest(std::optional<TaxBuild> build) {
  std::lock_guard lock(g_build_mu);
  // Passing nullopt brings the real build's channel and plug-in lookup back.
  g_build = std::move(build);
}

bool appStoreTaxBuild() { return taxBuild().channel == "appstore"; }

std::optional<std::string> bundledTaxForShop(std::string_view market) {
  TaxBuild b = taxBuild();
  // An override may leave the function unset, and calling an empty std::function would throw.
  if (b.channel != "appstore" || !b.builtin_for) return std::nullopt;
  return b.builtin_for(settings::normaliseCountryCode(market));
}

Status resolveBundledTaxForMarket(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                  std::string_view market, bool prompted) {
  // With no bundled plug-in for the market, any status left over is cleared and the call succeeds.
  auto id = bundledTaxForShop(market);
  if (!id) {
    saveTaxAutoInstallStatus(ctx, deps, std::nullopt);
    return Ok();
  }
  // Unlike the prompted catalogue way, a decline holds here for prompted calls too.
  if (!taxAutoInstallDeclined(ctx, deps).empty() || !deps.Db) return Ok();
  pluginreg::PluginRepo repo;
  auto trust = repo.PluginTrustLevel(ctx, *deps.Db, *id);
  if (!trust) return Fail(trust.error());
  // A row that is missing or has another trust level is an error, not a success, so the caller
  // learns that the plug-in is not ready to be switched on.
  if (!trust->found || trust->value != "system") return Fail(Errorf("bundled tax plugin {} is not installed yet", *id));
  auto active = repo.PluginActive(ctx, *deps.Db, *id);
  if (!active) return Fail(active.error());
  // One already active is left alone, which also spares the reload.
  if (!*active) {
    if (auto st = repo.SetPluginActive(ctx, *deps.Db, *id, true); !st) {
      return Fail(Errorw(fmt::format("enable bundled tax plugin {}: {}", *id, st.error()), {st.error()}));
    }
    // A failed reload is only logged, because the plug-in is already stored as active by then.
    if (auto st = deps.ReloadPlugins(ctx, plugins); !st) {
      logging::L().Warnf("tax: reload after enabling the bundled {}: {}", *id, st.error());
    }
  }
  if (!prompted) saveTaxAutoInstallStatus(ctx, deps, std::nullopt);
  return Ok();
}

}  // namespace cv::pages::settingscreens
