// http_request: one HTTP request of a plug-in and its whole answer, both as
// JSON in guest memory. Every hop is admitted against the plug-in's grants,
// its host resolved once and the connection pinned to the addresses that
// passed; redirects are followed here, hop by hop, so each is admitted too.
#include <boost/url.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/curl.h"
#include "internal/netaccess/netaccess.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/permission_check.h"
#include "internal/secrets/keystore.h"
#include "internal/wasmrt/egress.h"
#include "internal/wasmrt/host_call.h"
#include "internal/wasmrt/host_http.h"

namespace cv::wasmrt {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxRequests = 5;  // the first and four redirects
constexpr auto kClientLimit = 310s;
constexpr auto kRequestLimit = 120s;
constexpr auto kHeaderWait = 30s;

bool tokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
}

bool validToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar); }

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct PluginRequest {
  std::string method, url, body_b64;
  std::vector<netaccess::Header> headers;
};

// Keys in any letter case; other keys ignored. nullopt: not the request's shape.
std::optional<PluginRequest> decodeRequest(std::string_view bytes) {
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  PluginRequest out;
  auto text = [](const nlohmann::json& v, std::string& dst) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    dst = v.get<std::string>();
    return true;
  };
  for (const auto& [k, v] : doc.items()) {
    std::string key = ToLowerASCII(k);
    if (key == "method" && !text(v, out.method)) return std::nullopt;
    if (key == "url" && !text(v, out.url)) return std::nullopt;
    if (key == "body_b64" && !text(v, out.body_b64)) return std::nullopt;
    if (key == "headers") {
      if (v.is_null()) continue;
      if (!v.is_object()) return std::nullopt;
      out.headers.clear();
      for (const auto& [name, value] : v.items()) {
        if (!value.is_string()) return std::nullopt;
        out.headers.push_back({name, value.get<std::string>()});
      }
    }
  }
  return out;
}

struct Target {
  std::string scheme, host;  // host without port or brackets
  int port = 0;
  std::string text;
};

std::optional<Target> target(const boost::urls::url_view& u) {
  if (!u.has_authority()) return std::nullopt;
  Target t;
  t.scheme = ToLowerASCII(u.scheme());
  t.host = std::string(u.encoded_host_address());
  if (t.host.empty()) return std::nullopt;
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return std::nullopt;
    t.port = u.port_number();
  } else {
    t.port = t.scheme == "https" ? 443 : 80;
  }
  t.text = std::string(u.buffer());
  return t;
}

void logSchemeRefused(const HostState& st, const Target& t) {
  logging::L().Infof(
      "[wasm:{}] http egress denied: host {}: scheme {} (https only; plain http only to loopback, a net:validation: "
      "host, or an exactly granted LAN host under http:lan)",
      st.pluginID, t.host, t.scheme);
}

