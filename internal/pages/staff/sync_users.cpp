// The main till's side of staff changes made on another till: the change is
// decided here again, on this till's own users, as if the acting user had
// made it at this till. Every change, switching an account on or off
// included, also needs the actor's own proof, checked here: their PIN, or the
// proof this till handed the other till when they signed in there with it. A
// till holding a bearer cannot make a manager, give someone a PIN, raise a
// role or switch an account off by naming a user; the audit row names the
// person proven and the till. The proof route hands those proofs out, the PIN
// checked under the sign-in lock-out.

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/storage_error.h"
#include "internal/identity/roles.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/person_proof.h"
#include "internal/pages/staff/staff_rules.h"
#include "internal/pages/staff/user_sync.h"
#include "internal/pages/sync_apply.h"
#include "internal/syncstore/apply_keys.h"
#include "platform/http/http.h"

namespace cv::pages::staff {

namespace {

using nlohmann::json;

constexpr int64_t kUsersBodyCap = 16 * 1024;

// Reads an optional field: "  ann " becomes "ann", while a missing key or a number becomes "".
// Later checks therefore only have to test for empty.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? std::string(TrimSpace(it->get<std::string>())) : std::string();
}

// The answer tells whether a PIN is set but never includes the hash.
json userJSON(const identity::UserRow& u) {
  return json{{"id", u.ID},     {"username", u.Username}, {"display_name", u.DisplayName},
              {"role", u.Role}, {"active", u.IsActive},   {"has_pin", !u.PinHash.empty()}};
}

// Handles one apply request. run() reads the request and fills till_, c_ and actor_, then create()
// or change() does the work. A helper that returns false has already written the response, so its
// caller must return without writing another. The object keeps references to the request and the
// deps and must not outlive the handler call.
class usersApply {
 public:
  usersApply(http::ResponseWriter& w, http::Request& r, const Deps& deps)
      : w_(w), r_(r), deps_(deps), repo_(deps.AuthSvc->Repo()), ctx_(r.context()) {}

  void run() {
    auto till = acceptApplyTill(w_, r_, deps_, false);
    if (!till) return;
    till_ = std::move(*till);
    auto body = http::ReadAll(r_.body(), kUsersBodyCap);
    // Parsing with exceptions off yields a discarded value for broken JSON, and a failed read
    // yields null. Neither is an object, so both end in the same 400.
    json in = body ? json::parse(*body, nullptr, false) : json();
    // "active" may be absent, null or a boolean. A value such as 1 or "yes" is refused instead of
    // being taken as absent.
    if (!in.is_object() || (in.contains("active") && !in["active"].is_null() && !in["active"].is_boolean())) {
      return writeSyncError(w_, 400, "invalid_body", "invalid body");
    }
    // The PIN is the one text taken without trimming, so it reaches the proof check exactly as
    // typed. A value that is not a string counts as no PIN.
    c_ = {.Op = text(in, "op"), .UserID = text(in, "user_id"), .Username = text(in, "username"),
          .DisplayName = text(in, "display_name"), .Role = text(in, "role"), .PinHash = text(in, "pin_hash"),
          .ActorID = text(in, "actor_id"), .ActorPIN = in.value("actor_pin", json()).is_string()
                                                          ? in["actor_pin"].get<std::string>() : std::string(),
          .IdempotencyKey = text(in, "idempotency_key")};
    actor_proof_ = text(in, "actor_proof");
    // Indexing a missing key adds a null, which is no boolean, so c_.Active stays unset. Unset and
    // false must stay distinct, because false switches an account off.
    if (in["active"].is_boolean()) c_.Active = in["active"].get<bool>();
    // Past this check Op is one of four values; change() relies on that when its last branch
    // treats everything left as set_active.
    if (c_.Op != "create" && c_.Op != "set_pin" && c_.Op != "set_role" && c_.Op != "set_active") {
      return writeSyncError(w_, 400, "invalid_op", "unknown op");
    }
    if (c_.ActorID.empty()) return writeSyncError(w_, 400, "unknown_actor", "actor_id required");
    // Only the actor's id is taken from the request. Role and active flag come from this till's
    // own record, and the permission check uses those.
    auto actor = repo_.GetUser(ctx_, *deps_.Db, c_.ActorID);
    if (!actor) {
      logging::L().Errorf("sync users {} from {}: actor lookup: {}", c_.Op, till_.Name, actor.error());
      return writeSyncError(w_, 500, "server_error", "server error");
    }
    if (!*actor) return writeSyncError(w_, 400, "unknown_actor", "unknown actor");
    actor_ = **actor;
    // An empty hash passes here because a create may leave the PIN out; set_pin refuses it later.
    if (!c_.PinHash.empty() && !auth::ValidatePINHash(c_.PinHash)) {
      return writeSyncError(w_, 400, "invalid_pin_hash", "pin_hash is not a valid PIN hash");
    }
    if (c_.Op == "create") return create();
    change();
  }

