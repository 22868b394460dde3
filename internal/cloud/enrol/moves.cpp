/*
 * Takes a till that already belongs to a shop into another one: it asks the cloud with a pairing
 * code, keeps the moves that wait for approval, and signs and sends the decision. pairMove and
 * ApplySyncMoves both fill the pending map through parsePendingMove and recordPending; decide
 * works from an entry there, and endMove turns it into an ended one. A credential won by pairMove
 * or decide is taken on in adoptMoved. The maps and hooks sit in one MoveState, whose locks are
 * released before a request is sent or a hook is run.
 */
#include "internal/cloud/enrol/moves.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/approval_key.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/pairing.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"

namespace cv::enroll {

const Error ErrNoPendingMove("no pending move with that id");
const Error ErrMoveMismatch("the move no longer matches this till's shop");
const Error ErrNoApprovalKey("this till has no usable approval key");
const Error ErrCloudUnreachable("the cloud could not be reached");
const Error ErrHistoryLeftBehind("this till's previous shop cannot vouch for it; its history would be left behind");
const Error ErrMoveLocked("the move is locked after three wrong PINs");
const Error ErrMoveExpired("the move has expired");

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One problem key for failed moves: pairMove raises it, and a move that goes through or comes back
// pending resolves it.
constexpr std::string_view kMovePairFailed = "enrol.pair_failed";
// A full pending map turns a new move away, while a full ended map drops its oldest entry to make
// room.
constexpr size_t kMaxPending = 8, kMaxEnded = 32;
constexpr size_t kMoveAnswerLimit = 16384;
constexpr auto kCapabilityFor = 300s;
// Counted from ExpiresAt for a pending move and from At for an ended one.
constexpr auto kListedFor = 24h;

struct pendingEntry {
  PendingMove move;
  int wrong_pins = 0;
};

// mu guards both maps and the two hooks; cap_mu guards the cap_ fields. The two are never held
// together, so a slow capability check does not hold up the move lists.
struct MoveState {
  std::mutex mu;
  std::map<std::string, pendingEntry> pending;
  std::map<std::string, EndedMove> ended;
  std::function<Result<bool>(const Context&)> has_history;
  std::function<Status(const Context&)> rollup_reset;
  std::mutex cap_mu;
  std::string cap_endpoint;
  bool cap_answer = false;
  Time cap_at{};
};
// Never deleted, so the state stays usable while other static objects are being destroyed.
MoveState& moves() {
  static auto* m = new MoveState();
  return *m;
}

// decide appends the move id to a request path, so nothing but hex digits and hyphens in the UUID
// shape may get through.
bool isUUID(std::string_view s) {
  static const re2::RE2 pattern("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), pattern);
}

// A missing key, a value of another type and a non-object all read as empty text, which leaves the
// callers one case to check.
std::string textAt(const json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}

// The name comes from the cloud and is shown to people, so control characters, the marks that
// reorder text direction, and undecodable bytes are dropped: "Shop", U+202E, "X" becomes "ShopX".
// DecodeRune moves i on, and the bytes from at to i are copied as they were.
std::string cleanMoveName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t at = i;
    char32_t r = DecodeRune(name, i);
    if (r < 0x20 || r == 0x7f || (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069)) continue;
    if (r == kInvalidRune) continue;
    out.append(name.substr(at, i - at));
  }
  return cutRunes(TrimSpace(out), 80);
}

// Gives nothing unless every field but the name is well formed. ExpiresRaw is kept beside the
// parsed time because decide signs the cloud's own text, and a reformatted time could break the
// signature. Line breaks are refused in it since the signed message is made of lines.
std::optional<PendingMove> parsePendingMove(const json& j) {
  static const re2::RE2 store("[A-Za-z0-9._:-]{1,200}");
  static const re2::RE2 nonce("[A-Za-z0-9_-]{1,128}");
  if (!j.is_object()) return std::nullopt;
  PendingMove m{textAt(j, "move_id"), textAt(j, "source_store"), textAt(j, "target_store"),
                cleanMoveName(textAt(j, "target_name")), textAt(j, "nonce"), Time{}, textAt(j, "expires_at")};
  if (!isUUID(m.MoveID) || !re2::RE2::FullMatch(m.SourceStore, store) || !re2::RE2::FullMatch(m.TargetStore, store) ||
      !re2::RE2::FullMatch(m.Nonce, nonce) || m.ExpiresRaw.size() > 40 ||
      m.ExpiresRaw.find_first_of("\r\n") != std::string::npos) {
    return std::nullopt;
  }
  auto t = ParseRFC3339(m.ExpiresRaw);
  if (!t) return std::nullopt;
  m.ExpiresAt = t->time;
  return m;
}

