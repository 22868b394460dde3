/*
 * Serves the main till's side of enrolment: a manager mints a code, a joining till trades it for a
 * bearer, and that bearer then opens the snapshot, ping and withdraw routes. An enrolment first
 * resolves the typed credential to a long token. It then judges former ids, settles the name and
 * writes the till in one transaction, and the token is finally spent only once that commits.
 * Register provisioning and the audit row follow the commit, so their failures are logged and do
 * not undo the join. registerSyncAPI puts one syncRoutes object behind the routes and returns the
 * token store.
 */
#include "internal/pages/fleet/sync_api.h"
#include "internal/base/base64.h"
#include "internal/pages/fleet/reader_pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/audit/audit_repo.h"
#include "internal/auth/body_limit.h"
#include "internal/auth/router.h"
#include "internal/base/hex.h"
#include "internal/base/html_escape.h"
#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/join_snapshot.h"
#include "internal/db/uuid.h"
#include "internal/fleet/former_tills.h"
#include "internal/fleet/pairing_repo.h"
#include "internal/fleet/rejoin_replay.h"
#include "internal/fleet/till_discovery.h"
#include "internal/languard/ip.h"
#include "internal/lantls/cert.h"
#include "internal/l10n/locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/api_gates.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/sync_auth.h"
#include "internal/pages/json_text.h"
#include "internal/pages/page_response.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/replaced_till.h"
#include "internal/pages/till_role.h"
#include "internal/pos/till_register.h"
#include "internal/qrpng/qrpng.h"
#include "internal/render/render.h"
#include "internal/secrets/keystore.h"
#include "internal/settings/settings_repo.h"
#include "internal/syncstore/catch_up.h"
#include "internal/tilllink/hub.h"
#include "internal/tilllink/lanip.h"
#include "internal/tills/registers_repo.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::fleet {

namespace {

constexpr std::string_view kComponent = "sync_api";
// Used both when a credential does not resolve and when its token is gone at the moment of
// spending, so the answer does not tell the cases apart.
constexpr std::string_view kBadToken = "invalid or expired enrolment token";
constexpr std::string_view kOnMainTill = "pair new tills on the primary till";
constexpr std::string_view kBadBody = "invalid request body";
// Applied twice: as the route's body_cap and again in readEnrolRequest, for JSON and for forms.
constexpr int64_t kEnrolBodyCap = 4096;
constexpr int64_t kSmallBodyCap = 1024;
// Goes to the encoder and to the panel template, so both work with the same size.
constexpr int kQRSide = 220;

// Holds the values as sent; enroll checks the role, the name and the token afterwards. A form body
// fills only the four texts, so such a join names no former ids and offers no proofs.
struct enrolRequest {
  std::string token, name, role, receipt_prefix;
  std::vector<std::string> former_ids;  // the ids a re-joining till had before, bounded as read
  std::vector<cv::fleet::FormerTillClaim> proofs;  // its proofs that it held them
};

// The most proofs a join carries: a till proves the id it joins from, with
// its current and its previous bearer.
constexpr size_t kMaxFormerProofs = 4;

// A re-joining till's former ids: texts of at most 64 bytes, the first
// TillsRepo::kMaxFormerTillIDs of them; anything else is passed over.
std::vector<std::string> formerIDsOf(const nlohmann::json& j) {
  std::vector<std::string> out;
  auto it = j.find("former_till_ids");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // Counts the ids accepted, not the elements read: [7, "", " a "] yields just "a" and uses up
    // one place. Duplicates are kept.
    if (out.size() == TillsRepo::kMaxFormerTillIDs) break;
    if (!v.is_string()) continue;
    std::string id(TrimSpace(v.get<std::string>()));
    if (!id.empty() && id.size() <= 64) out.push_back(std::move(id));
  }
  return out;
}