 private:
  // True only for a role that may be given. An unknown role is answered with 400 and a store error
  // through serverError().
  bool assignable(std::string_view role) {
    auto ok = isAssignableUserRole(ctx_, repo_, role);
    if (!ok) {
      serverError("role check", ok.error());
      return false;
    }
    if (!*ok) writeSyncError(w_, 400, "invalid_role", "invalid role");
    return *ok;
  }

  // The permission of the actor as this till holds it, then the actor's own
  // proof: every change rests on the person.
  bool permitted(const identity::UserRow& target) {
    auto ok = authorizeUserChange(ctx_, repo_, c_.Op, c_.Role, actor_, target);
    if (!ok) {
      logging::L().Errorf("sync users {} from {}: permission check: {}", c_.Op, till_.Name, ok.error());
      writeSyncError(w_, 500, "server_error", "server error");
      return false;
    }
    if (!*ok) {
      logging::L().Infof("sync users: {} by {} ({}) refused as forbidden, from {}", c_.Op, actor_.ID, actor_.Role,
                         till_.Name);
      writeSyncError(w_, 403, "forbidden", "actor may not make this change");
      return false;
    }
    // A missing right answers "forbidden" and a missing proof "proof_required", so the sending
    // till can tell when asking for the PIN would help.
    auto proven = personProven(ctx_, deps_, till_, actor_.ID, c_.ActorPIN, actor_proof_);
    if (!proven) {
      logging::L().Errorf("sync users {} from {}: proof check: {}", c_.Op, till_.Name, proven.error());
      writeSyncError(w_, 500, "server_error", "server error");
      return false;
    }
    if (*proven) return true;
    logging::L().Infof("sync users: {} by {} ({}) refused from {} — no proof of the actor", c_.Op, actor_.ID,
                       actor_.Role, till_.Name);
    writeSyncError(w_, 403, "proof_required", "the change needs the actor's PIN or sign-in proof");
    return false;
  }

