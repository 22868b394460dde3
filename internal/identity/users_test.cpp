/*
 * Runs AuthRepo's user operations against a real database and checks both the returned values and
 * the rows left behind. The fixture holds one database and one repository, and its user helpers go
 * through raw SQL, so they don't lean on the code under test. Tests that count usable admins or
 * follow sessions call Fresh before each case or round, because leftover rows would change the
 * outcome. Guarded changes run inside db::WithTx and answer with a role name when refused, so a
 * test has to look at the value as well as at success.
 */
#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/identity/auth_repo.h"

namespace cv::identity {
namespace {

// The store takes hashes as they come; any text stands in for one here.
constexpr std::string_view kHash = "pbkdf2$sha256$1$c2FsdHNhbHQ$a2V5";

// gtest builds a new fixture object for each test, so no test sees the rows of another and their
// order doesn't matter.
class AuthUsers : public ::testing::Test {
 public:
  // A user with the given role, PIN hash and active flag, made by raw SQL so
  // the store's own writes are not what sets up their test.
  std::string Add(std::string_view id, std::string_view role, bool pin = true, bool active = true) {
    // The id doubles as username and display name, so adding the same id twice runs into the
    // unique username. EXPECT is used because ASSERT can't return from a function that has a
    // result; after a failed insert the test goes on.
    EXPECT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO users (id, username, display_name, role, pin_hash, is_active) "
                               "VALUES (?, ?, ?, ?, ?, ?)",
                               id, id, id, role, pin ? std::optional<std::string_view>(kHash) : std::nullopt, active));
    return std::string(id);
  }
  bool Active(std::string_view id) {
    // A missing row reads as false, just like a user who is switched off.
    return fx_->db().QueryRow(ctx_, "SELECT is_active FROM users WHERE id = ?", id).Get<bool>().value_or(false);
  }
  std::string Role(std::string_view id) {
    // "?" is no role used in these tests, so a missing row can't pass for a real role.
    return fx_->db().QueryRow(ctx_, "SELECT role FROM users WHERE id = ?", id).Get<std::string>().value_or("?");
  }
  // A session of the user that is live until 2100.
  std::string Session(std::string_view user_id) {
    // The counter keeps hashes distinct even for one user: the first session of "u" is "h-u-0",
    // and one for "other" after it "h-other-1". Fresh leaves the counter running, which does no
    // harm as only uniqueness matters.
    auto hash = "h-" + std::string(user_id) + "-" + std::to_string(sessions_++);
    EXPECT_TRUE(repo().InsertSession(ctx_, fx_->db(), hash, user_id, ParseRFC3339("2100-01-01T00:00:00Z")->time));
    return hash;
  }
  bool Revoked(std::string_view hash) {
    // A hash that isn't in the table also reads as not revoked, so pass only hashes that Session
    // returned.
    return fx_->db()
        .QueryRow(ctx_, "SELECT revoked_at IS NOT NULL FROM sessions WHERE token_hash = ?", hash)
        .Get<bool>()
        .value_or(false);
  }

  // Starts over on a new database, for one case of a table.
  void Fresh() {
    // The repository was built on the old database, so it goes first. Swapping these steps would
    // leave it for a moment with a database that is already destroyed.
    repo_.reset();
    fx_ = dbtest::FreshDB::MustMake();
    repo_ = std::make_unique<AuthRepo>(fx_->db());
  }
  AuthRepo& repo() { return *repo_; }

  Context ctx_;
  // Must stay declared above repo_: members are initialised in this order and destroyed in
  // reverse, so the database exists before the repository and outlives it.
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  std::unique_ptr<AuthRepo> repo_ = std::make_unique<AuthRepo>(fx_->db());
  int sessions_ = 0;
};

