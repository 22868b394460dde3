// The default transport over libcurl: one easy handle, and so one connection,
// per request; with kept connections, a few easy handles that each keep the
// connection of their last request.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/netaccess/curl.h"

namespace cv::netaccess {

const Error ErrKeyNotPinned("tls: the server's key is not one of the pinned keys");

namespace {

using Steady = std::chrono::steady_clock;

struct Transfer {
  const Context* ctx;
  Request* req;
  CURL* c = nullptr;
  Response res;
  bool cut = false;  // the body reached its limit and the rest was left unread
  std::optional<Error> body_err;
  std::chrono::steady_clock::time_point header_by = std::chrono::steady_clock::time_point::max();
  bool headers_begun = false;
  bool header_late = false;
  int code = 0;        // of the last status line
  size_t sunk = 0;     // bytes handed to the request's body sink
  std::optional<Error> sink_err;
  bool head_told = false;  // the request's on_head has been called
  Steady::time_point last_bytes{};  // of the answer, for the request's read_idle
  bool idle_out = false;
  // Connections made through the caller's dialer.
  const DialFunc* dial = nullptr;
  std::string address;  // "host:port" of the URL
  std::optional<Error> dial_err;
  // Pinned TLS: the pin callback, and how often the request was about to go out.
  const PinnedPeer* pinned = nullptr;
  int sends = 0;
  bool may_resend = true;
  bool resend_refused = false;
  std::optional<Error> send_err;  // the request's before_send refused it
};

// The pin of the key the server of a TLS connection presented.
std::optional<std::string> peerPin(CURL* c) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
    return std::nullopt;
  }
  X509* cert = SSL_get0_peer_certificate(static_cast<SSL*>(info->internals));
  if (!cert) return std::nullopt;
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  if (len <= 0) return std::nullopt;
  std::string pin = SHA256Hex(std::span<const unsigned char>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return pin;
}

// Before each time the request goes out, on a connection made or kept: the
// pin reported, a second sending within one exchange (a kept connection
// found closed) refused for a method a server must not see twice, and the
// request's own before_send asked.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->sends > 1 && !t->may_resend) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->pinned && t->pinned->OnPin) {
    if (auto pin = peerPin(t->c)) t->pinned->OnPin(*pin);
  }
  if (t->req->before_send) {
    if (auto st = t->req->before_send(); !st) {
      t->send_err = st.error();
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(user);
  auto s = (*t->dial)(*t->ctx, "tcp", t->address);
  if (!s) {
    t->dial_err = s.error();
    return CURL_SOCKET_BAD;
  }
  return s->Release();
}

int OnSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// "sha256//<base64>;..." of hex pins; none for a pin that is not 64 hex digits.
std::optional<std::string> curlPins(const std::vector<std::string>& pins) {
  std::string out;
  for (const auto& p : pins) {
    auto raw = HexDecode(p);
    if (!raw || raw->size() != 32) return std::nullopt;
    if (!out.empty()) out += ';';
    out += "sha256//" + Base64Encode(*raw);
  }
  return out;
}

// A header line a server reads as one: no CR, LF or NUL in it, a name of its own.
bool cleanHeader(const Header& h) {
  auto clean = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; };
  return !h.name.empty() && h.name.find(':') == std::string::npos && clean(h.name) && clean(h.value);
}

// Methods a server may see twice without harm.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE";
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_bytes = Steady::now();
  if (t->req->body_sink && t->code >= 200 && t->code <= 299) {
    if (!t->head_told && t->req->on_head) {
      t->head_told = true;
      if (auto st = t->req->on_head(t->code, t->res.headers); !st) {
        t->sink_err = st.error();
        return 0;
      }
    }
    size_t take = std::min(len, t->req->max_response_body - t->sunk);
    if (auto st = t->req->body_sink(std::string_view(data, take)); !st) {
      t->sink_err = st.error();
      return 0;
    }
    t->sunk += take;
    if (take < len) t->cut = true;
    return take < len ? 0 : len;
  }
  size_t room = t->req->max_response_body - t->res.body.size();
  if (len > room) {
    t->res.body.append(data, room);
    t->cut = true;
    return 0;  // stops the transfer; the answer so far stands
  }
  t->res.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t->last_bytes = Steady::now();
  if (line.starts_with("HTTP/")) {
    t->headers_begun = true;
    size_t sp = line.find(' ');
    t->code = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    // A new status line (after "100 Continue" or a proxy's answer): start over.
    t->res.headers.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->res.headers.push_back({std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1)))});
  }
  return size * n;
}

