#pragma once
// The process configuration: read once at start from "CV_" environment
// variables (after the env file), completed in place by two boot steps, then
// shared read-only.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace re2 {
class RE2;
}

namespace cv::config {

struct Locales {
  std::string Currency = "GBP";
  std::string CurrencyDisplay = "auto";
  std::string Locale = "en-US";
  int64_t TaxRateBP = 2000;
  bool TaxInclusive = true;
};

struct MarketplaceConfig {
  std::string EndpointURL;
  std::string StoreID;
  std::string DeviceID;
  std::string PublicKey;
  std::string UploadToken;
  std::string MerchantToken;
  std::string ClientID;
  std::string APIVersion;
  bool DevMode = false;
  std::string DevOverrideURL;
  int64_t HealthCheckTimeoutSec = 5;
  int64_t FallbackTimeoutSec = 30;
  int64_t RequestTimeoutSec = 30;
};

struct Config {
  std::string StoreName;
  std::string ListenAddr;
  std::string Env;
  std::string DataDir;
  std::string DBPath;
  ::cv::config::Locales Locales;
  std::string LogLevel;
  std::string Theme;
  MarketplaceConfig Marketplace;
  bool DevMode = false;
  std::string DefaultLocale;
  std::string CompiledDefaultLocale;
  bool Demo = false;
  std::string DemoToken;
  bool CSPReportOnly = false;
  bool LANDiscovery = true;
  std::string UIAllowCIDRs;
  std::string HostID;
  bool NeverRegister = false;
  bool E2EAutoRegister = false;
};

// Reads the configuration from the environment and publishes the data folder.
// The only error is a "CV_DEMO" that is not a boolean.
Result<Config> Init();

// Loads NAME=VALUE lines of an env file into the process environment; a
// variable the environment already has (even empty) is never replaced. Blank
// lines and "#" comments are skipped, "export " is allowed, values may be
// single-quoted (literal) or double-quoted (with \n, \t, \", \\ escapes);
// unquoted values end at " #". A malformed file sets nothing.
Status LoadEnvFile(const std::string& path);

extern const Error ErrStoreNameRequired;  // "store name required"
extern const Error ErrStoreNameTooLong;   // "store name too long"
extern const Error ErrStoreNameInvalid;   // "store name has invalid characters"

// The trimmed shop name, or one of the shop-name errors.
Result<std::string> NormalizeStoreName(std::string_view name);
// The catalogue's single-line rule, then NormalizeStoreName. A single-line
// refusal comes back as ErrStoreNameInvalid wrapping the rule's error.
Result<std::string> CheckStoreName(std::string_view name);
// Blank, "My Store" or "Corvane store", in any letter case.
bool IsPlaceholderStoreName(std::string_view name);

// An http or https URL whose host is "localhost" or a loopback IP address.
bool isLoopbackURL(std::string_view text);

// Matches one printf-style placeholder; the catalogue checks that a translation
// keeps its source's placeholders with it.
const re2::RE2& PlaceholderPattern();

// The marketplace key compiled into this build; empty when the build carries none.
std::string_view CompiledMarketplaceKey();

}  // namespace cv::config
