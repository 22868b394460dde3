/*
 * Works out which till sent a peer request and writes the refusals. syncTill runs its checks in a
 * fixed order (closure of plain HTTP, empty bearer, lock-out of the source, look-up by hash), and
 * the first that fails becomes the refusal refuseSync answers. An authenticated request over TLS
 * pins its till; from then on the till's plain requests are refused, and once all tills are pinned
 * plain HTTP is closed. The failure limiter, the logged-id sets and the warning flags are shared
 * by the whole process.
 */
#include "internal/pages/sync_auth.h"

#include <atomic>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/lantls/cert.h"
#include "internal/logging/logger.h"
#include "internal/pages/page_response.h"
#include "internal/pages/pair_rate_limiter.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

constexpr std::string_view kClosedMessage = "plain HTTP sync is closed on this till; use pinned TLS on the same port";

// Till ids already logged, each once per process run.
class onceSet {
 public:
  // True only for the call that inserts the id, so of several threads racing on one till just one
  // logs.
  bool add(std::string_view id) {
    std::lock_guard lock(mu_);
    return ids_.emplace(id).second;
  }
  void remove(std::string_view id) {
    std::lock_guard lock(mu_);
    if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
  }

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> ids_;
};

// The set is never deleted, so a thread still running while the process shuts down can use it.
onceSet& plainRefusalsLogged() {
  static auto* s = new onceSet;
  return *s;
}
onceSet& pinFailuresLogged() {
  static auto* s = new onceSet;
  return *s;
}
std::atomic<bool> closureWarned{false};
std::atomic<bool> closureCheckWarned{false};

// The exchange succeeds only while the flag is still false, so exactly one caller gets true.
bool once(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

}  // namespace

cv::fleet::bearerFailureLimiter& bearerFailures() {
  static auto* l = new cv::fleet::bearerFailureLimiter();
  return *l;
}

std::string bearerOf(const http::Request& r) {
  std::string_view v = r.header().Get("Authorization");
  if (v.size() >= 7 && v.starts_with("Bearer ")) v.remove_prefix(7);
  return std::string(v);
}

std::string hashBearer(std::string_view bearer) { return cv::fleet::BearerHash(bearer); }

void warnPlainHTTPRefused(std::string_view till_id) {
  if (!plainRefusalsLogged().add(till_id)) return;
  logging::L().Warnf("sync: refused a plain-HTTP request carrying the bearer of till {}, which uses pinned TLS",
                     till_id);
}

tillLookup authTillEx(http::ResponseWriter& w, http::Request& r, const TillsRepo& tills, db::Querier& q) {
  std::string bearer = bearerOf(r);
  // An empty bearer never reaches the store.
  if (bearer.empty()) return {};
  auto found = tills.TillByBearerHashAt(r.context(), q, hashBearer(bearer), clock::Now());
  if (!found) {
    logging::L().Errorf("sync: look up a till by its bearer: {}", found.error());
    return {.store_failed = true};
  }
  if (!found->found) {
    // A row with an id but not marked found means the bearer was this till's before a rotation; it
    // is refused like an unknown one, only logged by name.
    if (!found->till.ID.empty()) {
      logging::L().Warnf("sync: an old sync credential for till {} was used after its rotation and was refused",
                         found->till.ID);
    }
    return {};
  }
  TillRow till = std::move(found->till);
  if (!r.tls()) {
    // A till not yet pinned may still come over plain HTTP.
    if (till.TLSPinned) {
      warnPlainHTTPRefused(till.ID);
      return {};
    }
  } else if (!till.TLSPinned) {
    if (auto st = tills.MarkTLSPinned(r.context(), q, till.ID); st) {
      // Dropping the id lets a later failure to pin this till be logged again.
      pinFailuresLogged().remove(till.ID);
      logging::L().Infof("sync: till {} now uses pinned TLS; plain-HTTP sync requests from it are refused", till.ID);
    } else if (pinFailuresLogged().add(till.ID)) {
      logging::L().Warnf("sync: record till {} as TLS-pinned: {}", till.ID, st.error());
    }
    // Set even when the store could not save it: the request did come over TLS and passes, and the
    // next one tries to save again.
    till.TLSPinned = true;
  }
  if (till.RotateDue) w.header().Set("X-CV-Sync-Bearer-Rotate", "1");
  return {.till = std::move(till), .authenticated = true};
}