TEST_F(AuthUsers, AFreshDatabaseHasTheTwoBuiltInUsersAndNobodyWhoCanSignIn) {
  auto all = repo().ListUsers(ctx_, fx_->db());
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  // UserRow lists id, username, display name, role, PIN hash and active flag. The empty fifth
  // value is how a user without a PIN reads, and it is why neither of the two shows up in the PIN
  // list below.
  EXPECT_EQ((*all)[0], (UserRow{"kiosk", "kiosk", "Self-order kiosk", "cashier", "", true}));
  EXPECT_EQ((*all)[1], (UserRow{"system", "system", "System", "admin", "", true}));
  EXPECT_TRUE(repo().ListActiveUsersWithPIN(ctx_, fx_->db()).value().empty());

  auto view = repo().ListUserViewRows(ctx_, fx_->db());
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, (std::vector<UserViewRow>{{"kiosk", "Self-order kiosk", true}})) << "system is never listed";
  // nlohmann::json keeps object keys sorted, so the text is the same whatever order the fields are
  // written in.
  EXPECT_EQ(nlohmann::json(*view).dump(), R"([{"active":true,"display_name":"Self-order kiosk","id":"kiosk"}])");
  // The vector is spelled out as a type because an empty list has to become an array; a
  // default-made json value would print null.
  EXPECT_EQ(nlohmann::json(std::vector<UserViewRow>{}).dump(), "[]");
}

TEST_F(AuthUsers, CreateAndRead) {
  auto id = repo().CreateUser(ctx_, fx_->db(), "front", "Front Desk", "manager");
  ASSERT_TRUE(id) << id.error();
  // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
  auto u = repo().GetUser(ctx_, fx_->db(), *id);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (UserRow{*id, "front", "Front Desk", "manager", "", true}));
  // An unknown id is a successful read with nothing in it, not an error; value() would fail here
  // if an error came back.
  EXPECT_EQ(repo().GetUser(ctx_, fx_->db(), "nobody").value(), std::nullopt);

  // Usernames compare byte for byte: case makes another name.
  EXPECT_TRUE(repo().UsernameTaken(ctx_, fx_->db(), "front").value());
  EXPECT_FALSE(repo().UsernameTaken(ctx_, fx_->db(), "Front").value());
  ASSERT_TRUE(repo().CreateUser(ctx_, fx_->db(), "Front", "Front again", "cashier"));
  auto dup = repo().CreateUser(ctx_, fx_->db(), "front", "Clash", "cashier");
  ASSERT_FALSE(dup);
  // Only the start is compared, since SQLite adds the table and column after it.
  EXPECT_TRUE(dup.error().message().starts_with("create user: UNIQUE constraint failed")) << dup.error();

  ASSERT_TRUE(db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
    EXPECT_TRUE(repo().UsernameTakenByOther(ctx_, tx, "front", "someone-else").value());
    // The row's own id is left out of the check, so saving a user under the name it already has is
    // no clash.
    EXPECT_FALSE(repo().UsernameTakenByOther(ctx_, tx, "front", *id).value());
    // The name belongs to the seeded kiosk user. The failed insert undoes only itself, so the
    // transaction stays usable and the next insert is still committed, as the read of u-3
    // afterwards shows.
    auto st = repo().CreateUserWithID(ctx_, tx, "u-2", "kiosk", "Clash", "cashier");
    EXPECT_TRUE(!st && st.error().message().starts_with("create user u-2: UNIQUE constraint failed"));
    return repo().CreateUserWithID(ctx_, tx, "u-3", "back", "Back Office", "admin");
  }));
  EXPECT_EQ(repo().GetUser(ctx_, fx_->db(), "u-3").value()->DisplayName, "Back Office");
  // The two are the seeded system user and u-3. This count takes in users without a PIN, unlike
  // the counts behind the guard.
  EXPECT_EQ(repo().CountUsersByRole(ctx_, fx_->db(), "admin").value(), 2);
}

TEST_F(AuthUsers, ARetiredUsernameReadsWithoutItsIdSuffix) {
  // Only "~" followed by the row's own id is cut off. Another id after the tilde, or the own id
  // without a tilde, is part of the name, and a name that is nothing but the suffix reads as
  // empty.
  struct Case {
    const char* id;
    const char* stored;
    const char* read;
  } cases[] = {
      {"u-1", "bar~u-1", "bar"},
      {"u-2", "bar~other", "bar~other"},
      {"u-3", "~u-3", ""},
      {"u-4", "baru-4", "baru-4"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        fx_->db().Exec(ctx_, "INSERT INTO users (id, username, display_name) VALUES (?, ?, 'x')", c.id, c.stored));
    EXPECT_EQ(repo().GetUser(ctx_, fx_->db(), c.id).value()->Username, c.read) << c.stored;
    EXPECT_TRUE(repo().UsernameTaken(ctx_, fx_->db(), c.stored).value())
        << "the stored row keeps its name: " << c.stored;
  }
  // The list strips the suffix as GetUser does: u-1 reads "bar", while u-2 keeps "bar~other" and
  // isn't counted.
  auto all = repo().ListUsers(ctx_, fx_->db()).value();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const UserRow& u) { return u.Username == "bar"; }), 1);
}

