#pragma once
// Who is signed in at this till server. The one Service of the process signs
// staff in by PIN under a process-wide lock-out, approves manager overrides,
// makes, resolves, touches and ends sessions, applies the idle lock (display
// boards keep showing on an idle session), changes a user's own PIN and
// answers the first-run question. Users, PIN hashes and sessions live in the
// database behind AuthRepo; the lock-out counters and display-board marks live
// in memory only and start empty with the process.
//
// Sessions are named by a token (64 hex digits) handed to the browser once;
// the store keeps only its SHA-256. Every operation is safe from any thread;
// PIN verification and store access never run under the lock-out mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/auth_repo.h"
#include "internal/identity/roles.h"

namespace cv::db {
class DB;
class Querier;
}

namespace cv::secrets {
class KeyStore;
}

namespace cv::auth {

using identity::kRoleAdmin;
using identity::kRoleCashier;
using identity::kRoleManager;
using identity::kRoleSuperAdmin;

// The operator signed in at the till, as every screen, permission check and
// audit row sees them. A plain value, copied freely.
struct User {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  // What the user may do comes from the role's grants in the store, never
  // from the name; cloud roles ("c_...") are ordinary names here.
  std::string Role;

  // Manager class: exactly "manager", "admin" or "super_admin", byte for
  // byte. Custom roles never are, whatever they grant.
  bool IsManager() const;

  bool operator==(const User&) const = default;
};

extern const Error ErrInvalidPIN;       // "invalid pin"
extern const Error ErrTooManyAttempts;  // "too many failed attempts"
extern const Error ErrPINInUse;         // "pin already in use"

// A session ends this long after it was made, however busy it is.
inline constexpr std::chrono::hours kSessionLifetime{12};
// Revoked sessions, and those expired this long ago, are purged at the next sign-in.
inline constexpr std::chrono::hours kSessionPurgeAge{24 * 7};

// The lock-out schedule: every fifth wrong PIN locks all PIN checks of the
// process, for 30 s doubled with each lock-out in a row up to 900 s; only a
// gap of more than an hour between two wrong PINs forgets them.
inline constexpr int kLockoutFailures = 5;
inline constexpr std::chrono::seconds kLockoutBase{30};
inline constexpr std::chrono::seconds kLockoutMax{900};
inline constexpr std::chrono::seconds kLockoutForgetGap{3600};

// The store's form of a session token: SHA-256 of its text, 64 lower-case hex digits.
std::string hashToken(std::string_view token);

class Service {
 public:
  using IdleLockHook = std::function<void(const Context& ctx, std::string_view user_id)>;
  using RootRedirectHook = std::function<std::string(const Context& ctx)>;
  // Writes a user's new PIN hash (on an additional till: through the main till).
  using PINStore = std::function<Status(const Context& ctx, std::string_view user_id, std::string_view pin_hash)>;
  // Re-checks a session later on (long-running jobs): the user while it lives.
  using SessionChecker = std::function<std::optional<User>(const Context& ctx)>;

  struct LoginResult {
    User user;
    std::string token;  // for the "cv_session" cookie; never stored
  };

  // Idle lock off, no hooks, report sink off, no lock-out. db must outlive it.
  explicit Service(db::DB& db);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  identity::AuthRepo& Repo() { return repo_; }

  // --- Settings ------------------------------------------------------------

  // A negative limit is stored as 0 (idle lock off).
  void SetIdleLockMinutes(int64_t minutes);
  int64_t IdleLockMinutes() const { return idle_lock_minutes_.load(); }
  // An empty hook is ignored: the previous one stays.
  void SetIdleLockAudit(IdleLockHook hook);
  void SetAnonymousRootRedirect(RootRedirectHook hook);
  // Where a request for "/" without a session goes: the hook's answer, else "/login".
  std::string AnonymousRootTarget(const Context& ctx) const;
  // Policy-violation reports may then be posted without a session. There is
  // no way back.
  void EnableCSPReportSink() { csp_report_sink_.store(true); }
  bool CSPReportSink() const { return csp_report_sink_.load(); }

  // --- PIN index -------------------------------------------------------------

