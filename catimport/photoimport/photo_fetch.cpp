/*
 * Downloads one photo over HTTPS into memory and refuses it when the address, size or timing
 * breaks a limit. Fetch drives one libcurl transfer per request and follows redirects itself, so
 * checkURL judges each new URL before a handle is made for it. A second test runs in onOpenSocket
 * on the resolved address, which covers names that checkURL lets through unseen. The callbacks
 * report through a transfer struct on Fetch's stack: they set a flag and abort curl, and Fetch
 * turns the flag into one of the module's errors.
 */
#include "catimport/photoimport/photo_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "catimport/photoimport/errors.h"
#include "internal/base/text.h"
#include "internal/netaccess/netaccess.h"

namespace cv::photoimport {

namespace {

// The three time limits nest and apply to each request, not to the whole fetch: three requests may
// take up to 60 s together unless the context has less time left.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kHeaderTimeout = std::chrono::seconds(15);
constexpr auto kRequestTimeout = std::chrono::seconds(20);
// Summed over all header lines of a response, not per line.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr int kMaxRequests = 3;  // the first and two redirects

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

bool blockedV4(const V4& a) {
  const uint8_t b0 = a[0], b1 = a[1], b2 = a[2];
  if (b0 == 0 || b0 == 10 || b0 == 127 || b0 >= 224) return true;  // this network, private, loopback, multicast, 240/4
  if (b0 == 169 && b1 == 254) return true;
  // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match (31 & 0xF0 is
  // 16) and 172.32 does not.
  if (b0 == 172 && (b1 & 0xF0) == 16) return true;
  if (b0 == 192 && b1 == 168) return true;
  if (b0 == 100 && b1 >= 64 && b1 <= 127) return true;
  if (b0 == 192 && b1 == 0 && b2 == 0) return true;
  if (b0 == 198 && (b1 == 18 || b1 == 19)) return true;
  return false;
}

V4 v4At(const V6& a, size_t at) { return {a[at], a[at + 1], a[at + 2], a[at + 3]}; }

// Compares the first bits of the address, highest bit first. Bytes not listed count as zero, so
// four bytes with 96 bits also require bytes 4 to 11 to be zero. With {0xfe, 0xc0} and 10 bits,
// fec0 to feff match. At most 16 bytes and 128 bits may be given.
bool prefixed(const V6& a, std::initializer_list<uint8_t> bytes, int bits) {
  std::array<uint8_t, 16> want{};
  std::copy(bytes.begin(), bytes.end(), want.begin());
  for (int i = 0; i < bits; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((a[i / 8] & mask) != (want[i / 8] & mask)) return false;
  }
  return true;
}

bool blockedV6(const V6& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMapped, 12) == 0) return blockedV4(v4At(a, 12));
  if (prefixed(a, {0x00, 0x64, 0xff, 0x9b}, 96)) return blockedV4(v4At(a, 12));        // NAT64
  // The IPv4 address follows the 16-bit prefix here: 2002:c0a8:101:: holds c0 a8 01 01, which is
  // 192.168.1.1.
  if (prefixed(a, {0x20, 0x02}, 16)) return blockedV4(v4At(a, 2));                      // 6to4
  if (prefixed(a, {0x20, 0x01, 0x00, 0x00}, 32)) return true;                           // Teredo
  if (prefixed(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return true;               // local NAT64
  if (prefixed(a, {0xfe, 0xc0}, 10)) return true;                                       // site-local
  if (prefixed(a, {}, 96)) return blockedV4(v4At(a, 12));                               // IPv4-compatible, :: and ::1
  if ((a[0] & 0xfe) == 0xfc) return true;                                               // unique local
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;                               // link-local
  if (a[0] == 0xff) return true;                                                        // multicast
  return false;
}

// A URL's parts as curl reads them; nothing for a URL it does not parse.
struct urlParts {
  std::string scheme, host;
  bool user = false, port_given = false;
  std::string port;
};

// Parsing with the library that also makes the transfer keeps the host and port checked here the
// same as those curl will use; another parser could split an odd URL differently.
std::optional<urlParts> parseURL(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // With no flags set curl does not guess a scheme, so a bare "a.jpg" fails to parse.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart what) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), what, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    // curl allocates each part it returns; the copy is made first, then the original is freed.
    curl_free(v);
    return s;
  };
  urlParts p;
  p.scheme = ToLowerASCII(part(CURLUPART_SCHEME).value_or(""));
  p.host = part(CURLUPART_HOST).value_or("");
  p.user = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  if (auto port = part(CURLUPART_PORT)) {
    p.port_given = true;
    p.port = *port;
  }
  return p;
}

// What one request shares with its callbacks. The context and the block test are borrowed from
// Fetch and its Fetcher, and a fresh struct per request keeps byte counts and flags from carrying
// over a redirect.
struct transfer {
  const Context* ctx = nullptr;
  const std::function<bool(std::string_view)>* blocked = nullptr;
  int64_t max = 0;
  std::string body;
  size_t header_bytes = 0;
  bool headers_begun = false;
  std::chrono::steady_clock::time_point header_by;
  bool refused_address = false, too_big = false, header_overflow = false, header_late = false;
};

// Called by curl with the address it is about to connect to, after name resolution. Anything that
// is neither IPv4 nor IPv6 is refused. The flag stays set even if curl goes on to another address
// of the name, so one refused address fails the whole request.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<transfer*>(user);
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw = nullptr;
  if (addr->family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr;
  if (addr->family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr;
  if (raw == nullptr || ::inet_ntop(addr->family, raw, text, sizeof text) == nullptr || (*t->blocked)(text)) {
    t->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t len = size * n;
  t->headers_begun = true;
  t->header_bytes += len;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->header_overflow = true;
    // Returning fewer bytes than were given makes curl abort the transfer.
    return 0;
  }
  std::string_view line(data, len);
  // Only an early exit: a length that is absent or not plain digits is passed over, and onBody
  // still counts what arrives. Over 18 digits counts as too big without conversion, since
  // std::stoll would throw on a value past the 64-bit range.
  if (size_t colon = line.find(':'); colon != std::string_view::npos &&
                                     EqualFoldASCII(TrimSpace(line.substr(0, colon)), "content-length")) {
    const std::string_view v = TrimSpace(line.substr(colon + 1));
    // A declared length past the maximum is refused before any body is read.
    if (!v.empty() && std::all_of(v.begin(), v.end(), IsDigit) &&
        (v.size() > 18 || std::stoll(std::string(v)) > t->max)) {
      t->too_big = true;
      return 0;
    }
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t len = size * n;
  // Tested before appending, so the body never grows past the maximum; exactly the maximum is
  // accepted.
  if (static_cast<int64_t>(t->body.size() + len) > t->max) {
    t->too_big = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// curl calls this regularly, also while nothing arrives, which is what lets a silent server or a
// cancelled context end the transfer. The header deadline stops counting at the first header line;
// after that the total timeout governs.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  if (!t->headers_begun && std::chrono::steady_clock::now() >= t->header_by) {
    t->header_late = true;
    return 1;
  }
  return t->ctx->Done() ? 1 : 0;
}

// Other 3xx statuses, such as 304, are not followed and fail as a status other than 200.
bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

bool BlockedIP(std::string_view address) {
  const std::string s(address);
  V4 v4{};
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return blockedV4(v4);
  V6 v6{};
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return blockedV6(v6);
  return true;
}

Status checkURL(std::string_view url) {
  // curl would take "https:///name" for a host; an empty authority names none.
  if (size_t at = url.find("://"); at != std::string_view::npos && url.substr(at + 3).starts_with('/')) {
    return Fail(ErrAddressNotAllowed);
  }
  auto p = parseURL(url);
  if (!p || p->scheme != "https" || p->host.empty() || p->user || (p->port_given && p->port != "443")) {
    return Fail(ErrAddressNotAllowed);
  }
  std::string host = p->host;
  // curl keeps the brackets around an IPv6 host, and inet_pton does not accept them.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  V6 literal{};
  const bool is_ip = ::inet_pton(AF_INET, host.c_str(), literal.data()) == 1 ||
                     ::inet_pton(AF_INET6, host.c_str(), literal.data()) == 1;
  // A host name passes here without a lookup; its addresses are tested when the socket is opened.
  // This uses BlockedIP itself, not the test the Fetcher was given.
  if (is_ip && BlockedIP(host)) return Fail(ErrAddressNotAllowed);
  return Ok();
}

Fetcher newFetcher(std::function<bool(std::string_view)> blocked, FetchTLS tls) {
  static std::once_flag once;
  // Global initialisation must happen once, before handles are used from several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Fetcher(std::move(blocked), std::move(tls));
}

Result<std::string> Fetcher::Fetch(const Context& ctx, std::string_view url_in, int64_t max) const {
  std::string url(url_in);
  for (int request = 1;; ++request) {
    // Comes before the demo check, so a forbidden address is reported as such even in demo mode.
    if (auto st = checkURL(url); !st) return Fail(st.error());
    if (netaccess::Demo()) return Fail(Wrap(ErrDownloadFailed, netaccess::ErrOutboundDisabled.message()));
    if (ctx.Done()) return Fail(Wrap(ErrDownloadFailed, "cancelled"));

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, curl_slist_free_all);
    if (!h) return Fail(Wrap(ErrDownloadFailed, "curl_easy_init failed"));
    CURL* c = h.get();
    transfer t;
    t.ctx = &ctx;
    t.blocked = &blocked_;
    t.max = max;
    t.header_by = std::chrono::steady_clock::now() + kHeaderTimeout;
    long total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout).count();
    if (auto left = ctx.Remaining()) {
      // The lower bound of 1 matters: curl takes a timeout of 0 as no limit, which an expired
      // context would otherwise produce.
      total_ms = std::clamp<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count(), 1, total_ms);
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects come back to this loop, where the next URL passes checkURL like the first.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // The empty string also turns off proxies named in the environment. Through a proxy,
    // onOpenSocket would see the proxy's address instead of the photo host's.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Corvane-photo-import");
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (!tls_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, tls_.CAFile.c_str());
    for (const std::string& entry : tls_.ConnectTo) connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
    // curl does not copy the list, so it has to live until the transfer ends.
    if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());

    const CURLcode rc = curl_easy_perform(c);
    // The flags are read before curl's own code, because a callback that aborts shows up there
    // only as a general write, connect or abort error.
    if (t.refused_address) return Fail(ErrAddressNotAllowed);
    if (t.too_big) return Fail(ErrFileTooBig);
    if (t.header_overflow) return Fail(Wrap(ErrDownloadFailed, "response headers over 64 KiB"));
    if (t.header_late) return Fail(Wrap(ErrDownloadFailed, "no response headers within 15s"));
    if (rc != CURLE_OK) return Fail(Wrap(ErrDownloadFailed, curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (isRedirect(status)) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) return Fail(Wrap(ErrDownloadFailed, "redirect without a location"));
      // The third request may deliver the photo but not redirect again.
      if (request == kMaxRequests) return Fail(Wrap(ErrDownloadFailed, "too many redirects"));
      // curl has already resolved a relative Location against the current URL. The text belongs to
      // the handle, so it is copied before the handle goes at the end of this pass.
      url = next;
      continue;
    }
    // Only 200 counts as a whole photo; a 206 would hold just a part.
    if (status != 200) return Fail(Wrap(ErrDownloadFailed, "status " + std::to_string(status)));
    return std::move(t.body);
  }
}

}  // namespace cv::photoimport
