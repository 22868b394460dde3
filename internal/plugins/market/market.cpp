#include "internal/plugins/market/market.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <boost/url.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/logging/logger.h"

namespace cv::plugins::market {

using json = nlohmann::json;

const Error ErrAPI("marketplace refused the request");
const Error ErrInsecureEndpoint("marketplace endpoint must use https");

namespace {

// The object's members by lower-cased key; the first spelling wins.
std::map<std::string, const json*> members(const json& j) {
  std::map<std::string, const json*> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.emplace(ToLowerASCII(it.key()), &it.value());
  return out;
}

struct Reader {
  std::map<std::string, const json*> m;
  std::optional<Error> bad;
  const json* find(const char* key) {
    auto it = m.find(key);
    return it == m.end() || it->second->is_null() ? nullptr : it->second;
  }
  std::string str(std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      const json* v = find(k);
      if (!v) continue;
      if (!v->is_string()) {
        bad = Errorf("listing field {}: not a string", k);
        return "";
      }
      if (!v->get_ref<const std::string&>().empty()) return v->get<std::string>();
    }
    return "";
  }
  std::vector<std::string> list(std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      const json* v = find(k);
      if (!v) continue;
      if (!v->is_array() || !std::all_of(v->begin(), v->end(), [](const json& e) { return e.is_string(); })) {
        bad = Errorf("listing field {}: not a list of strings", k);
        return {};
      }
      if (!v->empty()) return v->get<std::vector<std::string>>();
    }
    return {};
  }
  template <class T>
  T num(const char* k) {
    const json* v = find(k);
    if (!v) return T{};
    if (!v->is_number()) {
      bad = Errorf("listing field {}: not a number", k);
      return T{};
    }
    return v->get<T>();
  }
};

Result<PluginSummary> summaryOf(const json& j) {
  if (!j.is_object()) return Fail(Error("listing: not an object"));
  Reader r{members(j)};
  PluginSummary s;
  s.ID = r.str({"id", "listing_id"});
  s.ListingID = r.str({"listing_id", "id"});
  s.Name = r.str({"name"});
  s.Description = r.str({"description"});
  s.Vendor = r.str({"vendor"});
  s.DeveloperID = r.str({"developer_id", "vendor"});
  s.Version = r.str({"version"});
  s.TrustTier = r.str({"trust_tier", "trustlevel"});
  s.Capabilities = r.list({"capabilities", "requiredcapabilities"});
  s.Permissions = r.list({"permissions"});
  s.CanonicalType = r.str({"canonical_type", "type"});
  s.Architectures = r.list({"architectures"});
  s.DeviceArch = r.str({"device_arch"});
  s.MinHostVersion = r.str({"minhostversion", "min_host_version"});
  s.IconURL = r.str({"icon_url", "iconurl"});
  s.Rating = r.num<double>("rating");
  s.ReviewCount = r.num<int64_t>("review_count");
  s.DownloadCount = r.num<int64_t>("download_count");
  s.ArtifactURL = r.str({"artifact_url"});
  s.ArtifactHash = r.str({"artifact_hash"});
  s.AvailableLocales = r.list({"availablelocales", "available_locales"});
  s.Markets = r.list({"markets"});
  s.ApprovedAt = r.str({"approved_at"});
  s.CreatedAt = r.str({"created_at"});
  s.UpdatedAt = r.str({"updated_at"});
  if (r.bad) return Fail(*r.bad);
  return s;
}

std::vector<int64_t> versionParts(std::string_view v, bool& parsable) {
  std::string t = TrimmedCopy(v);
  if (t.starts_with('v')) t.erase(0, 1);
  std::vector<int64_t> out;
  parsable = false;
  for (auto part : Split(t, '.')) {
    int64_t n = 0;
    size_t i = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) n = n * 10 + (part[i] - '0');
    parsable = parsable || i > 0;
    out.push_back(n);
  }
  return out;
}


bool validHTTPURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string scheme = ToLowerASCII(u->scheme());
  return (scheme == "http" || scheme == "https") && !u->host().empty();
}

std::string joinPath(std::string_view base, std::string_view path) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + std::string(path);
}

std::chrono::seconds atLeast(int64_t v, int64_t fallback) { return std::chrono::seconds(v < 1 ? fallback : v); }

}  // namespace