TEST_F(AuthUsers, WritesByIdReportAnUnknownUser) {
  EXPECT_EQ(repo().SetUserPIN(ctx_, fx_->db(), "ghost", kHash).error().message(), "set pin: user ghost not found");
  EXPECT_EQ(repo().SetUserActive(ctx_, fx_->db(), "ghost", false).error().message(),
            "set active: user ghost not found");
  EXPECT_EQ(repo().SetUserRole(ctx_, fx_->db(), "ghost", "manager").error().message(),
            "set user role: user ghost not found");
  auto st = db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
    EXPECT_TRUE(repo().UpdateUserProfile(ctx_, tx, "kiosk", std::nullopt, std::nullopt))
        << "only proves the user exists";
    // With no field to change, the unknown user must still be noticed, so the existence check
    // can't hang on there being something to write.
    EXPECT_EQ(repo().UpdateUserProfile(ctx_, tx, "ghost", std::nullopt, std::nullopt).error().message(),
              "update user profile: user ghost not found");
    EXPECT_EQ(repo().SetUserPIN(ctx_, tx, "ghost", kHash).error().message(), "set pin: user ghost not found");
    // nullopt leaves the username as it is and only the display name changes. Returning this
    // status lets WithTx commit when it succeeded.
    return repo().UpdateUserProfile(ctx_, tx, "kiosk", std::nullopt, "Kiosk by the door");
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(repo().GetUser(ctx_, fx_->db(), "kiosk").value(),
            (UserRow{"kiosk", "kiosk", "Kiosk by the door", "cashier", "", true}));
  // Writing the value already stored still counts as the user being there.
  EXPECT_TRUE(repo().SetUserActive(ctx_, fx_->db(), "kiosk", true));
}

TEST_F(AuthUsers, MirrorUserTakesTheMainTillsRowButKeepsAKnownPIN) {
  ASSERT_TRUE(repo().MirrorUser(ctx_, fx_->db(), {"m-1", "ana", "Ana", "cashier", "", true}));
  EXPECT_EQ(repo().GetUser(ctx_, fx_->db(), "m-1").value()->PinHash, "");
  // GetUser gives "" for a missing hash, so only SQL can show that the empty string was stored as
  // NULL and not as text.
  EXPECT_TRUE(fx_->db().QueryRow(ctx_, "SELECT pin_hash IS NULL FROM users WHERE id = 'm-1'").Get<bool>().value());

  ASSERT_TRUE(repo().MirrorUser(ctx_, fx_->db(), {"m-1", "ana", "Ana", "cashier", std::string(kHash), true}));
  // The same id again updates the row: name, role and active flag follow the incoming one, but the
  // empty hash means none was sent, and the stored one stays.
  ASSERT_TRUE(repo().MirrorUser(ctx_, fx_->db(), {"m-1", "ana.b", "Ana B", "manager", "", false}));
  EXPECT_EQ(repo().GetUser(ctx_, fx_->db(), "m-1").value(),
            (UserRow{"m-1", "ana.b", "Ana B", "manager", std::string(kHash), false}));

  // Rows are matched by id alone. A taken username under a new id is an error, and it must not
  // overwrite or rename m-1.
  auto clash = repo().MirrorUser(ctx_, fx_->db(), {"m-2", "ana.b", "Other", "cashier", "", true});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().message().starts_with("mirror user m-2: UNIQUE constraint failed")) << clash.error();
  EXPECT_EQ(repo().GetUser(ctx_, fx_->db(), "m-2").value(), std::nullopt);
}

