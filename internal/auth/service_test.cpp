// The authentication service against a real database: the lock-out schedule
// under a pinned clock, manager override, sessions with the idle lock and
// display boards, the own-PIN change and the first-run question.
#include "internal/auth/quick_pin_test.h"
#include "internal/auth/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "internal/audit/audit_repo.h"
#include "internal/auth/pin.h"
#include "internal/auth/pin_index.h"
#include "internal/base/read_file.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"

namespace cv::auth {
namespace {

using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = NewService(fx_->db());
    cashier_ = AddUser("ana", "Ana", "cashier", "1111");
    manager_ = AddUser("max", "Max", "manager", "2222");
    svc_->SetIdleLockAudit([this](const Context&, std::string_view id) { idle_locked_.emplace_back(id); });
  }

  std::string AddUser(std::string_view name, std::string_view display, std::string_view role, std::string_view pin) {
    auto id = svc_->Repo().CreateUser(ctx_, svc_->Repo().handle(), name, display, role);
    EXPECT_TRUE(id) << id.error();
    EXPECT_TRUE(svc_->Repo().SetUserPIN(ctx_, svc_->Repo().handle(), *id, testing::QuickPINHash(pin)));
    return *id;
  }

  // A wrong PIN that is counted: the check ran and found nobody.
  void Wrong(int n = 1) {
    for (int i = 0; i < n; ++i) {
      auto r = svc_->Login(ctx_, "9999");
      ASSERT_FALSE(r);
      ASSERT_TRUE(Is(r.error(), ErrInvalidPIN)) << "attempt " << i << ": " << r.error();
    }
  }
  bool Locked() {
    auto r = svc_->Login(ctx_, "1111");
    if (r) return false;
    EXPECT_TRUE(Is(r.error(), ErrTooManyAttempts)) << r.error();
    return true;
  }
  std::string SignIn(std::string_view pin) {
    auto r = svc_->Login(ctx_, pin);
    EXPECT_TRUE(r) << r.error();
    return r ? r->token : "";
  }

  Context ctx_;
  // Started at the real time: the store stamps a new session with the
  // database's own clock.
  clock::ScopedPin pin_{clock::Now()};
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  std::shared_ptr<Service> svc_;
  std::string cashier_, manager_;
  std::vector<std::string> idle_locked_;
};

TEST_F(ServiceTest, FiveWrongPINsLockForDoublingTimesUpToFifteenMinutes) {
  const std::chrono::seconds schedule[] = {30s, 60s, 120s, 240s, 480s, 900s, 900s};
  for (auto length : schedule) {
    SCOPED_TRACE(length.count());
    Wrong(4);
    ASSERT_FALSE(Locked()) << "four wrong PINs do not lock";
    Wrong(1);
    ASSERT_TRUE(Locked()) << "the right PIN is refused while locked";
    pin_.Advance(length - 1s);
    ASSERT_TRUE(Locked()) << "still locked a second before the end; refusals are not counted";
    pin_.Advance(1s);
    // The right PIN after the lock-out is no failure; a fresh count begins.
    ASSERT_FALSE(Locked());
  }
}

TEST_F(ServiceTest, AnHourWithoutAWrongPINStartsTheScheduleAgain) {
  for (int round = 0; round < 3; ++round) {
    Wrong(5);
    ASSERT_TRUE(Locked());
    pin_.Advance(15min);
  }
  // 30 s, 60 s, 120 s so far; the next would be 240 s.
  pin_.Advance(1h);
  Wrong(5);
  ASSERT_TRUE(Locked());
  pin_.Advance(30s);
  EXPECT_FALSE(Locked()) << "back to 30 s";
}

TEST_F(ServiceTest, RightPINsBetweenGuessesDoNotReopenGuessing) {
  // Someone who knows their own PIN types it between guesses at another's.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 4; ++i) {
      Wrong(1);
      ASSERT_TRUE(svc_->Login(ctx_, "1111")) << "the own PIN still works between guesses";
    }
    Wrong(1);
    ASSERT_TRUE(Locked()) << "the fifth guess locks, whatever came between";
    pin_.Advance(15min);
  }
}