  void create() {
    // A resent create is answered from the stored response before anything else is checked.
    // Without this, a till that lost the first answer for "ann" and sent it again would get 409
    // username_taken for the account it had just made. Keys are looked up per till, so two tills
    // using the same key do not collide.
    if (!c_.IdempotencyKey.empty()) {
      auto seen = syncstore::ApplyKeysRepo().Find(ctx_, *deps_.Db, till_.ID, c_.IdempotencyKey);
      if (!seen) return serverError("idempotency check", seen.error());
      if (*seen) {
        w_.header().Set("Content-Type", "application/json");
        w_.WriteHeader((*seen)->Status);
        w_.Write((*seen)->Body).Ignore("the sending till hung up; it sends the change again");
        return;
      }
    }
    if (!assignable(c_.Role)) return;
    if (c_.Username.empty() || c_.DisplayName.empty()) {
      return writeSyncError(w_, 400, "required", "username and display_name required");
    }
    // There is no target yet, so an empty row is passed; the create rules look only at the actor
    // and the new role.
    if (!permitted({})) return;
    auto taken = repo_.UsernameTaken(ctx_, *deps_.Db, c_.Username);
    if (!taken) return serverError("username check", taken.error());
    if (*taken) return writeSyncError(w_, 409, "username_taken", "username taken");
    auto id = repo_.CreateUser(ctx_, *deps_.Db, c_.Username, c_.DisplayName, c_.Role);
    if (!id) return serverError("create", id.error());
    // From here on the audit row, the log lines and the read-back all refer to the new account,
    // replacing any user_id that was sent.
    c_.UserID = *id;
    // Without a hash the account is created with no PIN and the answer shows has_pin as false.
    if (!c_.PinHash.empty()) {
      if (auto st = repo_.SetUserPIN(ctx_, *deps_.Db, c_.UserID, c_.PinHash); !st) return serverError("set pin", st.error());
    }
    // The account is already stored at this point, so a failed audit insert is logged and the
    // create is still answered as done.
    if (auto st = audit(*deps_.Db, "user_create", json::object()); !st)
      logging::L().Warnf("audit user_create: {}", st.error());
    logging::L().Infof("sync users: created user {} ({}) from {}", c_.UserID, c_.Role, till_.Name);
    answerUser();
  }

  void change() {
    if (c_.UserID.empty()) return writeSyncError(w_, 400, "required", "user_id required");
    auto found = repo_.GetUser(ctx_, *deps_.Db, c_.UserID);
    if (!found) return serverError("target lookup", found.error());
    if (!*found) return writeSyncError(w_, 404, "not_found", "user not found");
    // A copy from before the change: its role decides whether set_role has anything to do and
    // becomes "from" in the audit row.
    const identity::UserRow target = **found;
    // Checked ahead of the permission, so the sender gets "protected_user" whoever the actor is.
    // The kiosk account is held back only for set_role and can go on to set_pin and set_active.
    if (target.ID == kSystemAccountID || (target.ID == kKioskAccountID && c_.Op == "set_role")) {
      return writeSyncError(w_, 403, "protected_user", "this user cannot be changed");
    }
    if (!permitted(target)) return;
    // The role is checked after the permission here, so an actor without the right gets
    // "forbidden" even when the role does not exist.
    if (c_.Op == "set_role" && !assignable(c_.Role)) return;
    if (c_.Op == "set_pin") {
      if (c_.PinHash.empty()) return writeSyncError(w_, 400, "invalid_pin_hash", "pin_hash required");
      if (auto st = repo_.SetUserPIN(ctx_, *deps_.Db, target.ID, c_.PinHash); !st) {
        return serverError("set pin", st.error());
      }
      // Sessions opened with the old PIN should end with it. The new PIN is already stored, so a
      // failure here is only logged.
      if (auto st = repo_.RevokeUserSessions(ctx_, *deps_.Db, target.ID); !st)
        logging::L().Warnf("user sync: end {}'s sessions: {}", target.ID, st.error());
      if (auto st = audit(*deps_.Db, "user_pin_set", json::object()); !st)
        logging::L().Warnf("audit user_pin_set: {}", st.error());
    } else if (c_.Op == "set_role") {
      // Giving the role the user already has, say cashier to cashier, returns the current record
      // without a write, an audit row or an end to the sessions.
      if (c_.Role == target.Role) return answerUser();
      if (!guarded("set role", [&](db::Querier& tx) { return repo_.SetUserRoleGuarded(ctx_, tx, target.ID, c_.Role); },
                   "user_role_changed", json{{"from", target.Role}, {"to", c_.Role}})) {
        return;
      }
      if (auto st = repo_.RevokeUserSessions(ctx_, *deps_.Db, target.ID); !st)
        logging::L().Warnf("user sync: end {}'s sessions: {}", target.ID, st.error());
    } else {
      // A set_active without the flag is refused; reading it as false would switch the account off
      // by omission.
      if (!c_.Active) return writeSyncError(w_, 400, "required", "active required");
      bool on = *c_.Active;
      if (!guarded("set active", [&](db::Querier& tx) { return repo_.SetUserActiveGuarded(ctx_, tx, target.ID, on); },
                   on ? "user_activate" : "user_deactivate", json::object())) {
        return;
      }
      // Only switching off ends sessions, and only after guarded() has committed, so a refused
      // change leaves the user signed in.
      if (!on) {
        if (auto st = repo_.RevokeUserSessions(ctx_, *deps_.Db, target.ID); !st)
          logging::L().Warnf("user sync: end {}'s sessions: {}", target.ID, st.error());
      }
    }
    logging::L().Infof("sync users: {} applied to user {} from {}", c_.Op, target.ID, till_.Name);
    answerUser();
  }

