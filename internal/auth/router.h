#pragma once
// The router of the till's pages and APIs. Every route declares, where it is
// registered, how the authentication step treats its requests: who may call
// it, the body cap when no session is needed, whether its requests are the
// user's own activity and what it is to a display board. The authentication
// step finds the route that will serve a request and reads its policy, so a
// route's access is written once, beside its handler, and a request that no
// route serves needs a session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/auth/body_limit.h"
#include "internal/base/error.h"
#include "platform/http/mux.h"

namespace cv::http {
class Request;
}

namespace cv::auth {

// Who may call a route.
enum class Access : uint8_t {
  kSignedIn,  // a live session
  // Anyone: sign-in, first run, public pages and static files. The handler
  // checks its caller itself where it must; the same-origin rule holds.
  kPublic,
  // Another till: the peer API authenticates tills by their bearer, so neither
  // a session nor the same-origin rule applies.
  kPeer,
};

// What a route is to a kitchen display or order screen, whose requests go on
// working on an idle session.
enum class Board : uint8_t {
  kNone,
  kPage,      // a board page: a GET or HEAD is a board request, and it refers the requests below
  kPoll,      // a GET or HEAD is one wherever it comes from: the boards' own refreshes and event stream
  kFragment,  // a GET or HEAD is one when a board page refers it: a shell fragment boards show too
  kAction,    // a POST is one when a board page refers it
};

// A GET or HEAD whose query carries param is an automatic refresh: with any
// value (also empty) when value is absent, else when its first value is value.
struct QueryPoll {
  std::string param;
  std::optional<std::string> value;
};

struct RoutePolicy {
  Access access = Access::kSignedIn;
  // The most a request may send when it needs no session.
  int64_t body_cap = kDefaultExemptBodyCap;
  // Never the user's own activity (the page shell's refreshes, status chips,
  // event streams), so its requests neither touch a session nor keep it from
  // going idle.
  bool background = false;
  std::optional<QueryPoll> query_poll;
  Board board = Board::kNone;
};

inline const RoutePolicy kSignedInRoute{};
inline const RoutePolicy kPublicRoute{.access = Access::kPublic};
inline const RoutePolicy kPeerRoute{.access = Access::kPeer};

// The path of a pattern, without its method: "POST /api/x" gives "/api/x".
std::string_view PatternPath(std::string_view pattern);

class Router {
 public:
  // Registers h for pattern (a router pattern, "[METHOD ]/path") with its
  // policy. A refusal is kept for Err and leaves the route out: a malformed
  // pattern, one in conflict with a registered one, or one whose path is
  // registered under another method with another access or body cap (a path
  // has one access, whatever the method).
  void Handle(std::string_view pattern, http::Handler h, RoutePolicy policy);
  // Keeps a refusal of the caller's own, for what a registration found wrong
  // outside any one pattern.
  void Refuse(Error why) { refusals_.push_back(std::move(why)); }
  // Every refusal so far, each naming the patterns concerned; Ok when none.
  // Start-up refuses to serve a router with refusals.
  Status Err() const;

  // The policy of the route that would serve the request. A path served only
  // under other methods takes that of the first of them (it has one access),
  // anything else the signed-in default.
  const RoutePolicy& PolicyFor(std::string_view method, std::string_view raw_path) const;
  const RoutePolicy& PolicyFor(const http::Request& r) const;

  // Every registered pattern, in the order of registration.
  std::vector<std::string> Patterns() const { return mux_.Patterns(); }

  // Whether a link to href opens a page of its own: a GET of its path (the
  // query and fragment aside) is served by a pattern other than the
  // catch-all "/", which serves the sale screen at "/" and nothing else.
  // Links that screens show are checked with this, so none leads to a page
  // that is not built.
  bool Serves(std::string_view href) const;

  // Which pattern would serve a request, without serving it.
  http::ServeMux::Route Lookup(std::string_view method, std::string_view raw_path) const {
    return mux_.Lookup(method, raw_path);
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const { mux_.ServeHTTP(w, r); }
  // A handler that serves through this router, which must outlive it.
  http::Handler AsHandler() const { return mux_.AsHandler(); }

 private:
  const RoutePolicy* served(const http::ServeMux::Route& route) const;

  http::ServeMux mux_;
  std::unordered_map<std::string, RoutePolicy> by_pattern_;
  // The same by the mux's pattern number: a request's policy costs no hash.
  std::vector<RoutePolicy> by_index_;
  std::unordered_map<std::string, std::string> pattern_by_path_;  // the first pattern of each path
  std::vector<Error> refusals_;
};

}  // namespace cv::auth
