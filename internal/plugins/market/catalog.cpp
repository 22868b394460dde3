/*
 * Keeps marketplace catalog snapshots per locale and device architecture, in memory and on disk,
 * and compares them with the installed plug-ins to find updates. A read goes to memory, then to
 * the snapshot files, and only GetOrFetch goes on to the network. A stale snapshot is still
 * returned at once while a background thread replaces it. Two mutexes divide the state: mu_ guards
 * the cache and the set of running refreshes, flight_mu_ the shared first downloads and the worker
 * list. Where both are held, flight_mu_ is taken first.
 */
#include "internal/plugins/market/catalog.h"
#include "internal/plugins/market/status.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/plugins/verify/code_gate.h"

namespace cv::plugins::market {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The comparison is strict, so a snapshot exactly 15 minutes old still counts as fresh.
constexpr auto kStaleAfter = std::chrono::minutes(15);

// Validates both parts before they reach a map key or a file name; neither pattern admits a dot,
// and a slash can appear only once, in the arch. The NUL between them cannot occur in a valid
// part, so "a" with "bc" and "ab" with "c" stay different keys.
Result<std::string> keyOf(const CatalogKey& k) {
  static const std::regex locale("^[A-Za-z0-9_-]{0,35}$");
  static const std::regex arch("^([A-Za-z0-9_]{1,32}(/[A-Za-z0-9_]{1,32})?)?$");
  if (!std::regex_match(k.Locale, locale)) return Fail(Errorf("invalid catalog locale \"{}\"", k.Locale));
  if (!std::regex_match(k.DeviceArch, arch)) return Fail(Errorf("invalid catalog device arch \"{}\"", k.DeviceArch));
  return k.Locale + '\0' + k.DeviceArch;
}

std::string encode(const CatalogSnapshot& s) {
  json list = json::array();
  for (const auto& p : s.Plugins) list.push_back(json::parse(EncodeSummary(p)));
  return json{{"plugins", list}, {"snapshot_version", s.SnapshotVersion}, {"fetched_at", FormatRFC3339Nano(s.FetchedAt, 0)},
              {"locale", s.Locale}, {"device_arch", s.DeviceArch}}
      .dump(2);
}

Result<CatalogSnapshot> decode(const std::string& text) {
  // With exceptions switched off, bad JSON yields a discarded value, which the next line turns
  // into an ordinary error.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("catalog snapshot: invalid JSON"));
  CatalogSnapshot s;
  if (j.contains("plugins") && j["plugins"].is_array()) {
    for (const auto& p : j["plugins"]) {
      auto one = DecodeSummary(p.dump());
      if (!one) return Fail(Wrap(one.error(), "catalog snapshot"));
      s.Plugins.push_back(std::move(*one));
    }
  }
  s.SnapshotVersion = j.value("snapshot_version", int64_t{0});
  auto at = ParseRFC3339(j.value("fetched_at", ""));
  if (!at) return Fail(Error("catalog snapshot: fetched_at is not a time"));
  s.FetchedAt = at->time;
  s.Locale = j.value("locale", "");
  s.DeviceArch = j.value("device_arch", "");
  return s;
}

}  // namespace

CatalogKey TillCatalogKey(std::string_view default_locale) {
  return {default_locale.empty() ? "en-US" : std::string(default_locale), std::string(BuildArch())};
}

// An existing directory is not an error. The client may be null: stored snapshots can still be
// read, and only Fetch refuses.
Result<std::shared_ptr<CatalogRepository>> CatalogRepository::New(std::shared_ptr<Client> client, std::string dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("failed to create cache dir: {}", ec.message()));
  return std::shared_ptr<CatalogRepository>(new CatalogRepository(std::move(client), std::move(dir)));
}

CatalogRepository::~CatalogRepository() {
  WaitIdle();
  // WaitIdle returns once no key is marked as refreshing, but a worker still locks flight_mu_ and
  // notifies after clearing its key. The join keeps the members alive until that is done.
  for (auto& t : workers_) t.join();
}

void CatalogRepository::WaitIdle() {
  std::unique_lock lock(flight_mu_);
  idle_cv_.wait(lock, [&] {
    std::shared_lock l(mu_);
    return refreshing_.empty();
  });
}

// Maps the key to one file name: "en-US" with "linux/arm64" gives
// catalog-snapshot.en-US.linux+arm64.json. Valid parts contain neither "+" nor "@", so the
// replacements cannot make two keys share a file.
std::string CatalogRepository::path(const CatalogKey& k) const {
  auto part = [](std::string s) {
    std::replace(s.begin(), s.end(), '/', '+');
    return s.empty() ? std::string("@") : s;
  };
  return dir_ + "/catalog-snapshot." + part(k.Locale) + "." + part(k.DeviceArch) + ".json";
}

