/*
 * Carries a pair request from the device's first call to its token. Registration binds five
 * handlers to one shared object, and they meet in the stored pairing row: request creates it, poll
 * adds the reveal, approve or deny settles it, and a later poll reads the outcome. Approval is
 * refused until a reveal is stored, so the steps cannot be swapped. The two device routes demand
 * TLS and are rate limited; list asks for a permission, approve and deny for a manager's PIN.
 * Stored changes are published so that open screens can follow.
 */
#include "internal/pages/fleet/pairing_api.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/body_limit.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/fleet/enrol_tokens.h"
#include "internal/fleet/pairing_repo.h"
#include "internal/fleet/verification.h"
#include "internal/lantls/cert.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/fleet/reader_pairing.h"
#include "internal/cardreaders/card_readers_repo.h"
#include "internal/pages/json_text.h"
#include "internal/pages/page_response.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/replaced_till.h"
#include "internal/pages/sync_auth.h"
#include "internal/pages/till_role.h"
#include "internal/pairingpush/broadcaster.h"
#include "internal/tilllink/pending_hub.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages::fleet {

namespace {

using cv::fleet::PairingRepo;
using cv::fleet::PendingPairingRow;

constexpr std::string_view kPairComponent = "pairing_api";
constexpr std::string_view kServerKey = "pairings.error.server";
constexpr std::chrono::seconds kRequestLife{600};
// One second longer than the life of a request: when open lists are told to look again, the
// request has already run out.
constexpr std::chrono::seconds kLapsePublish{601};
// Used for the reads in request and as the body cap of the peer routes, so both give up at the
// same size.
constexpr int64_t kPairBodyCap = 4096;
constexpr std::string_view kBadPairRole = "role must be additional, satellite or card_reader";
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kAlreadyResolved = "pending pairing already resolved";

// The push is optional. Without one the stored change still stands and nobody is told.
void publish(const FleetServices& links) {
  if (links.PairingPush) links.PairingPush->Publish();
}

// Runs after the change has been stored. A failed audit write is logged and does not turn the
// answer into an error, since the approval or denial can no longer be taken back here.
void auditPairing(const Context& ctx, const Deps& deps, std::string_view actor, std::string_view id,
                  std::string_view action, const nlohmann::json& details) {
  auto st = audit::AuditRepo().InsertAudit(ctx, *deps.Db,
                                           {.ActorID = actor,
                                            .EntityType = "till_pairing",
                                            .EntityID = id,
                                            .Action = action,
                                            .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                           details);
  if (!st) logging::L().Errorf("pairing: audit {} for {}: {}", action, id, st.error());
}

// Keeps deps and links by reference, so both must outlive the router that holds the handlers. The
// token store and the limiters are shared and live as long as this object.
class pairingRoutes {
 public:
  pairingRoutes(const Deps& deps, const FleetServices& links, std::shared_ptr<cv::fleet::enrolTokens> tokens,
                pairingLimits limits)
      : deps_(deps), links_(links), tokens_(std::move(tokens)), limits_(std::move(limits)) {}

  // The checks run from cheap to costly: TLS, replaced till, rate limit, body, fields, role, name,
  // then the database. A request that fails any of them leaves no row behind.
  void request(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    // The verification code is worth something only over the key the device
    // met: a pair request never goes over plain HTTP.
    if (!r.tls()) {
      // A phone asking to be a card reader learns why in its own terms.
      if (auto peek = http::ReadAll(r.body(), kPairBodyCap); peek) {
        // Parsing without exceptions: text that is no JSON gives a discarded value, for which
        // is_object() is false, so the caller falls through to the general TLS answer. The body is
        // used up here, which does no harm as both ways out of this branch return.
        auto j = nlohmann::json::parse(*peek, nullptr, false);
        if (j.is_object() && TrimSpace(jsonText(j, "role")) == cv::fleet::kRoleCardReader) {
          return writeJSONError(w, 400, "tls_required");
        }
      }
      return writeTLSRequired(w);
    }
    if (refuseIfReplaced(w, r, deps_)) return;
    // Counted before the body is read, so malformed requests use up the source's allowance too.
    if (!limits_.requests->allow(sourceOf(r))) return writeJSONError(w, 429, "too many pair requests");
    auto body = http::ReadAll(r.body(), kPairBodyCap);
    if (!body) {
      // Too large a body gets its own answer; other read failures are reported as an invalid body.
      if (Is(body.error(), http::ErrBodyTooLarge)) return auth::writeBodyTooLarge(w, r);
      return http::PlainError(w, "invalid request body", 400);
    }
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_object()) return http::PlainError(w, "invalid request body", 400);
    std::string name(TrimSpace(jsonText(j, "device_name")));
    // Lower-cased before the check, so a commitment sent in capitals is accepted and stored in the
    // one form that later comparisons expect.
    std::string commitment = ToLowerASCII(std::string(TrimSpace(jsonText(j, "commitment"))));
    if (name.empty() || !cv::fleet::isLowerHex64(commitment)) {
      return http::PlainError(w, "device_name and a valid sha256 commitment are required", 400);
    }
    std::string asked(TrimSpace(jsonText(j, "role")));
    // The form's role parser covers the till roles. card_reader is handled apart, since it depends
    // on settings of this till.
    formRole role = tillRoleFromForm(asked);
    if (asked == cv::fleet::kRoleCardReader) {
      // Phones pair as card readers only where this till offers reader pairing.
      if (!phoneReaderPairingOn(ctx, deps_)) return writeJSONError(w, 403, "reader_pairing_off");
      // A stored main till address means this till is itself a replica, and readers are sent to
      // the main till instead.
      if (!deps_.SyncPrimaryURL(ctx).empty()) return http::PlainError(w, "card readers pair to the main till", 409);
      role = formRole{std::string(cv::fleet::kRoleCardReader), true};
    } else if (!role.ok) {
      return http::PlainError(w, kBadPairRole, 400);
    }
    if (std::string key = tillNameRefusalKey(name); !key.empty()) return LocalizedError(w, r, 400, key);
    PairingRepo repo;
    auto pending = repo.CountPending(ctx, *deps_.Db);
    if (!pending) return LogAndLocalizedError(w, r, 500, kServerKey, kPairComponent, pending.error());
    // With 64 requests waiting, the next one is turned away whatever its source, which bounds the
    // table even when many devices ask.
    if (*pending >= kMaxPendingPairRequests) return writeJSONError(w, 429, "too many pair requests");
    // 32 random bytes, written as 64 hex characters. The device's secret is later digested
    // together with this nonce, and the device committed to that secret before it saw the nonce.
    auto nonce = db::RandomHex(32);
    if (!nonce) return LogAndLocalizedError(w, r, 500, kServerKey, kPairComponent, nonce.error());
    // The pin stored is that of the key this connection was served with. It goes into the
    // verification code, so a device that met another key computes another code.
    auto id = repo.CreatePendingRequestWithRole(ctx, *deps_.Db, name, commitment, role.role, lantls::ServedPin(r),
                                                kRequestLife, *nonce);
    if (!id) return LogAndLocalizedError(w, r, 500, kServerKey, kPairComponent, id.error());
    if (links_.PairingPush) {
      links_.PairingPush->Publish();
      // Open lists drop the request once it has lapsed.
      links_.PairingPush->PublishAt(std::chrono::steady_clock::now() + kLapsePublish);
    }
    writeJSON(w, 200, {{"data", {{"id", *id}, {"nonce", *nonce}, {"pending_link", true}}}, {"error", nullptr}});
  }

  // Needs the permission but no PIN, as it changes nothing. A request whose device has not
  // revealed its secret is listed with an empty code.
  void list(http::ResponseWriter& w, http::Request& r) {
    if (!canPerform(deps_, r, "sync_management")) return http::PlainError(w, "manager required", 403);
    auto rows = PairingRepo().ListPending(r.context(), *deps_.Db);
    if (!rows) return LogAndLocalizedError(w, r, 500, kServerKey, kPairComponent, rows.error());
    auto till_id = cv::fleet::LANTillID(r.context(), *deps_.Db);
    if (!till_id) return LogAndLocalizedError(w, r, 500, kServerKey, kPairComponent, till_id.error());
    nlohmann::ordered_json pending = nlohmann::ordered_json::array();
    for (const auto& p : *rows) {
      pending.push_back({{"id", p.ID},
                         {"device_name", p.DeviceName},
                         {"requested_at", p.RequestedAt},
                         {"verification_code", verificationCodeFor(p, *till_id)},
                         {"requested_role", p.RequestedRole}});
    }
    // The answer holds verification codes that change with the requests, so it must not come from
    // a cache.
    w.header().Set("Cache-Control", "no-store");
    nlohmann::ordered_json answer;
    answer["data"]["pending"] = std::move(pending);
    answer["error"] = nullptr;
    http::WriteJSON(w, 200, answer);
  }

  // Checks the PIN before it looks at the request, so without it a caller learns nothing about
  // which ids exist. What follows settles the request in the store first and tells others second.
  void approve(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    auto actor = authorizeManager(w, r);
    if (!actor) return;
    std::string role(TrimSpace(r.PostFormValue("role")));
    // An empty role is allowed and means that the manager made no choice; it then passes on to the
    // repo as it is.
    if (!role.empty() && role != "additional" && role != "satellite" && role != cv::fleet::kRoleCardReader) {
      return http::PlainError(w, kBadPairRole, 400);
    }
    std::string id(r.PathValue("id"));
    PairingRepo repo;
    auto got = repo.GetByID(ctx, *deps_.Db, id);
    if (!got) return LogAndLocalizedError(w, r, 500, kServerKey, kPairComponent, got.error());
    if (!got->found) return http::PlainError(w, "pending pairing not found", 404);
    if (got->row.Status != "pending") return http::PlainError(w, kAlreadyResolved, 409);
    bool reader = got->row.RequestedRole == cv::fleet::kRoleCardReader;
    // A manager may choose between the till roles but not turn a till into a reader or back. For a
    // till's request, role card_reader compares true with false and is refused; satellite compares
    // false with false and passes.
    if (!role.empty() && (role == cv::fleet::kRoleCardReader) != reader) return writeJSONError(w, 409, "role_mismatch");
    // Nothing to compare until the device revealed its secret: an approval
    // then would trust whoever asked.
    if (got->row.Reveal.empty()) return http::PlainError(w, "the device has not shown its verification code yet", 409);
    if (reader) {
      // The pin is handed to the phone along with its credential, so a reader request stored
      // without one cannot be completed.
      if (got->row.ServedPin.empty()) return writeJSONError(w, 400, "tls_required");
      // A paired phone needs a payment method to belong to. Refusing here leaves the request
      // pending, so the manager can set one up and approve again.
      if (!resolveReaderMethod(ctx, deps_)) return writeJSONError(w, 409, "no_reader_method");
      auto readers = cardreaders::CardReaderRepo(deps_.Db).ListActive(ctx);
      if (readers && readers->size() >= static_cast<size_t>(cardreaders::kMaxActiveReaders)) {
        return writeJSONError(w, 409, "reader_limit");
      }
    }
    // A reader gets its credential at its next poll, not an enrolment token.
    std::string token = reader ? std::string() : tokens_->issue();
    auto st = repo.ApproveWithRole(ctx, *deps_.Db, id, token, role, kRequestLife);
    if (!st) {
      // The token was issued before the row was written. Spending it here keeps a token that
      // belongs to no approved request from staying valid.
      if (!token.empty()) tokens_->consume(token);
      // The repo checks again while writing, since the row read above may have been settled or
      // changed by another manager in the meantime.
      if (Is(st.error(), cv::fleet::ErrApprovalKindChange)) return writeJSONError(w, 409, "role_mismatch");
      if (Is(st.error(), cv::fleet::ErrPendingPairingNotFound)) return http::PlainError(w, kAlreadyResolved, 409);
      return LogAndLocalizedError(w, r, 500, kServerKey, kPairComponent, st.error());
    }
    publish(links_);
    // Waiting links are told after the approval is stored, so a device that reacts at once finds
    // an approved row.
    if (links_.PendingLinks) links_.PendingLinks->Resolve(id, "approved");
    auditPairing(ctx, deps_, *actor, id, "pairing_approved",
                 role.empty() ? nlohmann::json() : nlohmann::json{{"role", role}});
    // An event name for htmx: parts of the page that listen for it reload themselves.
    w.header().Set("HX-Trigger", "tills-changed");
    writeJSON(w, 200, {{"data", {{"status", "approved"}}}, {"error", nullptr}});
  }

  // Does not read the row first and needs no reveal: a request can be turned down before there is
  // a code to compare.
  void deny(http::ResponseWriter& w, http::Request& r) {
    auto actor = authorizeManager(w, r);
    if (!actor) return;
    std::string id(r.PathValue("id"));
    if (auto st = PairingRepo().Deny(r.context(), *deps_.Db, id); !st) {
      return LogAndLocalizedError(w, r, 500, kServerKey, kPairComponent, st.error());
    }
    publish(links_);
    if (links_.PendingLinks) links_.PendingLinks->Resolve(id, "denied");
    auditPairing(r.context(), deps_, *actor, id, "pairing_denied", nullptr);
    w.header().Set("HX-Trigger", "tills-changed");
    writeJSON(w, 200, {{"data", {{"status", "denied"}}}, {"error", nullptr}});
  }

  // The device's side of the wait, called again and again. It proves itself with the secret behind
  // its commitment, and the first good poll also stores the reveal that gives the manager a code
  // to compare.
  void poll(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    if (!r.tls()) return writeTLSRequired(w);
    // The secret travels in its header only: an address ends up in logs and
    // histories along the way.
    if (r.query().Has("request_secret")) {
      return http::PlainError(w, "send the request secret in the X-CV-Pair-Request-Secret header", 400);
    }
    std::string source = sourceOf(r), id(r.PathValue("id"));
    // The limit per source is asked first; if it refuses, the one per request is not charged. The
    // second key joins source and id, so one device's polls of a request do not slow down another
    // source's.
    if (!limits_.polls->allow(source) || !limits_.per_request->allow(source + "|" + id)) {
      // Whole seconds, rounded up from the 1.5 s spacing between polls of one request.
      w.header().Set("Retry-After", "2");
      return writeJSONError(w, 429, "too many requests");
    }
    std::string secret(r.header().Get("X-CV-Pair-Request-Secret"));
    auto got = PairingRepo().GetByIDForPoll(ctx, *deps_.Db, id);
    if (!got) return LogAndLocalizedError(w, r, 500, kServerKey, kPairComponent, got.error());
    // The same digest work whether the request exists or not.
    bool match = cv::fleet::commitmentMatches(secret, got->found ? got->row.Commitment : std::string(64, '0'));
    if (!got->found || secret.empty() || !match) return http::PlainError(w, kNotFound, 404);
    const PendingPairingRow& row = got->row;
    // Only a live request takes a reveal. The row in hand was read before it, so the code appears
    // with the next read of the list, not in this answer.
    if (row.Status == "pending" && !got->expired) noteReveal(r, deps_, links_, row, secret);
    // Readers are told why they were turned down, with 410. Denied is tested before expired, so a
    // denial is still reported as one after the request has run out.
    if (row.RequestedRole == cv::fleet::kRoleCardReader) {
      if (row.Status == "denied") return writeJSONError(w, 410, "pairing_denied");
      if (got->expired) return writeJSONError(w, 410, "pairing_expired");
      if (row.Status != "approved") return http::PlainError(w, kNotFound, 404);
      return completeReaderPairing(w, r, deps_, links_, row);
    }
    // For a till, waiting, expired and approved without a token look alike: a 404.
    if (row.Status != "approved" || got->expired || row.Token.empty()) {
      return http::PlainError(w, kNotFound, 404);
    }
    // The body carries an enrolment token, which no cache along the way may keep.
    w.header().Set("Cache-Control", "no-store");
    writeJSON(w, 200, {{"data", {{"token", row.Token}}}, {"error", nullptr}});
  }

 private:
  std::optional<std::string> authorizeManager(http::ResponseWriter& w, http::Request& r) {
    return authorizePairingManager(w, r, deps_);
  }

  const Deps& deps_;
  const FleetServices& links_;
  std::shared_ptr<cv::fleet::enrolTokens> tokens_;
  pairingLimits limits_;
};

}  // namespace

