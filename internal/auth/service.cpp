/*
 * Signs staff in by PIN and keeps their sessions, storing only hashes of the tokens it hands out.
 * A PIN check takes a slot with beginAttempt and gives it back with endAttempt, and both feed one
 * failure count for the whole till that leads to lock-outs. FindUserByPIN goes through a keyed
 * index when its key can be loaded and otherwise tries the hash of every active user with a PIN.
 * Requests reach resolveHash, which ends idle sessions but lets boards go on with theirs. The
 * lock-out counts, the index key and the set of board-only sessions each have their own mutex.
 */
#include "internal/auth/service.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/pin.h"
#include "internal/auth/pin_index.h"
#include "internal/base/hex.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/identity/pin_index_repo.h"
#include "internal/logging/logger.h"
#include "internal/secrets/keystore.h"

namespace cv::auth {

const Error ErrInvalidPIN("invalid pin");
const Error ErrTooManyAttempts("too many failed attempts");
const Error ErrPINInUse("pin already in use");

namespace {

// How often a session's last-seen time is stamped: once a minute, or four
// times within a short idle limit so that activity is never missed by it.
std::chrono::nanoseconds touchInterval(std::chrono::nanoseconds limit) {
  constexpr std::chrono::nanoseconds kMinute = std::chrono::seconds(60);
  if (limit <= std::chrono::nanoseconds::zero()) return kMinute;
  // An idle limit of 2 minutes gives a stamp every 30 seconds; from 4 minutes up it is one a
  // minute. A limit of zero means no idle lock and also gives a minute.
  return std::min(kMinute, limit / 4);
}

User userOf(const identity::SessionRow& row) { return User{row.UserID, row.Username, row.DisplayName, row.Role}; }
User userOf(const identity::UserRow& row) { return User{row.ID, row.Username, row.DisplayName, row.Role}; }

}  // namespace

// Hashes the token's hex text, not the bytes behind it, so every lookup must pass the token
// exactly as it was issued. A plain hash is enough here because tokens are 32 random bytes, unlike
// PINs, which are few enough to try.
std::string hashToken(std::string_view token) { return SHA256Hex(token); }

bool User::IsManager() const { return Role == kRoleManager || Role == kRoleAdmin || Role == kRoleSuperAdmin; }

Service::Service(db::DB& db) : repo_(db) {}
Service::~Service() = default;

std::shared_ptr<Service> NewService(db::DB& db) { return std::make_shared<Service>(db); }

// A negative setting counts as 0, which turns the idle lock off.
void Service::SetIdleLockMinutes(int64_t minutes) { idle_lock_minutes_.store(std::max<int64_t>(minutes, 0)); }

void Service::SetIdleLockAudit(IdleLockHook hook) {
  // An empty hook is ignored and leaves the one set before in place.
  if (hook) on_idle_lock_.store(std::make_shared<const IdleLockHook>(std::move(hook)));
}

void Service::SetAnonymousRootRedirect(RootRedirectHook hook) {
  if (hook) anonymous_root_redirect_.store(std::make_shared<const RootRedirectHook>(std::move(hook)));
}

std::string Service::AnonymousRootTarget(const Context& ctx) const {
  // The loaded pointer keeps the hook alive while it runs, even when another thread sets a new one
  // meanwhile.
  if (auto hook = anonymous_root_redirect_.load()) {
    std::string target = (*hook)(ctx);
    if (!target.empty()) return target;
  }
  return "/login";
}

void Service::callIdleLockHook(const Context& ctx, std::string_view user_id) const {
  if (auto hook = on_idle_lock_.load()) (*hook)(ctx, user_id);
}

// --- Lock-out ------------------------------------------------------------------

Service::Attempt Service::beginAttempt() {
  // Every granted attempt must be followed by exactly one endAttempt, or in_flight_ stays raised
  // and leaves fewer attempts for everyone.
  std::lock_guard lock(mu_);
  Time now = clock::Now();
  // A default Time stands for no failure yet. After a long enough quiet gap both counts start
  // over, so the next lock-out is a short one again.
  if (last_failure_ != Time{} && now - last_failure_ > kLockoutForgetGap) {
    failures_ = 0;
    lockouts_ = 0;
  }
  // Checks in flight count against the five, so parallel guesses cannot
  // overshoot a lock-out.
  if (now < locked_to_ || failures_ + in_flight_ >= kLockoutFailures) return Attempt::kRefused;
  ++in_flight_;
  return Attempt::kGranted;
}

std::optional<Time> Service::LockedUntil() const {
  std::lock_guard lock(mu_);
  if (clock::Now() < locked_to_) return locked_to_;
  return std::nullopt;
}

void Service::endAttempt(bool success) {
  std::lock_guard lock(mu_);
  --in_flight_;
  // A right PIN forgets nothing: otherwise typing one's own PIN between
  // guesses would reopen unlimited guessing at another person's.
  if (!success) failLocked(clock::Now());
}

// The caller holds mu_.
void Service::failLocked(Time now) {
  if (last_failure_ != Time{} && now - last_failure_ > kLockoutForgetGap) {
    lockouts_ = 0;
    failures_ = 0;
  }
  last_failure_ = now;
  if (++failures_ < kLockoutFailures) return;
  // The length doubles with each lock-out: the base, then 2 times, then 4 times the base. Once it
  // reaches the maximum, lockouts_ stops growing, which also keeps the shift small.
  auto length = std::chrono::duration_cast<std::chrono::seconds>(kLockoutBase * (int64_t{1} << lockouts_));
  if (length < kLockoutMax) {
    ++lockouts_;
  } else {
    length = kLockoutMax;
  }
  locked_to_ = now + length;
  // The count starts over, so after the lock-out ends it takes a full run of failures to bring the
  // next, longer one.
  failures_ = 0;
}

// For a PIN that was right but not good enough for the purpose. Its attempt has already ended as a
// success, so this adds the failure and leaves in_flight_ alone.
void Service::recordFailure() {
  std::lock_guard lock(mu_);
  failLocked(clock::Now());
}

// --- PIN index -------------------------------------------------------------------

void Service::UsePINIndexKeyFile(std::string path) {
  std::lock_guard lock(pin_key_mu_);
  pin_keys_ = std::make_unique<secrets::KeyStore>(std::move(path), nullptr);
  // Dropping the cached key makes the next use load it from the new path, and its warnings may be
  // logged afresh.
  pin_key_.reset();
  pin_key_told_ = false;
}

std::optional<Service::pinIndexKey> Service::indexKey(const Context& ctx) const {
  // Held through the load, so that two first sign-ins at once share one load of the key.
  std::lock_guard lock(pin_key_mu_);
  // Gives the cached key, or nothing when no key file was set, in which case sign-in tries every
  // hash.
  if (pin_key_ || !pin_keys_) return pin_key_;
  std::error_code ec;
  // Must be asked before Load, which makes the file when it is missing. An error while looking
  // counts as existing, so that no loss is reported on a guess.
  const bool existed = std::filesystem::exists(pin_keys_->path(), ec) || ec;
  auto key = pin_keys_->Load(ctx);
  if (!key) {
    if (!pin_key_told_) {
      logging::L().Warnf("auth: PIN index key {} cannot be used ({}); sign-in tries every PIN hash", pin_keys_->path(),
                         key.error());
    }
    // Only the warning is remembered, not the failure: the next call tries to load the key again.
    pin_key_told_ = true;
    return std::nullopt;
  }
  if (!existed && !pin_key_told_) {
    // Rows under the lost key name nobody now; each user is found by the
    // hash until the next sign-in writes the row again.
    auto any = identity::PINIndexRepo().Any(ctx, repo_.handle());
    // A new key on a till with no index rows is a plain first start and is not worth a warning.
    // When the query fails, the warning is given.
    if (!any || *any) {
      logging::L().Warnf("auth: PIN index key {} was missing; a new one was made, and staff are found by trying their "
                         "PIN hashes until each signs in once",
                         pin_keys_->path());
      pin_key_told_ = true;
    }
  }
  pin_key_ = pinIndexKey{*key, PINIndexKeyID(*key)};
  // Wipes this local copy once the cached one and its id have been made from it.
  OPENSSL_cleanse(key->data(), key->size());
  return pin_key_;
}

Status Service::IndexPIN(const Context& ctx, db::Querier& q, std::string_view user_id, std::string_view pin,
                         std::string_view pin_hash) const {
  auto key = indexKey(ctx);
  // The index only makes sign-in quicker, so doing without a key is no error.
  if (!key) return Ok();
  return identity::PINIndexRepo().Put(ctx, q, user_id, PINTag(key->key, pin), key->id, pin_hash);
}

Result<std::optional<identity::UserRow>> Service::FindUserByPIN(const Context& ctx, std::string_view pin) const {
  // An impossible PIN is answered as nobody's before any key derivation is paid for. An empty
  // result means no match; an error means the search itself failed.
  if (!ValidPIN(pin)) return std::optional<identity::UserRow>{};
  if (auto key = indexKey(ctx)) {
    const std::string tag = PINTag(key->key, pin);
    auto candidates = identity::PINIndexRepo().Candidates(ctx, repo_.handle(), tag, key->id);
    if (!candidates) return Fail(candidates.error());
    std::vector<std::string> hashes;
    hashes.reserve(candidates->size());
    // Keeps the order of the candidates, because MatchPIN answers with a position that is used to
    // pick the user.
    for (const auto& c : *candidates) hashes.push_back(c.User.PinHash);
    // A tag signs nobody in by itself: the PIN is still checked against the stored hash of each
    // candidate.
    auto at = MatchPIN(pin, hashes);
    if (!at) return std::optional<identity::UserRow>{};
    auto& found = (*candidates)[*at];
    // Found by hash without an index row under this key. Writing the row now makes the next
    // sign-in quick, and failing to write it does not spoil this one.
    if (!found.Indexed) {
      if (auto st = identity::PINIndexRepo().Put(ctx, repo_.handle(), found.User.ID, tag, key->id, found.User.PinHash);
          !st) {
        logging::L().Warnf("auth: PIN index row of user {} not written: {}", found.User.ID, st.error());
      }
    }
    return std::optional<identity::UserRow>(std::move(found.User));
  }
  // The slow way without an index key: one derivation for each user until a match, shared among
  // threads by MatchPIN.
  auto users = repo_.ListActiveUsersWithPIN(ctx, repo_.handle());
  if (!users) return Fail(users.error());
  std::vector<std::string> hashes;
  hashes.reserve(users->size());
  for (const auto& u : *users) hashes.push_back(u.PinHash);
  auto at = MatchPIN(pin, hashes);
  if (!at) return std::optional<identity::UserRow>{};
  return std::optional<identity::UserRow>(std::move((*users)[*at]));
}

Result<identity::UserRow> Service::checkPIN(const Context& ctx, std::string_view pin) {
  // Refused before any lookup, so a locked till spends no derivations on guesses.
  if (beginAttempt() == Attempt::kRefused) return Fail(ErrTooManyAttempts);
  auto found = FindUserByPIN(ctx, pin);
  // Comes before the returns below so that the slot is given back on every path. A search that
  // failed with an error counts as a failed attempt too.
  endAttempt(found && found->has_value());
  if (!found) return Fail(found.error());
  if (!found->has_value()) return Fail(ErrInvalidPIN);
  return std::move(**found);
}

Result<Service::LoginResult> Service::Login(const Context& ctx, std::string_view pin) {
  auto row = checkPIN(ctx, pin);
  if (!row) return Fail(row.error());
  auto token = CreateSession(ctx, row->ID);
  if (!token) return Fail(token.error());
  // The one time the token leaves in readable form; the database has only its hash.
  return LoginResult{userOf(*row), std::move(*token)};
}

Result<User> Service::AuthorizeManager(const Context& ctx, std::string_view pin) {
  auto row = checkPIN(ctx, pin);
  if (!row) return Fail(row.error());
  // By now checkPIN has booked a success, which is why a PIN without manager rights needs its
  // failure added by hand.
  User u = userOf(*row);
  if (!u.IsManager()) {
    // Answered exactly like a PIN of nobody, so the dialog does not tell
    // whose PIN a guess was.
    recordFailure();
    return Fail(ErrInvalidPIN);
  }
  return u;
}

Result<std::string> Service::CreateSession(const Context& ctx, std::string_view user_id) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(Error("session token: random source failed"));
  // 32 bytes give a token of 64 hex digits.
  std::string token = HexEncode(std::span<const unsigned char>(raw, sizeof raw));
  Time now = clock::Now();
  auto inserted = repo_.InsertSession(ctx, repo_.handle(), hashToken(token), user_id, now + kSessionLifetime);
  if (!inserted) return Fail(inserted.error());
  // Clearing old sessions rides along with sign-in, so it needs no timer of its own.
  repo_.PurgeDeadSessions(ctx, repo_.handle(), now - kSessionPurgeAge)
      .Ignore("the next sign-in purges again; a dead session is refused whether purged or not");
  return token;
}

