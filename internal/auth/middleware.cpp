/*
 * Decides for each request whether it reaches the next handler, and with which user. The route's
 * policy is looked up first, then the origin is checked, then routes without a session are let
 * through with a capped body, and the rest need a session cookie that resolves to a user. User,
 * permission snapshot and session key are put on the request before the next handler runs. Each
 * refusal writes its own answer and ends the chain there.
 */
#include "internal/auth/middleware.h"

#include <boost/url/parse.hpp>

#include "internal/auth/body_limit.h"
#include "internal/auth/router.h"
#include "internal/base/hex.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/identity/permission_snapshot.h"
#include "internal/logging/logger.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::auth {

namespace {

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool ipv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// The host and port of an http(s) Origin: the header is exactly scheme "://"
// host [":" port]. A URL parser would read anything after the port as a path
// and a user name before the host as user info, and so take
// "http://127.0.0.1:8080.evil.example" or "http://x@127.0.0.1:8080" for the
// till's own origin; here anything beyond the grammar is refused ("null"
// included: it names no host at all).
std::optional<std::string_view> originHostAndPort(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = origin.substr(0, sep);
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return std::nullopt;
  std::string_view authority = origin.substr(sep + 3);
  size_t i = 0;
  // A bracketed IPv6 host is handled apart, because its own colons would otherwise be taken for
  // the start of the port. Empty brackets are refused.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (size_t k = 1; k < close; ++k) {
      if (!ipv6Char(authority[k])) return std::nullopt;
    }
    i = close + 1;
  } else {
    while (i < authority.size() && hostChar(authority[i])) ++i;
    if (i == 0) return std::nullopt;
  }
  if (i < authority.size()) {
    // Whatever follows the host must be a port. In the examples above, the longer host name fails
    // as a port of more than five characters, and the user name stops the host scan at the @ sign,
    // which is no colon.
    if (authority[i] != ':') return std::nullopt;
    std::string_view port = authority.substr(i + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return authority;
}

bool getOrHead(const http::Request& r) { return r.method() == "GET" || r.method() == "HEAD"; }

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
  // An htmx request is led to the sign-in page even under "/api/", since it comes from a page and
  // not from an API client.
  if (path.starts_with("/api/") && !htmx) {
    http::WriteJSONError(w, 401, "unauthorized", "sign in required");
    return;
  }
  std::string target = "/login";
  if (path == "/") target = svc.AnonymousRootTarget(r.context());
  if (htmx) {
    logging::L().Infof("auth: htmx request {} without a session -> HX-Redirect {}", Quote(path), Quote(target));
    // A 303 would be followed inside the browser's background request and the login page swapped
    // into a fragment; with this header htmx moves the whole window.
    w.header().Set("HX-Redirect", target);
    w.WriteHeader(401);
    return;
  }
  http::Redirect(w, r, target, 303);
}

}  // namespace

std::string DeriveSessionKey(std::string_view token) {
  // Asked on every signed-in request: the digest's first half in hex, the
  // rest never written out.
  constexpr std::string_view kPrefix = "cv-session-key:";
  // The fixed prefix makes the result differ from a plain digest of the token.
  std::string in;
  in.reserve(kPrefix.size() + token.size());
  in.append(kPrefix).append(token);
  const SHA256Sum digest = SHA256Of(in);
  return HexEncode(std::span<const unsigned char>(digest.data(), 16));
}

bool exempt(const RoutePolicy& route) { return route.access != Access::kSignedIn; }

bool peerRoute(const RoutePolicy& route) { return route.access == Access::kPeer; }

bool exemptRequest(const http::Request& r, const Service& svc) {
  return r.method() == "POST" && r.path() == "/csp-report" && svc.CSPReportSink();
}

bool userActivity(const http::Request& r, const RoutePolicy& route) {
  if (route.background) return false;
  // Any method but GET and HEAD counts as activity, even on a route that polls by query.
  if (!route.query_poll || !getOrHead(r)) return true;
  const QueryPoll& poll = *route.query_poll;
  // Without a set value the mere presence of the parameter marks a poll. With one, only that value
  // does: if it were 1, a parameter of 1 is a poll and 2 is the user's activity.
  if (!poll.value) return !r.query().Has(poll.param);
  return r.query().Get(poll.param) != *poll.value;
}

std::string refererPath(const http::Request& r) {
  for (std::string_view name : {"Referer", "HX-Current-URL"}) {
    std::string_view v = r.header().Get(name);
    if (v.empty()) continue;
    auto u = boost::urls::parse_uri_reference(v);
    if (u) return std::string(u->encoded_path());
  }
  return {};
}

bool displayBoardRequest(const http::Request& r, const RoutePolicy& route, const Router& routes) {
  // A lambda, so the referring page is parsed and looked up only for fragments and actions; pages
  // and polls are decided by their own route.
  auto referred = [&] { return routes.PolicyFor("GET", refererPath(r)).board == Board::kPage; };
  if (getOrHead(r)) {
    switch (route.board) {
      case Board::kPage:
      case Board::kPoll: return true;
      case Board::kFragment: return referred();
      default: return false;
    }
  }
  return r.method() == "POST" && route.board == Board::kAction && referred();
}

bool stateChangingMethod(std::string_view method) { return method != "GET" && method != "HEAD"; }

bool SameOriginRequest(const http::Request& r) {
  std::string_view site = r.header().Get("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin") return false;
  std::string_view origin = r.header().Get("Origin");
  if (origin.empty()) return true;
  std::optional<std::string_view> host = originHostAndPort(origin);
  // Compared as text, port included: an Origin with a port does not match a Host without one.
  return host && EqualFoldASCII(*host, r.host());
}

http::Handler Middleware(std::shared_ptr<Service> svc, const Router& routes, http::Handler next) {
  return [svc = std::move(svc), &routes, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The reference to routes is captured, not copied, so the router must outlive this handler.
    const RoutePolicy& route = routes.PolicyFor(r);
    // A page elsewhere must not make the till's browser act on the till: a
    // cross-site form or script cannot forge these headers.
    if (stateChangingMethod(r.method()) && !peerRoute(route) && !SameOriginRequest(r)) {
      refuseCrossOrigin(w, r);
      return;
    }
    if (exempt(route) || exemptRequest(r, *svc)) {
      // The cap is set before the body is read, otherwise the early read would not be bound by it.
      if (limitExemptBody(w, r, route.body_cap) && readBodyFirst(w, r)) next(w, r);
      return;
    }
    std::optional<std::string> token = r.Cookie(kSessionCookie);
    if (token && !token->empty()) {
      // The two flags tell the session lookup whether this request is the user's own activity and
      // whether it comes from a display board.
      if (auto user = svc->ResolveFor(r.context(), *token, userActivity(r, route),
                                      displayBoardRequest(r, route, routes))) {
        WithUser(r, std::move(*user));
        identity::WithPermissionSnapshot(r);
        WithSessionKey(r, *token);
        // Here the body is read only after the session has resolved, so a request without one is
        // answered with its body unread.
        if (readBodyFirst(w, r)) next(w, r);
        return;
      }
    }
    // Reached with no cookie, an empty one, or a token that gave no user; all three get the same
    // answer.
    answerNoSession(w, r, *svc);
  };
}

}  // namespace cv::auth