// Its proofs: {"till_id", "proof"} with an id as above and 64 lower-case
// hexadecimal digits; the first kMaxFormerProofs, anything else passed over.
std::vector<cv::fleet::FormerTillClaim> formerProofsOf(const nlohmann::json& j) {
  std::vector<cv::fleet::FormerTillClaim> out;
  auto it = j.find("former_proofs");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (out.size() == kMaxFormerProofs) break;
    cv::fleet::FormerTillClaim c{jsonText(v, "till_id"), jsonText(v, "proof")};
    // Checks the shape only, so 63 digits or a capital "A" drops the entry. Whether a proof holds
    // is judged by JudgeFormerTills inside enroll's transaction.
    if (c.TillID.empty() || c.TillID.size() > 64 || c.Proof.size() != 64 || !IsLowerHex(c.Proof)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// The enrol request as JSON or as form fields; false when the answer (400
// or 413) is written.
bool readEnrolRequest(http::ResponseWriter& w, http::Request& r, enrolRequest& out) {
  // True means the 413 is already written; the callers send their 400 only on false, so a request
  // gets one answer.
  auto tooLarge = [&](const Error& e) {
    if (!Is(e, http::ErrBodyTooLarge)) return false;
    auth::writeBodyTooLarge(w, r);
    return true;
  };
  // A substring match, so "application/json; charset=utf-8" counts as JSON too. Any other type, or
  // none, is read as a form.
  if (r.header().Get("Content-Type").find("application/json") != std::string_view::npos) {
    auto body = http::ReadAll(r.body(), kEnrolBodyCap);
    if (!body) {
      if (!tooLarge(body.error())) http::PlainError(w, kBadBody, 400);
      return false;
    }
    // With exceptions off, malformed text gives a discarded value, which is not an object; it gets
    // the same 400 as valid JSON such as [1].
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_object()) {
      http::PlainError(w, kBadBody, 400);
      return false;
    }
    out = {jsonText(j, "token"), jsonText(j, "name"), jsonText(j, "role"), jsonText(j, "receipt_prefix"),
           formerIDsOf(j), formerProofsOf(j)};
    return true;
  }
  // Has to come before ParseForm, which reads the body.
  r.LimitBody(kEnrolBodyCap);
  if (auto st = r.ParseForm(); !st) {
    if (!tooLarge(st.error())) http::PlainError(w, kBadBody, 400);
    return false;
  }
  out = {r.PostFormValue("token"), r.PostFormValue("name"), r.PostFormValue("role"),
         r.PostFormValue("receipt_prefix")};
  return true;
}

// Whether an enrol code names this till as the joining till reached it: over
// TLS, at the address it used, with the key it met.
bool namesThisTill(const cv::fleet::EnrolCode& code, const http::Request& r) {
  std::string_view url = TrimSpace(code.url);
  if (!url.starts_with("https://")) return false;
  url.remove_prefix(8);
  url = url.substr(0, url.find_first_of("/?#"));
  std::string pin = lantls::ServedPin(r);
  // Without the empty check, a request with no served pin would match a code whose pin is empty.
  return EqualFoldASCII(url, r.host()) && !pin.empty() && secrets::EqualConstantTime(code.pin, pin);
}

// Writes through the database handle, not a caller's transaction, so enroll calls it only after
// its commit. A failed write is logged and the request goes on.
void audit(const Context& ctx, const Deps& deps, std::string_view till_id, std::string_view action,
           const nlohmann::json& details) {
  std::string now = FormatRFC3339UTC(clock::Now());
  auto st = audit::AuditRepo().InsertAudit(
      ctx, *deps.Db,
      {.ActorID = "system", .EntityType = "till", .EntityID = till_id, .Action = action, .CreatedAt = now}, details);
  if (!st) logging::L().Errorf("sync: audit {} for till {}: {}", action, till_id, st.error());
}

// One object serves all the routes at once, so it keeps no per-request state: whatever belongs to
// a request lives in the handlers' locals.
class syncRoutes {
 public:
  syncRoutes(const Deps& deps, const FleetServices& links, std::shared_ptr<enrolTokens> tokens,
             std::shared_ptr<pairRateLimiter> limiter)
      : deps_(deps),
        links_(links),
        tokens_(std::move(tokens)),
        limiter_(std::move(limiter)),
        manager_(managerGate(deps)) {}

  // A till with no primary URL to sync to is the main one; enrolment and withdrawal are refused on
  // the others.
  bool onMainTill(const Context& ctx) const { return deps_.SyncPrimaryURL(ctx).empty(); }

  // Mints a code for a manager and renders it as a panel with a short code, an address and a QR
  // image. LAN TLS is required because the enrol code carries the served key's pin, which
  // namesThisTill later compares with the key the joining till met. The token is issued only after
  // these refusals, so a refused request leaves none behind.
  void enrollToken(http::ResponseWriter& w, http::Request& r) {
    if (!manager_(w, r)) return;
    if (!onMainTill(r.context())) return http::PlainError(w, kOnMainTill, 409);
    if (tillReplaced(r, deps_).replaced) return LocalizedError(w, r, 409, "tills.pairing.error.this_till_replaced");
    auto served = lantls::Serving();
    if (!served) return panelError(w, r, "sync.error.no_lan_tls", Error("this till serves no LAN TLS"));
    std::string base = std::string(TrimSpace(r.PostFormValue("url")));
    // An address posted by the manager wins; otherwise the till's own advertisable host is used.
    // It ends up inside the enrol code, so the joining till must reach this till under that same
    // host.
    if (base.empty()) {
      auto host = advertisableHost(r, deps_);
      if (!host) return panelError(w, r, "sync.error.no_lan_address", host.error());
      base = "https://" + *host;
    }
    // The manager's word on which till the joining one replaces: the till
    // that joins with this code is that till, whatever it can prove.
    // The code stands for that till only while it stands as it does now.
    cv::fleet::ReplacedTill replaces{.ID = std::string(TrimSpace(r.PostFormValue("replaces")))};
    std::string replaces_name;
    if (!replaces.ID.empty()) {
      auto known = TillsRepo().Replaceable(r.context(), *deps_.Db);
      if (!known) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, known.error());
      auto it = std::find_if(known->begin(), known->end(), [&](const auto& t) { return t.ID == replaces.ID; });
      if (it == known->end()) return LocalizedError(w, r, 400, "tills.pair_replaces_unknown");
      replaces_name = it->Name;
      // The roster state at minting travels with the token and reaches JudgeFormerTills when the
      // code is used.
      auto on_roster = TillsRepo().RoleByID(r.context(), *deps_.Db, replaces.ID);
      if (!on_roster) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, on_roster.error());
      replaces.OnRoster = on_roster->found;
    }
    // Both values stand for one enrolment: the long token goes into the enrol code, while the
    // short one is for typing and is turned back by resolveShort. replaces is moved from here,
    // which is why its name was copied out before.
    auto [token, code] = tokens_->issueWithShort(std::move(replaces));
    std::string enrol_code = cv::fleet::encodeEnrollCode(base, token, served->Pin());
    auto png = qrpng::EncodePNG(enrol_code, kQRSide);
    if (!png) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, png.error());
    // The short code is split after its third character for reading, so "ABCDEF" is shown as
    // "ABC-DEF".
    tmpl::Map data{
        {"ShortCode", tmpl::Value(code.substr(0, 3) + "-" + code.substr(3))},
        {"Address", tmpl::Value(cv::fleet::displayPrimaryAddress(base))},
        {"QR", tmpl::Value(tmpl::URL{"data:image/png;base64," + Base64Encode(*png)})},
        {"QRSide", tmpl::Value(kQRSide)},
        {"EnrolCode", tmpl::Value(enrol_code)},
        {"PinShort", tmpl::Value(served->Pin().substr(0, 8))},
        {"Replaces", tmpl::Value(replaces_name)},
    };
    // The panel holds a live credential, so no cache may keep it.
    w.header().Set("Cache-Control", "no-store");
    render::RenderPartial("ui/partials/pairing_code_panel.html", tmpl::Value(std::move(data)))(w, r);
  }

  // Turns a valid credential into a till on the roster. Everything up to the commit can refuse
  // without leaving a trace; everything after it can only log, because the till then exists.
  void enroll(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    TillsRepo tills;
    // Comes before the body is read, since the request carries a token and the answer a bearer.
    if (!r.tls()) return writeTLSRequired(w);
    if (!onMainTill(ctx)) return http::PlainError(w, kOnMainTill, 409);
    if (refuseIfReplaced(w, r, deps_)) return;
    enrolRequest req;
    if (!readEnrolRequest(w, r, req)) return;
    // Tested ahead of tillRoleFromForm, so a reader gets the JSON error "reader_needs_request"
    // whatever that function makes of the role.
    if (TrimSpace(req.role) == "card_reader") {
      return writeJSON(w, 400, {{"data", nullptr}, {"error", "reader_needs_request"}});
    }
    formRole role = tillRoleFromForm(req.role);
    if (!role.ok) return http::PlainError(w, kBadRoleText, 400);
    if (std::string key = tillNameRefusalKey(req.name); !key.empty()) return LocalizedError(w, r, 400, key);

    auto token = credential(w, r, TrimSpace(req.token));
    if (!token) return;
    // A role recorded for the token overrides the one in the body: a body that says "satellite" is
    // still refused when its token was recorded for a "card_reader".
    auto asked = cv::fleet::PairingRepo().RoleForToken(ctx, *deps_.Db, *token);
    if (!asked) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, asked.error());
    if (asked->found) {
      if (asked->role == "card_reader") return writeJSON(w, 400, {{"data", nullptr}, {"error", "reader_needs_request"}});
      role.role = asked->role;
    }
    std::string name(TrimSpace(req.name));
    // The default passes the same name check as any other, so a second unnamed till can be refused
    // as taken.
    if (name.empty()) name = "till";
    // Only its hash is stored below; the plain bearer leaves in this request's answer and cannot
    // be read back later.
    auto bearer = db::RandomHex(32);
    if (!bearer) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, bearer.error());

    // The former ids are judged, the name settled and the credential spent
    // in the transaction that writes the till: a refusal or a failed write
    // leaves the code usable and changes nothing.
    std::vector<std::string> own_ids = ownTillIDs(ctx);
    // Each early return from here to the commit drops tx uncommitted, which rolls its writes back.
    auto tx = db::TxScope::Begin(ctx, *deps_.Db);
    if (!tx) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, tx.error());
    // credential only looked at the token, so it may have lapsed or been taken by another join
    // since. Until Keep is called, spent gives the token back when it goes out of scope.
    auto spent = tokens_->take(*token);
    if (!spent) return http::PlainError(w, kBadToken, 403);
    // Token is the trimmed text the joining till sent, not the long token it resolved to, which
    // the answer never tells it. Replaces comes from the manager's choice at minting, not from the
    // request.
    auto former = cv::fleet::JudgeFormerTills(ctx, *tx,
                                              {.Named = req.former_ids,
                                               .Proofs = req.proofs,
                                               .Token = std::string(TrimSpace(req.token)),
                                               .Replaces = spent->Replaces(),
                                               .OwnIDs = std::move(own_ids)});
    if (!former) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, former.error());
    if (former->Refused) return refuseFormerTill(w, *former->Refused);
    // What these books hold of the till under the ids it proved: its
    // re-join's replay goes again from there, so a till these books lost
    // records of (put back from a backup, or promoted from a copy that
    // lagged) sends them all.
    auto held = syncstore::JournalHeldOf(ctx, *tx, former->Proven);
    if (!held) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, held.error());
    // Shaped as id, then kind, then sequence number. It starts as an object so that a join with
    // nothing proven answers {} and not null, and an id without marks still appears with an empty
    // object.
    nlohmann::json held_marks = nlohmann::json::object();
    for (const auto& [id, kinds] : held->marks) {
      held_marks[id] = nlohmann::json::object();
      for (const auto& [kind, seq] : kinds) held_marks[id][kind] = seq;
    }
    // A till that proved an id still on the roster is that till: its old
    // enrolment goes, and with it the name and the receipt lane it held.
    for (const auto& id : former->Retire) {
      // Has to precede the name check: a till coming back as "Bar" would otherwise be refused over
      // its own old enrolment.
      if (auto st = tills.RetireTill(ctx, *tx, id, "rejoined"); !st) {
        return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, st.error());
      }
    }
    std::string locale = l10n::DefaultLocale();
    // The main till's own name is compared apart from the roster, so a joining till cannot share
    // it either. Without a default locale its fallback name is taken in English.
    bool taken = cv::fleet::SameTillName(tillNameOrDefault(ctx, deps_, locale.empty() ? "en" : locale), name);
    if (!taken) {
      // The empty last argument exempts no till, as the joining one has no id yet.
      auto roster = tills.NameTakenExcept(ctx, *tx, name, "");
      if (!roster) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, roster.error());
      taken = *roster;
    }
    if (taken) {
      logging::L().Infof("sync: till name {} already in use", Quote(name));
      // Leaving here undoes the retirements above and frees the token, so the same code works
      // again with another name.
      return LocalizedError(w, r, 422, "sync.error.name_taken");
    }
    // The prefix is a wish: the answer carries the one in enrolled->Prefix, while the audit row
    // keeps what was asked for.
    auto enrolled = tills.EnrolTillPrefix(ctx, *tx, name, hashBearer(*bearer), role.role, req.receipt_prefix);
    if (!enrolled) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, enrolled.error());
    // Proven: the sales and holds here under those ids are its own.
    if (auto st = tills.RecordFormerIDs(ctx, *tx, enrolled->ID, former->Proven); !st) {
      return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, st.error());
    }
    if (auto st = tx->Commit(); !st) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, st.error());
    // Only now is the token used up for good. Called before the commit, it would cost the
    // manager's code on a failed write; left out, the code could enrol a second till.
    spent->Keep();
    for (const auto& id : former->Retire) {
      // Waits for the commit, because a retirement that rolled back must not cost a working till
      // its link. There may be no link hub at all.
      if (links_.Link) links_.Link->Disconnect(id);
      logging::L().Infof("sync: till {} joined again as till {}; its old enrolment is retired", id, enrolled->ID);
    }
    if (!former->Unknown.empty()) {
      logging::L().Infof("sync: till {} named former ids this till does not know, passed over: {}", enrolled->ID,
                         fmt::join(former->Unknown, ", "));
    }

    // The till is committed from here on, so failures are logged and the answer still goes out: an
    // error instead would lose the bearer, which is sent only here.
    if (role.role == cv::fleet::kRoleSatellite) {
      if (auto st = tills.MarkTLSPinned(ctx, *deps_.Db, enrolled->ID); !st) {
        logging::L().Warnf("sync: record satellite {} as TLS-pinned at enrolment: {}", enrolled->ID, st.error());
      }
    }
    // This till's own register is fixed before a second register exists.
    if (auto own = pos::ResolveTillRegisterID(ctx, *deps_.Db, settings::SettingsRepo(*deps_.Db)); !own) {
      logging::L().Errorf("pin primary register identity before enrolment: {}", own.error());
    }
    tills::Register reg;
    // On failure reg stays as constructed, and the till joins without a provisioned register.
    if (auto made = tills::RegistersRepo().CreateRegisterForEnrolment(ctx, *deps_.Db, name); made) {
      reg = std::move(*made);
    } else {
      logging::L().Errorf("auto-provision register for enrolling till {}: {}", enrolled->ID, made.error());
    }
    audit(ctx, deps_, enrolled->ID, "till_enrolled",
          {{"name", name},
           {"register_id", reg.ID},
           {"register_name", reg.Name},
           {"role", role.role},
           {"till_no", enrolled->TillNo},
           {"requested_prefix", req.receipt_prefix},
           {"former_till_ids", former->Proven},
           {"replaces", spent->Replaces().ID},
           {"retired_till_ids", former->Retire}});
    // The answer contains the bearer in plain form.
    w.header().Set("Cache-Control", "no-store");
    writeJSON(w, 200,
              {{"data",
                {{"till_id", enrolled->ID},
                 {"bearer", *bearer},
                 {"shop_name", shopNameOrEmpty(ctx, deps_)},
                 {"till_no", enrolled->TillNo},
                 {"receipt_prefix", enrolled->Prefix},
                 {"register_id", reg.ID},
                 {"role", role.role},
                 {"former_till_ids", former->Proven},
                 {"journal_held", held_marks},
                 {"held_until", held->newest}}},
               {"error", nullptr}});
  }

  // Undoes a recent join at the request of the till or reader that made it. A missing bearer is
  // refused without counting as a failed attempt, and the lockout is tested before any lookup.
  void withdraw(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    if (!onMainTill(ctx)) return http::PlainError(w, "withdraw must be done on the primary till", 409);
    TillsRepo tills;
    if (bearerOf(r).empty()) return http::PlainError(w, "unauthorized", 401);
    if (bearerLockedOut(w, r)) return http::PlainError(w, "too many failed attempts", 429);
    // Tills and readers share this route. A bearer that is no reader's gives no cred and falls
    // through to the till lookup.
    auto reader = authReader(r, deps_);
    if (reader.cred) return withdrawReader(w, r, deps_, links_, *reader.cred);
    tillLookup got = authTillEx(w, r, tills, *deps_.Db);
    // Comes before the 401, because an unreadable store does not prove the bearer wrong: nothing
    // is recorded towards the lockout, and the caller is told to retry after 5 seconds. A failure
    // in either lookup is enough.
    if (got.store_failed || reader.store_failed) {
      w.header().Set("Retry-After", "5");
      return http::PlainError(w, "temporarily unavailable", 503);
    }
    if (!got.authenticated) {
      recordBearerFailure(r);
      return http::PlainError(w, "unauthorized", 401);
    }
    if (!cv::fleet::withinJoinWithdrawWindow(got.till.EnrolledAt, clock::Now())) {
      return http::PlainError(w, "enrolment is too old to withdraw; revoke it on the main till", 409);
    }
    tills::RegistersRepo registers;
    // Looked up before the till is deleted, since the search goes by the till's id. Its result is
    // examined only afterwards: a failed lookup leaves the register in place but does not stop the
    // withdrawal.
    auto reg = registers.EnrolledRegisterID(ctx, *deps_.Db, got.till.ID);
    if (auto st = tills.DeleteTill(ctx, *deps_.Db, got.till.ID); !st) {
      return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, st.error());
    }
    bool removed = false;
    if (!reg) {
      logging::L().Warnf("sync: withdraw till {}: find its enrolment register: {}", got.till.ID, reg.error());
    } else if (!reg->empty()) {
      auto gone = registers.DeleteUnusedEnrolmentRegister(ctx, *deps_.Db, *reg);
      if (!gone) {
        logging::L().Warnf("sync: withdraw till {}: remove its enrolment register {}: {}", got.till.ID, *reg,
                           gone.error());
      }
      // gone alone says that the call worked, *gone that the register was removed; it stays when
      // it is no longer unused.
      removed = gone && *gone;
    }
    audit(ctx, deps_, got.till.ID, "till_enrolment_withdrawn",
          {{"name", got.till.Name}, {"register_id", reg ? *reg : std::string()}, {"register_removed", removed}});
    w.header().Set("HX-Trigger", "tills-changed");
    w.WriteHeader(204);
  }

  // Sends an enrolled till a redacted copy of the database, written to a file first so that its
  // length is known before the headers go out.
  void snapshot(http::ResponseWriter& w, http::Request& r) {
    const Context& ctx = r.context();
    TillsRepo tills;
    if (!r.tls()) return writeTLSRequired(w);
    syncAuth who = syncTill(w, r, tills, *deps_.Db);
    if (!who.ok()) return refuseSync(w, who);
    if (!deps_.Cfg) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, Error("no database path"));
    // The copy names this till's own sales as its sales copy does.
    auto own = deps_.Settings ? ::cv::fleet::TillID(ctx, *deps_.Settings) : Result<std::string>(std::string());
    if (!own) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, own.error());
    // The copy is made for the role of the till that asks: the last argument is true only for a
    // satellite.
    auto copy = db::RedactedJoinSnapshot(*deps_.Db, deps_.Cfg->DBPath, *own, who.till.Role == "satellite");
    if (!copy) return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, copy.error());
    // This handler owns the descriptor and closes it on the error path and at the end; WriteFile
    // only borrows it.
    int fd = ::open(copy->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      // errno is captured first, because ::close and the cleanup may overwrite it.
      Error e = OSError("open", copy->path, errno);
      if (fd >= 0) ::close(fd);
      copy->cleanup();
      return LogAndLocalizedError(w, r, 500, "sync.error.server", kComponent, e);
    }
    // The open descriptor keeps the bytes readable after the copy is removed.
    copy->cleanup();
    // Recorded before the body is sent, so the row also stands for a HEAD request or a transfer
    // that breaks off midway.
    audit(ctx, deps_, who.till.ID, "snapshot_served", nullptr);
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Length", std::to_string(st.st_size));
    w.header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    // A HEAD request gets the same headers, Content-Length included, but no bytes.
    if (r.method() != "HEAD")
      w.WriteFile(fd, 0, st.st_size).Ignore("the client hung up; there is no one left to answer");
    ::close(fd);
  }

  // Lets a till check its bearer and learn this till's state: "link" is 1 normally and 0 once this
  // till has been replaced.
  void ping(http::ResponseWriter& w, http::Request& r) {
    syncAuth who = syncTill(w, r, TillsRepo(), *deps_.Db);
    if (!who.ok()) return refuseSync(w, who);
    writeJSON(w, 200,
              {{"data",
                {{"till_id", who.till.ID},
                 {"shop_name", shopNameOrEmpty(r.context(), deps_)},
                 {"link", tillReplaced(r, deps_).replaced ? 0 : 1},
                 {"version", std::string(buildinfo::Version())}}},
               {"error", nullptr}});
  }

 private:
  // This till's own ids: no joining till was ever this till.
  std::vector<std::string> ownTillIDs(const Context& ctx) const {
    std::vector<std::string> out;
    for (std::string_view key : {"lan_discovery.till_id", "till_identity.cloud_id", "sync.till_id"}) {
      // Blank settings are left out, so the list holds between none and three ids.
      std::string v = ::cv::fleet::settingTrim(ctx, *deps_.Db, key);
      if (!v.empty()) out.push_back(std::move(v));
    }
    return out;
  }

  // A named former id this till cannot take as the joining till's: the
  // joining till says which till it was and how a manager here confirms it.
  static void refuseFormerTill(http::ResponseWriter& w, const cv::fleet::FormerTillsJudged::Refusal& refused) {
    using Changed = cv::fleet::FormerTillsJudged::Changed;
    // The joining till tells the two refusals apart by their error: "former_till_unproven" lacks
    // only a proof, while "former_till_changed" says in "why" and "now" what became of the till
    // since.
    if (refused.Why == Changed::kNo) {
      logging::L().Infof("sync: a join named till {} as its former self without proving it ({}); refused", refused.ID,
                         refused.OwnID ? "this till's own id" : "a till of this shop");
      return writeJSON(w, 409,
                       {{"data", nullptr},
                        {"error", "former_till_unproven"},
                        {"former_till", {{"id", refused.ID}, {"name", refused.Name}, {"own", refused.OwnID}}}});
    }
    // The last branch takes whatever remains, so a value newly added to Changed would be reported
    // as "replaced" until it gets a branch here.
    const std::string_view why = refused.Why == Changed::kRejoined  ? "rejoined"
                                 : refused.Why == Changed::kRevoked ? "revoked"
                                                                    : "replaced";
    logging::L().Infof("sync: a join stood for till {}, which is no longer the till it was ({}{}); refused",
                       refused.ID, why, refused.NowName.empty() ? "" : ", now held by " + Quote(refused.NowName));
    writeJSON(w, 409,
              {{"data", nullptr},
               {"error", "former_till_changed"},
               {"former_till", {{"id", refused.ID}, {"name", refused.Name}, {"why", why}, {"now", refused.NowName}}}});
  }

  // Answers 200 because htmx by default does not swap in an error answer, and the panel would stay
  // unchanged. The cause goes to the log only; the manager sees the localized text.
  void panelError(http::ResponseWriter& w, http::Request& r, std::string_view key, const Error& why) {
    logging::L().Warnf("sync_api: cannot mint an enrolment code: {}", why);
    writeHTML(w, 200, fmt::format("<p class=\"error\" role=\"alert\">{}</p>", EscapeHTML(localizedText(r, key))));
  }

  // The long token the typed credential stands for while it is valid; else
  // the refusal is written. A code that does not decode, names another till
  // or has lapsed gets one and the same refusal.
  std::optional<std::string> credential(http::ResponseWriter& w, http::Request& r, std::string_view typed) {
    // Accepts three forms, tried in this order: a typed short code, a bare long token, and a whole
    // enrol code as the QR image carries it. Only the last holds an address and a pin to compare
    // with this till.
    cv::fleet::NormalisedShortCode code = cv::fleet::normaliseShortCode(typed);
    std::optional<std::string> token;
    if (code.valid) {
      // Only short codes count against the limit, being short enough to guess; it is charged
      // before the lookup, so wrong codes count too.
      if (!limiter_->allow(sourceOf(r))) {
        http::PlainError(w, "too many pairing attempts; wait a minute and try again", 429);
        return std::nullopt;
      }
      token = tokens_->resolveShort(code.code);
    } else if (cv::fleet::looksLikeLongToken(typed)) {
      token = std::string(typed);
    } else if (auto decoded = cv::fleet::decodeEnrollCode(typed); decoded && namesThisTill(*decoded, r)) {
      token = decoded->token;
    }
    // Checks the token without spending it; enroll takes it later, inside its transaction.
    if (!token || !tokens_->valid(*token)) {
      http::PlainError(w, kBadToken, 403);
      return std::nullopt;
    }
    return token;
  }

  // Held by reference, as is links_, so both objects must outlive the router that keeps the
  // handlers.
  const Deps& deps_;
  const FleetServices& links_;
  // Shared with whoever passed the store in or takes it from registerSyncAPI, so a token they
  // issue there is valid here.
  std::shared_ptr<enrolTokens> tokens_;
  std::shared_ptr<pairRateLimiter> limiter_;
  // When a call returns false the refusal is already written, and the handler must just return.
  apiGate manager_;
};

}  // namespace