bool secureOrLocal(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string scheme = ToLowerASCII(u->scheme());
  if (scheme == "https") return true;
  std::string host = u->host();
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1");
}

Result<PluginSummary> DecodeSummary(std::string_view text) {
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(Error("listing: invalid JSON"));
  return summaryOf(j);
}

std::string EncodeSummary(const PluginSummary& s) {
  json j = {{"id", s.ID}, {"listing_id", s.ListingID}, {"name", s.Name}, {"description", s.Description},
            {"developer_id", s.DeveloperID}, {"version", s.Version}, {"trust_tier", s.TrustTier},
            {"canonical_type", s.CanonicalType}, {"device_arch", s.DeviceArch}, {"artifact_url", s.ArtifactURL},
            {"artifact_hash", s.ArtifactHash}};
  auto opt = [&](const char* k, const auto& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("vendor", s.Vendor);
  opt("capabilities", s.Capabilities);
  opt("permissions", s.Permissions);
  opt("architectures", s.Architectures);
  opt("min_host_version", s.MinHostVersion);
  opt("icon_url", s.IconURL);
  opt("available_locales", s.AvailableLocales);
  opt("markets", s.Markets);
  opt("approved_at", s.ApprovedAt);
  opt("created_at", s.CreatedAt);
  opt("updated_at", s.UpdatedAt);
  if (s.Rating != 0) j["rating"] = s.Rating;
  if (s.ReviewCount != 0) j["review_count"] = s.ReviewCount;
  if (s.DownloadCount != 0) j["download_count"] = s.DownloadCount;
  return j.dump();
}

Result<ListPluginsResponse> DecodeListResponse(std::string_view text) {
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("catalog page: invalid JSON"));
  auto m = members(j);
  ListPluginsResponse out;
  if (auto it = m.find("plugins"); it != m.end() && !it->second->is_null()) {
    if (!it->second->is_array()) return Fail(Error("catalog page: plugins is not a list"));
    for (const auto& e : *it->second) {
      auto s = summaryOf(e);
      if (!s) return Fail(s.error());
      out.Plugins.push_back(std::move(*s));
    }
  }
  for (const char* k : {"nextpagetoken", "next_page_token"}) {
    if (auto it = m.find(k); it != m.end() && it->second->is_string() && !it->second->get_ref<const std::string&>().empty()) {
      out.NextPageToken = it->second->get<std::string>();
      break;
    }
  }
  if (auto it = m.find("snapshot_version"); it != m.end() && !it->second->is_null()) {
    if (!it->second->is_number_integer()) return Fail(Error("catalog page: snapshot_version is not an integer"));
    out.SnapshotVersion = it->second->get<int64_t>();
  }
  // The camel-case spelling wins when it holds an integer, as a number or text.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "snapshotVersion") continue;
    if (it->is_number_integer()) out.SnapshotVersion = it->get<int64_t>();
    if (it->is_string()) {
      const std::string& s = it->get_ref<const std::string&>();
      char* end = nullptr;
      long long v = s.empty() ? 0 : std::strtoll(s.c_str(), &end, 10);
      if (!s.empty() && end && *end == '\0') out.SnapshotVersion = v;
    }
  }
  return out;
}

std::string APIError::Text() const {
  if (!Code.empty() && !Message.empty()) return "marketplace: " + Code + ": " + Message;
  if (!Message.empty()) return "marketplace: " + Message;
  if (!Code.empty()) return "marketplace: " + Code;
  return "marketplace: request failed";
}

std::string_view BuildArch() {
#if defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/amd64";
#endif
}

std::shared_ptr<Client> Client::New(const config::MarketplaceConfig& cfg) {
  std::shared_ptr<Client> c(new Client(cfg));
  if (c->cfg_.APIVersion.empty()) c->cfg_.APIVersion = "1.0.0";
  c->main_ = netaccess::NewClient(std::chrono::seconds(30));
  if (!cfg.DevMode || cfg.DevOverrideURL.empty()) return c;
  if (!validHTTPURL(cfg.DevOverrideURL)) {
    logging::L().Warnf("marketplace dev override URL is invalid, ignoring: \"{}\"", cfg.DevOverrideURL);
    return c;
  }
  if (!secureOrLocal(cfg.DevOverrideURL)) {
    logging::L().Warnf("marketplace dev override URL is plain http beyond this machine, ignoring: \"{}\"",
                       cfg.DevOverrideURL);
    return c;
  }
  c->dev_ = netaccess::NewClient(std::chrono::seconds(30));
  netaccess::Request probe{.url = joinPath(cfg.DevOverrideURL, "/healthz")};
  auto [ctx, cancel] = WithTimeout(Context(), atLeast(cfg.HealthCheckTimeoutSec, 5));
  auto res = c->dev_->Do(ctx, probe);
  cancel();
  c->dev_active_ = res && res->status >= 200 && res->status < 300;
  if (c->dev_active_) {
    logging::L().Infof("marketplace dev override active: {}", cfg.DevOverrideURL);
  } else {
    logging::L().Warnf("marketplace dev override {} failed its health check, using {} instead", cfg.DevOverrideURL,
                       cfg.EndpointURL);
  }
  return c;
}

