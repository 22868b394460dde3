#pragma once
// How the main till knows which till of its fleet sent a peer request: the
// sync bearer of the "Authorization" header, looked up by its hash, with the
// failures per source address held back (internal/fleet/bearer_failures.h),
// the refusal of plain HTTP from a till that uses pinned TLS and, once every
// till does, from anyone. Every peer route asks syncTill first.
// Safe from any request thread.

#include <string>
#include <string_view>

#include "internal/fleet/bearer_failures.h"
#include "internal/fleet/tills_repo.h"

namespace cv::db {
class Querier;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

using cv::fleet::TillRow;
using cv::fleet::TillsRepo;

// The refusal of a role that is none of the two.
inline constexpr std::string_view kBadRoleText = "role must be additional or satellite";

// The process's one limiter of bearer failures.
cv::fleet::bearerFailureLimiter& bearerFailures();

// The bearer of "Authorization": the rest after "Bearer " (exact case),
// else the whole value, untrimmed.
std::string bearerOf(const http::Request& r);
// The stored form of a bearer: SHA-256 in lower-case hex.
std::string hashBearer(std::string_view bearer);

enum class peerRefusal {
  kNone,
  kUnauthorized,  // no bearer, an unknown one, or a pinned till's plain request
  kLockedOut,     // the source is locked out; "Retry-After" is set
  kStoreFailed,   // the tills store did not answer
  kPlainClosed,   // plain HTTP is closed on this till; the refusal is written
};

struct syncAuth {
  TillRow till;  // zero unless authenticated
  peerRefusal refusal = peerRefusal::kNone;
  bool ok() const { return refusal == peerRefusal::kNone; }
};

// Authenticates a peer request: the closure of plain HTTP, the lock-out,
// the look-up. Wrong bearers count against the source, a failing store does
// not. Sets "X-CV-Sync-Bearer-Rotate" for a till whose bearer is due.
syncAuth syncTill(http::ResponseWriter& w, http::Request& r, const TillsRepo& tills, db::Querier& q);

struct tillLookup {
  TillRow till;
  bool authenticated = false;
  bool store_failed = false;
};
// The look-up alone, without the limiter: callers count and consult it.
tillLookup authTillEx(http::ResponseWriter& w, http::Request& r, const TillsRepo& tills, db::Querier& q);

// True when the request's source is locked out; "Retry-After" is then set.
bool bearerLockedOut(http::ResponseWriter& w, const http::Request& r);
void recordBearerFailure(const http::Request& r);

// The answer of a refused syncTill (kPlainClosed is already answered): 503
// with "Retry-After: 5" when the store failed, else 401
// {"data":null,"error":"unauthorized"}.
void refuseSync(http::ResponseWriter& w, const syncAuth& auth);

// "X-CV-Plain-Refused: <kind>" and 403 with the message as plain text.
void writePlainRefusal(http::ResponseWriter& w, std::string_view kind, std::string_view message);
// The refusal of a request that must come over pinned TLS: "tls-only" while
// this till serves LAN TLS, else "no-tls".
void writeTLSRequired(http::ResponseWriter& w);
// True when it answered a plain request with the closure refusal: this till
// serves LAN TLS and every enrolled till uses pinned TLS.
bool refusePlainSyncWhenClosed(http::ResponseWriter& w, http::Request& r, const TillsRepo& tills, db::Querier& q);
// Logs once per till and process run that its plain request was refused.
void warnPlainHTTPRefused(std::string_view till_id);

}  // namespace cv::pages