  // From now on a PIN finds its user by the PIN's keyed tag (pin_index.h),
  // the key kept in the file at path and made there when missing. A key file
  // that cannot be read (or is not a key) is never replaced: every hash is
  // tried instead, as when this is never called, and the log says so once.
  void UsePINIndexKeyFile(std::string path);
  // Records the tag of pin for user_id, whose stored hash pin_hash was just
  // made from it; nothing while there is no key. A row left out only costs
  // the user's next sign-in the hash check that writes it.
  Status IndexPIN(const Context& ctx, db::Querier& q, std::string_view user_id, std::string_view pin,
                  std::string_view pin_hash) const;

  // --- Sign-in and manager override ----------------------------------------

  // The active user whose PIN hash the PIN matches; nothing for a PIN that
  // breaks the PIN rule (without a store read). With the index key only the
  // users the PIN's tag names, and those the index knows nothing of, are
  // tried; a user found that way enters the index. Not counted by the
  // lock-out.
  Result<std::optional<identity::UserRow>> FindUserByPIN(const Context& ctx, std::string_view pin) const;
  // A PIN check under the lock-out, then a new session for its user. Errors:
  // ErrTooManyAttempts, ErrInvalidPIN, the store's.
  Result<LoginResult> Login(const Context& ctx, std::string_view pin);
  // A PIN check under the lock-out that only a manager-class user passes; any
  // other user's PIN counts as a wrong PIN and is ErrInvalidPIN.
  Result<User> AuthorizeManager(const Context& ctx, std::string_view pin);
  // A new session token for the user, live for kSessionLifetime.
  Result<std::string> CreateSession(const Context& ctx, std::string_view user_id);

  // --- A person's proof for another till -------------------------------------

  // On the main till, for a till that follows it: the PIN is checked under
  // the lock-out and must be this user's (any other PIN counts as a wrong
  // one, ErrInvalidPIN); then a proof token for user and till, live for
  // kSessionLifetime and ended with the user's sessions.
  Result<std::string> IssuePersonProof(const Context& ctx, std::string_view user_id, std::string_view pin,
                                       std::string_view till_id);
  // Whether the token is a live proof of that active user from that till.
  Result<bool> PersonProofHolds(const Context& ctx, std::string_view user_id, std::string_view till_id,
                                std::string_view token);
  // The PIN checked under the lock-out: it must be this active user's.
  Status VerifyUserPIN(const Context& ctx, std::string_view user_id, std::string_view pin);
  // The active user whose PIN it is, checked under the lock-out (ErrInvalidPIN
  // for none): a satellite's staff sign in through their main till.
  Result<identity::UserRow> UserOfPIN(const Context& ctx, std::string_view pin) { return checkPIN(ctx, pin); }

  // --- Sessions ------------------------------------------------------------

  // The session's user, or nothing (an empty token, no live session, a store
  // error, an idle session). touch: the request is the user's own activity
  // and refreshes the last-seen time; board: it comes from a display board,
  // which goes on showing on an idle session.
  std::optional<User> ResolveFor(const Context& ctx, std::string_view token, bool touch, bool board);
  std::optional<User> Resolve(const Context& ctx, std::string_view token) { return ResolveFor(ctx, token, true, false); }
  std::optional<User> ResolveNoTouch(const Context& ctx, std::string_view token) {
    return ResolveFor(ctx, token, false, false);
  }
  // A later re-check of the session, without touching it (it may itself lock
  // an idle session). The Service must outlive the checker.
  SessionChecker SessionCheck(std::string_view token);
  // Ends the session at once, as an idle lock (the idle-lock hook is called),
  // and answers whose it was; nothing for a token that names no session.
  std::optional<std::string> IdleLock(const Context& ctx, std::string_view token);
  void Logout(const Context& ctx, std::string_view token);

  // --- Own PIN, permissions, first run -------------------------------------

