/*
 * Takes a till into a main till's fleet over HTTPS with a pinned certificate. joinPrimary turns a
 * typed code into an address, a token and perhaps a pin, and completeJoin does the rest: it
 * enrols, sends a re-joining till's unsent journal, downloads the main till's data and stages it
 * with the new identity beside the database. Order matters, because the journal has to leave
 * before the copy is made, and from enrolment on a failure has to undo what was staged and then
 * withdraw the enrolment. Failures come back as a joinError whose kind picks a message key.
 */
#include "internal/fleet/join.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/uuid.h"
#include "internal/fleet/enrol_tokens.h"
#include "internal/fleet/former_tills.h"
#include "internal/fleet/rejoin_replay.h"
#include "internal/fleet/replica_identity.h"
#include "internal/fleet/tills_repo.h"
#include "internal/lantls/peer_conn.h"
#include "internal/lantls/pinned_client.h"
#include "internal/logging/logger.h"
#include "internal/sales/receipt_prefixes.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/sync_bearer_file.h"
#include "internal/syncstore/catch_up.h"
#include "platform/http/response.h"

namespace cv::fleet {

namespace {

using namespace std::chrono_literals;
using K = joinErrKind;
using nlohmann::json;

// Indexed by the value of joinErrKind, so the order must follow the enum exactly. A new kind needs
// its key at the same position.
constexpr std::string_view kJoinKeys[] = {
    "tills.join_error.bad_code",
    "tills.join_error.request_failed",
    "tills.join_error.unreachable",
    "tills.join_error.not_a_till",
    "tills.join_error.refused",
    "tills.join_error.name_taken",
    "tills.join_error.snapshot_failed",
    "tills.join_error.stage_snapshot_failed",
    "tills.join_error.stage_identity_failed",
    "tills.join_error.need_address",
    "tills.join_error.bad_address",
    "tills.join_error.too_many_attempts",
    "tills.discovery.ambient.has_sales_warning",
    "tills.join_error.unsent_not_sent",
    "tills.join_error.unsent_day_closes",
    "tills.join_error.replaced",
    "common.error.name_invalid_characters",
    "sync.error.name_too_long",
    "tills.join_error.tls_only",
    "tills.join_error.satellite_tls_only",
    "tills.join_error.main_no_tls",
    "tills.join_error.unsent_sale_refused",
    "tills.join_error.former_till_unproven",
    "tills.join_error.former_till_rejoined",
    "tills.join_error.former_till_revoked",
    "tills.join_error.former_till_replaced",
};
// This compares the number of keys with the last kind, 26 against 25 + 1. It catches a forgotten
// key but not two that changed places, and it has to name the new last kind when one is added.
static_assert(std::size(kJoinKeys) == size_t(K::kFormerTillReplaced) + 1);

std::string statusLine(int status) { return fmt::format("{} {}", status, http::StatusText(status)); }


// env.client lets the caller supply the client. An empty pin is allowed: completeJoin then asks
// the client for the pin after the first exchange.
std::shared_ptr<lantls::PinnedClient> clientFor(const JoinEnv& env, std::string pin) {
  if (env.client) return env.client(std::move(pin));
  return std::make_shared<lantls::PinnedClient>(60s, std::move(pin));
}

// The lambda holds a share of the client, so the client lives as long as the returned function.
// All requests made through it go over the same pin.
PeerDo exchangeThrough(std::shared_ptr<lantls::PinnedClient> client) {
  return [client](const Context& ctx, netaccess::Request& req) -> Result<netaccess::Response> {
    auto a = client->Exchange(ctx, req);
    if (!a) return Fail(a.error());
    return std::move(a->resp);
  };
}

// What the main till answers to an enrolment. The two optional fields tell "did not say" from
// "said none", and completeJoin treats those differently.
struct enrolAnswer {
  std::string till_id, bearer, shop_name, receipt_prefix, register_id, role;
  int64_t till_no = 0;
  // The former ids the main till took as this till's; none from a main
  // till that does not say (it took every id named).
  std::optional<std::vector<std::string>> former_till_ids;
  // What it holds of this till's journal under those ids; none from a main
  // till that does not say (the replay then starts at the push cursors).
  std::optional<syncstore::JournalHeld> held;
};
// Reads leniently: a field of the wrong type counts as absent, so an answer with fewer fields
// still works. Broken JSON, a missing "data" object or an empty bearer give nullopt, which the
// caller reports as a refusal.
std::optional<enrolAnswer> decodeEnrolAnswer(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_object()) return std::nullopt;
  const auto& d = j["data"];
  auto text = [&](const char* k) {
    auto it = d.find(k);
    return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Filled by position, so these calls must keep the order in which the struct declares its
  // strings.
  enrolAnswer a{text("till_id"), text("bearer"), text("shop_name"), text("receipt_prefix"), text("register_id"),
                text("role")};
  if (auto it = d.find("till_no"); it != d.end() && it->is_number_integer()) a.till_no = it->get<int64_t>();
  // The list is created as soon as the array is there, even when it is empty. An empty array
  // therefore means that no former id was accepted, and the till must not fall back on its own
  // list.
  if (auto it = d.find("former_till_ids"); it != d.end() && it->is_array()) {
    a.former_till_ids.emplace();
    for (const auto& v : *it) {
      if (v.is_string()) a.former_till_ids->push_back(v.get<std::string>());
    }
  }
  if (auto it = d.find("journal_held"); it != d.end() && it->is_object()) {
    syncstore::JournalHeld held;
    for (const auto& [id, kinds] : it->items()) {
      // The entry is made before the kinds are looked at, so an id with an unusable value is still
      // listed, without marks. Negative or non-integer sequence numbers are skipped one by one.
      auto& marks = held.marks[id];
      if (!kinds.is_object()) continue;
      for (const auto& [kind, seq] : kinds.items()) {
        if (seq.is_number_integer() && seq.get<int64_t>() >= 0) marks[kind] = seq.get<int64_t>();
      }
    }
    held.newest = text("held_until");
    a.held = std::move(held);
  }
  // The bearer is the one field the join cannot do without: the journal, the snapshot and the
  // withdrawal all authenticate with it.
  if (a.bearer.empty()) return std::nullopt;
  return a;
}

// A main till's refusal of a former id this till named but could not
// prove, or of one that is no longer the till it was: the kind, with the
// name it knows that till by (its id when it has none).
std::optional<joinError> formerTillRefusal(const netaccess::Response& resp) {
  // 409 also carries "till_replaced", which answerSaysReplaced handles first. Here a different
  // error text gives nullopt, and the caller goes on to its other checks.
  if (resp.status != 409) return std::nullopt;
  // At most 4096 bytes are parsed. A longer body is cut, no longer parses and so counts as no
  // former-till refusal; the join then ends as a plain kRefused.
  auto j = nlohmann::json::parse(std::string_view(resp.body).substr(0, 4096), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const json error = j.value("error", json());
  const json till = j.value("former_till", json::object());
  std::string name = till.is_object() ? till.value("name", std::string()) : std::string();
  if (name.empty() && till.is_object()) name = till.value("id", std::string());
  if (error == "former_till_unproven") return joinError{K::kFormerTillUnproven, std::move(name)};
  if (error != "former_till_changed") return std::nullopt;
  const std::string why = till.is_object() ? till.value("why", std::string()) : std::string();
  // A reason other than "rejoined" or "revoked", an absent one included, is reported as replaced.
  const K kind = why == "rejoined" ? K::kFormerTillRejoined
                 : why == "revoked" ? K::kFormerTillRevoked
                                    : K::kFormerTillReplaced;
  return joinError{kind, std::move(name)};
}

// Best effort: a failed insert is logged and the join goes on, since by then both tills have
// already agreed on it.
void auditJoin(const Context& ctx, const JoinEnv& env, std::string_view till_id, std::string_view action,
               const nlohmann::json& details) {
  auto st = audit::AuditRepo().InsertAudit(ctx, *env.db,
                                           {.ActorID = env.actor_id,
                                            .EntityType = "till",
                                            .EntityID = till_id,
                                            .Action = action,
                                            .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                           details);
  if (!st) logging::L().Errorf("join: audit {}: {}", action, st.error());
}

bool holdsSales(const Context& ctx, const JoinEnv& env) {
  return env.has_sales ? env.has_sales(ctx) : hasSalesHistory(ctx, env.db);
}

}  // namespace

std::string_view joinErrKey(joinErrKind kind) { return kJoinKeys[size_t(kind)]; }

// Answers true when it cannot know, without a database or after a failed query. The caller then
// asks for confirmation, where a wrong "no" would let the sales be replaced unasked.
bool hasSalesHistory(const Context& ctx, db::DB* db) {
  if (!db) return true;
  auto has = sales::SalesRepo().HasCompletedSales(ctx, *db);
  if (!has) {
    logging::L().Errorf("join-notice: has completed sales: {}", has.error());
    return true;
  }
  return *has;
}

// The error carries the kind twice: as text, the key with ": detail" behind it, and as a typed
// joinError that asJoinError finds again. The text is built first because the detail is moved
// afterwards.
Error newJoinError(joinErrKind kind, std::string detail) {
  std::string text(joinErrKey(kind));
  if (!detail.empty()) text += ": " + detail;
  return Error(std::move(text)).WithDetail(joinError{kind, std::move(detail)});
}

const joinError* asJoinError(const Error& err) { return As<joinError>(err); }

// False for an error that carries no joinError, so callers can pass in one from elsewhere.
bool isJoinErrKind(const Error& err, joinErrKind kind) {
  const joinError* j = asJoinError(err);
  return j && j->kind == kind;
}

// An address that is already https is kept, in whatever case its scheme was typed; another goes
// through lantls::HTTPSBase. nullopt means that no HTTPS form exists, and completeJoin stops there
// because it has no plain fallback.
std::optional<std::string> tlsBaseOf(std::string_view base) {
  std::string b(TrimSpace(base));
  if (b.ends_with('/')) b.pop_back();
  if (ToLowerASCII(b).starts_with("https://")) return b;
  return lantls::HTTPSBase(b);
}

bool validPrimaryBaseURL(std::string_view text) {
  auto u = boost::urls::parse_uri(TrimSpace(text));
  if (!u) return false;
  std::string scheme = ToLowerASCII(std::string(u->scheme()));
  return (scheme == "http" || scheme == "https") && !u->host().empty();
}

std::string shownMainTillAddress(std::string_view base) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (base.starts_with(scheme)) return std::string(base.substr(scheme.size()));
  }
  return std::string(base);
}

std::optional<std::string> primaryURLFromAddress(std::string_view typed) {
  std::string s(TrimSpace(typed));
  // "#" and "?" are refused in the raw text, before a scheme is added and parsed, so that an empty
  // query or fragment is caught as well.
  if (s.empty() || s.find_first_of("#?") != std::string::npos) return std::nullopt;
  if (s.find("://") == std::string::npos) s = "http://" + s;
  if (s.ends_with('/')) s.pop_back();
  if (!validPrimaryBaseURL(s)) return std::nullopt;
  auto u = boost::urls::parse_uri(s);
  if (!u || u->has_userinfo() || u->has_query() || u->has_fragment()) return std::nullopt;
  // One trailing slash was dropped above, so "host/" passes while "host/app" fails. API paths are
  // appended to this base, and a path in it would send them elsewhere.
  if (!u->encoded_path().empty() && u->encoded_path() != "/") return std::nullopt;
  return s;
}

// A prefix with a till number above 1 is kept exactly as it came, spaces included. Otherwise it is
// built from the till number, so 3 gives "T3-"; this keeps a joined till from printing receipts
// under the first till's numbering.
std::string joinedReceiptPrefix(std::string_view prefix, int64_t till_no) {
  std::string_view p = TrimSpace(prefix);
  if (sales::tillNoOf(p) > 1) return std::string(prefix);
  return fmt::format("T{}-", till_no);
}

// Tells why a main till turned a request away with 403. The reason is in a header; a 403 without a
// known value gives nullopt and ends up as kRefused.
std::optional<joinErrKind> plainRefusalKind(const netaccess::Response& resp) {
  if (resp.status != 403) return std::nullopt;
  std::string_view kind = resp.Get("X-CV-Plain-Refused");
  if (kind == "tls-only") return K::kTLSOnly;
  if (kind == "satellite-tls-only") return K::kSatelliteTLSOnly;
  if (kind == "satellite-no-tls" || kind == "no-tls") return K::kMainNoTLS;
  return std::nullopt;
}

bool answerSaysReplaced(const netaccess::Response& resp) {
  if (resp.status != 409) return false;
  std::string_view body = std::string_view(resp.body).substr(0, 4096);
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("error");
  return it != j.end() && it->is_string() && TrimSpace(it->get_ref<const std::string&>()) == "till_replaced";
}

// Runs under a fresh context with ten seconds of its own, so a join that was cancelled or ran out
// of time can still take its enrolment back. The result is just logged, because the caller is
// already returning the error that matters.
void withdrawEnrolment(lantls::PinnedClient& client, std::string_view base, std::string_view bearer) {
  auto [ctx, done] = WithTimeout(Context(), 10s);
  netaccess::Request req;
  req.method = "POST";
  req.url = std::string(base) + "/api/sync/enroll/withdraw";
  req.headers = {{"Authorization", "Bearer " + std::string(bearer)}};
  auto a = client.Exchange(ctx, req);
  done();
  if (!a) {
    logging::L().Warnf("join: withdraw the enrolment on the main till: {}", a.error());
  } else if (a->resp.status != 204) {
    logging::L().Warnf("join: withdraw the enrolment on the main till: {}", statusLine(a->resp.status));
  }
}

// The stored list plus the current id, sorted and without doubles: ["b","a"] with the current id
// "b" gives "a", "b". A list that does not parse is skipped and the current id still counts.
// joining_as is left out because an id cannot be its own former one; "" excludes no real id, for
// use before the new id is known.
std::vector<std::string> formerTillIDs(const Context& ctx, db::DB& db, std::string_view joining_as) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(settingTrim(ctx, db, "sync.former_till_ids"), nullptr, false);
  if (j.is_array()) {
    for (const auto& v : j) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  out.push_back(settingTrim(ctx, db, "sync.till_id"));
  std::erase_if(out, [&](const std::string& id) { return id.empty() || id == joining_as; });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// The proofs that this till held the id it joins from: one from each bearer
// it holds for it (a rotation's answer it lost leaves the main till knowing
// the older one), made for this enrolment's credential.
json formerTillProofs(const Context& ctx, db::DB& db, std::string_view token) {
  json out = json::array();
  const std::string id = settingTrim(ctx, db, "sync.till_id");
  auto file = settings::registeredBearerFile(db);
  // Without an id, or without a registered bearer file, there is nothing to prove. The empty array
  // still goes out, and the main till decides about the ids named beside it.
  if (id.empty() || !file) return out;
  std::vector<std::string> bearers;
  if (auto b = file->Read(); b && *b) bearers.push_back(**b);
  if (auto p = file->Prev(); p && !p->empty()) bearers.push_back(*p);
  for (const auto& b : bearers) {
    // The proof is made from the bearer's hash, the id and the enrolment token, so the old bearer
    // itself does not go into the request. The token is trimmed here, though the request carries
    // it as typed.
    out.push_back({{"till_id", id}, {"proof", FormerTillProof(BearerHash(b), id, TrimSpace(token))}});
  }
  return out;
}

}  // namespace

// Steps that can fail without consequences come first: the name, the unsent day closes and the
// address are checked before anything is sent. A returned error means that this till was not
// joined, and its own database has not been replaced.
Result<JoinResult> completeJoin(const Context& ctx, const JoinEnv& env, const JoinRequest& req) {
  db::DB& db = *env.db;
  if (env.name_refusal) {
    std::string key = env.name_refusal(req.name);
    if (key == "sync.error.name_too_long") return Fail(newJoinError(K::kNameTooLong));
    if (!key.empty()) return Fail(newJoinError(K::kNameInvalid));
  }

  // A re-join must not wipe day closes the cloud never received.
  const bool rejoin = isJoinedTill(ctx, db);
  int64_t kept_day_closes = 0;
  if (rejoin) {
    auto closes = rejoinUnsentDayCloses(ctx, db);
    if (!closes) return Fail(newJoinError(K::kRequestFailed, closes.error().message()));
    // Unsent day closes stop a re-join, except on a till restored from a backup. There the join
    // goes on, and the count is kept for an audit row at the end.
    if (*closes > 0) {
      if (settingTrim(ctx, db, "sync.restored_since").empty()) {
        return Fail(newJoinError(K::kUnsentDayCloses, std::to_string(*closes)));
      }
      logging::L().Warnf(
          "re-join: this restored till has {} day close(s) the cloud never received; they stay in this till's backup copy",
          *closes);
      kept_day_closes = *closes;
    }
  }

  std::string base(TrimSpace(req.base_url));
  if (base.ends_with('/')) base.pop_back();
  auto tls = tlsBaseOf(base);
  if (!tls) return Fail(newJoinError(K::kRequestFailed, "pinned main till has no LAN address: " + base));
  const std::string https = *tls;
  // There is no plain-HTTP way in: the join is worth only as much as the key it went over.
  auto client = clientFor(env, req.pin);

  // The request is built once the client exists, but nothing goes out before Exchange below. A
  // first join sends just the token, name and role; a re-join adds its prefix and former ids.
  nlohmann::json body{{"token", req.token}, {"name", req.name}, {"role", req.role}};
  if (rejoin) {
    body["receipt_prefix"] = settingTrim(ctx, db, "sync.receipt_prefix");
    // The sales the main till holds under this till's earlier ids stay its
    // own there (its refunds and voids of them, and the returns it sends)
    // once it proves the id it joins from with the bearer it held for it.
    body["former_till_ids"] = formerTillIDs(ctx, db, "");
    body["former_proofs"] = formerTillProofs(ctx, db, req.token);
  }
  netaccess::Request enrol = netaccess::JSONPost(https + "/api/sync/enroll", body.dump());
  enrol.max_response_body = 64 * 1024;
  // Separates a main till that is there but could not complete the TLS handshake from one that did
  // not answer at all. Both fail the exchange, but they need different advice.
  bool handshake_failed = false;
  auto sent = client->Exchange(ctx, enrol, false, &handshake_failed);
  if (!sent) {
    if (handshake_failed) return Fail(newJoinError(K::kMainNoTLS));
    logging::L().Warnf("join: cannot reach the main till at {}: {}", base, sent.error());
    return Fail(newJoinError(K::kUnreachable, shownMainTillAddress(base)));
  }
  const netaccess::Response& resp = sent->resp;
  // The order decides the message. The two readers of 409 look for different error texts, and
  // whatever no check claims falls through to kRefused, including a 200 whose body has no bearer.
  if (resp.status == 404) return Fail(newJoinError(K::kNotATill, base));
  if (resp.status == 429) return Fail(newJoinError(K::kTooManyAttempts));
  if (answerSaysReplaced(resp)) return Fail(newJoinError(K::kReplaced));
  if (resp.status == 422) return Fail(newJoinError(K::kNameTaken));
  if (auto former = formerTillRefusal(resp)) return Fail(newJoinError(former->kind, std::move(former->detail)));
  if (auto kind = plainRefusalKind(resp)) return Fail(newJoinError(*kind));
  std::optional<enrolAnswer> got = resp.status == 200 ? decodeEnrolAnswer(resp.body) : std::nullopt;
  if (!got) return Fail(newJoinError(K::kRefused));
  // A typed short code brings no pin, so the client is asked for the one it has now. From here on
  // this pin goes with the journal and is stored in the new identity.
  const std::string pin = req.pin.empty() ? client->Pin() : req.pin;

  // From here this till is enrolled on the main till: a failure takes it back.
  auto withdraw = [&] { withdrawEnrolment(*client, https, got->bearer); };
  PeerDo peer = exchangeThrough(client);
  // What this till owes its main till goes first, before the main till's
  // data is copied: the holds it gave up are gone from that copy too.
  if (rejoin) (void)sendOwedReleases(ctx, db, peer, https, got->bearer);
  replayCounts sent_first;
  if (rejoin) {
    // Counted before the replay, so the error can speak of all the sales that were waiting, not
    // just of those left after a partial send.
    int64_t unsent = countUnsentSales(ctx, db);
    replayResult r = replayUnsentJournal(ctx, db, peer, https, got->bearer, got->register_id, pin, got->held);
    if (r.err) {
      logging::L().Errorf("re-join: send this till's unsent journal to the new main till: {}", *r.err);
      withdraw();
      return Fail(rejoinReplayError(r, unsent));
    }
    sent_first = r.sent;
  }

  {
    // The inner block ends the staging object's life before the identity is staged under the same
    // database path.
    auto staging = RestoreStaging::Open(env.db_path);
    if (!staging) {
      withdraw();
      return Fail(newJoinError(K::kStageSnapshotFailed, staging.error().message()));
    }
    // A failed write makes the download fail too. This variable remembers that the cause was
    // local, and it is tested before the download's own result; otherwise a full disk would be
    // reported as an unreachable main till.
    std::optional<Error> stage_err;
    netaccess::Request snap;
    snap.method = "GET";
    snap.url = https + "/api/sync/snapshot";
    snap.headers = {{"Authorization", "Bearer " + got->bearer}};
    snap.body_sink = [&](std::string_view bytes) -> Status {
      auto st = staging->Write(bytes);
      if (!st) stage_err = st.error();
      return st;
    };
    auto downloaded = client->Exchange(ctx, snap);
    if (stage_err) {
      withdraw();
      return Fail(newJoinError(K::kStageSnapshotFailed, stage_err->message()));
    }
    if (!downloaded) {
      logging::L().Warnf("join: download the main till's data from {}: {}", base, downloaded.error());
      withdraw();
      return Fail(newJoinError(K::kUnreachable, shownMainTillAddress(base)));
    }
    // The sink may already have written the body of an error answer. Finish is therefore reached
    // only after a 200, so that such a body is not kept as a snapshot.
    if (downloaded->resp.status != 200) {
      withdraw();
      return Fail(newJoinError(K::kSnapshotFailed, statusLine(downloaded->resp.status)));
    }
    if (auto st = staging->Finish(); !st) {
      withdraw();
      return Fail(newJoinError(K::kStageSnapshotFailed, st.error().message()));
    }
  }

  // Failing to get random bytes does not fail the join; the device id is then left empty.
  auto device = db::RandomHex(16);
  // PrimaryURL keeps the address as it was given, apart from trimming, and not the HTTPS form used
  // here. For the former ids the main till's answer wins, even when it is empty; the till's own
  // list, without its new id, serves when there was no answer.
  ReplicaIdentity identity{.PrimaryURL = std::string(TrimSpace(req.base_url)),
                           .TillID = got->till_id,
                           .Bearer = got->bearer,
                           .ReceiptPrefix = joinedReceiptPrefix(got->receipt_prefix, got->till_no),
                           .TillName = req.name,
                           .DeviceID = device ? "till-" + *device : std::string(),
                           .RegisterID = got->register_id,
                           .TillRole = got->role,
                           .PrimaryCertPin = pin,
                           .FormerTillIDs = got->former_till_ids ? *got->former_till_ids
                                                                 : formerTillIDs(ctx, db, got->till_id)};
  if (auto st = StageReplicaIdentity(env.db_path, identity); !st) {
    // If the staged files cannot be removed, the enrolment is not withdrawn: a join that may still
    // take effect must not be left with a dead bearer. The same holds for the two later unstaging
    // steps.
    if (auto un = UnstageJoin(env.db_path); !un) {
      logging::L().Errorf("join: withdraw the staged snapshot after the identity failed: {}", un.error());
      return Fail(newJoinError(K::kStageIdentityFailed, st.error().message()));
    }
    withdraw();
    return Fail(newJoinError(K::kStageIdentityFailed, st.error().message()));
  }

  // Asked this late because the download can take a while and a sale may be rung meanwhile. A
  // confirmed replacement skips the question.
  if (!req.replace_confirmed && holdsSales(ctx, env)) {
    if (auto un = UnstageJoin(env.db_path); !un) {
      logging::L().Errorf("join: withdraw the staged join after a sale landed: {}", un.error());
      return Fail(newJoinError(K::kStageSnapshotFailed, un.error().message()));
    }
    withdraw();
    return Fail(newJoinError(K::kHasSales));
  }

  // Totals over both journal passes. The second goes after the download and stages nothing itself,
  // so when it fails there is a staged join to undo as well as an enrolment.
  replayCounts sent_total = sent_first;
  if (rejoin) {
    // Sales rung while the join ran go too.
    replayResult r = replayUnsentJournal(ctx, db, peer, https, got->bearer, got->register_id, pin, got->held);
    if (r.err) {
      logging::L().Errorf("re-join: last pass of this till's journal: {}", *r.err);
      if (auto un = UnstageJoin(env.db_path); !un) {
        logging::L().Errorf("join: withdraw the staged join after the last journal pass failed: {}", un.error());
        return Fail(newJoinError(K::kStageSnapshotFailed, un.error().message()));
      }
      withdraw();
      // Unlike after the first pass, the sales are counted after the failure, so those already
      // delivered are not reported as waiting.
      return Fail(rejoinReplayError(r, countUnsentSales(ctx, db)));
    }
    // For example, five sales with one held and then two more with the same one held make seven
    // sales and one held, not two.
    sent_total.sales += r.sent.sales;
    // A held sale is held again at every pass: the last one counts them all.
    sent_total.held = r.sent.held;
    sent_total.no_sales += r.sent.no_sales;
    sent_total.cleared_baskets += r.sent.cleared_baskets;
    sent_total.day_closes += r.sent.day_closes;
    auditJoin(ctx, env, got->till_id, "rejoin_journal_sent",
              {{"primary", req.base_url},
               {"sales", sent_total.sales},
               {"held_for_review", sent_total.held},
               {"no_sales", sent_total.no_sales},
               {"cleared_baskets", sent_total.cleared_baskets},
               {"day_closes", sent_total.day_closes}});
    logging::L().Infof("re-join: sent {} unsent sale(s), {} no-sale open(s), {} cleared basket(s), {} day close(s) to "
                       "the new main till before the wipe",
                       sent_total.sales, sent_total.no_sales, sent_total.cleared_baskets, sent_total.day_closes);
  }
  // Leaves a record that these day closes did not reach the cloud, and how many there were.
  if (kept_day_closes > 0) {
    auditJoin(ctx, env, got->till_id, "rejoin_day_closes_kept_local",
              {{"primary", req.base_url}, {"day_closes", kept_day_closes}});
  }
  // Written last, so this row stands for a join whose every step succeeded.
  auditJoin(ctx, env, got->till_id, "joined_primary", {{"primary", req.base_url}});
  return JoinResult{got->shop_name, pin};
}

Result<JoinResult> joinPrimary(const Context& ctx, const JoinEnv& env, std::string_view code, std::string_view address,
                               std::string_view name, bool replace_confirmed, std::string_view role) {
  // A full enrolment code brings its own address, token and pin, so the typed address is ignored.
  // If it does not decode, the text is tried as a short code, which needs the address beside it.
  if (auto decoded = decodeEnrollCode(code)) {
    return completeJoin(ctx, env,
                        {.base_url = decoded->url,
                         .token = decoded->token,
                         .name = std::string(name),
                         .role = std::string(role),
                         .pin = decoded->pin,
                         .replace_confirmed = replace_confirmed});
  }
  NormalisedShortCode typed = normaliseShortCode(code);
  if (!typed.valid) return Fail(newJoinError(K::kBadCode));
  // An empty address and an unusable one get different kinds, so the person learns whether to fill
  // in the field or to correct it.
  if (TrimSpace(address).empty()) return Fail(newJoinError(K::kNeedAddress));
  auto base = primaryURLFromAddress(address);
  if (!base) return Fail(newJoinError(K::kBadAddress));
  // No pin is set here, which makes completeJoin take over the one its client reports.
  return completeJoin(ctx, env,
                      {.base_url = *base,
                       .token = typed.code,
                       .name = std::string(name),
                       .role = std::string(role),
                       .replace_confirmed = replace_confirmed});
}

}  // namespace cv::fleet