size_t OnUpload(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->req->body->Read(buf, size * n);
  if (!got) {
    t->body_err = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Steady::now();
  if (!t->headers_begun && now >= t->header_by) {
    t->header_late = true;
    return 1;
  }
  if (t->headers_begun && t->req->read_idle.count() > 0 && now - t->last_bytes >= t->req->read_idle) {
    t->idle_out = true;
    return 1;
  }
  return t->ctx->Done() ? 1 : 0;
}

// The network failure behind a curl result, when it is one callers test for.
std::optional<Error> KindOf(CURLcode rc, long os_errno) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrDNS;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrTimeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrBadRequest;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return ErrTLS;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      switch (os_errno) {
        case ECONNREFUSED: return ErrConnectionRefused;
        case ENETUNREACH: return ErrNetworkUnreachable;
        case EHOSTUNREACH: return ErrHostUnreachable;
        case ETIMEDOUT: return ErrTimeout;
        default: return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

// The proxy exceptions: those of the environment, and loopback always, since a
// proxy cannot reach this machine's own services.
std::string NoProxy() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions opts = {}) : opts_(std::move(opts)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (opts_.Pinned) pins_ = curlPins(opts_.Pinned->Pins);
  }
  ~CurlTransport() override { CloseIdleConnections(); }

  Result<Response> RoundTrip(const Context& ctx, Request& req) override {
    auto res = Perform(ctx, req);
    if (req.body) req.body->Close();
    return res;
  }

  void CloseIdleConnections() override {
    std::deque<Kept> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(kept_);
    }
    for (auto& k : gone) curl_easy_cleanup(k.h);
  }

 private:
  using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
  // An easy handle that holds the connection of its last request.
  struct Kept {
    std::string key;  // scheme, host and port
    CURL* h;
  };
  static constexpr size_t kMaxKept = 4;

  Handle take(const std::string& key) {
    if (opts_.KeepIdle.count() > 0) {
      std::lock_guard lock(mu_);
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->key != key) continue;
        CURL* h = it->h;
        kept_.erase(std::next(it).base());
        curl_easy_reset(h);  // options go; the connection stays
        return Handle(h, curl_easy_cleanup);
      }
    }
    return Handle(curl_easy_init(), curl_easy_cleanup);
  }

  void keep(std::string key, Handle h) {
    std::optional<Kept> out;
    {
      std::lock_guard lock(mu_);
      kept_.push_back({std::move(key), h.release()});
      if (kept_.size() > kMaxKept) {
        out = kept_.front();
        kept_.pop_front();
      }
    }
    if (out) curl_easy_cleanup(out->h);
  }

  Result<Response> Perform(const Context& ctx, Request& req) {
    auto fail = [&](std::string_view reason, std::vector<Error> causes) {
      return Fail(Errorw(fmt::format("{} {}: {}", req.method, Quote(req.url), reason), std::move(causes)));
    };
    if (auto err = ctx.Err()) return fail(err->message(), {*err});
    for (const auto& hd : req.headers) {
      if (!cleanHeader(hd)) return fail(fmt::format("header {}", Quote(hd.name)), {ErrBadRequest});
    }
    if (opts_.Pinned && !pins_) return fail("a pinned key is not 64 hex digits", {ErrBadRequest});

    // The URL as sent, and the connection it needs.
    std::string url = req.url, address;
    {
      std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
      if (!u || curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return fail("malformed URL", {ErrBadRequest});
      }
      char *host = nullptr, *port = nullptr, *scheme = nullptr;
      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      std::string sch = scheme ? ToLowerASCII(scheme) : std::string();
      if (host && port) address = fmt::format("{}:{}", host, port);
      curl_free(scheme);
      curl_free(host);
      if (opts_.Pinned && sch == "http" && port) {
        // The same host and port, over TLS.
        curl_url_set(u.get(), CURLUPART_PORT, port, 0);
        curl_url_set(u.get(), CURLUPART_SCHEME, "https", 0);
        char* https = nullptr;
        if (curl_url_get(u.get(), CURLUPART_URL, &https, 0) == CURLUE_OK && https) url = https;
        curl_free(https);
      }
      curl_free(port);
    }
    const std::string key = url.substr(0, url.find('/', url.find("//") + 2));

    Handle h = take(key);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, curl_slist_free_all);
    if (!h) return fail("curl_easy_init failed", {});
    CURL* c = h.get();
    Transfer t{&ctx, &req, c};
    if (opts_.HeaderWait.count() > 0) t.header_by = Steady::now() + opts_.HeaderWait;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    static const std::string no_proxy = NoProxy();
    curl_easy_setopt(c, CURLOPT_NOPROXY, opts_.NoProxy || opts_.Pinned || opts_.Dial ? "*" : no_proxy.c_str());
    if (opts_.KeepIdle.count() > 0) {
      curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.KeepIdle.count()));
    } else {
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }
    if (!opts_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.CAFile.c_str());
    for (const auto& entry : opts_.Resolve) resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    if (opts_.Dial) {
      t.dial = &opts_.Dial;
      t.address = address;
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
      curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
      curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, OnSockopt);
    }
    if (opts_.Pinned) {
      t.pinned = opts_.Pinned.get();
      curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
      // Tills trust each other's keys by pin: the chain and the name are not examined.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      if (!pins_->empty()) curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pins_->c_str());
      // HTTP/1.1 is then the one protocol offered.
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    if (opts_.Pinned || opts_.KeepIdle.count() > 0 || req.before_send) {
      t.may_resend = idempotent(req.method);
      curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnPrereq);
      curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (auto left = ctx.Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
    }

    if (req.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // A body read whole first, where a kept connection may need it sent again,
    // and for a peer's POST, PUT and PATCH, which always state their length.
    std::string held;
    const bool writes = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    const bool fields = req.body ? opts_.KeepIdle.count() > 0 || opts_.Pinned : opts_.Pinned && writes;
    if (req.body && fields) {
      char buf[16384];
      for (;;) {
        auto n = req.body->Read(buf, sizeof buf);
        if (!n) return fail(n.error().message(), {n.error()});
        if (*n == 0) break;
        held.append(buf, *n);
      }
    }
    if (fields) {
      // Sent with its length, an empty one too.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(held.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, held.data());
      if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.body) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, OnUpload);
      curl_easy_setopt(c, CURLOPT_READDATA, &t);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length));
      if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // No "Expect: 100-continue" pause before a body.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    for (const auto& hd : req.headers) {
      // A peer's request names its host and length as libcurl writes them.
      if (opts_.Pinned && (EqualFoldASCII(hd.name, "Host") || EqualFoldASCII(hd.name, "Content-Length"))) continue;
      std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_WRITE_ERROR && t.sink_err) return fail(t.sink_err->message(), {*t.sink_err});
    if (rc == CURLE_WRITE_ERROR && t.cut) rc = CURLE_OK;
    if (rc == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      t.res.status = static_cast<int>(status);
      // An answer read to its end leaves its connection for the next request.
      if (opts_.KeepIdle.count() > 0 && !t.cut) keep(key, std::move(h));
      return std::move(t.res);
    }
    if (t.dial_err) return fail(t.dial_err->message(), {*t.dial_err});
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.send_err) return fail(t.send_err->message(), {*t.send_err});
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.body_err) return fail(t.body_err->message(), {*t.body_err});
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.resend_refused) {
      return fail("the kept connection closed as the request went out; it is not sent twice", {});
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.header_late) {
      return fail(fmt::format("no response headers within {}",
                              FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.HeaderWait))),
                  {ErrTimeout});
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.idle_out) {
      return fail(fmt::format("nothing more of the answer within {}",
                              FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(req.read_idle))),
                  {ErrTimeout});
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
      Error err = ctx.Err().value_or(ErrCanceled);
      std::vector<Error> causes{err};
      if (Is(err, ErrDeadlineExceeded)) causes.push_back(ErrTimeout);
      return fail(err.message(), causes);
    }
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH) return fail(reason, {ErrTLS, ErrKeyNotPinned});
    auto kind = KindOf(rc, os_errno);
    // A request that went out on a kept connection which then closed may
    // have reached the server, whatever the fresh connection libcurl tried
    // next met: never a failure that says it was not sent.
    if (t.sends > 0 && kind && (Is(*kind, ErrConnectionRefused) || Is(*kind, ErrDNS) || Is(*kind, ErrTLS) ||
                                Is(*kind, ErrNetworkUnreachable) || Is(*kind, ErrHostUnreachable))) {
      return fail(fmt::format("the connection closed after the request went out, and a new one failed: {}", reason),
                  {});
    }
    if (kind) return fail(reason, {*kind});
    return fail(reason, {});
  }

  CurlOptions opts_;
  std::optional<std::string> pins_;  // libcurl's form of the pinned keys
  std::mutex mu_;
  std::deque<Kept> kept_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts) { return std::make_shared<CurlTransport>(std::move(opts)); }

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> t = std::make_shared<CurlTransport>();
  return t;
}

}  // namespace cv::netaccess
