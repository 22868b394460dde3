#pragma once
// The marketplace client: catalogue pages, download tokens and their
// acknowledgement, bundle addresses. The merchant token goes only to an
// HTTPS endpoint or to this machine. Read-only once made; safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/netaccess/http.h"

namespace cv::plugins::market {

struct PluginSummary {
  std::string ID, ListingID, Name, Description, Vendor, DeveloperID, Version, TrustTier;
  std::vector<std::string> Capabilities, Permissions;
  std::string CanonicalType;
  std::vector<std::string> Architectures;
  std::string DeviceArch, MinHostVersion, IconURL;
  double Rating = 0;
  int64_t ReviewCount = 0, DownloadCount = 0;
  std::string ArtifactURL, ArtifactHash;
  std::vector<std::string> AvailableLocales, Markets;
  std::string ApprovedAt, CreatedAt, UpdatedAt;
  bool operator==(const PluginSummary&) const = default;
};

// Tolerant reading: the accepted spellings of each field, the first non-empty
// wins; key names in any letter case; a value of the wrong type fails.
Result<PluginSummary> DecodeSummary(std::string_view json);
std::string EncodeSummary(const PluginSummary& s);

struct ListPluginsRequest {
  std::string Locale, DeviceArch, HostVersion;
  std::vector<std::string> Capabilities;
  std::string Markets, PageToken;
};

struct ListPluginsResponse {
  std::vector<PluginSummary> Plugins;
  std::string NextPageToken;
  int64_t SnapshotVersion = 0;
};
Result<ListPluginsResponse> DecodeListResponse(std::string_view json);

struct IssueDownloadTokenRequest {
  std::string PluginID, Version, MerchantID, StoreID, DeviceID, DeviceArch;
};
struct IssueDownloadTokenResponse {
  std::string Token, BundleURL, ReleaseID, Version, ChecksumSHA256, Signature, ExpiresAt;
  bool ResumableSupported = false;
  std::string ResumableURL;
};
struct AckDownloadRequest {
  std::string PluginID, Version, Token;
  bool Success = false;
  std::string FailureReason;
};

// A refused token request; callers tell refusals apart by Code and Reason.
struct APIError {
  std::string Code, Message, Reason;
  std::string Text() const;
};
extern const Error ErrAPI;  // the cause of every APIError; As<APIError> reads it

extern const Error ErrInsecureEndpoint;  // "marketplace endpoint must use https"
// An HTTPS address, or plain HTTP to this machine.
bool secureOrLocal(std::string_view url);

// "linux/amd64" style: this build's system and processor.
std::string_view BuildArch();

class Client {
 public:
  // Probes a development override's "/healthz" once (only with DevMode).
  static std::shared_ptr<Client> New(const config::MarketplaceConfig& cfg);

  Result<ListPluginsResponse> ListPlugins(const Context& ctx, const ListPluginsRequest& req) const;
  Result<IssueDownloadTokenResponse> IssueDownloadToken(const Context& ctx, const IssueDownloadTokenRequest& req) const;
  Status AckDownload(const Context& ctx, const AckDownloadRequest& req) const;
  Result<std::string> ResolveURL(std::string_view bundle_url) const;
  bool DevOverrideActive() const { return dev_active_; }

 private:
  explicit Client(config::MarketplaceConfig cfg) : cfg_(std::move(cfg)) {}
  Result<netaccess::Response> send(const Context& ctx, std::string method, std::string path, std::string query,
                                   std::string body, std::string_view bearer) const;
  config::MarketplaceConfig cfg_;
  std::optional<netaccess::Client> main_, dev_;
  bool dev_active_ = false;
};

std::string DeviceIDFromConfig(const config::MarketplaceConfig* cfg);

// Empty for a build whose version is not a plain release ("0.37.0-rc1").
std::string releaseVersion(std::string_view v);
bool hostTooOld(std::string_view min, std::string_view host);
void dropIncompatibleHost(std::vector<PluginSummary>& listings, std::string_view host);

}  // namespace cv::plugins::market