bool bearerLockedOut(http::ResponseWriter& w, const http::Request& r) {
  auto left = bearerFailures().retryAfter(sourceOf(r));
  if (left <= std::chrono::nanoseconds::zero()) return false;
  // The cast cuts off fractions, so one second is added: 59.5 s left gives 60, and 0.5 s gives 1
  // instead of 0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1;
  w.header().Set("Retry-After", std::to_string(secs));
  return true;
}

void recordBearerFailure(const http::Request& r) { bearerFailures().fail(sourceOf(r)); }

syncAuth syncTill(http::ResponseWriter& w, http::Request& r, const TillsRepo& tills, db::Querier& q) {
  // Comes before the bearer is looked at, so a closed till answers even a request without one with
  // 403.
  if (refusePlainSyncWhenClosed(w, r, tills, q)) return {.refusal = peerRefusal::kPlainClosed};
  if (bearerOf(r).empty()) return {.refusal = peerRefusal::kUnauthorized};
  // Asked before the look-up: while a source is locked out, a right bearer from it is refused too.
  if (bearerLockedOut(w, r)) return {.refusal = peerRefusal::kLockedOut};
  tillLookup got = authTillEx(w, r, tills, q);
  // Returns before recordBearerFailure, so an outage of the store cannot lock out honest tills.
  if (got.store_failed) return {.refusal = peerRefusal::kStoreFailed};
  if (!got.authenticated) {
    recordBearerFailure(r);
    return {.refusal = peerRefusal::kUnauthorized};
  }
  return {.till = std::move(got.till)};
}

void refuseSync(http::ResponseWriter& w, const syncAuth& auth) {
  switch (auth.refusal) {
    case peerRefusal::kNone:
    case peerRefusal::kPlainClosed:
      return;
    case peerRefusal::kStoreFailed:
      w.header().Set("Retry-After", "5");
      return writeJSON(w, 503, {{"data", nullptr}, {"error", "temporarily unavailable"}});
    case peerRefusal::kUnauthorized:
    // Both get the same body; a lock-out differs only by the "Retry-After" that bearerLockedOut
    // has already set on this writer.
    case peerRefusal::kLockedOut:
      return writeJSON(w, 401, {{"data", nullptr}, {"error", "unauthorized"}});
  }
}

void writePlainRefusal(http::ResponseWriter& w, std::string_view kind, std::string_view message) {
  w.header().Set("X-CV-Plain-Refused", std::string(kind));
  http::PlainError(w, message, 403);
}

void writeTLSRequired(http::ResponseWriter& w) {
  if (lantls::Serving()) return writePlainRefusal(w, "tls-only", kClosedMessage);
  writePlainRefusal(w, "no-tls", "this till serves no LAN TLS; tills pair over pinned TLS only");
}

bool refusePlainSyncWhenClosed(http::ResponseWriter& w, http::Request& r, const TillsRepo& tills, db::Querier& q) {
  if (r.tls() || !lantls::Serving()) return false;
  auto all = tills.AllTillsTLSPinned(r.context(), q);
  if (!all) {
    if (once(closureCheckWarned)) {
      logging::L().Warnf("sync: plain-HTTP closure check failed, leaving plain HTTP open: {}", all.error());
    }
    // A failed check closes nothing, but authTillEx still refuses a pinned till's plain request.
    return false;
  }
  if (!*all) return false;
  if (once(closureWarned)) {
    logging::L().Warnf(
        "sync: refused a plain-HTTP {} {}: every paired till uses pinned TLS, so plain-HTTP peer sync is closed",
        r.method(), r.path());
  }
  writePlainRefusal(w, "tls-only", kClosedMessage);
  return true;
}

}  // namespace cv::pages