// One hop to its admitted addresses, and no other.
Result<netaccess::Response> sendHop(const Context& ctx, HostState& st, const EgressGrants& grants, const Target& t,
                                    netaccess::Request& req) {
  const EgressDialer& dialer = st.egress ? *st.egress : DefaultEgressDialer();
  auto addrs = dialer.Admitted(ctx, t.host, t.port, grants.has(t.host), grants.isLANOnly(t.host),
                               !grants.hasHTTPLAN(t.host));
  if (!addrs) {
    const EgressDenied* d = As<EgressDenied>(addrs.error());
    if (d && !d->missingPerm.empty() && !st.fileImport) {
      // Audited even when the request is being cancelled.
      (void)plugins::CheckPermission(Context::Background(), *st.db, st.pluginID, d->missingPerm);
    }
    return Fail(addrs.error());
  }
  netaccess::CurlOptions opts{.NoProxy = true, .HeaderWait = kHeaderWait};
  if (!IPAddr::Parse(t.host)) {
    std::string entry = fmt::format("{}:{}:", t.host, t.port);
    for (size_t i = 0; i < addrs->size(); ++i) {
      const IPAddr& a = (*addrs)[i];
      entry += fmt::format("{}{}", i ? "," : "", a.len == 16 ? "[" + a.String() + "]" : a.String());
    }
    opts.Resolve.push_back(entry);
  }
  netaccess::guardTransport transport(netaccess::NewCurlTransport(std::move(opts)));
  auto [hop_ctx, cancel] = WithTimeout(ctx, kRequestLimit);
  auto res = transport.RoundTrip(hop_ctx, req);
  cancel();
  return res;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// What the network said, without the request's own words around it.
std::string failureCause(const Error& err, const netaccess::Request& req) {
  std::string prefix = fmt::format("{} {}: ", req.method, Quote(req.url));
  std::string_view m = err.message();
  if (m.starts_with(prefix)) m.remove_prefix(prefix.size());
  return std::string(m);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (!validToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::optional<std::chrono::nanoseconds> GateRequestTimeout(Time deadline, Time now) {
  if (deadline == Time{}) return std::nullopt;
  auto remaining = deadline - now;
  if (remaining <= 5s) return std::max<std::chrono::nanoseconds>(remaining, 1ms);
  return remaining - 5s;
}

void LogEgressDenied(std::string_view plugin, const Error& err) {
  if (const EgressDenied* d = As<EgressDenied>(err)) {
    logging::L().Infof("[wasm:{}] {}", plugin, d->Text());
  } else {
    logging::L().Infof("[wasm:{}] plugin egress denied", plugin);
  }
}

bool HTTPEgressDemoDenied(const HostState& st) {
  if (!netaccess::Demo()) return false;
  logging::L().Infof("[wasm:{}] http egress denied: demo mode", st.pluginID);
  return true;
}

namespace host {

void HTTPRequest(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = guard(st)) return answer(r, g);
  if (HTTPEgressDemoDenied(*st)) return answer(r, kRefused);
  auto bytes = readGuest(hc, u32(a, 0), u32(a, 1));
  if (!bytes) return answer(r, kBadArgument);
  const uint32_t out_ptr = u32(a, 2), out_cap = u32(a, 3);

  // The repeated call of an answer that did not fit costs no second request.
  if (!st->httpCacheResp.empty() && *bytes == st->httpCacheReq) {
    std::string cached = st->httpCacheResp;
    if (out_cap >= cached.size()) {
      st->httpCacheReq.clear();
      st->httpCacheResp.clear();
    }
    return answer(r, WriteGuest(hc.memory(), out_ptr, out_cap, cached));
  }
  std::string request_bytes(*bytes);  // guest memory is ours only until we return

  auto pr = decodeRequest(request_bytes);
  if (!pr) return answer(r, kBadArgument);
  auto parsed = boost::urls::parse_uri(pr->url);
  if (!parsed) return answer(r, kBadArgument);
  boost::urls::url url(*parsed);
  auto first = target(url);
  if (!first) return answer(r, kBadArgument);

  HopAdmission adm = AdmitHTTPHop(st->ctx, *st, first->scheme, first->host);
  if (adm.code == kBadArgument) {
    logSchemeRefused(*st, *first);
    return answer(r, kBadArgument);
  }
  if (adm.code != 0) {
    LogEgressDenied(st->pluginID, adm.err.value_or(ErrEgressDenied));
    return answer(r, kRefused);
  }
  EgressGrants grants;
  grants.record(first->host, adm.exact, adm.validation, adm.lanOnly, adm.httpLAN);

  std::string body;
  if (!pr->body_b64.empty()) {
    auto decoded = secrets::Base64Decode(pr->body_b64);
    if (!decoded) return answer(r, kBadArgument);
    body = std::move(*decoded);
  }
  std::string method = pr->method.empty() ? "GET" : pr->method;
  if (!validToken(method)) return answer(r, kBadArgument);
  std::vector<netaccess::Header> headers;
  for (const auto& h : pr->headers) {
    std::string name = CanonicalHeaderKey(h.name);
    if (!validToken(name) || !validHeaderValue(h.value)) return answer(r, kBadArgument);
    if (name == "User-Agent") continue;
    headers.push_back({name, h.value});
  }
  headers.push_back({"User-Agent", "Corvane-plugin/" + st->pluginID});

  auto [client_ctx, cancel_client] = WithTimeout(st->ctx, kClientLimit);
  std::pair<Context, CancelFunc> gated{client_ctx, cancel_client};
  if (auto limit = GateRequestTimeout(st->gateDeadline, clock::Now())) {
    gated = WithTimeout(client_ctx, std::chrono::duration_cast<Context::Clock::duration>(*limit));
  }
  const Context& ctx = gated.first;
  struct cancelBoth {
    CancelFunc a, b;
    ~cancelBoth() {
      b();
      a();
    }
  } cancel_all{cancel_client, gated.second};

  Target hop = *first;
  netaccess::Response res;
  for (int made = 1;; ++made) {
    netaccess::Request req;
    req.method = method;
    req.url = hop.text;
    req.headers = headers;
    if (!body.empty()) {
      req.body = netaccess::StringBody(body);
      req.content_length = static_cast<int64_t>(body.size());
    }
    req.max_response_body = grants.isValidation(hop.host) ? kMaxValidationBody : kMaxResponseBody;
    auto got = sendHop(ctx, *st, grants, hop, req);
    if (!got) {
      if (Is(got.error(), ErrEgressDenied)) {
        LogEgressDenied(st->pluginID, got.error());
        return answer(r, kRefused);
      }
      logging::L().Infof("[wasm:{}] http {} {} failed: {}", st->pluginID, method, hop.host,
                         failureCause(got.error(), req));
      return answer(r, kHostFailure);
    }
    res = std::move(*got);
    std::string location(res.Get("Location"));
    if (!isRedirect(res.status) || location.empty()) break;
    if (made >= kMaxRequests) {
      logging::L().Infof("[wasm:{}] http {} {} failed: stopped after {} redirects", st->pluginID, method, hop.host,
                         kMaxRequests);
      return answer(r, kHostFailure);
    }
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url next;
    if (!ref || !boost::urls::resolve(boost::urls::url_view(hop.text), *ref, next)) {
      logging::L().Infof("[wasm:{}] http {} {} failed: bad redirect location", st->pluginID, method, hop.host);
      return answer(r, kHostFailure);
    }
    next.remove_fragment();
    auto nt = target(next);
    if (!nt) {
      logging::L().Infof("[wasm:{}] http {} {} failed: bad redirect location", st->pluginID, method, hop.host);
      return answer(r, kHostFailure);
    }
    HopAdmission next_adm = AdmitHTTPHop(ctx, *st, nt->scheme, nt->host);
    if (next_adm.code != 0) {
      LogEgressDenied(st->pluginID, next_adm.err.value_or(EgressDeniedError(
                                        {nt->host, "", "redirect to scheme " + nt->scheme, ""})));
      return answer(r, kRefused);
    }
    grants.record(nt->host, next_adm.exact, next_adm.validation, next_adm.lanOnly, next_adm.httpLAN);
    // The ordinary client's rules: 301/302/303 go on as GET without the body
    // (HEAD stays HEAD); credentials never follow to another host.
    if (res.status != 307 && res.status != 308) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
    }
    if (plugins::manifest::normGrantHost(nt->host) != plugins::manifest::normGrantHost(hop.host)) {
      std::erase_if(headers, [](const netaccess::Header& h) {
        return h.name == "Authorization" || h.name == "Www-Authenticate" || h.name == "Cookie" || h.name == "Cookie2";
      });
    }
    hop = *nt;
  }

  nlohmann::ordered_json doc;
  doc["status"] = res.status;
  nlohmann::ordered_json hdrs = nlohmann::ordered_json::object();
  for (const auto& h : res.headers) {
    std::string name = CanonicalHeaderKey(h.name);
    if (!hdrs.contains(name)) hdrs[name] = h.value;
  }
  doc["headers"] = std::move(hdrs);
  doc["body_b64"] = secrets::Base64Encode(res.body);
  std::string encoded = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (out_cap < encoded.size()) {
    st->httpCacheReq = std::move(request_bytes);
    st->httpCacheResp = encoded;
  }
  answer(r, WriteGuest(hc.memory(), out_ptr, out_cap, encoded));
}

}  // namespace host

}  // namespace cv::wasmrt