// When this returns nothing the refusal has already been written, so the caller must return
// without writing again.
std::optional<std::string> authorizePairingManager(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string pin(TrimSpace(r.PostFormValue("manager_pin")));
  if (!deps.AuthSvc) {
    http::PlainError(w, "manager PIN required", 403);
    return std::nullopt;
  }
  auto user = deps.AuthSvc->AuthorizeManager(r.context(), pin);
  if (!user) {
    // Too many tries are told apart by status alone; the text stays the same.
    http::PlainError(w, "manager PIN required", Is(user.error(), auth::ErrTooManyAttempts) ? 429 : 403);
    return std::nullopt;
  }
  return user->ID;
}

// Derived anew on each call rather than stored. Reveal, till id and pin all go in, so the two
// screens agree only when both ends used the same three values.
std::string verificationCodeFor(const PendingPairingRow& row, std::string_view till_id) {
  if (row.Reveal.empty()) return {};
  return cv::fleet::derivedVerificationCode(row.Reveal, till_id, row.ServedPin);
}

void noteReveal(http::Request& r, const Deps& deps, const FleetServices& links, const PendingPairingRow& row,
                std::string_view secret) {
  // The first reveal stands. A row without a nonce has nothing to digest the secret with and is
  // passed over.
  if (!row.Reveal.empty() || row.Nonce.empty()) return;
  // What is stored is a digest of secret and nonce, not the secret itself. The result has three
  // outcomes: an error is logged and the poll goes on, true means the reveal was written now, and
  // false means nothing was written, so there is no news to publish.
  auto stored = PairingRepo().RecordReveal(r.context(), *deps.Db, row.ID, cv::fleet::revealDigest(secret, row.Nonce));
  if (!stored) {
    logging::L().Errorf("[{}] record the reveal of pair request {}: {}", kPairComponent, row.ID, stored.error());
  } else if (*stored) {
    publish(links);
  }
}