  // Checks the current PIN under the lock-out, then the new one (the PIN
  // rule; CheckPINFree), stores its hash through store (SetUserPIN when none)
  // and ends every session of the user.
  Status ChangeOwnPINVia(const Context& ctx, std::string_view user_id, std::string_view current_pin,
                         std::string_view new_pin, const PINStore& store = nullptr);
  Status ChangeOwnPIN(const Context& ctx, std::string_view user_id, std::string_view current_pin,
                      std::string_view new_pin) {
    return ChangeOwnPINVia(ctx, user_id, current_pin, new_pin);
  }
  // Whether pin may become user_id's PIN: ErrPINInUse when another active
  // user has it. The question itself reveals whether a PIN is someone's, so
  // it runs under the lock-out like a sign-in (ErrTooManyAttempts while
  // locked), every refusal counts as a wrong PIN, and an audit row names
  // actor_id and the user. The PIN rule is the caller's.
  Status CheckPINFree(const Context& ctx, std::string_view actor_id, std::string_view user_id, std::string_view pin);
  // Whether the user's role holds the action.
  Result<bool> Can(const Context& ctx, const User& user, std::string_view action) const;
  // Whether no active user has a PIN yet (nobody can sign in). Once someone
  // can, that answer is kept for a second (the sign-in page asks on every
  // request); a till that still needs its first boot is asked afresh each
  // time, so set-up closes the moment the first user has a PIN.
  Result<bool> NeedsFirstBoot(const Context& ctx) const;
  // The end of the lock-out in force now, when one is: until then every PIN
  // check of the process is refused, a right PIN too.
  std::optional<Time> LockedUntil() const;
  // Whether NeedsFirstBoot would answer false from its kept answer, without
  // a look-up: a caller with no context of its own yet need not make one.
  bool SignInKnown() const;

 private:
  enum class Attempt { kGranted, kRefused };
  Attempt beginAttempt();
  void endAttempt(bool success);
  void failLocked(Time now);  // under mu_
  void recordFailure();
  // The user of the PIN under the lock-out; ErrInvalidPIN when none.
  Result<identity::UserRow> checkPIN(const Context& ctx, std::string_view pin);
  std::optional<User> resolveHash(const Context& ctx, const std::string& hash, bool touch, bool board);
  void callIdleLockHook(const Context& ctx, std::string_view user_id) const;
  struct pinIndexKey {
    std::string key;
    std::string id;
  };
  // The index key; nothing without a key file or when it cannot be read.
  std::optional<pinIndexKey> indexKey(const Context& ctx) const;
  bool markBoard(const std::string& hash);    // true when the mark is new
  bool unmarkBoard(const std::string& hash);  // true when there was one

  identity::AuthRepo repo_;
  std::atomic<int64_t> idle_lock_minutes_{0};
  // Until when (the coarse monotonic clock, nanoseconds) someone is known to be able to sign in.
  mutable std::atomic<int64_t> sign_in_known_until_{0};
  // This service's own hooks, handed to it by its owner (the page layer's
  // start) through the setters above; no other service sees them.
  std::atomic<std::shared_ptr<const IdleLockHook>> on_idle_lock_;
  std::atomic<std::shared_ptr<const RootRedirectHook>> anonymous_root_redirect_;
  std::atomic<bool> csp_report_sink_{false};

  mutable std::mutex pin_key_mu_;
  std::unique_ptr<secrets::KeyStore> pin_keys_;         // guarded by pin_key_mu_
  mutable std::optional<pinIndexKey> pin_key_;          // guarded by pin_key_mu_
  mutable bool pin_key_told_ = false;                   // guarded by pin_key_mu_

  std::mutex board_mu_;
  std::unordered_set<std::string> board_only_;  // guarded by board_mu_

  // The lock-out, one for the whole process: wrong PINs at any screen count together.
  mutable std::mutex mu_;
  int failures_ = 0;      // wrong PINs not yet turned into a lock-out
  Time locked_to_{};      // no PIN check starts before this
  int lockouts_ = 0;      // lock-outs in a row that doubled the length (0 to 5)
  Time last_failure_{};   // zero: none yet
  int in_flight_ = 0;     // PIN checks running now
};

// The process's one Service over the database handle (which must outlive it).
std::shared_ptr<Service> NewService(db::DB& db);

}  // namespace cv::auth
