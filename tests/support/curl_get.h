#pragma once
// One libcurl request for tests of the till's port: plain HTTP or TLS (the
// certificate checked by its pin only, never by a chain or a name), with the
// answer's status, body, protocol and TLS version.

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "tests/support/eventually.h"

namespace cv::testsupport {

struct CurlOptions {
  std::string pin;          // hex SHA-256 of the expected public key; empty: any key
  bool tls12_only = false;  // offer TLS 1.2 and nothing newer
  bool offer_h2 = false;    // offer HTTP/2 besides HTTP/1.1
  // A bound against a hang, never a condition of a test.
  long timeout_ms = std::chrono::milliseconds(kHangLimit).count();
};

struct CurlAnswer {
  CURLcode code = CURLE_OK;
  std::string error;
  long status = 0;
  std::string body;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1, ...
};

inline std::string PinToCurl(std::string_view hex) {
  return "sha256//" + Base64Encode(HexDecode(hex).value_or(""));
}

inline CurlAnswer CurlGet(const std::string& url, const CurlOptions& opts = {}) {
  CurlAnswer a;
  CURL* h = curl_easy_init();
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, opts.timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  std::string pin = opts.pin.empty() ? std::string() : PinToCurl(opts.pin);
  if (!pin.empty()) curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
  if (opts.tls12_only) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  }
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, opts.offer_h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  a.code = curl_easy_perform(h);
  a.error = err;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &a.http_version);
  curl_easy_cleanup(h);
  return a;
}

// One plain-HTTP request with any method, body and extra header lines: the
// status (0 when no answer came), the body and the raw header block.
struct CurlExchange {
  long status = 0;
  std::string body;
  std::string headers;
};

inline CurlExchange CurlRequest(const std::string& method, const std::string& url, const std::string& body = {},
                                const std::vector<std::string>& headers = {}) {
  CurlExchange a;
  auto append = +[](char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  };
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kHangLimit).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}

}  // namespace cv::testsupport
