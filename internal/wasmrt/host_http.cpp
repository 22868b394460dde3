// http_request: one HTTP request of a plug-in and its whole answer, both as
// JSON in guest memory. Every hop is admitted against the plug-in's grants,
// its host resolved once and the connection pinned to the addresses that
// passed; redirects are followed here, hop by hop, so each is admitted too.
#include <boost/url.hpp>
#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/curl.h"
#include "internal/netaccess/netaccess.h"
#include "internal/logging/startup.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/permission_check.h"
#include "internal/wasmrt/egress.h"
#include "internal/wasmrt/host_call.h"
#include "internal/wasmrt/host_http.h"

namespace cv::wasmrt {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxRequests = 5;  // the first and four redirects
// Bounds one http_request with its redirects together, while kRequestLimit bounds each hop. Five
// hops of 120 s would make 600 s, so this limit can end a slow chain first.
constexpr auto kClientLimit = 310s;
constexpr auto kRequestLimit = 120s;
constexpr auto kHeaderWait = 30s;
// How long one stream read waits for data. Atomic because a test may set it while other threads
// read it.
std::atomic<int64_t> streamIdleMs{30000};

// The characters HTTP allows in a method or header name. The cast matters: std::isalnum is
// undefined for a negative char, which a non-ASCII byte can be.
bool isTokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
}

bool isHTTPToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// CR or LF would end the header line and let a value add headers of its own; NUL would cut the
// value short in C string handling.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The request as the guest wrote it; the body is still Base64 and nothing has been checked beyond
// the JSON types.
struct PluginRequest {
  std::string method, url, body_b64;
  std::vector<netaccess::Header> headers;
};

// Keys in any letter case; other keys ignored. nullopt: not the request's shape.
std::optional<PluginRequest> decodeRequest(std::string_view bytes) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // takes the same exit as a wrong shape.
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  PluginRequest out;
  // A null counts like an absent key and leaves the field as it was; any other type than string
  // rejects the request.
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
      // Keys that differ only in case can both be present. The later one replaces the earlier
      // instead of merging with it; keys are visited in sorted order, so "headers" wins over
      // "Headers".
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