// The first record of a move wins. A repeat keeps the entry and its wrong PIN count, so a sync
// does not give fresh tries.
void recordPending(const PendingMove& m) {
  MoveState& s = moves();
  std::lock_guard lock(s.mu);
  // Without this, a sync that still lists a locked move would bring it back with a count of zero.
  if (auto e = s.ended.find(m.MoveID); e != s.ended.end() && e->second.Status == "locked") return;
  if (auto p = s.pending.find(m.MoveID); p != s.pending.end()) {
    PendingMove& held = p->second.move;
    // These fields go into the signature, so they must stay what was first shown. The name is not
    // signed and may follow the cloud.
    if (held.SourceStore == m.SourceStore && held.TargetStore == m.TargetStore && held.Nonce == m.Nonce &&
        held.ExpiresRaw == m.ExpiresRaw) {
      held.TargetName = m.TargetName;
    } else {
      logging::L().Warnf("enrolment: a sync changed the record of pending move {}; keeping the one first shown",
                         m.MoveID);
    }
    return;
  }
  if (s.pending.size() >= kMaxPending) return;
  s.pending[m.MoveID] = pendingEntry{m, 0};
  s.ended.erase(m.MoveID);
}

// Takes mu itself, so no caller may hold it. An empty name is filled from the pending entry. id is
// read again after the erase and must not point into that entry; decide passes its own copy. An id
// without a pending entry is still recorded as ended.
void endMove(std::string_view id, std::string name, std::string status) {
  MoveState& s = moves();
  std::lock_guard lock(s.mu);
  auto p = s.pending.find(std::string(id));
  if (p != s.pending.end()) {
    if (name.empty()) name = p->second.move.TargetName;
    s.pending.erase(p);
  }
  while (s.ended.size() >= kMaxEnded) {
    auto oldest = std::min_element(s.ended.begin(), s.ended.end(),
                                   [](const auto& a, const auto& b) { return a.second.At < b.second.At; });
    s.ended.erase(oldest);
  }
  s.ended[std::string(id)] = EndedMove{std::string(id), std::move(name), std::move(status), clock::Now()};
}

// Waiting is reported as an error whose detail carries the move, so pairMove's single error result
// can also tell its caller what to show for approval.
Error movePending(const PendingMove& m) {
  return Error("pair: the move waits for this till's approval").WithDetail(MovePendingError{m});
}

// Codes are copied from the body only if cloudCode accepts them, and the time only after parsing;
// otherwise the field stays empty. The detail is attached in every case, which is why callers use
// As<MoveRefusedError> without a null check.
Error moveRefusal(int status, const std::string& body) {
  MoveRefusedError e{.Status = status};
  std::string code = jsonMember(body, {"error", "code"});
  if (cloudCode(code)) e.Code = code;
  if (auto t = ParseRFC3339(TrimSpace(jsonMember(body, {"data", "usable_from"})))) e.UsableFrom = FormatRFC3339UTC(t->time);
  if (std::string f = jsonMember(body, {"data", "failure_code"}); cloudCode(f)) e.FailureCode = f;
  return Error(fmt::format("move refused: {} {}", status, e.Code)).WithDetail(e);
}

Error moveRejected(std::string_view why) {
  return Errorw(fmt::format("{}: {}", ErrPairAnswerRejected.message(), why), {ErrPairAnswerRejected});
}

struct movedCredential {
  std::string store_id, merchant_id, device_id, token;
};

// An empty device_id is allowed here; the callers refuse one that differs from the till's own.
Result<movedCredential> parseMovedCredential(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_object()) return Fail(moveRejected("not valid JSON"));
  const json& d = j["data"];
  movedCredential c{textAt(d, "store_id"), textAt(d, "merchant_id"), TrimmedCopy(textAt(d, "device_id")),
                    textAt(d, "device_token")};
  if (TrimSpace(c.store_id).empty()) return Fail(moveRejected("no store"));
  if (TrimSpace(c.merchant_id).empty()) return Fail(moveRejected("no merchant"));
  // Only the length is reported, because this error is logged and the token must not be.
  if (!validRotatedToken(c.token)) return Fail(moveRejected(fmt::format("malformed credential (length {})", c.token.size())));
  return c;
}