// The guard counts only the other users who can sign in as that role.
TEST_F(AuthUsers, TheGuardKeepsTheLastUsableAdminAndSuperAdmin) {
  // A case sets either active or role, never both. The refused text is what the guard returns: the
  // role that would lose its last usable holder, or "" when the change went through.
  struct Case {
    const char* name;
    std::function<void(AuthUsers&)> setup;
    std::string id;
    std::optional<bool> active;       // SetUserActiveGuarded
    std::optional<std::string> role;  // else SetUserRoleGuarded
    std::string refused;
    bool written;
  } cases[] = {
      {"only admin with a PIN; system has none",
       [](AuthUsers& t) { t.Add("a", "admin"); },
       "a",
       false,
       {},
       "admin",
       false},
      {"another active admin with a PIN",
       [](AuthUsers& t) {
         // With b left to sign in as admin, one other usable admin is counted and a may go.
         t.Add("a", "admin");
         t.Add("b", "admin");
       },
       "a",
       false,
       {},
       "",
       true},
      {"the other admin is switched off",
       [](AuthUsers& t) {
         // The last two arguments are PIN and active flag: b has a PIN but is off, so the count of
         // others is 0.
         t.Add("a", "admin");
         t.Add("b", "admin", true, false);
       },
       "a",
       false,
       {},
       "admin",
       false},
      {"the other admin has no PIN",
       [](AuthUsers& t) {
         // Here b is active but can't sign in without a PIN, so again nobody is counted.
         t.Add("a", "admin");
         t.Add("b", "admin", false);
       },
       "a",
       false,
       {},
       "admin",
       false},
      {"the admin being changed needs no PIN of its own",
       [](AuthUsers& t) { t.Add("a", "admin", false); },
       "a",
       false,
       {},
       "admin",
       false},
      {"switching on never counts", [](AuthUsers& t) { t.Add("a", "admin", true, false); }, "a", true, {}, "", true},
      {"a cashier leaves freely", [](AuthUsers& t) { t.Add("c", "cashier"); }, "c", false, {}, "", true},
      {"demoting the last admin", [](AuthUsers& t) { t.Add("a", "admin"); }, "a", {}, "manager", "admin", false},
      {"the same role puts nothing at stake",
       [](AuthUsers& t) { t.Add("s", "super_admin"); },
       "s",
       {},
       "super_admin",
       "",
       true},
      {"the last super admin to admin",
       [](AuthUsers& t) {
         // The plain admin doesn't make up for the super admin; the two roles are counted apart.
         t.Add("s", "super_admin");
         t.Add("a", "admin");
       },
       "s",
       {},
       "admin",
       "super_admin",
       false},
      {"promoting to super admin", [](AuthUsers& t) { t.Add("m", "manager"); }, "m", {}, "super_admin", "", true},
  };
  for (const auto& c : cases) {
    Fresh();
    c.setup(*this);
    std::string before_role = Role(c.id);
    bool before_active = Active(c.id);
    // Preset to a text that matches no expected answer, so a transaction body that never ran can't
    // pass as a case.
    Result<std::string> got = std::string("not run");
    ASSERT_TRUE(db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
      // This asks whether the optional holds a value, not whether that value is true: a case with
      // active set to false still takes the first call.
      got = c.active ? repo().SetUserActiveGuarded(ctx_, tx, c.id, *c.active)
                     : repo().SetUserRoleGuarded(ctx_, tx, c.id, *c.role);
      // A refusal is a value and not an error, so the transaction commits either way. Unchanged
      // rows after a refused case therefore prove that the guard wrote nothing, not that a
      // rollback hid it.
      return Ok();
    }));
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.refused) << c.name;
    if (c.written) {
      EXPECT_EQ(c.active ? Active(c.id) == *c.active : Role(c.id) == *c.role, true) << c.name;
    } else {
      EXPECT_EQ(Role(c.id), before_role) << c.name;
      EXPECT_EQ(Active(c.id), before_active) << c.name;
    }
  }
}