Status Service::VerifyUserPIN(const Context& ctx, std::string_view user_id, std::string_view pin) {
  // Finds whose PIN this is and then compares the person, so a wrong PIN and another person's PIN
  // give the same error.
  auto row = checkPIN(ctx, pin);
  if (!row) return Fail(row.error());
  if (row->ID != user_id) {
    // Another person's PIN is no proof of this one, and says nothing of whose it is.
    recordFailure();
    return Fail(ErrInvalidPIN);
  }
  return Ok();
}

Result<std::string> Service::IssuePersonProof(const Context& ctx, std::string_view user_id, std::string_view pin,
                                              std::string_view till_id) {
  // Tested before the PIN, so a call without a till id uses up no attempt.
  if (till_id.empty()) return Fail(Error("person proof: till id is required"));
  if (auto st = VerifyUserPIN(ctx, user_id, pin); !st) return Fail(st.error());
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(Error("person proof: random source failed"));
  std::string token = HexEncode(std::span<const unsigned char>(raw, sizeof raw));
  // The proof is tied to both the person and the till, and PersonProofHolds asks for the same
  // pair. It lasts as long as a session would.
  if (auto st = repo_.InsertPersonProof(ctx, repo_.handle(), hashToken(token), user_id, till_id,
                                        clock::Now() + kSessionLifetime);
      !st) {
    return Fail(st.error());
  }
  return token;
}