  // The guarded write and its audit row in one transaction; false once answered.
  template <class Write>
  bool guarded(std::string_view step, const Write& write, std::string_view action, json data) {
    auto tx = deps_.Db->Begin(ctx_);
    if (!tx) {
      serverError("begin tx", tx.error());
      return false;
    }
    // The write has three outcomes: an error, a non-empty text naming the role that would be left
    // without an active holder, or an empty text when the change was made.
    auto refused = write(*tx);
    if (!refused) {
      serverError(step, refused.error());
      return false;
    }
    // If the write returns "admin", the sender gets the code "last_admin" and the message "would
    // leave no active admin".
    if (!refused->empty()) {
      writeSyncError(w_, 409, "last_" + *refused, "would leave no active " + *refused);
      return false;
    }
    // The audit row is written through the same transaction, and Commit is reached only when both
    // succeeded, so a change made here is not kept without its record.
    if (auto st = audit(*tx, action, std::move(data)); !st) {
      serverError("audit", st.error());
      return false;
    }
    if (auto st = tx->Commit(); !st) {
      serverError("commit", st.error());
      return false;
    }
    return true;
  }

  Status audit(db::Querier& q, std::string_view action, json data) {
    // These fields mark the row as coming from another till. The querier is a parameter so that
    // guarded() can pass its transaction while create() and set_pin pass the database itself.
    data["via"] = "till-sync";
    data["till"] = till_.Name;
    data["till_id"] = till_.ID;
    return audit::AuditRepo().InsertAudit(ctx_, q,
                                          {.ActorID = actor_.ID, .EntityType = "user", .EntityID = c_.UserID,
                                           .Action = action, .CreatedAt = FormatRFC3339Local(clock::Now())},
                                          data);
  }

  void answerUser() {
    // Reads the row again, so the answer shows what is stored now and not what was asked for.
    auto row = repo_.GetUser(ctx_, *deps_.Db, c_.UserID);
    if (!row || !*row) return serverError("read back", row ? Error("user gone") : row.error());
    json answer{{"data", userJSON(**row)}, {"error", nullptr}};
    // Only a successful create is remembered. A refused one leaves no key, so sending it again
    // gets a fresh decision.
    if (c_.Op == "create" && !c_.IdempotencyKey.empty()) {
      // The whole body is kept, with its "data" and "error" parts, because the replay in create()
      // writes it out unchanged. If storing it fails, the create still stands and is answered.
      if (auto st = syncstore::ApplyKeysRepo().Remember(ctx_, *deps_.Db, till_.ID, c_.IdempotencyKey,
                                                         {200, answer.dump()});
          !st) {
        logging::L().Warnf("sync users create from {}: remember idempotency key: {}", till_.Name, st.error());
      }
    }
    writeSyncData(w_, answer["data"]);
  }

  // The cause goes to the log, and the sender learns only whether the main till's disk is full
  // (507) or something else failed (500).
  void serverError(std::string_view step, const Error& err) {
    logging::L().Errorf("sync users {} for {} from {}: {}: {}", c_.Op, c_.UserID, till_.Name, step, err);
    if (db::IsNoSpace(err)) return writeSyncError(w_, 507, "storage_full", "the main till's disk is full");
    writeSyncError(w_, 500, "server_error", "server error");
  }