TEST_F(ServiceTest, AFailedPINIsForgottenOnlyAfterAnHour) {
  Wrong(4);
  pin_.Advance(3600s);
  Wrong(1);
  EXPECT_TRUE(Locked()) << "an hour exactly is not more than an hour";
  pin_.Advance(30s);
  Wrong(4);
  pin_.Advance(3601s);
  Wrong(4);
  EXPECT_FALSE(Locked()) << "the earlier four were forgotten";
}

TEST_F(ServiceTest, ManagerOverride) {
  auto approver = svc_->AuthorizeManager(ctx_, "2222");
  ASSERT_TRUE(approver) << approver.error();
  EXPECT_EQ(approver->ID, manager_);
  EXPECT_TRUE(approver->IsManager());

  // A cashier's own PIN, and one breaking the PIN rule, are wrong PINs and counted.
  for (std::string_view pin : {"1111", "123"}) {
    auto r = svc_->AuthorizeManager(ctx_, pin);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidPIN)) << r.error();
  }
  Wrong(3);
  EXPECT_TRUE(Locked()) << "override and sign-in share the one lock-out";
  auto during = svc_->AuthorizeManager(ctx_, "2222");
  ASSERT_FALSE(during);
  EXPECT_TRUE(Is(during.error(), ErrTooManyAttempts));
}

TEST_F(ServiceTest, SignInMakesASessionThatLogoutEnds) {
  auto login = svc_->Login(ctx_, "1111");
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->user, (User{cashier_, "ana", "Ana", "cashier"}));
  EXPECT_EQ(login->token.size(), 64u);
  EXPECT_EQ(login->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(svc_->Resolve(ctx_, login->token), login->user);
  EXPECT_EQ(svc_->Resolve(ctx_, ""), std::nullopt);
  EXPECT_EQ(svc_->Resolve(ctx_, std::string(64, '0')), std::nullopt);

  auto check = svc_->SessionCheck(login->token);
  EXPECT_EQ(check(ctx_), login->user);
  svc_->Logout(ctx_, login->token);
  EXPECT_EQ(svc_->Resolve(ctx_, login->token), std::nullopt);
  EXPECT_EQ(check(ctx_), std::nullopt);
  EXPECT_TRUE(idle_locked_.empty()) << "a logout is no idle lock";
}

// A sign-out that cannot end its session is not silent: the session would
// still open the till, so the warning names what failed.
TEST_F(ServiceTest, ASignOutThatCannotEndItsSessionIsLogged) {
  std::string token = SignIn("1111");
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "CREATE TRIGGER keep_sessions BEFORE UPDATE OF revoked_at ON sessions "
                             "BEGIN SELECT RAISE(ABORT, 'sessions are read-only'); END"));
  dbtest::LogCapture log;
  svc_->Logout(ctx_, token);
  auto lines = log.Matching("auth: sign out");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sessions are read-only"), std::string::npos) << lines[0];
}

TEST_F(ServiceTest, SessionsExpireTwelveHoursAfterSignInWhateverTheActivity) {
  std::string token = SignIn("1111");
  for (int i = 0; i < 11; ++i) {
    pin_.Advance(1h);
    ASSERT_TRUE(svc_->Resolve(ctx_, token)) << "hour " << i + 1;
  }
  pin_.Advance(1h + 1s);
  EXPECT_EQ(svc_->Resolve(ctx_, token), std::nullopt);
}

