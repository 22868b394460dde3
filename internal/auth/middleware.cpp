#include "internal/auth/middleware.h"

#include <unordered_set>

#include <boost/url/parse.hpp>

#include "internal/auth/body_limit.h"
#include "internal/base/text.h"
#include "internal/identity/permission_snapshot.h"
#include "internal/logging/logger.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::auth {

namespace {

using PathSet = std::unordered_set<std::string_view>;

bool inSet(const PathSet& set, std::string_view path) { return set.contains(path); }

// path is prefix, one segment, then exactly one of the tails ("" included
// when listed).
bool segmentThen(std::string_view path, std::string_view prefix, std::initializer_list<std::string_view> tails) {
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  size_t slash = rest.find('/');
  std::string_view seg = rest.substr(0, slash);
  if (seg.empty()) return false;
  std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  for (std::string_view t : tails) {
    if (tail == t) return true;
  }
  return false;
}

const PathSet& exemptExact() {
  static const PathSet set = {
      // sign-in, health, the desktop shell
      "/login", "/healthz", "/api/window-mode", "/api/settings/exit-to-os",
      // first-run setup
      "/setup", "/api/setup", "/api/setup/join", "/api/setup/language", "/api/setup/cloud-pair",
      "/api/setup/pair-start", "/api/setup/pair-status", "/api/setup/tax-plugin", "/api/setup/tax-plugin-skip",
      "/api/setup/cloud-unpair", "/api/setup/update-apply", "/api/setup/update-check", "/api/setup/pairing-restart",
      "/api/setup/discover-primaries",
      // public self-order
      "/self-order"};
  return set;
}

const PathSet& peerExact() {
  static const PathSet set = {
      "/api/sync/link", "/api/sync/ping", "/api/sync/sales", "/api/sync/stock", "/api/sync/admin",
      "/api/sync/enroll", "/api/sync/enroll/withdraw", "/api/sync/orders", "/api/sync/orders/stream",
      "/api/sync/tables", "/api/sync/tables/claim", "/api/sync/tables/release", "/api/sync/tables/release-all",
      "/api/sync/assets", "/api/sync/assets/file", "/api/sync/assets/categories",
      "/api/sync/assets/categories/file", "/api/sync/closes", "/api/sync/plugins", "/api/sync/no-sales",
      "/api/sync/cleared-baskets", "/api/sync/snapshot", "/api/sync/till-role", "/api/sync/held-sales",
      "/api/sync/held-sales/claim", "/api/sync/held-sales/delete", "/api/sync/held-sales/upsert",
      "/api/sync/secrets-key", "/api/sync/users/apply", "/api/sync/settings/apply", "/api/sync/catalog/apply",
      "/api/sync/pair-request", "/api/sync/sales-mirror", "/api/sync/sales-mirror/state", "/api/sync/cloud-device",
      "/api/sync/primary-proof", "/api/sync/bearer/rotate"};
  return set;
}

constexpr std::string_view kExemptPrefixes[] = {
    "/self-order/", "/api/self-order/", "/o/", "/api/auth/", "/public/", "/themes/", "/plugin-icons/",
    "/plugin-fonts/",
};

const PathSet& backgroundPolls() {
  static const PathSet set = {
      "/notices/bell", "/notices/strip", "/notices/toast", "/ui/join-sync", "/ui/main-till-status",
      "/ui/net-status", "/ui/tax-autoinstall-chip", "/ui/sync-chip", "/ui/fiscal-chip", "/ui/diagnostics-chip",
      "/ui/pairing-notice", "/ui/join-notice", "/ui/shop-name-notice", "/ui/theme-sync", "/ui/cloud-auth-chip",
      "/ui/move-pending-chip", "/ui/report-archive-chip", "/ui/disk-space-chip", "/ui/backup-copy-chip",
      "/ui/replaced-banner", "/ui/move-approval-notice", "/ui/shop-currency-chip",
      "/ui/backup-cloud-restore/status", "/ui/settings/language-install", "/ui/buttons/version",
      "/ui/open-orders-badge/watch", "/ui/tables/state", "/ui/tills/roster", "/ui/tills/pending-pairings",
      "/ui/tills/reader-requests", "/ui/pay/tap/remote", "/ui/settings/window-mode-status",
      "/api/sync/pair-status"};
  return set;
}

// The shell fragments a board page shows too.
const PathSet& boardFragments() {
  static const PathSet set = {
      "/ui/main-till-status", "/ui/net-status", "/ui/sync-chip", "/ui/fiscal-chip", "/ui/diagnostics-chip",
      "/ui/pairing-notice", "/ui/join-notice", "/ui/shop-name-notice", "/ui/theme-sync", "/ui/session-chip",
      "/ui/bugreport-chip", "/notices/bell", "/notices/strip", "/notices/toast", "/ui/cloud-auth-chip",
      "/ui/move-pending-chip", "/ui/report-archive-chip", "/ui/disk-space-chip", "/ui/backup-copy-chip",
      "/ui/replaced-banner", "/ui/move-approval-notice", "/ui/shop-currency-chip"};
  return set;
}

bool getOrHead(const http::Request& r) { return r.method() == "GET" || r.method() == "HEAD"; }

bool boardPage(std::string_view path) { return path == "/orders" || singleSegment(path, "/kitchen-display/"); }

void refuseCrossOrigin(http::ResponseWriter& w, const http::Request& r) {
  logging::L().Infof("auth: cross-origin {} {} refused (Sec-Fetch-Site {}, Origin {})", r.method(), Quote(r.path()),
                     Quote(r.header().Get("Sec-Fetch-Site")), Quote(r.header().Get("Origin")));
  if (r.path().starts_with("/api/")) {
    http::WriteJSONError(w, 403, "cross_origin", "cross-origin request refused");
    return;
  }
  http::PlainError(w, http::StatusText(403), 403);
}

void answerNoSession(http::ResponseWriter& w, http::Request& r, const Service& svc) {
  const std::string& path = r.path();
  bool htmx = r.header().Get("HX-Request") == "true";
  if (path.starts_with("/api/") && !htmx) {
    http::WriteJSONError(w, 401, "unauthorized", "sign in required");
    return;
  }
  std::string target = "/login";
  if (path == "/") target = svc.AnonymousRootTarget(r.context());
  if (htmx) {
    logging::L().Infof("auth: htmx request {} without a session -> HX-Redirect {}", Quote(path), Quote(target));
    w.header().Set("HX-Redirect", target);
    w.WriteHeader(401);
    return;
  }
  http::Redirect(w, r, target, 303);
}

}  // namespace

