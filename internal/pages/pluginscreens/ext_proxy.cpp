/*
 * Fetches the page behind a plug-in's menu entry and relays its status and body to the browser.
 * The handler takes the key from the path, looks up the entry, refuses an address that is not http
 * or https, and fetches it through one shared client. Status and size are checked before the first
 * header is written, so a failure up to then can still become a 404 or a logged 502.
 */
#include "internal/pages/pluginscreens/ext_proxy.h"

#include <chrono>

#include <boost/url/parse.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/netaccess/http.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "platform/http/http.h"

namespace cv::pages::pluginscreens {

namespace {

constexpr auto kExternalPageTimeout = std::chrono::seconds(60);

bool httpURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->encoded_host().empty()) return false;
  std::string_view scheme = u->scheme();
  return EqualFoldASCII(scheme, "http") || EqualFoldASCII(scheme, "https");
}

void unreachable(http::ResponseWriter& w, http::Request& r, const Error& err) {
  LogAndLocalizedError(w, r, 502, "ext.error.unreachable", "ext_proxy", err);
}

}  // namespace

void registerExternalProxy(auth::Router& router, const Deps& deps) {
  // One client for every proxied page; it passes the outbound guard, so a
  // demo till fetches nothing.
  auto client = std::make_shared<netaccess::Client>(netaccess::NewClient(kExternalPageTimeout));
  // The handler holds its own reference to the client, which therefore outlives this function.
  router.Handle("/ext/", [&deps, client](http::ResponseWriter& w, http::Request& r) {
    std::string_view rest = std::string_view(r.path()).substr(std::string_view("/ext/").size());
    // Without a further slash find gives npos and substr takes the whole rest, so "orders" and
    // "orders/sub/page" both give the key "orders".
    std::string_view key = rest.substr(0, rest.find('/'));
    if (key.empty()) return http::NotFound(w, r);
    auto entry = deps.MenuPluginByKey(key);
    if (!entry || entry->Route.empty()) return http::NotFound(w, r);
    if (!httpURL(entry->Route)) {
      return unreachable(w, r, Errorf("menu entry {} has no http(s) page: {}", Quote(key), Quote(entry->Route)));
    }

    netaccess::Request req;
    req.url = entry->Route;
    // One byte above the cap: a page of exactly kExternalPageMaxBytes stays within the client's
    // limit, and a body that comes back longer is caught by the size check below.
    req.max_response_body = kExternalPageMaxBytes + 1;
    auto res = client->Do(r.context(), req);
    if (!res) return unreachable(w, r, Wrap(res.error(), fmt::format("fetch {}", entry->Route)));
    if (res->status < 200 || res->status > 599) {
      return unreachable(w, r, Errorf("fetch {}: status {}", entry->Route, res->status));
    }
    if (res->body.size() > kExternalPageMaxBytes) {
      return unreachable(w, r, Errorf("fetch {}: the page is larger than {} bytes", entry->Route,
                                      kExternalPageMaxBytes));
    }
    http::Header& h = w.header();
    // The fetched page's own headers are not copied; the body is labelled HTML whatever type it
    // came with.
    h.Set("Content-Type", "text/html; charset=utf-8");
    h.Set("Content-Security-Policy", "sandbox allow-scripts allow-forms");
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(res->status);
    w.Write(res->body).Ignore("the client hung up; there is no one left to answer");
  }, auth::kSignedInRoute);
}

}  // namespace cv::pages::pluginscreens