Result<bool> Service::PersonProofHolds(const Context& ctx, std::string_view user_id, std::string_view till_id,
                                       std::string_view token) {
  if (token.empty()) return false;
  return repo_.PersonProofHolds(ctx, repo_.handle(), hashToken(token), user_id, till_id);
}

// --- Sessions --------------------------------------------------------------------

bool Service::markBoard(const std::string& hash) {
  std::lock_guard lock(board_mu_);
  // True only for the caller that added the hash. resolveHash relies on this to report an idle
  // session once, even when several board requests arrive together.
  return board_only_.insert(hash).second;
}

bool Service::unmarkBoard(const std::string& hash) {
  std::lock_guard lock(board_mu_);
  return board_only_.erase(hash) > 0;
}

std::optional<User> Service::ResolveFor(const Context& ctx, std::string_view token, bool touch, bool board) {
  if (token.empty()) return std::nullopt;
  return resolveHash(ctx, hashToken(token), touch, board);
}

std::optional<User> Service::resolveHash(const Context& ctx, const std::string& hash, bool touch, bool board) {
  const std::chrono::nanoseconds limit = std::chrono::minutes(idle_lock_minutes_.load());
  auto row = repo_.LookupSession(ctx, repo_.handle(), hash);
  // When the database cannot answer, the request counts as signed out, but the board mark stays
  // because the session may still be live.
  if (!row) return std::nullopt;
  if (!row->has_value()) {
    // A session that is gone takes its mark with it, so the set does not keep hashes of dead
    // sessions.
    unmarkBoard(hash);
    return std::nullopt;
  }
  const identity::SessionRow& s = **row;
  User user = userOf(s);

  bool marked;
  {
    // Held for the look-up alone, not across the database calls and hooks below.
    std::lock_guard lock(board_mu_);
    marked = board_only_.contains(hash);
  }
  if (marked) {
    // A marked session is already idle and lives on for boards only. A board request passes
    // without a touch, so it never revives the session; any other request ends it. If the idle
    // lock has been turned off since, the mark is dropped and the session goes on as usual.
    if (limit != std::chrono::nanoseconds::zero() && board) return user;
    unmarkBoard(hash);
    if (limit != std::chrono::nanoseconds::zero()) {
      // The audit row was written when the board went idle.
      if (auto st = repo_.RevokeSession(ctx, repo_.handle(), hash); !st)
        logging::L().Warnf("auth: end idle session: {}", st.error());
      return std::nullopt;
    }
  }

  auto idle = clock::Now() - s.LastSeenAt;
  // With a limit of 10 minutes and 11 idle, a normal request revokes the session, runs the hook
  // and gets nobody. A board request marks it, runs the hook and gets its user; the next normal
  // request then ends it without a second hook call.
  if (limit > std::chrono::nanoseconds::zero() && idle > limit) {
    if (!board) {
      if (auto st = repo_.RevokeSession(ctx, repo_.handle(), hash); !st)
        logging::L().Warnf("auth: end idle session: {}", st.error());
      callIdleLockHook(ctx, user.ID);
      return std::nullopt;
    }
    if (markBoard(hash)) callIdleLockHook(ctx, user.ID);
    return user;
  }
  // Stamps only when the last stamp is old enough, which spares a database write on most requests.
  if (touch && idle >= touchInterval(limit))
    repo_.TouchSession(ctx, repo_.handle(), hash).Ignore("a missed touch only brings the idle lock a little sooner");
  return user;
}