// Gives nullopt for a URL that cannot be connected to: no authority, an empty host or an unusable
// port.
std::optional<Target> target(const boost::urls::url_view& u) {
  if (!u.has_authority()) return std::nullopt;
  Target t;
  t.scheme = ToLowerASCII(u.scheme());
  t.host = std::string(u.encoded_host_address());
  if (t.host.empty()) return std::nullopt;
  if (u.has_port()) {
    // Refuses a colon without digits and port 0. A number too large for a port, such as 70000, is
    // reported as 0 by the URL library and is refused here as well.
    if (u.port().empty() || u.port_number() == 0) return std::nullopt;
    t.port = u.port_number();
  } else {
    // Schemes other than https get 80 here without being judged; whether a scheme may be used is
    // decided at admission.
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
  // Relies on the grants recorded for this host at admission, so admission must come before the
  // send. A dialer set in the call's state takes precedence over the default one.
  const EgressDialer& dialer = st.egress ? *st.egress : DefaultEgressDialer();
  auto addrs = dialer.Admitted(ctx, t.host, t.port, grants.has(t.host), grants.isLANOnly(t.host),
                               !grants.hasHTTPLAN(t.host));
  if (!addrs) {
    const EgressDenied* d = As<EgressDenied>(addrs.error());
    // A denial for a missing permission is also written to the audit log, except during a file
    // import.
    if (d && !d->missingPerm.empty() && !st.fileImport) {
      // Audited even when the request is being cancelled.
      plugins::CheckPermission(Context::Background(), *st.db, st.pluginID, d->missingPerm)
          .Ignore("asked only for the audit row of the denial; the answer is known");
    }
    return Fail(addrs.error());
  }
  // A long job's requests (an assistant thinking) wait for their headers as
  // long as the call lasts.
  netaccess::CurlOptions opts{.NoProxy = true, .HeaderWait = st.jobProgress ? std::chrono::milliseconds{0} : kHeaderWait};
  // Hands curl the admitted addresses as host:port:first,second with IPv6 in brackets. It then
  // does not look the name up again, so a DNS answer that changes after the check cannot redirect
  // the connection. A literal address needs no entry.
  if (!IPAddr::Parse(t.host)) {
    std::string entry = fmt::format("{}:{}:", t.host, t.port);
    for (size_t i = 0; i < addrs->size(); ++i) {
      const IPAddr& a = (*addrs)[i];
      entry += fmt::format("{}{}", i ? "," : "", a.len == 16 ? "[" + a.String() + "]" : a.String());
    }
    opts.Resolve.push_back(entry);
  }
  netaccess::guardTransport transport(netaccess::NewCurlTransport(std::move(opts)));
  // Each hop gets a fresh 120 s, still under the caller's context, so an earlier deadline or a
  // cancel there ends it too.
  auto [hop_ctx, cancel] = WithTimeout(ctx, kRequestLimit);
  auto res = transport.RoundTrip(hop_ctx, req);
  cancel();
  return res;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// What the network said, without the request's own words around it.
std::string failureCause(const Error& err, const netaccess::Request& req) {
  // The caller's log line names method and host itself. Cutting this prefix keeps the full URL,
  // with path and query, from being repeated there.
  std::string prefix = fmt::format("{} {}: ", req.method, Quote(req.url));
  std::string_view m = err.message();
  if (m.starts_with(prefix)) m.remove_prefix(prefix.size());
  return std::string(m);
}

}  // namespace

std::chrono::milliseconds StreamIdleLimit() { return std::chrono::milliseconds(streamIdleMs.load()); }
void SetStreamIdleLimitForTest(std::chrono::milliseconds limit) { streamIdleMs.store(limit.count()); }

// Upper case at the start and after each hyphen, lower case elsewhere: "content-TYPE" becomes
// "Content-Type". A name that is not a token comes back unchanged, so a caller can still detect
// and refuse it.
std::string CanonicalHeaderKey(std::string_view name) {
  if (!isHTTPToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Leaves the plug-in 5 s after the request to finish before its gate deadline: with 20 s left the
// request gets 15 s. With 5 s or less it gets what remains, and a deadline already past gives 1
// ms, so the timeout stays positive. No deadline means no extra limit.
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

// True means the call must be refused, and the refusal is already logged.
bool HTTPEgressDemoDenied(const HostState& st) {
  if (!netaccess::Demo()) return false;
  logging::L().Infof("[wasm:{}] http egress denied: demo mode", st.pluginID);
  return true;
}

namespace {

// What a plug-in's request may be sent with, checked: a method that is a
// token, headers that cannot split the request, and its own User-Agent.
struct Outgoing {
  std::string method;
  std::vector<netaccess::Header> headers;
};

// Names are canonicalised before they are compared, so any spelling of User-Agent is recognised. A
// single bad name or value rejects the whole request instead of being dropped.
std::optional<Outgoing> outgoing(const HostState& st, const PluginRequest& pr) {
  Outgoing o{pr.method.empty() ? "GET" : pr.method, {}};
  if (!isHTTPToken(o.method)) return std::nullopt;
  for (const auto& h : pr.headers) {
    std::string name = CanonicalHeaderKey(h.name);
    if (!isHTTPToken(name) || !validHeaderValue(h.value)) return std::nullopt;
    // The plug-in's own value is skipped silently; the fixed one added after the loop names the
    // plug-in to the server.
    if (name == "User-Agent") continue;
    o.headers.push_back({name, h.value});
  }
  o.headers.push_back({"User-Agent", "Corvane-plugin/" + st.pluginID});
  return o;
}

// Parses and admits a request's URL, recording its grants; 0 or the code
// (logged where a refusal is).
int32_t admitHTTPRequest(HostState& st, std::string_view text, Target& out, EgressGrants& grants) {
  // Needs an absolute URL. The two outputs are filled in only on success, so a caller must not use
  // them after a nonzero code.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return kBadArgument;
  auto first = target(boost::urls::url_view(*parsed));
  if (!first) return kBadArgument;
  HopAdmission adm = AdmitHTTPHop(st.ctx, st, first->scheme, first->host);
  // This code stands for a scheme that may not be used and is passed on as it is; any other
  // nonzero code becomes kRefused.
  if (adm.code == kBadArgument) {
    logSchemeRefused(st, *first);
    return kBadArgument;
  }
  if (adm.code != 0) {
    LogEgressDenied(st.pluginID, adm.err.value_or(ErrEgressDenied));
    return kRefused;
  }
  // sendHop looks the host up in these grants, so they must be recorded before the first send.
  grants.record(first->host, adm.exact, adm.validation, adm.lanOnly, adm.httpLAN);
  out = *first;
  return 0;
}

// Sends the request and follows its redirects, each hop admitted; 0 with
// the final response, or the code (logged). what names the family in the
// failure line ("http", "http stream").
int32_t sendPluginHTTP(const Context& ctx, HostState& st, EgressGrants& grants, Target hop, Outgoing o,
                       std::string body, const std::function<size_t(const Target&)>& bodyLimit,
                       std::string_view what, netaccess::Response& res,
                       const std::function<void(netaccess::Request&)>& prepare = nullptr) {
  // Counts requests, not redirects: the fifth may still give a final answer, but a redirect in it
  // ends the call.
  for (int made = 1;; ++made) {
    netaccess::Request req;
    req.method = o.method;
    req.url = hop.text;
    req.headers = o.headers;
    // The body source is built anew for each hop from the kept string, so a 307 or 308 can send
    // the same body again.
    if (!body.empty()) {
      req.body = netaccess::StringBody(body);
      req.content_length = static_cast<int64_t>(body.size());
    }
    // Asked per hop, because the limit can depend on the host and a redirect may change it.
    req.max_response_body = bodyLimit(hop);
    if (prepare) prepare(req);
    auto got = sendHop(ctx, st, grants, hop, req);
    if (!got) {
      // A refusal by the dialer is kept apart from a network failure: kRefused against
      // kHostFailure.
      if (Is(got.error(), ErrEgressDenied)) {
        LogEgressDenied(st.pluginID, got.error());
        return kRefused;
      }
      logging::L().Infof("[wasm:{}] {} {} {} failed: {}", st.pluginID, what, o.method, hop.host,
                         failureCause(got.error(), req));
      return kHostFailure;
    }
    res = std::move(*got);
    std::string location(res.Get("Location"));
    // A redirect status without a Location cannot be followed and is returned as the final answer.
    if (!isRedirect(res.status) || location.empty()) return 0;
    if (made >= kMaxRequests) {
      logging::L().Infof("[wasm:{}] {} {} {} failed: stopped after {} redirects", st.pluginID, what, o.method,
                         hop.host, kMaxRequests);
      return kHostFailure;
    }
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url next;
    std::optional<Target> nt;
    if (ref && boost::urls::resolve(boost::urls::url_view(hop.text), *ref, next)) {
      // A fragment is for the client only and is not part of what goes to a server.
      next.remove_fragment();
      nt = target(next);
    }
    if (!nt) {
      logging::L().Infof("[wasm:{}] {} {} {} failed: bad redirect location", st.pluginID, what, o.method, hop.host);
      return kHostFailure;
    }
    // Here a scheme that is not allowed is answered kRefused, unlike in the first URL, because the
    // server chose it and not the plug-in.
    HopAdmission next_adm = AdmitHTTPHop(ctx, st, nt->scheme, nt->host);
    if (next_adm.code != 0) {
      LogEgressDenied(st.pluginID, next_adm.err.value_or(EgressDeniedError(
                                       {nt->host, "", "redirect to scheme " + nt->scheme, ""})));
      return kRefused;
    }
    grants.record(nt->host, next_adm.exact, next_adm.validation, next_adm.lanOnly, next_adm.httpLAN);
    // The ordinary client's rules: 301/302/303 go on as GET without the body
    // (HEAD stays HEAD); credentials never follow to another host.
    if (res.status != 307 && res.status != 308) {
      if (o.method != "GET" && o.method != "HEAD") o.method = "GET";
      body.clear();
    }
    // Hosts are compared in normalised form, so a different spelling of the same host keeps the
    // headers. What is erased stays gone for the later hops, even if the chain returns to the
    // first host. The exact name comparison works because outgoing() canonicalised the names.
    if (plugins::manifest::normGrantHost(nt->host) != plugins::manifest::normGrantHost(hop.host)) {
      std::erase_if(o.headers, [](const netaccess::Header& h) {
        return h.name == "Authorization" || h.name == "Www-Authenticate" || h.name == "Cookie" || h.name == "Cookie2";
      });
    }
    // Replaced last: resolving the location and comparing hosts both need the previous hop.
    hop = *nt;
  }
}

// The guest gets one value per name. Of a repeated header, Set-Cookie for instance, only the first
// is kept.
nlohmann::ordered_json firstHeaderValues(const netaccess::Response& res) {
  nlohmann::ordered_json hdrs = nlohmann::ordered_json::object();
  for (const auto& h : res.headers) {
    std::string name = CanonicalHeaderKey(h.name);
    if (!hdrs.contains(name)) hdrs[name] = h.value;
  }
  return hdrs;
}

// Header values come from the server and may not be valid UTF-8, on which a plain dump would
// throw. Bad bytes become the replacement character instead.
std::string encode(const nlohmann::ordered_json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// What the fetching thread of a stream hands its reading call: the head
// once, then the body a piece at a time, never more than one read ahead, so
// a stream holds at most 256 KiB of a 2xx answer whatever its size (other
// answers, within the body limit, come whole).
struct BodyPipe {
  std::mutex mu;
  // Signals both ways: the fetching thread announces head, data and end, the reader announces room
  // in the buffer.
  std::condition_variable_any cv;
  bool head = false;  // status and headers of the final answer are in
  bool done = false;  // the exchange is over; code says how it went
  // Set when the stream is destroyed, so a sink waiting for room gives up.
  bool closed = false;
  int32_t code = 0;
  netaccess::Response resp;  // status and headers only
  std::string buf;
};

// One streamed request of a call. The request is sent on a thread of its own
// at the first status or read, and its answer's body read as it arrives.
struct HTTPStream {
  Target url;
  Outgoing out;
  // Shared with the fetching thread, which records the grants of redirect hops in it.
  std::shared_ptr<EgressGrants> grants = std::make_shared<EgressGrants>();
  // Collected by writes and moved to the fetching thread at the send.
  std::string body;
  bool sent = false;
  // The encoded JSON of status and headers, kept so that asking again costs no second request.
  std::string status;
  // Body bytes taken for the guest so far, compared with the body limit.
  int64_t read = 0;
  bool eof = false;
  std::pair<Context, CancelFunc> ctx;
  std::shared_ptr<BodyPipe> pipe = std::make_shared<BodyPipe>();
  std::thread fetch;

  // The order matters. The fetching thread may be waiting for buffer room or for the network, so
  // it is told to stop and cancelled before the join. The lock is released first, because that
  // thread takes it once more on its way out. Destroying a thread that is still joinable would
  // terminate the program.
  ~HTTPStream() {
    {
      std::lock_guard lk(pipe->mu);
      pipe->closed = true;
    }
    pipe->cv.notify_all();
    ctx.second();
    if (fetch.joinable()) fetch.join();
  }
};

struct HTTPStreams {
  std::mutex mu;
  // Counts up and is not turned back on close, so a stale handle does not reach a newer stream.
  int32_t next = 0;
  std::map<int32_t, std::shared_ptr<HTTPStream>> open;

  std::optional<int32_t> add(std::shared_ptr<HTTPStream> s) {
    std::lock_guard lk(mu);
    if (open.size() >= kMaxHTTPStreams) return std::nullopt;
    int32_t h = next++;
    open.emplace(h, std::move(s));
    return h;
  }
  // The caller shares ownership, so a stream closed in the middle of a call lives until that call
  // lets go of it.
  std::shared_ptr<HTTPStream> get(int32_t h) {
    std::lock_guard lk(mu);
    auto it = open.find(h);
    return it == open.end() ? nullptr : it->second;
  }
  // The stream ends after the table is unlocked: ending waits for its fetch.
  bool close(int32_t h) {
    std::shared_ptr<HTTPStream> gone;
    {
      std::lock_guard lk(mu);
      auto it = open.find(h);
      if (it == open.end()) return false;
      gone = std::move(it->second);
      open.erase(it);
    }
    return true;
  }
};

namespace {

// The common guard and "http:stream".
int32_t streamCall(HostState* st) {
  if (int32_t g = host::guard(st)) return g;
  if (!plugins::CheckPermission(st->ctx, *st->db, st->pluginID, "http:stream")) return kRefused;
  return 0;
}

// Created at first use, so a call that opens no stream carries no table.
HTTPStreams& streamsOf(HostState& st) {
  if (!st.streams) st.streams = std::make_shared<HTTPStreams>();
  return *st.streams;
}

// Reads the manifest once per call state and keeps the result in bytes: 10 MB becomes 10485760.
// With a missing or unreadable manifest the limits of an empty one apply, so a stream is not
// refused for that reason.
int64_t streamLimit(HostState& st) {
  if (st.httpBodyLimit > 0) return st.httpBodyLimit;
  plugins::manifest::Manifest m;
  auto got = plugins::manifest::InstalledManifest(st.ctx, *st.db, st.pluginID);
  if (!got) {
    logging::L().Warnf("[wasm:{}] manifest unreadable, http:stream uses the default body limit: {}", st.pluginID,
                       got.error());
  } else if (*got) {
    m = **got;
  }
  st.httpBodyLimit = m.EffectiveLimits(logging::BuildOS()).HTTPBodyMB * 1048576;
  return st.httpBodyLimit;
}

// The fetching thread's own copy of the call's state, without the call's
// handle tables, so that it never keeps them alive.
void startFetch(HostState& st, HTTPStream& s, int64_t limit) {
  // A copy, so the thread does not share the call's state object while the call goes on. The
  // resets also prevent a cycle in which the thread would keep alive the very table whose
  // destruction ends it.
  HostState own = st;
  own.streams.reset();
  own.blobs.reset();
  own.itemImages.reset();
  own.importSink.reset();
  // The stream's own context, so that closing one stream cancels its fetch and leaves the call
  // running.
  own.ctx = s.ctx.first;
  s.fetch = std::thread([own = std::move(own), grants = s.grants, url = s.url, out = s.out, body = std::move(s.body),
                         pipe = s.pipe, limit]() mutable {
    auto prepare = [&](netaccess::Request& req) {
      req.on_head = [pipe](int status, const std::vector<netaccess::Header>& headers) -> Status {
        std::lock_guard lk(pipe->mu);
        pipe->resp = {status, headers, {}};
        pipe->head = true;
        pipe->cv.notify_all();
        return Ok();
      };
      // Capturing own by reference is sound because it belongs to the thread's closure, which
      // lives until the exchange is over.
      req.body_sink = [pipe, &own](std::string_view bytes) -> Status {
        std::unique_lock lk(pipe->mu);
        // Holds the transfer back while a full read is waiting. A piece is then appended whole, so
        // the buffer may exceed kMaxStreamRead by part of that piece.
        WaitUntil(own.ctx, pipe->cv, lk, [&] { return pipe->closed || pipe->buf.size() < kMaxStreamRead; });
        // Failing the sink is what aborts the transfer after a close or a cancel.
        if (pipe->closed || own.ctx.Done()) return Fail(own.ctx.Err().value_or(ErrCanceled));
        pipe->buf.append(bytes);
        pipe->cv.notify_all();
        return Ok();
      };
    };
    // Lets one byte more than the limit through, so that HTTPRead can see the excess and answer
    // kOverLimit; cut off at the limit itself, it would look like a failed transfer.
    auto one_past = [limit](const Target&) { return static_cast<size_t>(limit) + 1; };
    netaccess::Response res;
    int32_t code = sendPluginHTTP(own.ctx, own, *grants, url, out, std::move(body), one_past, "http stream", res, prepare);
    std::lock_guard lk(pipe->mu);
    // A 2xx answer came through the sink; any other is here whole, within the limit.
    if (code == 0 && !pipe->head) {
      pipe->buf = std::move(res.body);
      res.body.clear();
      pipe->resp = std::move(res);
      pipe->head = true;
    }
    // Set together with done under the lock, on failure too, so a waiting reader is always woken
    // and finds the matching code.
    pipe->code = code;
    pipe->done = true;
    pipe->cv.notify_all();
  });
}

// Starts the exchange at most once and waits for the head only, not for the body. Later calls
// return 0 at once, since a stream that failed here has left the table.
int32_t streamSend(HostState& st, int32_t handle, HTTPStream& s) {
  if (s.sent) return 0;
  s.sent = true;
  startFetch(st, s, streamLimit(st));
  BodyPipe& p = *s.pipe;
  int32_t code = 0;
  {
    std::unique_lock lk(p.mu);
    WaitUntil(st.ctx, p.cv, lk, [&] { return p.head || p.done; });
    // Without head or done the wait was ended by the call's own context. An error after the head
    // is not reported here but by the read that meets it.
    if (!p.head) code = p.done ? p.code : kHostFailure;
  }
  if (code) {
    // Removes the handle, so the next use gets kNotFound. The caller still holds the stream, so
    // the reference s stays valid until it returns.
    streamsOf(st).close(handle);
    return code;
  }
  nlohmann::ordered_json doc;
  doc["status"] = p.resp.status;
  doc["headers"] = firstHeaderValues(p.resp);
  s.status = encode(doc);
  return 0;
}

}  // namespace

namespace host {

// Arguments are the request's pointer and length, then the buffer and capacity for the answer. The
// answer is built completely before it is written, and the guest gets either a negative code or
// its length.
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
  Target first;
  EgressGrants grants;
  if (int32_t code = admitHTTPRequest(*st, pr->url, first, grants)) return answer(r, code);

  std::string body;
  if (!pr->body_b64.empty()) {
    auto decoded = Base64Decode(pr->body_b64);
    if (!decoded) return answer(r, kBadArgument);
    body = std::move(*decoded);
  }
  auto o = outgoing(*st, *pr);
  if (!o) return answer(r, kBadArgument);

  auto [client_ctx, cancel_client] = WithTimeout(st->ctx, kClientLimit);
  std::pair<Context, CancelFunc> gated{client_ctx, cancel_client};
  // Nested in the client context, so whichever limit is earlier ends the request.
  if (auto limit = GateRequestTimeout(st->gateDeadline, clock::Now())) {
    gated = WithTimeout(client_ctx, std::chrono::duration_cast<Context::Clock::duration>(*limit));
  }
  // Releases both contexts on each of the return paths below, the inner one first.
  struct cancelBoth {
    CancelFunc a, b;
    ~cancelBoth() {
      b();
      a();
    }
  } cancel_all{cancel_client, gated.second};

  netaccess::Response res;
  // Looked up by host at each hop, so a validation host gets its own body limit even when reached
  // by redirect.
  auto limit = [&grants](const Target& t) { return grants.isValidation(t.host) ? kMaxValidationBody : kMaxResponseBody; };
  if (int32_t code = sendPluginHTTP(gated.first, *st, grants, first, std::move(*o), std::move(body), limit, "http", res)) {
    return answer(r, code);
  }

  nlohmann::ordered_json doc;
  doc["status"] = res.status;
  doc["headers"] = firstHeaderValues(res);
  doc["body_b64"] = Base64Encode(res.body);
  std::string encoded = encode(doc);
  // Only an answer that does not fit is kept; the write below then tells the guest which size to
  // come back with.
  if (out_cap < encoded.size()) {
    st->httpCacheReq = std::move(request_bytes);
    st->httpCacheResp = encoded;
  }
  answer(r, WriteGuest(hc.memory(), out_ptr, out_cap, encoded));
}

// Checks and admits the request but sends nothing, so the guest can still add a body. The answer
// is a handle, 0 or greater, or a negative code.
void HTTPOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = streamCall(st)) return answer(r, g);
  if (HTTPEgressDemoDenied(*st)) return answer(r, kRefused);
  auto bytes = readGuest(hc, u32(a, 0), u32(a, 1));
  if (!bytes) return answer(r, kBadArgument);
  auto pr = decodeRequest(*bytes);
  if (!pr) return answer(r, kBadArgument);
  auto s = std::make_shared<HTTPStream>();
  if (int32_t code = admitHTTPRequest(*st, pr->url, s->url, *s->grants)) return answer(r, code);
  auto o = outgoing(*st, *pr);
  if (!o) return answer(r, kBadArgument);
  s->out = std::move(*o);
  // Ends at the latest with the call: no stream outlives it.
  s->ctx = WithCancel(st->ctx);
  // If the table is full the stream is destroyed here at once; no thread has been started, so
  // there is nothing to wait for.
  auto h = streamsOf(*st).add(std::move(s));
  if (!h) {
    logging::L().Infof("[wasm:{}] http_open refused: max {} open streams", st->pluginID, kMaxHTTPStreams);
    return answer(r, kNoFreeHandle);
  }
  answer(r, *h);
}

// Adds a piece to the request body and answers its size. Once the request is sent the body has
// been moved away, so a late write is kBadArgument.
void HTTPWrite(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = streamCall(st)) return answer(r, g);
  const int32_t handle = s32(a, 0);
  auto s = streamsOf(*st).get(handle);
  if (!s) return answer(r, kNotFound);
  if (s->sent) return answer(r, kBadArgument);
  auto bytes = readGuest(hc, u32(a, 1), u32(a, 2));
  if (!bytes) return answer(r, kBadArgument);
  const int64_t limit = streamLimit(*st);
  // Tested on the sum before appending: with a limit of 10 and 8 bytes held, a piece of 3 makes 11
  // and closes the stream.
  if (static_cast<int64_t>(s->body.size() + bytes->size()) > limit) {
    streamsOf(*st).close(handle);
    logging::L().Infof("[wasm:{}] http_write: request body over the {}-byte limit, stream closed", st->pluginID, limit);
    return answer(r, kOverLimit);
  }
  s->body.append(*bytes);
  answer(r, static_cast<int32_t>(bytes->size()));
}

void HTTPStatus(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = streamCall(st)) return answer(r, g);
  const int32_t handle = s32(a, 0);
  auto s = streamsOf(*st).get(handle);
  if (!s) return answer(r, kNotFound);
  if (int32_t code = streamSend(*st, handle, *s)) return answer(r, code);
  // The text stays with the stream, so a guest whose buffer was too small can ask again with a
  // larger one.
  answer(r, WriteGuest(hc.memory(), u32(a, 1), u32(a, 2), s->status));
}

// Answers the number of bytes written, 0 at the end of the body, or a negative code. The first
// read sends the request if no status call has done so.
void HTTPRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = streamCall(st)) return answer(r, g);
  const int32_t handle = s32(a, 0);
  auto s = streamsOf(*st).get(handle);
  if (!s) return answer(r, kNotFound);
  const uint32_t cap = u32(a, 2);
  // Refused because a read of zero bytes could not be told from the end of the body.
  if (cap == 0) return answer(r, kBadArgument);
  if (int32_t code = streamSend(*st, handle, *s)) return answer(r, code);
  if (s->eof) return answer(r, 0);
  const int64_t limit = streamLimit(*st);
  // Room for one byte past the limit: with a limit of 100 and 100 bytes read, one more is asked
  // for, which shows whether the body ends there or goes on.
  const int64_t want = std::min<int64_t>({cap, static_cast<int64_t>(kMaxStreamRead), limit - s->read + 1});
  // Checked before bytes leave the pipe, so a bad pointer does not lose data.
  if (!hc.memory().Span(u32(a, 1), static_cast<uint32_t>(want))) return answer(r, kBadArgument);
  BodyPipe& p = *s->pipe;
  std::string chunk;
  bool ended = false, failed = false;
  {
    // Starts afresh at each read and hangs under the stream's context, so it measures silence, not
    // total time, and still ends with the call.
    auto idle = WithTimeout(s->ctx.first, StreamIdleLimit());
    std::unique_lock lk(p.mu);
    WaitUntil(idle.first, p.cv, lk, [&] { return !p.buf.empty() || p.done; });
    size_t n = std::min<size_t>(static_cast<size_t>(want), p.buf.size());
    // The bytes up to the limit first; the one beyond it shows in the next read.
    if (s->read < limit && s->read + static_cast<int64_t>(n) > limit) n = static_cast<size_t>(limit - s->read);
    chunk = p.buf.substr(0, n);
    p.buf.erase(0, n);
    // A clean end needs a successful exchange and an empty buffer. After a broken transfer the
    // buffered bytes are still delivered first; only the read that finds none fails.
    ended = p.done && p.code == 0 && p.buf.empty();
    failed = chunk.empty() && !ended;
    if (failed) {
      // The call's context is asked first, because when it ends the idle context under it ends as
      // well and would hide the real reason.
      std::string_view why = st->ctx.Done() ? "event deadline" : idle.first.Done() ? "idle timeout" : "read failed";
      logging::L().Infof("[wasm:{}] http_read {} {}: {}", st->pluginID, s->out.method, s->url.host, why);
    }
    idle.second();
  }
  // Tells a sink held back by a full buffer that there is room again.
  p.cv.notify_all();
  if (failed) {
    streamsOf(*st).close(handle);
    return answer(r, kHostFailure);
  }
  if (chunk.empty()) {
    s->eof = true;
    return answer(r, 0);
  }
  s->read += static_cast<int64_t>(chunk.size());
  // Only the read that passes the limit comes here, and its bytes are not handed over.
  if (s->read > limit) {
    streamsOf(*st).close(handle);
    logging::L().Infof("[wasm:{}] http_read: response over the {}-byte limit, stream closed", st->pluginID, limit);
    return answer(r, kOverLimit);
  }
  // Remembered, so the next read answers 0 without waiting.
  if (ended) s->eof = true;
  answer(r, WriteGuest(hc.memory(), u32(a, 1), static_cast<uint32_t>(chunk.size()), chunk));
}

// Needs only the common guard, so a plug-in that has lost "http:stream" can still give its handles
// back. Ending a stream waits for its fetching thread, which was cancelled first.
void HTTPClose(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = guard(st)) return answer(r, g);
  answer(r, streamsOf(*st).close(s32(a, 0)) ? 0 : kNotFound);
}

}  // namespace host

}  // namespace cv::wasmrt