  http::ResponseWriter& w_;
  http::Request& r_;
  const Deps& deps_;
  const identity::AuthRepo& repo_;
  const Context& ctx_;
  // The members from here down start empty and are filled by run(); c_.UserID changes once more
  // when create() gets the new id.
  fleet::TillRow till_;
  identity::UserRow actor_;
  userChange c_;
  std::string actor_proof_;
};

// A person's proof for the till that asks: their PIN checked under the
// sign-in lock-out, answered with a token that proves them from that till.
// Without a user id the PIN names the user (a satellite, which holds no
// staff PINs, signs its staff in so).
void proof(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto till = acceptApplyTill(w, r, deps, true);
  if (!till) return;
  auto body = http::ReadAll(r.body(), 1024);
  json in = body ? json::parse(*body, nullptr, false) : json();
  // Unreadable, broken and PIN-less bodies all get the same 400, before any PIN attempt is made.
  if (!in.is_object() || !in.value("pin", json()).is_string()) return writeSyncError(w, 400, "invalid_body", "invalid body");
  const std::string pin = in["pin"].get<std::string>();
  std::string user = text(in, "user_id");
  // The PIN alone picks the user here. The steps below then run as if that user had been named,
  // including the check of the PIN against them.
  if (user.empty()) {
    auto owner = deps.AuthSvc->UserOfPIN(r.context(), pin);
    if (!owner) {
      if (Is(owner.error(), auth::ErrTooManyAttempts)) return writeSyncError(w, 429, "locked", "too many attempts");
      if (Is(owner.error(), auth::ErrInvalidPIN)) return writeSyncError(w, 403, "invalid_pin", "no user has this PIN");
      logging::L().Errorf("sync users proof from {}: {}", till->Name, owner.error());
      return writeSyncError(w, 500, "server_error", "server error");
    }
    user = owner->ID;
  }
  // The token is issued for this user and the asking till's id, and the PIN is checked in the same
  // call.
  auto token = deps.AuthSvc->IssuePersonProof(r.context(), user, pin, till->ID);
  if (!token) {
    if (Is(token.error(), auth::ErrTooManyAttempts)) return writeSyncError(w, 429, "locked", "too many attempts");
    if (Is(token.error(), auth::ErrInvalidPIN)) {
      logging::L().Infof("sync users: a sign-in proof for {} from {} refused — not their PIN", user, till->Name);
      return writeSyncError(w, 403, "invalid_pin", "not this user's PIN");
    }
    logging::L().Errorf("sync users proof for {} from {}: {}", user, till->Name, token.error());
    return writeSyncError(w, 500, "server_error", "server error");
  }
  // The user id is sent back because a till that sent only a PIN does not know whom it named. The
  // expiry is worked out here from this till's clock plus the session lifetime, and given in UTC.
  writeSyncData(w, json{{"user_id", user},
                        {"proof", *token},
                        {"expires_at", FormatRFC3339UTC(clock::Now() + auth::kSessionLifetime)}});
}

}  // namespace

// Both handlers keep a pointer to deps, so deps must live as long as the router. Each apply
// request gets its own usersApply, so no state carries over between requests.
void registerSyncUsers(auth::Router& router, const Deps& deps) {
  // The route's body cap is the same constant that run() reads with, so the two limits stay equal
  // when it changes.
  router.Handle("POST /api/sync/users/apply",
                [d = &deps](http::ResponseWriter& w, http::Request& r) { usersApply(w, r, *d).run(); },
                auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kUsersBodyCap});
  router.Handle("POST /api/sync/users/proof", [d = &deps](http::ResponseWriter& w, http::Request& r) { proof(w, r, *d); },
                auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = 1024});
}

}  // namespace cv::pages::staff