// A till that belongs to a shop: endpoint, store, credential and device.
std::optional<config::MarketplaceConfig> moveCandidate(const config::Config& cfg) {
  config::MarketplaceConfig m = Effective(cfg).Marketplace;
  if (m.EndpointURL.empty() || m.StoreID.empty() || m.MerchantToken.empty() || TrimSpace(m.DeviceID).empty()) {
    return std::nullopt;
  }
  return m;
}

// No hook and a failed check both count as having history. That is the cautious answer: pairMove
// goes on to a new device only when this says false.
bool tillHasHistory(const Context& ctx) {
  std::function<Result<bool>(const Context&)> hook;
  {
    std::lock_guard lock(moves().mu);
    hook = moves().has_history;
  }
  if (!hook) return true;
  auto has = hook(ctx);
  if (!has) {
    logging::L().Warnf("enrolment: could not check this till's sales history; treating it as having some: {}",
                       has.error());
    return true;
  }
  return *has;
}

// The identity is switched first, and storeLeft then gets the store that switchIdentity says was
// left. By the time the ledger reset runs the move is done, so a failed reset is only a warning.
void adoptMoved(const Context& ctx, Settings& settings, const config::Config& cfg, const movedCredential& c,
                std::string_view device) {
  std::string previous =
      switchIdentity(ctx, settings, false, device, adoption{std::string(device), c.store_id, c.merchant_id, c.token});
  storeLeft(ctx, previous, c.store_id);
  std::function<Status(const Context&)> reset;
  {
    std::lock_guard lock(moves().mu);
    reset = moves().rollup_reset;
  }
  if (reset) {
    if (auto st = reset(ctx); !st) {
      logging::L().Warnf(
          "enrolment: after the move, the sales rollup ledger was not reset (days may need a manual re-send): {}",
          st.error());
    }
  }
  logging::ResolveProblems(kMovePairFailed);
  logging::L().Infof("enrolment: this till moved into store {} as device {}", c.store_id, device);
  // Effective is asked again here, since the settings the caller read before the switch still name
  // the old store.
  kickApprovalKeyReport(Effective(cfg).Marketplace);
  credentialChanged();
}

