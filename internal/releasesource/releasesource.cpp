#include "internal/releasesource/releasesource.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "internal/base/text.h"

namespace cv::releasesource {

const Error ErrInvalid("release source compiled into this build is invalid");
const Error ErrPlainHTTPElsewhere("plain http is refused to another machine, use https");

namespace {

// The code host's names by role. The web host is the primary domain itself.
constexpr std::string_view kAPIHost = "api.github.com";
constexpr std::string_view kWebHost = "github.com";
constexpr std::string_view kPrimaryDomain = "github.com";
constexpr std::string_view kUserContentDomain = "githubusercontent.com";

bool under(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// A slash-separated path with doubled slashes collapsed and "." segments and
// a trailing slash removed ("." for nothing; ".." never reaches it).
std::string cleanPath(std::string_view p) {
  std::string out;
  for (auto seg : Split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    out += '/';
    out += seg;
  }
  bool rooted = !p.empty() && p.front() == '/';
  if (out.empty()) return rooted ? "/" : ".";
  return rooted ? out : out.substr(1);
}

Result<Source> refuse(std::string_view detail) { return Fail(Errorw(fmt::format("{}: {}", ErrInvalid, detail), {ErrInvalid})); }
Result<Source> refuse(const Error& why) {
  return Fail(Errorw(fmt::format("{}: {}", ErrInvalid, why.message()), {ErrInvalid, why}));
}

}  // namespace

bool LoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (auto p : Split(host, '.')) {
    if (p.empty() || p.size() > 3) return false;
    for (char c : p) {
      if (!IsDigit(c)) return false;
    }
    if (std::stoi(std::string(p)) > 255) return false;
    ++parts;
  }
  return parts == 4;
}

CleanResult CleanURL(std::string_view url) {
  CleanResult r;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return r;
  const boost::urls::url_view& u = *parsed;
  if (u.has_userinfo() || u.has_query() || !u.fragment().empty()) return r;
  // A host written with escapes is no plain host: a URL built from its decoded form would name another.
  if (std::string_view(u.encoded_host()).find('%') != std::string_view::npos) return r;
  std::string host = ToLowerASCII(std::string(u.host_address()));
  if (!host.empty() && host.back() == '.') host.pop_back();
  // No empty label: "..", ".x" or "x..y" names no host, and the one trailing dot is gone.
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos) return r;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string path = u.path();
  if (path.find("..") != std::string::npos) return r;
  // A path is empty or rooted: the URL parser may read "host." as a host and a path ".".
  if (!path.empty() && (path.front() != '/' || cleanPath(path) != path)) return r;
  r.parts.scheme = ToLowerASCII(std::string(u.scheme()));
  r.parts.host_port = host;
  if (u.has_port() && !u.port().empty()) r.parts.host_port += ":" + std::string(u.port());
  r.parts.host = std::move(host);
  r.parts.path = std::move(path);
  r.parts.encoded_path = std::string(u.encoded_path());
  r.ok = true;
  return r;
}

Result<Source> Parse(std::string_view base) {
  std::string text(TrimSpace(base));
  if (text.empty()) text = kDefaultBase;
  // Every trailing "/" goes, not only one: "…/releases//" names the same
  // releases as "…/releases", and a base that kept one would ask "//latest".
  while (text.ends_with('/')) text.pop_back();
  if (text.ends_with("/latest")) text.resize(text.size() - 7);
  while (text.ends_with('/')) text.pop_back();
  auto c = CleanURL(text);
  if (!c.ok) return refuse("not a plain absolute URL");
  CleanParts p = c.parts;
  // A base of the host's root alone ("https://host/#") is the host itself.
  if (p.path == "/") {
    p.path.clear();
    p.encoded_path.clear();
  }
  // Plain http only to this machine: a releases service a test runs.
  if (p.scheme == "http" && !LoopbackHost(p.host)) return refuse(ErrPlainHTTPElsewhere);
  if (p.scheme != "https" && p.scheme != "http") return refuse("must be an https URL");
  Source s;
  s.scheme_ = p.scheme;
  if (p.host == kAPIHost) {
    std::string_view path = p.path;
    if (!path.empty()) path.remove_prefix(1);
    auto parts = Split(path, '/');
    if (p.host_port != p.host || parts.size() != 4 || parts[0] != "repos" || parts[1].empty() || parts[2].empty() ||
        parts[3] != "releases") {
      return refuse(fmt::format("the code host's releases API must be https://{}/repos/<owner>/<repo>/releases", kAPIHost));
    }
    std::string b = fmt::format("https://{}{}", kAPIHost, p.encoded_path);
    s.latest_url_ = b + "/latest";
    s.tag_prefix_ = b + "/tags/v";
    s.asset_host_ = kWebHost;
    s.asset_path_prefix_ = ToLowerASCII(fmt::format("/{}/{}/releases/download/", parts[1], parts[2]));
    s.fold_path_ = true;
    return s;
  }
  if (p.host == kWebHost || under(p.host, kPrimaryDomain) || under(p.host, kUserContentDomain)) {
    return refuse(fmt::format("only {} of the code host's names is a releases API", kAPIHost));
  }
  std::string b = p.scheme + "://" + p.host_port + p.encoded_path;
  s.latest_url_ = b + "/latest";
  s.tag_prefix_ = b + "/tags/v";
  s.asset_host_ = p.host_port;
  s.asset_path_prefix_ = "/";
  return s;
}

bool FetchableURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string scheme = ToLowerASCII(std::string(parsed->scheme()));
  std::string host = ToLowerASCII(std::string(parsed->host_address()));
  if (host.empty()) return false;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme == "https" || (scheme == "http" && LoopbackHost(host));
}

std::string_view CompiledBase() { return CV_UPDATE_RELEASE_SOURCE; }

Result<Source> Build() { return Parse(CompiledBase()); }

bool Source::AssetTrusted(std::string_view url) const {
  if (asset_host_.empty()) return false;
  auto c = CleanURL(url);
  if (!c.ok || c.parts.scheme != scheme_ || c.parts.host_port != asset_host_) return false;
  std::string path = fold_path_ ? ToLowerASCII(c.parts.path) : c.parts.path;
  return path.starts_with(asset_path_prefix_);
}

}  // namespace cv::releasesource
