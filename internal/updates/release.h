#pragma once
// The releases API as both the check and the self-update reach it: the one
// release source in effect, the release answer, GETs that follow at most 5
// redirects over https (plain http only to this machine), and the signed
// checksum file with its signature verified against the release key list.
// Stateless apart from the source in effect; safe from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/hex.h"
#include "internal/releasesource/releasesource.h"

namespace cv::updates {

extern const Error ErrSignature;  // "release signature check failed"
extern const Error ErrNetwork;    // "network error": the request did not get an answer
extern const Error ErrNotTrusted;  // "release asset is not on the trusted release host"

// The HTTP status a release file answered other than 200 with ("HTTP %d").
struct HTTPStatus {
  int code = 0;
};

struct Asset {
  std::string Name, URL;
};
struct Release {
  std::string TagName, HTMLURL;
  std::vector<Asset> Assets;
  releasesource::Source src;  // the source that answered
  // The URL of the last asset of that name; empty when none.
  std::string AssetURL(std::string_view name) const;
  // Every URL of "checksums.txt" and "checksums.txt.sig" and the file URL
  // itself must be trusted by src.
  cv::Status RequireTrusted(std::string_view file_url) const;
};
Result<Release> ParseRelease(std::string_view body);

// File name → lower-case SHA-256 hex; the first line for a name wins.
struct Sums {
  std::map<std::string, std::string, std::less<>> digests;
  Result<std::string> Lookup(std::string_view name) const;
};
Sums ParseSums(std::string_view text);

// The release source the check and the install both ask:
// "CV_UPDATE_RELEASES_URL" when it parses as a source, else the compiled one;
// none at all when the environment names plain http to another machine (the
// till was pointed at a releases service of its own, which it refuses, and
// never asks another instead). Fixed at first use.
struct SourceInEffect {
  Result<releasesource::Source> source;
  Result<releasesource::Source> builtin;
  std::string env;        // the trimmed environment value
  bool env_used = false;  // the environment's source is the one in effect
  // The environment's plain http address to another machine, refused.
  bool env_plain_http = false;
};
const SourceInEffect& EffectiveSource();

// The release key list in effect and where it came from.
struct KeyList {
  std::string text;
  bool from_env = false;
};
KeyList ReleaseKeys();

// A GET answered 200: at most limit bytes of the body (a longer one arrives
// cut at the limit). Another status is an error carrying HTTPStatus.
Result<std::string> FetchSmall(const Context& ctx, std::string_view url, size_t limit, std::chrono::seconds timeout,
                               std::string_view accept = {});
// Streams a GET answered 200 into the file at path (created or truncated),
// at most max bytes, within the timeout for the whole transfer.
cv::Status DownloadFile(const Context& ctx, std::string_view url, const std::string& path, uint64_t max,
                    std::chrono::seconds timeout);
constexpr uint64_t kMaxDownload = uint64_t{1} << 30;

// The release's checksums after its signature verified, or the refusal.
Result<Sums> VerifiedChecksums(const Context& ctx, const Release& rel);

}  // namespace cv::updates