Result<netaccess::Response> Client::send(const Context& ctx, std::string method, std::string path, std::string query,
                                         std::string body, std::string_view bearer) const {
  auto attempt = [&](const Context& c, const std::string& base, const netaccess::Client& client,
                     bool main) -> Result<netaccess::Response> {
    netaccess::Request req{.method = method, .url = joinPath(base, path) + (query.empty() ? "" : "?" + query)};
    req.headers.push_back({"x-marketplace-api-version", cfg_.APIVersion});
    if (!body.empty()) {
      req = netaccess::JSONPost(req.url, body);
      req.method = method;
      req.headers.push_back({"x-marketplace-api-version", cfg_.APIVersion});
    }
    // Nothing of the marketplace, the catalogue included, crosses the network in clear.
    if (!secureOrLocal(base)) return Fail(ErrInsecureEndpoint);
    if (main && !bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
    logging::L().Debugf("Marketplace request: {} {}", method, req.url);
    auto res = client.Do(c, req);
    if (!res) return Fail(Wrap(res.error(), "request failed"));
    logging::L().Debugf("Marketplace response: {} for {} {}", res->status, method, req.url);
    return res;
  };
  if (dev_active_) {
    auto [c, cancel] = WithTimeout(ctx, atLeast(cfg_.FallbackTimeoutSec, 10));
    auto res = attempt(c, cfg_.DevOverrideURL, *dev_, false);
    cancel();
    if (res) return res;
    logging::L().Warnf("marketplace dev override request failed ({}), falling back to {}", res.error(),
                       cfg_.EndpointURL);
  }
  return attempt(ctx, cfg_.EndpointURL, *main_, true);
}

Result<ListPluginsResponse> Client::ListPlugins(const Context& ctx, const ListPluginsRequest& in) const {
  std::string host = TrimmedCopy(in.HostVersion);
  if (host.empty()) host = releaseVersion(buildinfo::Version());
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& c : in.Capabilities) q.emplace_back("capability", c);
  if (!in.DeviceArch.empty()) q.emplace_back("device_arch", in.DeviceArch);
  if (!host.empty()) q.emplace_back("host_version", host);
  if (!in.Locale.empty()) q.emplace_back("locale", in.Locale);
  if (std::string m = TrimmedCopy(in.Markets); !m.empty()) q.emplace_back("markets", m);
  if (!in.PageToken.empty()) q.emplace_back("page_token", in.PageToken);
  boost::urls::url u;
  for (const auto& [k, v] : q) u.params().append({k, v});
  auto res = send(ctx, "GET", "/v1/catalog/plugins", std::string(u.encoded_query()), "", "");
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail(Errorf("catalog request failed: status {}", res->status));
  auto page = DecodeListResponse(res->body);
  if (!page) return Fail(Wrap(page.error(), "failed to decode catalog response"));
  dropIncompatibleHost(page->Plugins, host);
  return page;
}

