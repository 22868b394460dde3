/*
 * Keeps one catalogue repository for the process and answers the management pages' questions about
 * a listing from its cached snapshot. catalogRepository builds or hands out the shared repository;
 * cachedListing searches its snapshot under the till's locale key, and the type, tier and
 * code-gate look-ups go through that. pendingPluginUpdates is the one path here that may fetch,
 * before it compares the installed plug-ins with the snapshot. Without a configuration or an
 * endpoint there is no repository, and the look-ups fall back to empty answers.
 */
#include "internal/pages/pluginmgmt/catalog_lookup.h"

#include <mutex>

#include "internal/config/config.h"
#include "internal/paths/paths.h"
#include "internal/plugins/market/catalog.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/pages/plugin_installs.h"

namespace cv::pages::pluginmgmt {

namespace market = plugins::market;

std::shared_ptr<market::CatalogRepository> catalogRepository(const Deps& deps) {
  static std::mutex mu;
  static std::shared_ptr<market::CatalogRepository> repo;
  static std::string made_for;  // the endpoint and folder it serves
  if (!deps.Cfg || deps.Cfg->Marketplace.EndpointURL.empty()) return nullptr;
  std::string dir = paths::Plugins({"cache"});
  // A changed endpoint or cache folder gives another key, and so a new repository in place of the
  // kept one.
  std::string key = deps.Cfg->Marketplace.EndpointURL + '\n' + dir;
  std::lock_guard lock(mu);
  if (!repo || made_for != key) {
    auto made = market::CatalogRepository::New(market::Client::New(deps.Cfg->Marketplace), dir);
    // A failed build leaves repo null, so the next call tries again even though made_for already
    // holds this key.
    repo = made ? *made : nullptr;
    made_for = key;
  }
  return repo;
}

market::CatalogKey tillCatalogKey(const Deps& deps) {
  return market::TillCatalogKey(deps.Cfg ? deps.Cfg->Locales.Locale : "");
}

namespace {

// Returns a copy of the entry, so the answer stays valid after the snapshot held in snap is let
// go.
std::optional<market::PluginSummary> cachedListing(const Deps& deps, std::string_view id) {
  auto repo = catalogRepository(deps);
  if (!repo) return std::nullopt;
  auto snap = repo->Get(tillCatalogKey(deps));
  if (!snap) return std::nullopt;
  for (const auto& p : snap->snapshot->Plugins) {
    if (p.ListingID == id || p.ID == id) return p;
  }
  return std::nullopt;
}

}  // namespace

std::string catalogCanonicalType(const Deps& deps, std::string_view id) {
  auto l = cachedListing(deps, id);
  return l ? l->CanonicalType : "";
}

std::string listingCatalogTier(const Deps& deps, std::string_view listing_id) {
  auto l = cachedListing(deps, listing_id);
  return l ? l->TrustTier : "";
}

std::pair<std::string, Status> refuseCodeInstall(const Deps& deps, std::string_view listing_id) {
  std::string type = catalogCanonicalType(deps, listing_id);
  return {type, plugins::verify::RefuseCodeCanonicalType(type)};
}

bool checksPluginUpdates(const Deps& deps) { return catalogRepository(deps) != nullptr; }

Result<std::vector<PendingUpdate>> pendingPluginUpdates(const Context& ctx, const Deps& deps) {
  auto repo = catalogRepository(deps);
  if (!repo) return std::vector<PendingUpdate>{};
  // Fetched first so that a cold cache has a snapshot under the same key for the comparison below.
  repo->GetOrFetch(ctx, tillCatalogKey(deps)).Ignore("a failed fetch leaves the check its last snapshot");
  auto updates = market::CheckForUpdates(ctx, *deps.Db, *repo, tillCatalogKey(deps));
  if (!updates) return Fail(updates.error());
  std::vector<PendingUpdate> out;
  for (const auto& u : *updates) out.push_back({u.PluginID, u.CanonicalType, u.InstalledVersion, u.AvailableVersion});
  return out;
}

}  // namespace cv::pages::pluginmgmt