// Must be called with deps and links that outlive the router. Whatever the caller passes for
// tokens and limits is used as it is, which lets tests bring limiters with their own clock.
void registerPairingAPI(auth::Router& router, const Deps& deps, const FleetServices& links,
                        std::shared_ptr<cv::fleet::enrolTokens> tokens, pairingLimits limits) {
  using namespace std::chrono_literals;
  if (!tokens) tokens = std::make_shared<cv::fleet::enrolTokens>();
  if (!limits.requests) limits.requests = std::make_shared<pairRateLimiter>(60s, 5);
  if (!limits.polls) limits.polls = std::make_shared<pairRateLimiter>(60s, 120);
  if (!limits.per_request) limits.per_request = std::make_shared<pairRateLimiter>(1500ms, 1);
  // One object behind the five routes, so request and poll work with the same limiters and approve
  // with the same token store.
  auto routes = std::make_shared<pairingRoutes>(deps, links, std::move(tokens), std::move(limits));
  auto on = [&](std::string_view pattern, void (pairingRoutes::*fn)(http::ResponseWriter&, http::Request&),
                const auth::RoutePolicy& policy) {
    // The handler takes its own copy of the shared pointer, which keeps the object alive after
    // this function returns.
    router.Handle(pattern, [routes, fn](http::ResponseWriter& w, http::Request& r) { ((*routes).*fn)(w, r); }, policy);
  };
  // Devices that ask to pair have no session yet, so these two routes are open to peers and rely
  // on the checks inside the handlers.
  const auth::RoutePolicy peer{.access = auth::Access::kPeer, .body_cap = kPairBodyCap};
  on("POST /api/sync/pair-request", &pairingRoutes::request, peer);
  on("GET /api/sync/pair-requests", &pairingRoutes::list, auth::kSignedInRoute);
  on("POST /api/sync/pair-requests/{id}/approve", &pairingRoutes::approve, auth::kSignedInRoute);
  on("POST /api/sync/pair-requests/{id}/deny", &pairingRoutes::deny, auth::kSignedInRoute);
  on("GET /api/sync/pair-requests/{id}", &pairingRoutes::poll, peer);
}

}  // namespace cv::pages::fleet