// A caller that passes its own store or limiter shares it with these routes; a null one is
// replaced by a fresh one. The returned store is the one in use either way.
std::shared_ptr<enrolTokens> registerSyncAPI(auth::Router& router, const Deps& deps, const FleetServices& links,
                                             std::shared_ptr<enrolTokens> tokens,
                                             std::shared_ptr<pairRateLimiter> limiter) {
  if (!tokens) tokens = std::make_shared<enrolTokens>();
  if (!limiter) limiter = newPairRateLimiter();
  // tokens is copied, not moved, because it is still returned below.
  auto routes = std::make_shared<syncRoutes>(deps, links, tokens, std::move(limiter));
  auto on = [&](std::string_view pattern, void (syncRoutes::*fn)(http::ResponseWriter&, http::Request&),
                const auth::RoutePolicy& policy) {
    // Each handler holds a copy of the shared pointer, which keeps the routes object alive after
    // this function returns.
    router.Handle(pattern, [routes, fn](http::ResponseWriter& w, http::Request& r) { ((*routes).*fn)(w, r); }, policy);
  };
  // On the kPeer routes the handlers themselves check the enrolment token or the bearer.
  const auth::RoutePolicy enrol{.access = auth::Access::kPeer, .body_cap = kEnrolBodyCap};
  const auth::RoutePolicy small{.access = auth::Access::kPeer, .body_cap = kSmallBodyCap};
  // The route asks for a signed-in user, and the handler's manager gate comes on top of that.
  on("POST /api/sync/enroll-token", &syncRoutes::enrollToken, auth::kSignedInRoute);
  on("POST /api/sync/enroll", &syncRoutes::enroll, enrol);
  on("POST /api/sync/enroll/withdraw", &syncRoutes::withdraw, small);
  on("GET /api/sync/snapshot", &syncRoutes::snapshot, small);
  on("GET /api/sync/ping", &syncRoutes::ping, small);
  return tokens;
}

}  // namespace cv::pages::fleet