std::string DeriveSessionKey(std::string_view token) {
  std::string digest = hashToken(std::string("cv-session-key:") + std::string(token));
  return digest.substr(0, 32);
}

bool singleSegment(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

bool peerRoute(std::string_view path) {
  return inSet(peerExact(), path) || segmentThen(path, "/api/sync/pair-requests/", {""}) ||
         segmentThen(path, "/api/sync/orders/", {"/status"}) ||
         segmentThen(path, "/api/sync/vouchers/", {"", "/redeem", "/release", "/adjust"});
}

bool exempt(std::string_view path) {
  if (inSet(exemptExact(), path) || peerRoute(path)) return true;
  for (std::string_view p : kExemptPrefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

bool exemptRequest(const http::Request& r, const Service& svc) {
  return r.method() == "POST" && r.path() == "/csp-report" && svc.CSPReportSink();
}

bool backgroundPoll(std::string_view path) { return inSet(backgroundPolls(), path); }

bool pluginJobPoll(const http::Request& r) {
  if (!getOrHead(r) || !r.query().Has("_job")) return false;
  return r.path().starts_with("/plugin/") || r.path() == "/api/pos/identify/plugin";
}

bool cardReaderRefreshPoll(const http::Request& r) {
  return getOrHead(r) && r.path() == "/api/pos/card-readers" && r.query().Get("poll") == "1";
}

bool displayBoardPoll(std::string_view path) {
  return path == "/ui/orders" || singleSegment(path, "/ui/kitchen-display/");
}

bool sseStream(std::string_view path) { return path == "/api/orders/stream" || path == "/api/pairings/stream"; }

bool orderStatusPost(std::string_view path) { return segmentThen(path, "/api/orders/", {"/status"}); }

std::string refererPath(const http::Request& r) {
  for (std::string_view name : {"Referer", "HX-Current-URL"}) {
    std::string_view v = r.header().Get(name);
    if (v.empty()) continue;
    auto u = boost::urls::parse_uri_reference(v);
    if (u) return u->path();
  }
  return {};
}

bool displayBoardRequest(const http::Request& r) {
  const std::string& path = r.path();
  if (getOrHead(r)) {
    if (boardPage(path) || displayBoardPoll(path) || path == "/api/orders/stream") return true;
    return inSet(boardFragments(), path) && boardPage(refererPath(r));
  }
  if (r.method() == "POST") {
    bool board_post = path == "/api/print/kitchen" || path == "/api/window/input-heartbeat" ||
                      path == "/api/diag/reload-reason" || orderStatusPost(path);
    return board_post && boardPage(refererPath(r));
  }
  return false;
}

bool userActivity(const http::Request& r) {
  const std::string& path = r.path();
  return !(backgroundPoll(path) || pluginJobPoll(r) || cardReaderRefreshPoll(r) || displayBoardPoll(path) ||
           sseStream(path));
}

bool stateChangingMethod(std::string_view method) { return method != "GET" && method != "HEAD"; }

bool SameOriginRequest(const http::Request& r) {
  std::string_view site = r.header().Get("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin") return false;
  std::string_view origin = r.header().Get("Origin");
  if (origin.empty()) return true;
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  std::string_view scheme = u->scheme();
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return false;
  std::string_view host = u->encoded_host_and_port();
  return !host.empty() && EqualFoldASCII(host, r.host());
}

http::Handler Middleware(std::shared_ptr<Service> svc, http::Handler next) {
  return [svc = std::move(svc), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.path();
    // A page elsewhere must not make the till's browser act on the till: a
    // cross-site form or script cannot forge these headers.
    if (stateChangingMethod(r.method()) && !peerRoute(path) && !SameOriginRequest(r)) {
      refuseCrossOrigin(w, r);
      return;
    }
    if (exempt(path) || exemptRequest(r, *svc)) {
      if (limitExemptBody(w, r)) next(w, r);
      return;
    }
    std::optional<std::string> token = r.Cookie(kSessionCookie);
    if (token && !token->empty()) {
      if (auto user = svc->ResolveFor(r.context(), *token, userActivity(r), displayBoardRequest(r))) {
        WithUser(r, std::move(*user));
        identity::WithPermissionSnapshot(r);
        WithSessionKey(r, *token);
        next(w, r);
        return;
      }
    }
    answerNoSession(w, r, *svc);
  };
}

}  // namespace cv::auth