Result<IssueDownloadTokenResponse> Client::IssueDownloadToken(const Context& ctx,
                                                              const IssueDownloadTokenRequest& r) const {
  json body = {{"listing_id", r.PluginID}};
  if (!r.Version.empty()) body["version"] = r.Version;
  body["merchant_id"] = r.MerchantID;
  body["store_id"] = r.StoreID;
  body["device_id"] = r.DeviceID;
  body["device_arch"] = r.DeviceArch;
  auto res = send(ctx, "POST", "/v1/downloads/tokens", "", body.dump(), TrimSpace(cfg_.MerchantToken));
  if (!res) return Fail(res.error());
  std::string text = res->body.substr(0, 1 << 20);
  auto j = json::parse(text, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_object()) {
    const json& e = j["error"];
    APIError api{.Code = e.value("code", ""), .Message = e.value("message", "")};
    if (j.contains("data") && j["data"].is_object() && j["data"].contains("reason") && j["data"]["reason"].is_string()) {
      api.Reason = TrimmedCopy(j["data"]["reason"].get<std::string>()).substr(0, 32);
    }
    return Fail(Error::Compose(api.Text(), {ErrAPI}, api.Code + (api.Reason.empty() ? "" : "/" + api.Reason))
                    .WithDetail(api));
  }
  if (res->status != 200) return Fail(Errorf("download token request failed: status {}", res->status));
  if (j.is_discarded() || !j.is_object()) return Fail(Error("failed to decode download token response: invalid JSON"));
  if (!j.contains("data") || !j["data"].is_object()) {
    return Fail(Error("download token request failed: missing response data"));
  }
  const json& d = j["data"];
  return IssueDownloadTokenResponse{.Token = d.value("token", ""), .BundleURL = d.value("bundle_url", ""),
                                    .ReleaseID = d.value("release_id", ""), .Version = d.value("version", ""),
                                    .ChecksumSHA256 = d.value("checksum_sha256", ""),
                                    .Signature = d.value("signature", ""), .ExpiresAt = d.value("expires_at", ""),
                                    .ResumableSupported = d.value("resumable_supported", false),
                                    .ResumableURL = d.value("resumable_url", "")};
}

Status Client::AckDownload(const Context& ctx, const AckDownloadRequest& r) const {
  json body = {{"plugin_id", r.PluginID}, {"version", r.Version}, {"token", r.Token}, {"success", r.Success}};
  if (!r.FailureReason.empty()) body["failure_reason"] = r.FailureReason;
  auto res = send(ctx, "POST", "/v1/download/ack", "", body.dump(), "");
  if (!res) return Fail(res.error());
  if (res->status != 200 && res->status != 204) return Fail(Errorf("download ack failed: status {}", res->status));
  return Ok();
}

Result<std::string> Client::ResolveURL(std::string_view bundle_url) const {
  const std::string& base = dev_active_ ? cfg_.DevOverrideURL : cfg_.EndpointURL;
  auto b = boost::urls::parse_uri(base);
  if (!b) return Fail(Errorf("invalid marketplace endpoint \"{}\": {}", base, b.error().message()));
  auto ref = boost::urls::parse_uri_reference(bundle_url);
  if (!ref) return Fail(Errorf("invalid bundle url \"{}\": {}", bundle_url, ref.error().message()));
  boost::urls::url out;
  if (auto st = boost::urls::resolve(*b, *ref, out); !st) {
    return Fail(Errorf("invalid bundle url \"{}\": {}", bundle_url, st.error().message()));
  }
  if (!secureOrLocal(out.buffer())) return Fail(ErrInsecureEndpoint);
  return std::string(out.buffer());
}

std::string DeviceIDFromConfig(const config::MarketplaceConfig* cfg) {
  if (cfg && !cfg->DeviceID.empty()) return cfg->DeviceID;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return "pos-device-1";
}

std::string releaseVersion(std::string_view v) {
  std::string t = TrimmedCopy(v);
  if (t.starts_with('v')) t.erase(0, 1);
  if (t.empty()) return "";
  for (auto part : Split(t, '.')) {
    std::string_view p = part;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) p.remove_prefix(1);
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return "";
  }
  return t;
}

bool hostTooOld(std::string_view min, std::string_view host) {
  bool pm = false, ph = false;
  auto a = versionParts(min, pm), b = versionParts(host, ph);
  if (!pm || !ph) return false;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    int64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return y < x;
  }
  return false;
}

void dropIncompatibleHost(std::vector<PluginSummary>& listings, std::string_view host) {
  if (host.empty()) return;
  std::erase_if(listings, [&](const PluginSummary& s) {
    if (s.MinHostVersion.empty() || !hostTooOld(s.MinHostVersion, host)) return false;
    logging::L().Debugf("catalog: hiding {} {} \u2014 needs till {}, running {}", s.ListingID, s.Version,
                        s.MinHostVersion, host);
    return true;
  });
}

}  // namespace cv::plugins::market