// locking is set only by LockMove. It skips the wrong PIN check, which would otherwise stop the
// decline, and leaves an expired entry pending so that LockMove can record it as locked.
MoveDecision decide(const Context& ctx, const config::Config& cfg, Settings& settings, std::string_view move_id,
                    std::string_view decision, bool locking) {
  MoveDecision out{.Decision = std::string(decision)};
  if (decision != "approve" && decision != "decline") {
    out.Err = Error("move decision must be approve or decline");
    return out;
  }
  // A copy, so that mu is free during signing and the request, and a sync may erase the entry
  // meanwhile.
  std::optional<pendingEntry> found;
  {
    std::lock_guard lock(moves().mu);
    if (auto p = moves().pending.find(std::string(move_id)); p != moves().pending.end()) found = p->second;
  }
  if (!found) {
    out.Err = ErrNoPendingMove;
    return out;
  }
  const PendingMove& mv = found->move;
  out.TargetName = mv.TargetName;
  if (!locking && found->wrong_pins >= 3) {
    out.Err = ErrMoveLocked;
    return out;
  }
  // The moment of expiry itself already counts as expired.
  if (clock::Now() >= mv.ExpiresAt) {
    if (!locking) endMove(mv.MoveID, mv.TargetName, "expired");
    out.Err = ErrMoveExpired;
    return out;
  }
  if (isReplica(ctx, settings)) {
    out.Err = ErrMoveMismatch;
    return out;
  }
  if (!acquireAttempt(ctx)) {
    out.Err = withAttemptNotStarted(ctx);
    return out;
  }
  // Built only once the attempt is held, so the returns above release nothing and every return
  // below does.
  AttemptGuard release;
  // Read while holding the attempt: an earlier attempt may have moved the till, and then the store
  // no longer equals SourceStore.
  auto m = moveCandidate(cfg);
  if (!m || m->StoreID != mv.SourceStore) {
    out.Err = ErrMoveMismatch;
    return out;
  }
  auto keys = approvalkey::Store::Shared();
  auto kid = keys->KeyID();
  if (!kid) {
    out.Err = ErrNoApprovalKey;
    return out;
  }
  auto sig = keys->SignApproval(decision, mv.MoveID, m->DeviceID, mv.SourceStore, mv.TargetStore, mv.Nonce,
                                mv.ExpiresRaw);
  if (!sig) {
    logging::L().Warnf("enrolment: could not sign the move decision: {}", sig.error());
    out.Err = ErrNoApprovalKey;
    return out;
  }
  json body = {{"decision", decision}, {"key_id", *kid}, {"signature", *sig}};
  auto resp = sendJSON(ctx, "POST", trimSlashes(m->EndpointURL) + "/v1/stores/move-approvals/" + mv.MoveID, body.dump(),
                       m->MerchantToken, kMoveAnswerLimit);
  // The entry stays pending, so the same decision can be tried again until the move expires.
  if (!resp) {
    logging::L().Warnf("enrolment: the move decision did not reach the cloud: {}", resp.error());
    out.Err = Errorw(fmt::format("{}: {}", ErrCloudUnreachable.message(), resp.error().message()),
                     {ErrCloudUnreachable, resp.error()});
    return out;
  }
  if (resp->status == 200 && decision == "decline") {
    endMove(mv.MoveID, mv.TargetName, "declined");
    logging::L().Infof("enrolment: this till declined the move into store {}", mv.TargetStore);
    return out;
  }
  if (resp->status == 200) {
    auto c = parseMovedCredential(resp->body);
    std::optional<Error> bad;
    if (!c) bad = c.error();
    else if (!c->device_id.empty() && c->device_id != m->DeviceID) bad = moveRejected("moved under another device id");
    if (bad) {
      logging::L().Warnf("enrolment: the approved move's answer was not usable: {}", *bad);
      out.Err = bad;
      return out;
    }
    adoptMoved(ctx, settings, cfg, *c, m->DeviceID);
    endMove(mv.MoveID, mv.TargetName, "moved");
    out.NewStoreID = c->store_id;
    return out;
  }
  Error refused = moveRefusal(resp->status, resp->body);
  const std::string& code = As<MoveRefusedError>(refused)->Code;
  // These codes mean the cloud has finished with the move. substr(5) cuts "move_", so
  // "move_expired" is recorded as "expired". Any other code leaves the move pending.
  for (std::string_view ends : {"move_done", "move_failed", "move_expired", "move_declined", "move_cancelled",
                                "move_unavailable"}) {
    if (code == ends) endMove(mv.MoveID, mv.TargetName, code.substr(5));
  }
  logging::L().Warnf("enrolment: the cloud refused the move decision: {}", refused);
  out.Err = refused;
  return out;
}

}  // namespace

// The hooks stay set. MoveCapable never stores an empty endpoint, so clearing it makes the next
// call ask the cloud again.
void resetMoveState() {
  MoveState& s = moves();
  {
    std::lock_guard lock(s.mu);
    s.pending.clear();
    s.ended.clear();
  }
  std::lock_guard lock(s.cap_mu);
  s.cap_endpoint.clear();
  s.cap_at = Time{};
}

void SetMoveHooks(std::function<Result<bool>(const Context&)> has_history,
                  std::function<Status(const Context&)> rollup_reset) {
  std::lock_guard lock(moves().mu);
  moves().has_history = std::move(has_history);
  moves().rollup_reset = std::move(rollup_reset);
}

// Remembers one endpoint's answer, yes or no, for 300 seconds: a call 299 seconds later uses it,
// one at 300 asks again. A failed request counts as no and is remembered too. cap_mu is free
// during the request, so two callers may both ask.
bool MoveCapable(const Context& ctx, std::string_view raw) {
  std::string endpoint = TrimmedCopy(raw);
  if (endpoint.empty()) return false;
  MoveState& s = moves();
  {
    std::lock_guard lock(s.cap_mu);
    if (s.cap_endpoint == endpoint && clock::Now() - s.cap_at < kCapabilityFor) return s.cap_answer;
  }
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  auto resp = sendJSON(limited, "GET", WebBase(endpoint) + "/version", "", "", kMoveAnswerLimit);
  cancel();
  bool capable = resp && resp->status == 200 && jsonMember(resp->body, {"pair_move"}) == "approval-v1";
  std::lock_guard lock(s.cap_mu);
  s.cap_endpoint = endpoint;
  s.cap_answer = capable;
  s.cap_at = clock::Now();
  return capable;
}