Service::SessionChecker Service::SessionCheck(std::string_view token) {
  if (token.empty()) return [](const Context&) { return std::optional<User>(); };
  // The checker keeps the hash, not the token, and it holds this service by pointer, so the
  // service must outlive it. It never touches the session, so checking does not count as activity,
  // and it ends an idle one like any normal request.
  return [this, hash = hashToken(token)](const Context& ctx) { return resolveHash(ctx, hash, false, false); };
}

std::optional<std::string> Service::IdleLock(const Context& ctx, std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string hash = hashToken(token);
  unmarkBoard(hash);
  // Read before the revoke, because the hook and the caller need the user's id. A token without a
  // session locks nothing and runs no hook.
  auto row = repo_.LookupSession(ctx, repo_.handle(), hash);
  if (!row || !row->has_value()) return std::nullopt;
  if (auto st = repo_.RevokeSession(ctx, repo_.handle(), hash); !st)
    logging::L().Warnf("auth: end locked session: {}", st.error());
  callIdleLockHook(ctx, (*row)->UserID);
  return (*row)->UserID;
}

void Service::Logout(const Context& ctx, std::string_view token) {
  if (token.empty()) return;
  std::string hash = hashToken(token);
  // Signing out does not run the idle hook, as nobody was locked out by idleness.
  unmarkBoard(hash);
  if (auto st = repo_.RevokeSession(ctx, repo_.handle(), hash); !st)
    logging::L().Warnf("auth: sign out: {}", st.error());
}