Result<Snap> CatalogRepository::Get(const CatalogKey& k) const {
  auto key = keyOf(k);
  if (!key) return Fail(key.error());
  std::shared_lock lock(mu_);
  auto staleness = [](const CatalogSnapshot& s) { return clock::Now() - s.FetchedAt > kStaleAfter; };
  if (auto it = cached_.find(*key); it != cached_.end()) return Snap{it->second, staleness(*it->second)};
  for (const std::string& file : {path(k), dir_ + "/catalog-snapshot.json"}) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    auto s = decode(text.str());
    if (!s) return Fail(s.error());
    // The file without a key in its name may belong to another locale or architecture, so the
    // contents decide whether it is used.
    if (s->Locale != k.Locale || s->DeviceArch != k.DeviceArch) continue;
    auto shared = std::make_shared<const CatalogSnapshot>(std::move(*s));
    return Snap{shared, staleness(*shared)};
  }
  return Fail(Error("no catalog snapshot available"));
}

Result<std::shared_ptr<const CatalogSnapshot>> CatalogRepository::Fetch(const Context& parent, const CatalogKey& k) {
  auto key = keyOf(k);
  if (!key) return Fail(key.error());
  if (!client_) return Fail(Error("no marketplace client configured"));
  // The 30 seconds cover all pages together, not each request.
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(30));
  auto snap = std::make_shared<CatalogSnapshot>();
  snap->Locale = k.Locale;
  snap->DeviceArch = k.DeviceArch;
  std::string token;
  for (int page = 0; page < kMaxPages; ++page) {
    auto res = client_->ListPlugins(ctx, {.Locale = k.Locale, .DeviceArch = k.DeviceArch, .PageToken = token});
    if (!res) {
      cancel();
      return Fail(Wrap(res.error(), "failed to fetch catalog"));
    }
    if (page == 0) snap->SnapshotVersion = res->SnapshotVersion;
    for (auto& p : res->Plugins) snap->Plugins.push_back(std::move(p));
    token = res->NextPageToken;
    if (token.empty()) break;
  }
  cancel();
  snap->FetchedAt = clock::Now();
  std::unique_lock lock(mu_);
  // Another fetch of the same key may have finished first. If its snapshot is as new or newer,
  // neither file nor cache is touched, and the caller still gets what it downloaded.
  if (auto it = cached_.find(*key); it != cached_.end() && it->second->FetchedAt >= snap->FetchedAt) return snap;
  // Written beside and renamed: a reader never meets half a file.
  std::error_code ec;
  fs::create_directories(dir_, ec);
  auto rnd = db::RandomHex(6);
  std::string tmp = path(k) + ".tmp-" + (rnd ? *rnd : "0");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << encode(*snap);
    // Closing flushes the buffer, so a late write error such as a full disk shows in the stream
    // state tested next.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return Fail(Errorf("failed to save snapshot: write {}", tmp));
    }
  }
  fs::rename(tmp, path(k), ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Fail(Errorf("failed to save snapshot: {}", ec.message()));
  }
  // Updated last, so a failed save leaves the earlier cached snapshot in place.
  cached_[*key] = snap;
  return std::shared_ptr<const CatalogSnapshot>(snap);
}

Result<Snap> CatalogRepository::GetOrFetch(const Context& ctx, const CatalogKey& k) {
  auto key = keyOf(k);
  if (!key) return Fail(key.error());
  if (auto got = Get(k)) {
    if (got->stale) refreshInBackground(k);
    return got;
  }
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flight_mu_);
    // The first caller for a key finds an empty slot and becomes the leader that downloads; later
    // callers share its Flight and wait for the same result or error.
    auto& slot = flights_[*key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (leader) {
    auto r = Fetch(ctx, k);
    std::lock_guard lock(flight_mu_);
    flight->result = std::move(r);
    flight->done = true;
    // Waiters hold their own pointer to the Flight, so the slot can go now; after a failure the
    // next caller starts a new download.
    flights_.erase(*key);
    flight_cv_.notify_all();
  } else {
    std::unique_lock lock(flight_mu_);
    flight_cv_.wait(lock, [&] { return flight->done; });
  }
  if (!flight->result) return Fail(flight->result.error());
  return Snap{*flight->result, false};
}

