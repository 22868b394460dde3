/*
 * Lets a till check that the main till it reached really holds its pairing, and draws the link
 * chip of the status bar. A challenge passes the transport, rate, size and shape checks first,
 * then the check of this till's role and address, and only then are the stored hashes read and a
 * proof computed over the ids, the nonce, the requested host and the served pin. The chip handler
 * is independent of this: it turns the current link view into a small fragment. Both routes keep a
 * reference to deps, which must outlive the router.
 */
#include "internal/pages/fleet/primary_proof.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/auth/body_limit.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/fleet/primary_watch.h"
#include "internal/fleet/tills_repo.h"
#include "internal/fleet/verification.h"
#include "internal/languard/ip.h"
#include "internal/lantls/cert.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/link_status.h"
#include "internal/pages/page_response.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/sync_auth.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::fleet {

namespace {

using namespace std::chrono_literals;

// Used for the route's cap and for the read in the handler, so the two limits stay equal.
constexpr int64_t kProofBodyCap = 1024;
constexpr std::string_view kProofComponent = "sync_primary_proof";
constexpr std::string_view kBadProof = "till_id and a 32-byte hex nonce are required";

// A till that follows another, a foreign Host and an unknown till id get this same answer, so the
// caller cannot tell which check failed.
void notFound(http::ResponseWriter& w) { http::PlainError(w, "404 page not found", 404); }

// The addresses a name stands for, or none when the resolver does not
// answer within the limit (its thread then finishes on its own).
std::optional<std::vector<languard::IP>> resolve(const std::string& name, std::chrono::nanoseconds limit) {
  // Shared by the waiter and the lookup thread. ips without a value means the lookup is still
  // running; an empty list means it ended with no usable address.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::vector<languard::IP>> ips;
  };
  // Both sides own the state, because the detached thread may still write to it after the waiter
  // has given up.
  auto a = std::make_shared<Answer>();
  std::thread([a, name] {
    std::vector<languard::IP> ips;
    addrinfo hints{};
    // Asking for one socket type keeps the resolver from listing an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
      for (const addrinfo* p = list; p; p = p->ai_next) {
        char host[NI_MAXHOST];
        if (getnameinfo(p->ai_addr, p->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        if (auto ip = languard::IP::Parse(host)) ips.push_back(*ip);
      }
      freeaddrinfo(list);
    }
    // The list is built without the lock and moved in under it, also after a failed lookup, so the
    // waiter does not sit out the limit for a name that is already known to fail.
    std::lock_guard lock(a->mu);
    a->ips = std::move(ips);
    a->cv.notify_all();
  }).detach();
  std::unique_lock lock(a->mu);
  // The predicate covers spurious wake-ups and a lookup that finished before the wait began.
  if (!a->cv.wait_for(lock, limit, [&] { return a->ips.has_value(); })) return std::nullopt;
  return a->ips;
}

void proof(http::ResponseWriter& w, http::Request& r, const Deps& deps, pairRateLimiter& limiter) {
  cv::fleet::TillsRepo tills;
  if (refusePlainSyncWhenClosed(w, r, tills, *deps.Db)) return;
  // Counted before the body is read, so malformed challenges use up the source's allowance too.
  if (!limiter.allow(sourceOf(r))) return writeJSONError(w, 429, "too many proof requests");
  auto body = http::ReadAll(r.body(), kProofBodyCap);
  if (!body && Is(body.error(), http::ErrBodyTooLarge)) return auth::writeBodyTooLarge(w, r);
  // With exceptions off, bad JSON gives a discarded value. That is no object, so both fields come
  // out empty and the shape check answers 400.
  auto j = nlohmann::json::parse(body.value_or(""), nullptr, false);
  auto text = [&](const char* key) {
    auto it = j.is_object() ? j.find(key) : j.end();
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string till_id = text("till_id"), nonce = text("nonce");
  if (!body || !validProofRequest(till_id, nonce)) return writeJSONError(w, 400, kBadProof);
  if (!deps.SyncPrimaryURL(r.context()).empty() || !hostIsThisTill(r)) return notFound(w);
  const Context& ctx = r.context();
  // The lookup uses the trimmed id, while the proof below covers till_id as it was sent; the
  // asking till has to compute over the same bytes.
  auto hashes = tills.ProofHashesByID(ctx, *deps.Db, TrimSpace(till_id));
  if (!hashes) return LogAndLocalizedError(w, r, 500, "sync.error.server", kProofComponent, hashes.error());
  // Card-reader phones, the other holders of a pairing, are not served by this build.
  if (!hashes->found) return notFound(w);
  auto own = cv::fleet::LANTillID(ctx, *deps.Db);
  if (!own) return LogAndLocalizedError(w, r, 500, "sync.error.server", kProofComponent, own.error());
  const std::string pin = lantls::ServedPin(r);
  nlohmann::json data = {
      {"primary_till_id", *own},
      {"proof", cv::fleet::PrimaryProof(hashes->current, *own, till_id, nonce, r.host(), pin)}};
  // While a previous bearer hash is kept, a second proof is added, so a till still holding the old
  // bearer can recognise the answer.
  if (!hashes->pending_prev.empty()) {
    data["prev_proof"] = cv::fleet::PrimaryProof(hashes->pending_prev, *own, till_id, nonce, r.host(), pin);
  }
  writeJSON(w, 200, {{"data", data}, {"error", nullptr}});
}

}  // namespace

// The id is measured after trimming: 64 bytes pass, 65 do not. The nonce is not trimmed and must
// be exactly 64 hex digits of either case, which is 32 bytes.
bool validProofRequest(std::string_view till_id, std::string_view nonce) {
  std::string_view id = TrimSpace(till_id);
  if (id.empty() || id.size() > 64 || nonce.size() != 64) return false;
  return std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool hostIsThisTill(const http::Request& r) {
  auto local = languard::SplitHostPort(r.local_addr());
  auto asked = languard::SplitHostPort(r.host());
  // Ports are compared as text, and a Host that cannot be split into host and port is refused.
  if (!local || !asked || asked->second != local->second) return false;
  auto local_ip = languard::IP::Parse(local->first);
  if (!local_ip) return false;
  // A numeric Host is settled here, without asking the resolver.
  if (auto ip = languard::IP::Parse(asked->first)) return *ip == *local_ip;
  auto ips = resolve(std::string(asked->first), 2s);
  // One matching address among several is enough; a lookup that ran out of time counts as no
  // match.
  return ips && std::find(ips->begin(), ips->end(), *local_ip) != ips->end();
}

void registerPrimaryProof(auth::Router& router, const Deps& deps, std::shared_ptr<pairRateLimiter> limiter) {
  // The route's lambda shares ownership, so a limiter made here lives as long as the route.
  // Passing one in lets the caller choose its clock.
  if (!limiter) limiter = std::make_shared<pairRateLimiter>(60s, 10);
  router.Handle(
      "POST /api/sync/primary-proof",
      [&deps, limiter](http::ResponseWriter& w, http::Request& r) { proof(w, r, deps, *limiter); },
      {.access = auth::Access::kPeer, .body_cap = kProofBodyCap});
}

void registerMainTillStatus(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/main-till-status",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        linkView v = replicaLinkView(r.context(), deps);
        w.header().Set("Cache-Control", "no-store");
        // No link state means no chip: the empty 200 leaves the fragment blank.
        if (v.State.empty()) return w.WriteHeader(200);
        render::RenderPartial("ui/partials/main_till_status.html",
                              tmpl::Value(tmpl::Map{{"state", v.State},
                                                    {"since", v.Since},
                                                    {"update", v.Update},
                                                    {"target", v.Target},
                                                    {"pluginsWaiting", v.PluginsWaiting}}))(w, r);
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages::fleet