bool PairWouldMove(const Context& ctx, const config::Config& cfg, Settings& settings) {
  if (isReplica(ctx, settings)) return false;
  auto m = moveCandidate(cfg);
  return m && MoveCapable(ctx, m->EndpointURL);
}

// The first result tells whether the move has dealt with the pairing. False leaves the caller to
// pair the till as a new device. True with no error means it has moved; true with an error means
// it waits for approval or has failed, and the detail tells which.
std::pair<bool, std::optional<Error>> pairMove(const Context& ctx, const config::Config& cfg, Settings& settings,
                                               std::string_view code) {
  auto m = moveCandidate(cfg);
  if (!m || !MoveCapable(ctx, m->EndpointURL)) return {false, std::nullopt};
  json body = {{"code", code},
               {"device_id", m->DeviceID},
               {"device_name", DeviceName(ctx, settings)},
               {"version", std::string(buildinfo::Version())},
               {"platform", platformText()},
               {"move", true}};
  // Without a key report the request still goes out, just without approval_key.
  if (auto r = approvalkey::Store::Shared()->Report(m->DeviceID, "")) {
    body["approval_key"] = {{"kid", r->kid}, {"public_key", r->public_key}, {"pop", r->pop}};
  }
  auto resp = sendJSON(ctx, "POST", trimSlashes(m->EndpointURL) + "/v1/stores/pair", body.dump(), m->MerchantToken,
                       kMoveAnswerLimit);
  std::optional<Error> err;
  if (!resp) {
    err = Wrap(resp.error(), "pair request");
  } else if (resp->status == 200) {
    auto c = parseMovedCredential(resp->body);
    if (!c) return {true, c.error()};
    if (!c->device_id.empty() && c->device_id != m->DeviceID) return {true, moveRejected("moved under another device id")};
    adoptMoved(ctx, settings, cfg, *c, m->DeviceID);
    return {true, std::nullopt};
  } else if (resp->status == 202) {
    json j = json::parse(resp->body, nullptr, false);
    const json d = j.is_object() && j.contains("data") ? j["data"] : json();
    std::optional<PendingMove> mv;
    if (textAt(d, "status") == "pending_approval" && d.contains("approval")) mv = parsePendingMove(d["approval"]);
    // A move out of some other store is refused now, as decide would turn it down later with
    // ErrMoveMismatch.
    if (!mv || mv->SourceStore != m->StoreID) return {true, moveRejected("unreadable pending move")};
    recordPending(*mv);
    logging::ResolveProblems(kMovePairFailed);
    logging::L().Infof("enrolment: the move of device {} into store {} waits for this till's approval", m->DeviceID,
                       mv->TargetStore);
    return {true, movePending(*mv)};
  } else {
    err = moveRefusal(resp->status, resp->body);
    const std::string& c = As<MoveRefusedError>(*err)->Code;
    if (c == "move_unavailable" || c == "device_exists") return {false, std::nullopt};
    // The old shop no longer vouches for the till. Pairing as a new device would leave its sales
    // behind, so that is allowed only for a till without history.
    if (c == "move_unauthorized") {
      if (!tillHasHistory(ctx)) return {false, std::nullopt};
      logging::L().WarnProblemf(kMovePairFailed,
                                "enrolment: this till's previous shop no longer vouches for it and it has sales or "
                                "closes; not pairing it as a new device");
      return {true, ErrHistoryLeftBehind};
    }
  }
  logging::L().WarnProblemf(kMovePairFailed, "enrolment: moving this till into another shop failed: {}", *err);
  return {true, err};
}