// Expects a key that keyOf accepts, as GetOrFetch has already checked. If a refresh for the key is
// running, it does nothing.
void CatalogRepository::refreshInBackground(const CatalogKey& k) {
  std::string key = *keyOf(k);
  {
    std::unique_lock lock(mu_);
    if (!refreshing_.insert(key).second) return;
  }
  std::lock_guard guard(flight_mu_);
  workers_.emplace_back([this, k, key] {
    try {
      if (auto r = Fetch(Context(), k); !r) {
        logging::L().Warnf("background catalog refresh failed, keeping stale cache: {}", r.error());
      }
    } catch (const std::exception& e) {
      logging::L().Warnf("recovered from panic in background catalog refresh (will retry on next stale read): {}",
                         e.what());
    }
    {
      std::unique_lock lock(mu_);
      // Reached after a failed or throwing fetch too; otherwise the key would stay marked,
      // blocking later refreshes and WaitIdle.
      refreshing_.erase(key);
    }
    // WaitIdle tests its condition under this mutex, so holding it here keeps the wake-up from
    // falling between that test and the sleep.
    std::lock_guard l(flight_mu_);
    idle_cv_.notify_all();
  });
}

// Compares part by part as numbers, with missing parts as 0: "v1.10" is above "1.9.3" because 10
// exceeds 9, and "1.2" equals "1.2.0". A part that does not start with a number counts as 0.
int compareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    std::vector<int64_t> out;
    for (auto p : Split(v, '.')) {
      std::string s(p);
      long long n = 0;
      if (std::sscanf(s.c_str(), "%lld", &n) != 1) n = 0;
      out.push_back(n);
    }
    return out;
  };
  auto x = parts(a), y = parts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q ? 1 : -1;
  }
  return 0;
}

bool VersionNewer(std::string_view candidate, std::string_view installed) {
  return !candidate.empty() && compareVersions(candidate, installed) == 1;
}

// When entries share a key the highest version wins, and the first one stays on a tie. A null
// snapshot gives an empty index.
CatalogIndex IndexCatalog(const CatalogSnapshot* s) {
  CatalogIndex idx;
  if (!s) return idx;
  auto keep = [](auto& map, const std::string& key, const PluginSummary& p) {
    auto it = map.find(key);
    if (it == map.end()) {
      map.emplace(key, p);
    } else if (compareVersions(p.Version, it->second.Version) == 1) {
      it->second = p;
    }
  };
  for (const auto& p : s->Plugins) {
    std::string id = p.ListingID.empty() ? p.ID : p.ListingID;
    if (!id.empty()) keep(idx.by_listing_, id, p);
    if (!p.DeveloperID.empty()) keep(idx.by_author_, p.DeveloperID + "/" + p.Name, p);
  }
  return idx;
}

std::optional<PluginSummary> CatalogIndex::Resolve(std::string_view listing_id, std::string_view author,
                                                   std::string_view name) const {
  if (!listing_id.empty()) {
    if (auto it = by_listing_.find(listing_id); it != by_listing_.end()) return it->second;
  }
  // An unknown listing id falls through to author and name. Entries without a developer are not
  // indexed that way, so an empty author cannot match.
  if (author.empty()) return std::nullopt;
  if (auto it = by_author_.find(std::string(author) + "/" + std::string(name)); it != by_author_.end()) {
    return it->second;
  }
  return std::nullopt;
}

Result<std::vector<UpdateInfo>> CheckForUpdates(const Context& ctx, db::DB& db, const CatalogRepository& repo,
                                                const CatalogKey& key) {
  auto rows = pluginreg::PluginEntryViewsRepo().ListInstalledPlugins(ctx, db);
  if (!rows) return Fail(Wrap(rows.error(), "failed to get installed plugins"));
  std::erase_if(*rows, [](const auto& p) { return !verify::RefuseCodeRuntime(p.Runtime); });
  std::vector<UpdateInfo> out;
  // With nothing left to compare, a missing catalog is not an error.
  if (rows->empty()) return out;
  // Get never downloads, so the check works offline and may use a stale snapshot.
  auto snap = repo.Get(key);
  if (!snap) return Fail(Wrap(snap.error(), "failed to get catalog"));
  CatalogIndex idx = IndexCatalog(snap->snapshot.get());
  // The listing a plug-in was installed from names it; else its author and name.
  const auto listings = InstallStatusStore(&db).ListingsByPlugin(ctx);
  for (const auto& p : *rows) {
    auto at = listings.find(p.ID);
    auto l = idx.Resolve(at == listings.end() ? "" : at->second, p.Author, p.Name);
    if (!l || !VersionNewer(l->Version, p.Version)) continue;
    std::string hash = l->ArtifactHash;
    if (hash.starts_with("sha256:")) hash.erase(0, 7);
    out.push_back({.PluginID = p.ID, .InstalledVersion = p.Version, .AvailableVersion = l->Version, .Name = l->Name,
                   .Description = l->Description, .ArtifactURL = l->ArtifactURL, .ArtifactHash = hash,
                   .DeviceArch = l->DeviceArch, .TrustTier = l->TrustTier, .CanonicalType = l->CanonicalType});
  }
  return out;
}

}  // namespace cv::plugins::market