// --- Own PIN, permissions, first run -----------------------------------------------

Status Service::CheckPINFree(const Context& ctx, std::string_view actor_id, std::string_view user_id,
                             std::string_view pin) {
  if (beginAttempt() == Attempt::kRefused) return Fail(ErrTooManyAttempts);
  auto found = FindUserByPIN(ctx, pin);
  // The user's own present PIN counts as free, so setting it again is allowed.
  bool taken = found && found->has_value() && (*found)->ID != user_id;
  // A taken PIN is booked as a failed attempt. Without that, asking for one new PIN after another
  // would find other people's PINs with no lock-out.
  endAttempt(found && !taken);
  if (!found) return Fail(found.error());
  if (!taken) return Ok();
  // The row never carries the PIN or whose it is: only who asked, for whom.
  auto st = audit::AuditRepo().InsertAudit(ctx, repo_.handle(),
                                           {.ActorID = actor_id,
                                            .EntityType = "user",
                                            .EntityID = user_id,
                                            .Action = "pin_in_use_refused",
                                            .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                           nlohmann::json());
  // A lost audit row is logged but does not change the answer.
  if (!st) logging::L().Errorf("auth: audit of a refused PIN for user {}: {}", user_id, st.error());
  return Fail(ErrPINInUse);
}

Status Service::ChangeOwnPINVia(const Context& ctx, std::string_view user_id, std::string_view current_pin,
                                std::string_view new_pin, const PINStore& store) {
  if (beginAttempt() == Attempt::kRefused) return Fail(ErrTooManyAttempts);
  auto user = repo_.GetUser(ctx, repo_.handle(), user_id);
  // Checked against this user's own hash alone, so the index is not needed. The order of the tests
  // matters: the row must exist before its hash is read, and a user without a PIN can never be
  // verified.
  bool verified = user && user->has_value() && !(*user)->PinHash.empty() && VerifyPIN(current_pin, (*user)->PinHash);
  endAttempt(verified);
  if (!user) return Fail(user.error());
  if (!verified) return Fail(ErrInvalidPIN);
  // Judged only after the current PIN has been proved, so that a caller without it learns nothing
  // about the new one.
  if (!ValidPIN(new_pin)) return Fail(ErrPINFormat);
  // Takes an attempt of its own, so the first one has to be ended before this call.
  if (auto st = CheckPINFree(ctx, user_id, user_id, new_pin); !st) return st;
  auto hash = HashPIN(new_pin);
  if (!hash) return Fail(hash.error());
  // A given store saves the hash in place of the direct write, and its error stops the change
  // before any session is ended.
  if (store) {
    if (auto st = store(ctx, user_id, *hash); !st) return st;
  } else if (auto st = repo_.SetUserPIN(ctx, repo_.handle(), user_id, *hash); !st) {
    return st;
  }
  // The PIN has been changed by now, so a missing index row is only logged: the user can still be
  // found by hash.
  if (auto st = IndexPIN(ctx, repo_.handle(), user_id, new_pin, *hash); !st) {
    logging::L().Warnf("auth: PIN index row of user {} not written: {}", user_id, st.error());
  }
  // Ends every session of the user, including the one that asked for the change, so the new PIN is
  // needed to go on.
  return repo_.RevokeUserSessions(ctx, repo_.handle(), user_id);
}

Result<bool> Service::Can(const Context& ctx, const User& user, std::string_view action) const {
  // Rights hang on the role, so two users of the same role get the same answer.
  return repo_.HasPermission(ctx, repo_.handle(), user.Role, action);
}

namespace {

// The coarse monotonic clock (a few milliseconds) is plenty for a second,
// and the sign-in page asks on every request.
int64_t coarseNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

// Reads the remembered answer without touching the database. False means only that nothing recent
// is known.
bool Service::SignInKnown() const { return coarseNowNs() < sign_in_known_until_.load(std::memory_order_relaxed); }

Result<bool> Service::NeedsFirstBoot(const Context& ctx) const {
  const int64_t now = coarseNowNs();
  if (now < sign_in_known_until_.load(std::memory_order_relaxed)) return false;
  auto any = repo_.AnyActiveUserWithPIN(ctx, repo_.handle());
  if (!any) return Fail(any.error());
  // Only a yes is remembered, and for one second. A till without any PIN is asked about afresh
  // each time, so the first PIN ends the first run at once. Relaxed order is enough because the
  // number stands alone and no other data is read on the strength of it.
  if (*any) sign_in_known_until_.store(now + std::chrono::nanoseconds(std::chrono::seconds(1)).count(), std::memory_order_relaxed);
  return !*any;
}

}  // namespace cv::auth