TEST_F(ServiceTest, IdleLock) {
  svc_->SetIdleLockMinutes(10);
  std::string active = SignIn("1111");
  std::string polled = SignIn("2222");

  pin_.Advance(9min);
  ASSERT_TRUE(svc_->Resolve(ctx_, active)) << "nine minutes idle: passes and touches";
  ASSERT_TRUE(svc_->ResolveNoTouch(ctx_, polled)) << "a background poll passes but does not touch";
  pin_.Advance(2min);
  EXPECT_TRUE(svc_->Resolve(ctx_, active)) << "two minutes after the touch";
  EXPECT_EQ(svc_->ResolveNoTouch(ctx_, polled), std::nullopt) << "eleven minutes without activity";
  EXPECT_EQ(idle_locked_, std::vector<std::string>{manager_});
  EXPECT_EQ(svc_->Resolve(ctx_, polled), std::nullopt) << "revoked, not just refused once";
  EXPECT_EQ(idle_locked_.size(), 1u);

  svc_->IdleLock(ctx_, active);
  EXPECT_EQ(svc_->Resolve(ctx_, active), std::nullopt);
  EXPECT_EQ(idle_locked_, (std::vector<std::string>{manager_, cashier_}));
}

TEST_F(ServiceTest, ADisplayBoardKeepsShowingOnAnIdleSession) {
  svc_->SetIdleLockMinutes(10);
  std::string token = SignIn("1111");
  pin_.Advance(11min);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc_->ResolveFor(ctx_, token, false, true)) << "board poll " << i;
  EXPECT_EQ(idle_locked_.size(), 1u) << "one audit row when the board went idle";
  EXPECT_EQ(svc_->Resolve(ctx_, token), std::nullopt) << "the sale screen needs a new sign-in";
  EXPECT_EQ(svc_->ResolveFor(ctx_, token, false, true), std::nullopt) << "and so does the board, then";
  EXPECT_EQ(idle_locked_.size(), 1u);
}

TEST_F(ServiceTest, WithTheIdleLockOffSessionsNeverGoIdle) {
  std::string token = SignIn("1111");
  pin_.Advance(11h);
  EXPECT_TRUE(svc_->ResolveNoTouch(ctx_, token));
  EXPECT_TRUE(idle_locked_.empty());
}

TEST_F(ServiceTest, ChangeOwnPIN) {
  std::string token = SignIn("1111");
  // The same PIN again is allowed, and still ends the user's sessions.
  ASSERT_TRUE(svc_->ChangeOwnPIN(ctx_, cashier_, "1111", "1111"));
  EXPECT_EQ(svc_->Resolve(ctx_, token), std::nullopt);

  auto wrong = svc_->ChangeOwnPIN(ctx_, cashier_, "0000", "4444");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrInvalidPIN));
  auto bad = svc_->ChangeOwnPIN(ctx_, cashier_, "1111", "44a4");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrPINFormat));

  std::vector<std::string> stored;
  auto via = svc_->ChangeOwnPINVia(ctx_, cashier_, "1111", "4444",
                                   [&](const Context& ctx, std::string_view id, std::string_view hash) {
                                     stored.emplace_back(id);
                                     return svc_->Repo().SetUserPIN(ctx, svc_->Repo().handle(), id, hash);
                                   });
  ASSERT_TRUE(via) << via.error();
  EXPECT_EQ(stored, std::vector<std::string>{cashier_});
  EXPECT_TRUE(svc_->Login(ctx_, "4444"));
  EXPECT_FALSE(svc_->Login(ctx_, "1111"));
}

