// The default transport over libcurl: one easy handle, and so one connection,
// per request.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/netaccess/curl.h"

namespace cv::netaccess {

namespace {

struct Transfer {
  const Context* ctx;
  Request* req;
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
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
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
  if (!t->headers_begun && std::chrono::steady_clock::now() >= t->header_by) {
    t->header_late = true;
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
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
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
  }

  Result<Response> RoundTrip(const Context& ctx, Request& req) override {
    auto res = Perform(ctx, req);
    if (req.body) req.body->Close();
    return res;
  }

 private:
  Result<Response> Perform(const Context& ctx, Request& req) {
    auto fail = [&](std::string_view reason, std::vector<Error> causes) {
      return Fail(Errorw(fmt::format("{} {}: {}", req.method, Quote(req.url), reason), std::move(causes)));
    };
    if (auto err = ctx.Err()) return fail(err->message(), {*err});

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, curl_slist_free_all);
    if (!h) return fail("curl_easy_init failed", {});
    CURL* c = h.get();
    Transfer t{&ctx, &req, {}, false, std::nullopt};
    if (opts_.HeaderWait.count() > 0) t.header_by = std::chrono::steady_clock::now() + opts_.HeaderWait;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    static const std::string no_proxy = NoProxy();
    curl_easy_setopt(c, CURLOPT_NOPROXY, opts_.NoProxy ? "*" : no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    if (!opts_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.CAFile.c_str());
    for (const auto& entry : opts_.Resolve) resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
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
    if (req.body) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, OnUpload);
      curl_easy_setopt(c, CURLOPT_READDATA, &t);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length));
      if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // No "Expect: 100-continue" pause before a body.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    for (const auto& hd : req.headers) {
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
      return std::move(t.res);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.body_err) return fail(t.body_err->message(), {*t.body_err});
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.header_late) {
      return fail(fmt::format("no response headers within {}",
                              FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.HeaderWait))),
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
    if (auto kind = KindOf(rc, os_errno)) return fail(reason, {*kind});
    return fail(reason, {});
  }

  CurlOptions opts_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts) { return std::make_shared<CurlTransport>(std::move(opts)); }

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> t = std::make_shared<CurlTransport>();
  return t;
}

}  // namespace cv::netaccess