TEST_F(AuthUsers, TheGuardOnAnUnknownUserWritesNothing) {
  ASSERT_TRUE(db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
    EXPECT_EQ(repo().SetUserActiveGuarded(ctx_, tx, "ghost", false).error().message(),
              "set active: user ghost not found");
    EXPECT_EQ(repo().SetUserRoleGuarded(ctx_, tx, "ghost", "admin").error().message(),
              "set user role: user ghost not found");
    return Ok();
  }));
  // An empty id excludes nobody. The seeded system user is an admin without a PIN, hence 0.
  EXPECT_EQ(repo().CountOtherActiveAdminsWithPIN(ctx_, fx_->db(), "").value(), 0);
  Add("a", "admin");
  Add("s", "super_admin");
  // One and not two: the super admin isn't counted among the admins.
  EXPECT_EQ(repo().CountOtherActiveAdminsWithPIN(ctx_, fx_->db(), "").value(), 1);
  EXPECT_EQ(repo().CountOtherActiveAdminsWithPIN(ctx_, fx_->db(), "a").value(), 0);
  EXPECT_EQ(repo().CountOtherActiveSuperAdminsWithPIN(ctx_, fx_->db(), "a").value(), 1);
}

// Each thread's transaction begins IMMEDIATE, so the second one counts after
// the first committed: exactly one of the two admins can leave, whatever the
// interleaving.
TEST_F(AuthUsers, TwoConcurrentDeactivationsNeverLeaveTheShopWithoutAnAdmin) {
  for (int round = 0; round < 5; ++round) {
    Fresh();
    Add("a", "admin");
    Add("b", "admin");
    // Holds both threads back until the second arrives, so that their transactions really compete
    // instead of running one after the other.
    std::latch start(2);
    // Each thread writes only its own slot, so no lock is needed as long as nobody reads before
    // both have ended.
    Result<std::string> results[2] = {std::string("?"), std::string("?")};
    auto deactivate = [&](int i, std::string_view id) {
      start.arrive_and_wait();
      auto st = db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
        results[i] = repo().SetUserActiveGuarded(ctx_, tx, id, false);
        // A store error fails the transaction, while a refusal is committed like a success and
        // shows only in the result.
        return results[i] ? Ok() : Status(Fail(results[i].error()));
      });
      EXPECT_TRUE(st) << st.error();
    };
    {
      // Leaving this block joins both threads, which makes the results complete and visible to the
      // checks below.
      std::jthread t1(deactivate, 0, "a");
      std::jthread t2(deactivate, 1, "b");
    }
    ASSERT_TRUE(results[0] && results[1]);
    // A multiset, as either thread may win. If a commits first, it gets "" and b then finds no
    // other usable admin and gets "admin"; the other way round gives the same pair.
    std::multiset<std::string> outcomes{*results[0], *results[1]};
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"", "admin"})) << "round " << round;
    EXPECT_EQ(repo().CountOtherActiveAdminsWithPIN(ctx_, fx_->db(), "").value(), 1) << "round " << round;
  }
}