TEST_F(ServiceTest, APINInUseIsAWrongPINAndAudited) {
  audit::AuditRepo pos;
  auto rows = [&] {
    auto list = pos.ListAudit(ctx_, fx_->db(), {.Action = "pin_in_use_refused"});
    EXPECT_TRUE(list);
    return list ? *list : std::vector<audit::AuditEntry>{};
  };
  // Four wrong sign-in PINs, then the manager's PIN proposed as the cashier's own.
  Wrong(3);
  auto taken = svc_->ChangeOwnPIN(ctx_, cashier_, "1111", "2222");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrPINInUse)) << taken.error();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].ActorID, cashier_);
  EXPECT_EQ(rows()[0].EntityID, cashier_);
  EXPECT_EQ(rows()[0].DataJSON.find("2222"), std::string::npos) << "never the PIN";
  EXPECT_TRUE(svc_->Login(ctx_, "1111")) << "the cashier's PIN is unchanged";

  auto again = svc_->ChangeOwnPIN(ctx_, cashier_, "1111", "2222");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrPINInUse));
  EXPECT_TRUE(Locked()) << "the fifth wrong answer locks, so PINs cannot be probed this way";
  auto probe = svc_->CheckPINFree(ctx_, cashier_, cashier_, "2222");
  ASSERT_FALSE(probe);
  EXPECT_TRUE(Is(probe.error(), ErrTooManyAttempts)) << "no answer at all while locked";
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(ServiceTest, FirstBootLastsUntilAnActiveUserHasAPIN) {
  auto fresh = dbtest::FreshDB::MustMake();
  Service svc(fresh->db());
  auto needs = svc.NeedsFirstBoot(ctx_);
  ASSERT_TRUE(needs);
  EXPECT_TRUE(*needs) << "the seeded system and kiosk accounts have no PIN";
  EXPECT_FALSE(svc.SignInKnown()) << "a till waiting for its first user must be asked afresh";

  auto id = svc.Repo().CreateUser(ctx_, svc.Repo().handle(), "ana", "Ana", "admin");
  ASSERT_TRUE(id);
  ASSERT_TRUE(svc.Repo().SetUserPIN(ctx_, svc.Repo().handle(), *id, *HashPIN("1234")));
  ASSERT_TRUE(svc.Repo().SetUserActive(ctx_, svc.Repo().handle(), *id, false));
  EXPECT_TRUE(*svc.NeedsFirstBoot(ctx_)) << "an inactive user cannot sign in";
  EXPECT_FALSE(svc.SignInKnown());
  ASSERT_TRUE(svc.Repo().SetUserActive(ctx_, svc.Repo().handle(), *id, true));
  EXPECT_FALSE(*svc.NeedsFirstBoot(ctx_));
  EXPECT_TRUE(svc.SignInKnown()) << "the answer just found is kept";
}


// The keyed PIN index: a key file in the data folder, a row per user.
class PINIndexTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    svc_->UsePINIndexKeyFile(KeyPath());
  }
  std::string KeyPath() const { return dir_.Join("secrets/pin_index_key.bin"); }
  std::string Key() {
    auto k = ReadFile(KeyPath());
    EXPECT_TRUE(k) << k.error();
    return k.value_or("");
  }
  // The tag the user's index row carries; "" for none.
  std::string RowTag(std::string_view user) {
    return fx_->db()
        .QueryRow(ctx_, "SELECT tag FROM pin_index WHERE user_id = ?", user)
        .Get<std::string>()
        .value_or("");
  }
  template <typename... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = fx_->db().Exec(ctx_, sql, args...);
    ASSERT_TRUE(r) << r.error();
  }
  void WriteKey(std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(KeyPath()).parent_path());
    std::ofstream(KeyPath(), std::ios::binary | std::ios::trunc) << bytes;
  }
  // A new process over the same data folder.
  void Restart() {
    svc_ = NewService(fx_->db());
    svc_->UsePINIndexKeyFile(KeyPath());
  }
  void Refused(std::string_view pin) {
    auto r = svc_->Login(ctx_, pin);
    ASSERT_FALSE(r) << pin;
    EXPECT_TRUE(Is(r.error(), ErrInvalidPIN)) << r.error();
  }

  dbtest::TempDir dir_{"cv-pin-index"};
};

TEST_F(PINIndexTest, ASignInWritesTheRowThatFindsTheUserNextTime) {
  EXPECT_EQ(RowTag(cashier_), "") << "the fixture's PINs were stored as bare hashes";
  SignIn("1111");
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0) << "the key file is made on first use";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(Key().size(), 32u);
  EXPECT_EQ(RowTag(cashier_), PINTag(Key(), "1111"));
  EXPECT_EQ(RowTag(manager_), "") << "only the user found";

  // A current row is believed: its user's hash is no longer tried for
  // another PIN's tag. (Only a row that lies shows it.)
  Exec("UPDATE pin_index SET tag = ? WHERE user_id = ?", PINTag(Key(), "5555"), cashier_);
  Refused("1111");
  // A row for a hash the user no longer has says nothing.
  Exec("UPDATE pin_index SET pin_hash = 'pbkdf2$sha256$1$AA$AA' WHERE user_id = ?", cashier_);
  SignIn("1111");
  EXPECT_EQ(RowTag(cashier_), PINTag(Key(), "1111")) << "made again";
}