// Ended moves come first, because endMove takes the name from the pending entry that the second
// half may erase. The pending list is the full set: "[]" clears the map, while empty text, "null"
// or anything but an array leaves it alone.
void ApplySyncMoves(const Context&, Settings&, std::string_view pending_json, std::string_view ended_json) {
  if (!ended_json.empty() && ended_json != "null") {
    json list = json::parse(ended_json, nullptr, false);
    if (list.is_array()) {
      for (size_t i = 0; i < list.size() && i < kMaxEnded; ++i) {
        std::string id = textAt(list[i], "move_id"), status = textAt(list[i], "status");
        if (!isUUID(id) || (status != "cancelled" && status != "expired")) continue;
        bool act;
        {
          std::lock_guard lock(moves().mu);
          // A move already ended keeps its first status and time. Recording it at each sync would
          // renew At, and it would never age out of EndedMoves.
          act = moves().pending.count(id) || !moves().ended.count(id);
        }
        if (act) endMove(id, "", status);
      }
    }
  }
  if (pending_json.empty() || pending_json == "null") return;
  json list = json::parse(pending_json, nullptr, false);
  if (!list.is_array()) return;
  std::vector<PendingMove> collected;
  for (const auto& entry : list) {
    if (collected.size() >= kMaxPending) break;
    auto mv = parsePendingMove(entry);
    if (!mv) continue;
    bool seen = std::any_of(collected.begin(), collected.end(), [&](const auto& c) { return c.MoveID == mv->MoveID; });
    if (!seen) collected.push_back(*mv);
  }
  {
    std::lock_guard lock(moves().mu);
    // Erasing before recording frees places under kMaxPending for the moves that are new in this
    // list.
    std::erase_if(moves().pending, [&](const auto& kv) {
      return std::none_of(collected.begin(), collected.end(), [&](const auto& c) { return c.MoveID == kv.first; });
    });
  }
  for (const auto& mv : collected) recordPending(mv);
}

// Lists only moves out of the till's present store. An expired one stays listed for 24 hours, the
// last moment included. The move id breaks ties so that the order is steady.
std::vector<PendingMove> PendingMoves(const config::Config& cfg) {
  std::string store = Effective(cfg).Marketplace.StoreID;
  Time now = clock::Now();
  std::vector<PendingMove> out;
  {
    std::lock_guard lock(moves().mu);
    for (const auto& [id, e] : moves().pending) {
      if (e.move.SourceStore == store && now <= e.move.ExpiresAt + kListedFor) out.push_back(e.move);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.ExpiresAt != b.ExpiresAt ? a.ExpiresAt < b.ExpiresAt : a.MoveID < b.MoveID;
  });
  return out;
}

// Also the place where entries older than 24 hours are removed; what is left comes newest first.
std::vector<EndedMove> EndedMoves() {
  Time now = clock::Now();
  std::vector<EndedMove> out;
  {
    std::lock_guard lock(moves().mu);
    std::erase_if(moves().ended, [&](const auto& kv) { return now - kv.second.At > kListedFor; });
    for (const auto& [id, e] : moves().ended) out.push_back(e);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.At != b.At ? a.At > b.At : a.MoveID < b.MoveID; });
  return out;
}

bool RecordWrongMovePIN(std::string_view move_id) {
  std::lock_guard lock(moves().mu);
  auto p = moves().pending.find(std::string(move_id));
  if (p == moves().pending.end()) return false;
  // The old count is compared, then raised: the first two wrong PINs give false, the third gives
  // true and leaves the count at 3, where decide answers ErrMoveLocked.
  return p->second.wrong_pins++ >= 2;
}

// The decline is sent first, since decide needs the entry to be pending. If that fails and the
// entry is still there, it is locked here all the same.
void LockMove(const Context& ctx, const config::Config& cfg, Settings& settings, std::string_view move_id) {
  MoveDecision d = decide(ctx, cfg, settings, move_id, "decline", true);
  if (d.Err) {
    logging::L().Warnf("enrolment: the locked move {} was not declined in the cloud (it expires there): {}", move_id,
                       *d.Err);
  }
  bool pending;
  {
    std::lock_guard lock(moves().mu);
    pending = moves().pending.count(std::string(move_id)) > 0;
  }
  if (pending) {
    endMove(move_id, "", "locked");
    return;
  }
  // A decline that got through was recorded as "declined"; it is rewritten as "locked", the status
  // that keeps recordPending from taking the move back. Any other ending stands.
  for (const EndedMove& e : EndedMoves()) {
    if (e.MoveID == move_id && e.Status == "declined") endMove(move_id, e.TargetName, "locked");
  }
}

MoveDecision DecideMove(const Context& ctx, const config::Config& cfg, Settings& settings, std::string_view move_id,
                        std::string_view decision) {
  return decide(ctx, cfg, settings, move_id, decision, false);
}

}  // namespace cv::enroll
