#pragma once
// Installing a marketplace listing: a download token, the resumable
// download, the package's checks and the registry write, and the store of
// kept downloads the plug-in store pages install from later. One operation
// on a listing runs at a time in the process: a second install of the same
// listing waits for the first and answers its outcome. Light on purpose:
// the schedulers and the cloud's directives include it to reach Install.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::config {
struct Config;
}
namespace cv::db {
class DB;
}
namespace cv::plugins::manifest {
struct Manifest;
}
namespace cv::plugins::verify {
class ManifestVerifier;
}

namespace cv::plugins::market {

class Client;

struct MarketplaceInstallRequest {
  std::string ListingID;
  std::string Version;  // blank: the marketplace chooses
  std::string Tier;     // the catalogue's trust tier; the plug-in's trust level
  std::string MerchantID, StoreID, DeviceID;
  std::string DeviceArch;  // this build's own when blank
  std::string IntentID;    // the cloud's install intent; blank: nothing reported
  std::string Actor;       // who asked, for the grants' audit; blank: the system
  // What a person let the plug-in do after seeing the permissions it asks:
  // only these are granted, and the installation's rules still hold some
  // back (manager/persist.h). Absent for an install the till makes on its
  // own, which those rules alone decide.
  std::optional<std::set<std::string>> Confirmed;
  std::function<void(std::string_view state)> OnState;  // "downloading", "installing"
  std::string CanonicalType;                            // for the code gate
  // The caller's own check of the unpacked package before anything is written.
  std::function<Status(const Context&, const manifest::Manifest&, const std::string& folder)> PreInstall;
};

struct MarketplaceInstallResult {
  std::string PluginID, Name, Version;
};

// What the schedulers and the cloud's directives are given to install with.
using InstallFunc = std::function<Result<MarketplaceInstallResult>(const Context&, const MarketplaceInstallRequest&)>;

// A package kept in "<plugins>/downloads" with the marketplace's metadata.
struct StoreDownload {
  std::string ListingID, Version, Checksum, Signature, SourceURL, BundlePath, DownloadedAt;
};

extern const Error ErrInstallerNotConfigured;  // "marketplace installer not configured"
extern const Error ErrNoPublicKey;             // "marketplace public key not configured"

class MarketplaceInstaller {
 public:
  // "marketplace config is required" without cfg; the verifier's error when
  // the configured key does not parse. base: the plug-ins folder.
  static Result<std::shared_ptr<MarketplaceInstaller>> New(const config::Config* cfg, std::shared_ptr<const Client> client,
                                                           db::DB* db, std::string base);

  Result<MarketplaceInstallResult> Install(const Context& ctx, const MarketplaceInstallRequest& req) const;

  Result<StoreDownload> DownloadToStore(const Context& ctx, const MarketplaceInstallRequest& req) const;
  // actor: who asked, for the grants' audit ("" for the system); confirmed:
  // what that person let it do (MarketplaceInstallRequest::Confirmed).
  Result<MarketplaceInstallResult> InstallFromStore(const Context& ctx, std::string_view listing_id,
                                                    std::string_view tier, std::string_view actor = {},
                                                    std::optional<std::set<std::string>> confirmed = {}) const;
  Result<StoreDownload> GetStoreDownload(std::string_view listing_id) const;
  // The manifest of the listing's kept download, as verified: its checksum,
  // its manifest's signatures and content and the marketplace's signature
  // checked as an install checks them; nothing is installed or kept. What a
  // person is asked to allow is what this says the package declares.
  Result<manifest::Manifest> InspectStoreDownload(const Context& ctx, std::string_view listing_id) const;
  Status DeleteStoreDownload(std::string_view listing_id) const;
  std::map<std::string, StoreDownload> ListStoreDownloads() const;

  // The install-state report of an intent (state "downloading",
  // "installing", "active" or "failed"); none when absent.
  std::function<void(const Context&, std::string_view intent, std::string_view state, std::string_view message)>
      Reporter;
  std::chrono::milliseconds RetryDelay{2000};  // tests: 0
  int64_t RequestCap = 209715200;              // bytes of one download
  std::chrono::hours StoreMaxAge{48};

  // Exposed for the tests.
  Result<MarketplaceInstallResult> installBundleFile(
      const Context& ctx, const std::string& bundle, std::string_view listing_id, std::string_view checksum,
      std::string_view signature, std::string_view source_url, std::string_view tier, std::string_view arch,
      const decltype(MarketplaceInstallRequest::PreInstall)& pre, std::string_view actor,
      const std::optional<std::set<std::string>>& confirmed = {}) const;
  std::pair<std::string, std::string> storeDownloadPaths(std::string_view listing_id) const;
  void sweepStoreDownloads() const;
  // Operations waiting for the one running on the listing.
  static int waitingFor(std::string_view listing_id);

 private:
  struct Fetched;
  Result<Fetched> fetch(const Context& ctx, const MarketplaceInstallRequest& req) const;
  Result<MarketplaceInstallResult> install(const Context& ctx, MarketplaceInstallRequest req) const;
  Result<StoreDownload> downloadToStore(const Context& ctx, const MarketplaceInstallRequest& req) const;
  Result<StoreDownload> keepDownload(const Fetched& f) const;
  std::shared_ptr<const Client> client_;
  db::DB* db_ = nullptr;
  std::string base_, tmp_;
  std::shared_ptr<const verify::ManifestVerifier> verifier_;
};

// A fresh client and installer over cfg's marketplace section, then Install:
// what the schedulers and the cloud's "install_plugin" call.
Result<MarketplaceInstallResult> InstallListing(const Context& ctx, const config::Config& cfg, db::DB& db,
                                                const MarketplaceInstallRequest& req);

}  // namespace cv::plugins::market