// An account switched off, given a new PIN or another role loses its open
// sessions in the same transaction, so switching it on again never revives
// one. Writes that change none of these leave sessions alone.
TEST_F(AuthUsers, ChangesToAnAccountEndItsSessions) {
  // Every change is applied to user u, who starts as an active manager with a PIN and one open
  // session. The flag says whether that session must have ended afterwards.
  struct Case {
    const char* name;
    std::function<Status(AuthRepo&, db::DB&)> change;
    bool revoked;
  } cases[] = {
      {"switched off", [](AuthRepo& r, db::DB& d) { return r.SetUserActive(Context(), d, "u", false); }, true},
      {"switched on", [](AuthRepo& r, db::DB& d) { return r.SetUserActive(Context(), d, "u", true); }, false},
      {"new PIN", [](AuthRepo& r, db::DB& d) { return r.SetUserPIN(Context(), d, "u", "pbkdf2$new"); }, true},
      {"new PIN in a transaction",
       [](AuthRepo& r, db::DB& d) {
         return db::WithTx(Context(), d, [&](db::Tx& tx) { return r.SetUserPIN(Context(), tx, "u", "pbkdf2$new"); });
       },
       true},
      {"another role", [](AuthRepo& r, db::DB& d) { return r.SetUserRole(Context(), d, "u", "cashier"); }, true},
      {"the same role", [](AuthRepo& r, db::DB& d) { return r.SetUserRole(Context(), d, "u", "manager"); }, false},
      {"guarded switch-off",
       [](AuthRepo& r, db::DB& d) {
         return db::WithTx(Context(), d, [&](db::Tx& tx) -> Status {
           auto got = r.SetUserActiveGuarded(Context(), tx, "u", false);
           // Turns the guard's answer into a status. A refusal would pass here, but u is a
           // manager, so no admin role is at stake.
           return got ? Ok() : Status(Fail(got.error()));
         });
       },
       true},
      {"guarded role change",
       [](AuthRepo& r, db::DB& d) {
         return db::WithTx(Context(), d, [&](db::Tx& tx) -> Status {
           auto got = r.SetUserRoleGuarded(Context(), tx, "u", "admin");
           return got ? Ok() : Status(Fail(got.error()));
         });
       },
       true},
      {"guarded switch-off rolled back",
       [](AuthRepo& r, db::DB& d) {
         auto st = db::WithTx(Context(), d, [&](db::Tx& tx) -> Status {
           EXPECT_TRUE(r.SetUserActiveGuarded(Context(), tx, "u", false));
           // The switch-off worked, then the body fails on purpose: the revocation has to be
           // rolled back along with the flag.
           return Fail(Error("changed my mind"));
         });
         // Success and failure are swapped, because the caller asserts an Ok status and a failed
         // transaction is the wanted outcome.
         return st ? Status(Fail(Error("rollback expected"))) : Ok();
       },
       false},
      {"mirrored switch-off",
       [](AuthRepo& r, db::DB& d) {
         return r.MirrorUser(Context(), d, {"u", "u", "U", "manager", "", false});
       },
       true},
      {"mirrored new PIN",
       [](AuthRepo& r, db::DB& d) {
         return r.MirrorUser(Context(), d, {"u", "u", "U", "manager", "pbkdf2$new", true});
       },
       true},
      {"mirrored without a PIN and unchanged",
       [](AuthRepo& r, db::DB& d) {
         // Name and display name differ, but role and active flag don't, and the empty hash keeps
         // the stored PIN, so there is no reason to end the session.
         return r.MirrorUser(Context(), d, {"u", "u2", "U2", "manager", "", true});
       },
       false},
  };
  for (const auto& c : cases) {
    Fresh();
    Add("u", "manager");
    // A bystander with the same role, to catch a revocation that reaches beyond the changed user.
    Add("other", "manager");
    std::string mine = Session("u");
    std::string theirs = Session("other");
    auto st = c.change(repo(), fx_->db());
    ASSERT_TRUE(st) << c.name << ": " << st.error();
    EXPECT_EQ(Revoked(mine), c.revoked) << c.name;
    EXPECT_FALSE(Revoked(theirs)) << c.name;
    // With the account on again, an empty lookup can only come from the session itself and not
    // from the user being switched off.
    ASSERT_TRUE(repo().SetUserActive(ctx_, fx_->db(), "u", true));
    EXPECT_EQ(repo().LookupSession(ctx_, fx_->db(), mine).value().has_value(), !c.revoked) << c.name;
  }
}

TEST_F(AuthUsers, TheDefaultUserAndRoles) {
  EXPECT_EQ(repo().EnsureUser(ctx_, fx_->db()).value(), "kiosk") << "the seeded users are active";
  // Leaves no active user at all, which makes the next call create its own default cashier.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE users SET is_active = 0"));
  EXPECT_EQ(repo().EnsureUser(ctx_, fx_->db()).value(), "cashier-default");
  // quote() turns a NULL hash into the word NULL. Joined in plainly, it would make the whole text
  // NULL, and the row would look missing.
  EXPECT_EQ(fx_->db()
                .QueryRow(ctx_,
                          "SELECT username || ' ' || display_name || ' ' || role || ' ' || quote(pin_hash) FROM users "
                          "WHERE id = 'cashier-default'")
                .Get<std::string>()
                .value_or("(no row)"),
            "cashier Default Cashier cashier NULL");
  // The second call finds the cashier made by the first and adds no other.
  EXPECT_EQ(repo().EnsureUser(ctx_, fx_->db()).value(), "cashier-default");
  // The system user was switched off by the update above, so the role lookup doesn't depend on the
  // active flag.
  EXPECT_EQ(repo().LookupUserRole(ctx_, fx_->db(), "system").value(), "admin");
  EXPECT_FALSE(repo().LookupUserRole(ctx_, fx_->db(), "nobody").value());
}

}  // namespace
}  // namespace cv::identity
