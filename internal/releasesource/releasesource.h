#pragma once
// The base URL of a releases API as a Source: where the newest release and the
// release of one version are asked for, and from which URLs that release's
// files may be downloaded. Pure functions over text: no input or output, no
// state. A Source is a value and safe to share between threads.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::releasesource {

// "release source compiled into this build is invalid"; every refusal of
// Parse wraps its detail on it.
extern const Error ErrInvalid;
// "plain http is refused to another machine, use https": the refusal of a
// base that names plain http to a host other than this machine; wrapped with
// ErrInvalid.
extern const Error ErrPlainHTTPElsewhere;

// The default base: the product's own releases listing on the code host's API.
inline constexpr std::string_view kDefaultBase = "https://api.github.com/repos/corvane/corvane-pos/releases";

class Source {
 public:
  // The zero source trusts no URL at all.
  Source() = default;

  const std::string& LatestURL() const { return latest_url_; }
  // The URL of the release tagged "v" + version (a version without its "v").
  std::string TagURL(std::string_view version) const { return tag_prefix_ + std::string(version); }
  // Whether a release file may be fetched from the URL.
  bool AssetTrusted(std::string_view url) const;
  bool operator==(const Source&) const = default;

 private:
  friend Result<Source> Parse(std::string_view base);
  std::string latest_url_, tag_prefix_, asset_host_, asset_path_prefix_;
  std::string scheme_ = "https";
  bool fold_path_ = false;
};

// The source of a base URL: https, or plain http to a loopback address (a
// test's releases service on this machine). A base ending in "/latest" is
// the base without it.
Result<Source> Parse(std::string_view base);
// Parse of the base compiled into this build (empty: the default), afresh on every call.
Result<Source> Build();
// The base compiled into this build, as written.
std::string_view CompiledBase();

// A plain, absolute, normalised URL taken apart.
struct CleanParts {
  std::string scheme;     // lower case
  std::string host;       // canonical host (normHost), without the port
  std::string host_port;  // canonical host with ":port" when the URL has one
  std::string path;       // decoded
  std::string encoded_path;  // as written, its percent-escapes kept: what a URL built from it carries
};
struct CleanResult {
  CleanParts parts;
  bool ok = false;
};
// Accepts only a URL with a host, no user information, no query (not even a
// bare "?"), no fragment text, no ".." anywhere in its path and a path
// already in clean form.
CleanResult CleanURL(std::string_view url);

// Whether a canonical host is a loopback address (127.0.0.0/8, [::1], localhost).
bool LoopbackHost(std::string_view host);
// Whether a release request may go to the URL (a redirect's target too):
// https, or plain http to a loopback address.
bool FetchableURL(std::string_view url);

}  // namespace cv::releasesource
