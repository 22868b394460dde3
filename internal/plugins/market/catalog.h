#pragma once
// The marketplace catalogue kept on the till: one snapshot per (locale,
// architecture) in memory and in "catalog-snapshot.<locale>.<arch>.json" of
// the cache folder. A snapshot older than 15 minutes is still served while
// one background fetch replaces it; concurrent cold reads share one fetch.
// The offline update check reads it without the network.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/plugins/market/market.h"

namespace cv::plugins::market {

struct CatalogSnapshot {
  std::vector<PluginSummary> Plugins;
  int64_t SnapshotVersion = 0;
  Time FetchedAt{};
  std::string Locale, DeviceArch;
};

struct CatalogKey {
  std::string Locale, DeviceArch;
};
// The till's own key: its default locale ("en-US" when none) and this build's
// architecture.
CatalogKey TillCatalogKey(std::string_view default_locale);

struct Snap {
  std::shared_ptr<const CatalogSnapshot> snapshot;
  bool stale = false;
};

class CatalogRepository {
 public:
  static Result<std::shared_ptr<CatalogRepository>> New(std::shared_ptr<Client> client, std::string cache_dir);
  ~CatalogRepository();

  // Memory or disk only; never the network.
  Result<Snap> Get(const CatalogKey& key) const;
  Result<Snap> GetOrFetch(const Context& ctx, const CatalogKey& key);
  Result<std::shared_ptr<const CatalogSnapshot>> Fetch(const Context& ctx, const CatalogKey& key);
  // Waits until no background refresh runs (tests and shutdown).
  void WaitIdle();

  static constexpr int kMaxPages = 25;

 private:
  CatalogRepository(std::shared_ptr<Client> c, std::string dir) : client_(std::move(c)), dir_(std::move(dir)) {}
  void refreshInBackground(const CatalogKey& key);
  std::string path(const CatalogKey& key) const;

  std::shared_ptr<Client> client_;
  std::string dir_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const CatalogSnapshot>> cached_;
  std::set<std::string> refreshing_;
  std::vector<std::thread> workers_;  // joined at destruction
  // Single flight of cold fetches per key.
  std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  struct Flight {
    bool done = false;
    Result<std::shared_ptr<const CatalogSnapshot>> result = Fail(Error("pending"));
  };
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::condition_variable idle_cv_;
};

// -1, 0 or 1; a leading "v" dropped, parts compared as numbers, missing ones 0.
int compareVersions(std::string_view a, std::string_view b);
bool VersionNewer(std::string_view candidate, std::string_view installed);

class CatalogIndex {
 public:
  std::optional<PluginSummary> Resolve(std::string_view listing_id, std::string_view author,
                                       std::string_view name) const;

 private:
  friend CatalogIndex IndexCatalog(const CatalogSnapshot* s);
  std::map<std::string, PluginSummary, std::less<>> by_listing_, by_author_;
};
CatalogIndex IndexCatalog(const CatalogSnapshot* s);

// An installed plug-in with a newer listing (names as written in JSON).
struct UpdateInfo {
  std::string PluginID, InstalledVersion, AvailableVersion, Name, Description, ReleaseNotes, ArtifactURL, ArtifactHash,
      DeviceArch, TrustTier, CanonicalType;
};
// Offline: the snapshot already held (stale ones too), never a fetch.
Result<std::vector<UpdateInfo>> CheckForUpdates(const Context& ctx, db::DB& db, const CatalogRepository& repo,
                                                const CatalogKey& key);

}  // namespace cv::plugins::market