TEST_F(PINIndexTest, FollowsAPINChangeAndARemovedUser) {
  SignIn("1111");
  SignIn("2222");
  ASSERT_TRUE(svc_->ChangeOwnPIN(ctx_, cashier_, "1111", "4321"));
  EXPECT_EQ(RowTag(cashier_), PINTag(Key(), "4321")) << "written with the change";
  Refused("1111");
  SignIn("4321");

  // A PIN set on the staff screens drops the old row in the same transaction.
  ASSERT_TRUE(svc_->Repo().SetUserPIN(ctx_, svc_->Repo().handle(), cashier_, testing::QuickPINHash("8642")));
  EXPECT_EQ(RowTag(cashier_), "");
  Refused("4321");
  SignIn("8642");

  ASSERT_TRUE(svc_->Repo().SetUserActive(ctx_, svc_->Repo().handle(), manager_, false));
  EXPECT_EQ(RowTag(manager_), "") << "switched off, the account leaves the index";
  Refused("2222");
}

// Two accounts that share a PIN (stored before the rule, or from another
// till): the index finds both, the first in the store's order signs in, and
// the PIN cannot become a third user's.
TEST_F(PINIndexTest, ASharedPINIsStillRefusedForAnotherUser) {
  AddUser("bea", "Bea", "cashier", "1111");
  SignIn("1111");
  auto who = svc_->FindUserByPIN(ctx_, "1111");
  ASSERT_TRUE(who && *who);
  EXPECT_EQ((*who)->ID, cashier_);
  auto third = AddUser("cy", "Cy", "cashier", "7777");
  auto free = svc_->CheckPINFree(ctx_, third, third, "1111");
  ASSERT_FALSE(free);
  EXPECT_TRUE(Is(free.error(), ErrPINInUse));
}

TEST_F(PINIndexTest, WrongPINsStillLockOut) {
  SignIn("1111");
  Wrong(5);
  EXPECT_TRUE(Locked());
}

// A key file that cannot be used is never replaced: every hash is tried and
// the log says so once. A missing one is made again; the rows under the lost
// key name nobody, so everyone is found by the hash until they sign in.
TEST_F(PINIndexTest, AKeyFileMissingOrUnreadableFallsBackToTheHashes) {
  SignIn("1111");
  SignIn("2222");
  const std::string old_key = Key();
  struct Case {
    std::string name;
    std::function<void()> spoil;
    bool replaced;
    std::string logged;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(KeyPath()); }, true, "was missing"},
      {"the wrong size", [&] { WriteKey("short"); }, false, "cannot be used"},
      {"a folder", [&] {
         std::filesystem::remove(KeyPath());
         std::filesystem::create_directory(KeyPath());
       },
       false, "cannot be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(KeyPath());
    WriteKey(old_key);
    Exec("DELETE FROM pin_index");
    Restart();
    SignIn("1111");
    SignIn("2222");
    ASSERT_EQ(RowTag(cashier_), PINTag(old_key, "1111"));
    c.spoil();
    dbtest::LogCapture log;
    Restart();
    SignIn("1111");
    SignIn("2222");
    Refused("3333");
    EXPECT_EQ(log.Matching(c.logged).size(), 1u) << "told once";
    if (c.replaced) {
      ASSERT_EQ(Key().size(), 32u);
      EXPECT_NE(Key(), old_key);
      EXPECT_EQ(RowTag(cashier_), PINTag(Key(), "1111")) << "written again under the new key";
    } else {
      EXPECT_EQ(RowTag(cashier_), PINTag(old_key, "1111")) << "rows are kept for the key to come back";
    }
  }
}

}  // namespace
}  // namespace cv::auth
