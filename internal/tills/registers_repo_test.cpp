/*
 * Runs the register operations against real SQLite databases and checks both the answers and the
 * rows left behind. Most tests share the fixture's database and build on their own earlier steps,
 * so statement order matters within them. The two tests of default naming make a fresh database
 * for each case, because settings or registers left by one case would change the next. Sales,
 * shifts and audit rows mostly go in through their own repositories, so the register queries meet
 * rows as those write them.
 */
#include "internal/tills/registers_repo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/assets/assets.h"
#include "internal/audit/audit_repo.h"
#include "internal/db/migrate.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_repo.h"
#include "internal/tills/shifts_repo.h"

namespace cv::tills {
namespace {

class Registers : public sales::salestest::SalesTest {
 protected:
  // A counter kept in the database; the naming test asks only that it grows after a register is
  // created, not by how much.
  int64_t Generation() { return Count("SELECT generation FROM sync_admin_version WHERE id = 1"); }
  // The id is set between SQL quotes as it stands, so pass plain ids without a quote in them.
  std::string Name(std::string_view id) { return Text(fmt::format("SELECT name FROM registers WHERE id = '{}'", id)); }

  tills::RegistersRepo repo_;
  audit::AuditRepo audit_;
  sales::SalesRepo sales_;
  tills::ShiftsRepo shifts_;
};

// Covers each way EnsureRegister can answer: an active register, a revived default, and a new
// default named from the till, the shop or the fallback. The taken-name case holds "Front Till" on
// an inactive register, showing that retired names still block.
TEST_F(Registers, TheDefaultRegisterIsAlwaysThere) {
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::string want_id, want_name;
  } cases[] = {
      {"named after the till",
       {"INSERT INTO settings (key, value) VALUES ('till.name', '  Front Till ')"},
       "reg-default",
       "Front Till"},
      {"the seed shop name does not count",
       {"INSERT INTO settings (key, value) VALUES ('till.name', ' ')",
        "UPDATE settings SET value = 'my store' WHERE key = 'store.name'"},
       "reg-default",
       "Default Register"},
      {"named after the shop",
       {"UPDATE settings SET value = 'Corner Deli' WHERE key = 'store.name'"},
       "reg-default",
       "Corner Deli"},
      {"a taken name gets a counter",
       {"INSERT INTO settings (key, value) VALUES ('till.name', 'Front Till')",
        "INSERT INTO registers (id, name, is_active) VALUES ('old', 'Front Till', 0)"},
       "reg-default",
       "Front Till (2)"},
      {"the active register with the smallest id wins",
       {"INSERT INTO registers (id, name, is_active) VALUES ('reg-default', 'Default Register', 0), "
        "('b', 'Bar', 1), ('a', 'Annex', 1)"},
       "a",
       "Annex"},
      {"a retired default register is switched back on",
       {"INSERT INTO registers (id, name, is_active) VALUES ('reg-default', 'Old Name', 0), ('z', 'Gone', 0)"},
       "reg-default",
       "Old Name"},
  };
  for (const auto& c : cases) {
    // The cases that UPDATE store.name rely on a fresh database already having that settings row;
    // till.name has to be inserted.
    auto fx = dbtest::FreshDB::MustMake();
    RegistersRepo repo;
    for (const auto& sql : c.setup) ASSERT_TRUE(fx->db().Exec(ctx_, sql)) << sql;
    auto id = repo.EnsureRegister(ctx_, fx->db());
    ASSERT_TRUE(id) << c.name << ": " << id.error();
    EXPECT_EQ(*id, c.want_id) << c.name;
    std::string name;
    // Asking for is_active = 1 makes the read fail if the returned register was left switched off.
    ASSERT_TRUE(fx->db().QueryRow(ctx_, "SELECT name FROM registers WHERE id = ? AND is_active = 1", *id).Scan(name))
        << c.name << ": active";
    EXPECT_EQ(name, c.want_name) << c.name;
    // The second call must find the register the first one left active, and not make another or
    // move to a different id.
    EXPECT_EQ(repo.EnsureRegister(ctx_, fx->db()).value(), c.want_id) << c.name << ": again";
  }
}

TEST_F(Registers, EnrolmentRegistersTakeTheFirstFreeName) {
  // Numbers 1 and 2 of the candidate list are taken, so the padded "  Bar " must be trimmed and
  // then land on 3.
  Exec("INSERT INTO registers (id, name) VALUES ('x1', 'Bar'), ('x2', 'Bar (2)')");
  auto r = repo_.CreateRegisterForEnrolment(ctx_, DB(), "  Bar ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Name, "Bar (3)");
  EXPECT_EQ(Name(r->ID), "Bar (3)");

  // Together with "Bar", "Bar (2)" and the "Bar (3)" just created, this fills all 50 candidates,
  // so the next call has to give up.
  for (int n = 4; n <= 50; ++n) Exec(fmt::format("INSERT INTO registers (id, name) VALUES ('y{}', 'Bar ({})')", n, n));
  auto full = repo_.CreateRegisterForEnrolment(ctx_, DB(), "Bar");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "create register for enrolment: 50 name candidates for \"Bar\" all taken");
  // The name rule is applied before any candidate is tried, so the error is the rule's own and not
  // the one for a full list.
  EXPECT_TRUE(Is(repo_.CreateRegisterForEnrolment(ctx_, DB(), "Bar\n2").error(), catalogrules::ErrNameNotSingleLine));
}

TEST_F(Registers, NamesAreCheckedTrimmedAndUnique) {
  // Taken before the first write, so the later comparison shows that creating a register moves the
  // counter.
  int64_t g0 = Generation();
  auto id = repo_.CreateRegister(ctx_, DB(), "  Front  ", "");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(Name(*id), "Front");
  EXPECT_GT(Generation(), g0) << "registers travel with the admin bundle";

  auto broken = repo_.CreateRegister(ctx_, DB(), "Front\nTill", "");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(Is(broken.error(), catalogrules::ErrNameNotSingleLine));
  auto taken = repo_.CreateRegister(ctx_, DB(), "Front", "");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "create register: UNIQUE constraint failed: registers.name");
  // Only "Front" exists: neither the broken name nor the duplicate left a row.
  EXPECT_EQ(repo_.CountActiveRegisters(ctx_, DB()).value(), 1);

  auto back = repo_.CreateRegister(ctx_, DB(), "Back", "loc_back");
  ASSERT_TRUE(back);
  ASSERT_TRUE(repo_.RenameRegister(ctx_, DB(), *back, " Back Bar "));
  EXPECT_EQ(Name(*back), "Back Bar");
  EXPECT_EQ(repo_.RenameRegister(ctx_, DB(), "nope", "X").error().message(), "rename register: nope not found");
  // An explicit rename onto a taken name is an error, whereas following the till, below, answers
  // false for the same name.
  EXPECT_EQ(repo_.RenameRegister(ctx_, DB(), *back, "Front").error().message(),
            "rename register: UNIQUE constraint failed: registers.name");

  // The cases run in order on one register. Its name stays "Back Bar" through the three refusals
  // (own name, a name held by another, a line break), and only " Garden " changes it, stored
  // trimmed.
  struct Follow {
    std::string name;
    bool want;
  } follows[] = {{"Back Bar", false}, {"Front", false}, {"Bar\nTill", false}, {" Garden ", true}};
  for (const auto& f : follows) {
    auto renamed = repo_.RenameRegisterToFollowTill(ctx_, DB(), *back, f.name);
    // Refusals must still be successful results, so the call is checked for errors apart from its
    // answer.
    ASSERT_TRUE(renamed) << f.name << ": " << renamed.error();
    EXPECT_EQ(*renamed, f.want) << f.name;
  }
  EXPECT_EQ(Name(*back), "Garden");
}

TEST_F(Registers, LocationsActivityAndUse) {
  Exec("INSERT INTO registers (id, name) VALUES ('r1', 'Front')");
  // No location has been set yet, which reads as an empty optional and not as an error.
  EXPECT_FALSE(repo_.RegisterLocationID(ctx_, DB(), "r1").value());
  ASSERT_TRUE(repo_.SetRegisterLocation(ctx_, DB(), "r1", "loc_back"));
  EXPECT_EQ(repo_.RegisterLocationID(ctx_, DB(), "r1").value(), "loc_back");
  // The register still points at loc_back; only the location's own flag changes, and that is
  // enough to hide it.
  Exec("UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_back'");
  EXPECT_FALSE(repo_.RegisterLocationID(ctx_, DB(), "r1").value()) << "an inactive location is none";
  EXPECT_FALSE(repo_.RegisterLocationID(ctx_, DB(), "nope").value());
  // The refusal comes from the database's foreign key, as the method does not look the location up
  // itself.
  EXPECT_FALSE(repo_.SetRegisterLocation(ctx_, DB(), "r1", "nowhere")) << "unknown location";
  EXPECT_EQ(repo_.SetRegisterLocation(ctx_, DB(), "nope", "").error().message(),
            "set register location: nope not found");
  ASSERT_TRUE(repo_.SetRegisterLocation(ctx_, DB(), "r1", ""));
  // quote() renders a real NULL as the text NULL and an empty string as two quotes, so this tells
  // a cleared location from a blank one.
  EXPECT_EQ(Text("SELECT quote(location_id) FROM registers"), "NULL");

  ASSERT_TRUE(repo_.SetRegisterActive(ctx_, DB(), "r1", true)) << "unchanged still counts as found";
  EXPECT_EQ(repo_.SetRegisterActive(ctx_, DB(), "nope", false).error().message(),
            "set register active: nope not found");
  ASSERT_TRUE(repo_.SetRegisterActive(ctx_, DB(), "r1", false));
  EXPECT_TRUE(repo_.ListRegisters(ctx_, DB()).value().empty());

  // The register is switched off by now; use is judged by shifts and sales alone, whatever the
  // active flag says.
  EXPECT_FALSE(repo_.RegisterInUse(ctx_, DB(), "r1").value());
  auto sale = sales::salestest::Sale("s1", "000000001");
  sale.RegisterID = "r1";
  ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), sale));
  EXPECT_TRUE(repo_.RegisterInUse(ctx_, DB(), "r1").value());
}

TEST_F(Registers, AnUnusedEnrolmentRegisterIsRemoved) {
  // One register for each table that blocks deletion, and one that nothing names.
  Exec(
      "INSERT INTO registers (id, name) VALUES ('free', 'Free'), ('sold', 'Sold'), ('shift', 'Shift'), "
      "('drawer', 'Drawer')");
  auto sale = sales::salestest::Sale("s1", "000000001");
  sale.RegisterID = "sold";
  ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), sale));
  ASSERT_TRUE(shifts_.InsertShift(ctx_, DB(), "sh1", "shift", 0, "system", "2026-03-14T08:00:00Z"));
  Exec("INSERT INTO no_sale_events (register_id) VALUES ('drawer')");
  // Order matters for "free": the first call deletes it, so the second finds no row and answers
  // false. The empty id is false without touching the table.
  struct Case {
    std::string id;
    bool want;
  } cases[] = {{"", false}, {"sold", false}, {"shift", false}, {"drawer", false}, {"free", true}, {"free", false}};
  for (const auto& c : cases) EXPECT_EQ(repo_.DeleteUnusedEnrolmentRegister(ctx_, DB(), c.id).value(), c.want) << c.id;
  // Four registers less "free" leaves the three that a sale, a shift or a no-sale event still
  // names.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM registers"), 3);
}

TEST_F(Registers, TheEnrolledRegisterIsFoundInTheNewestEnrolment) {
  EXPECT_EQ(repo_.EnrolledRegisterID(ctx_, DB(), "t1").value(), "");
  // Writes one enrolment of till t1 with the given details and time, so the calls below differ
  // only in what the lookup sorts and reads.
  auto enrol = [&](std::string_view details, std::string_view at) {
    ASSERT_TRUE(audit_.InsertAudit(ctx_, fx_->db(),
                                   {.EntityType = "till", .EntityID = "t1", .Action = "till_enrolled", .CreatedAt = at},
                                   nlohmann::json::parse(details)));
  };
  enrol(R"({"register_id": "old"})", "2026-03-01T10:00:00Z");
  // Shares its time with the next enrolment, so created_at cannot separate the two and the
  // insertion order must.
  enrol(R"({"register_id": "first"})", "2026-03-02T10:00:00Z");
  enrol(R"({"register_id": "second"})", "2026-03-02T10:00:00Z");  // same second: the later row
  EXPECT_EQ(repo_.EnrolledRegisterID(ctx_, DB(), "t1").value(), "second");
  // The newest row lacks register_id, and the answer turns to "" although "second" is still on
  // record.
  enrol(R"({"other": 1})", "2026-03-03T10:00:00Z");
  EXPECT_EQ(repo_.EnrolledRegisterID(ctx_, DB(), "t1").value(), "");
  // Inserted by hand because the helper parses its details as JSON first, and an empty string does
  // not parse.
  Exec(
      "INSERT INTO audit_log (id, entity_type, entity_id, action, data_json, created_at) "
      "VALUES ('x', 'till', 't1', 'till_enrolled', '', '2026-03-04T10:00:00Z')");
  EXPECT_EQ(repo_.EnrolledRegisterID(ctx_, DB(), "t1").value(), "") << "unreadable details are no register";
}

TEST_F(Registers, AdminListShowsRetiredNamesBare) {
  // Each row tests one rule: r1 carries its own id as suffix, r2 ends in another register's id and
  // must keep it, and r3 has a flag of 2, which does not count as active.
  Exec(
      "INSERT INTO registers (id, name, location_id, is_active) VALUES "
      "('r1', 'Front~r1', 'loc_main', 0), ('r2', 'Back~r1', NULL, 1), ('r3', 'Annex', NULL, 2)");
  auto list = repo_.ListRegistersForAdmin(ctx_, DB());
  ASSERT_TRUE(list) << list.error();
  // The order follows the stored names "Annex", "Back~r1" and "Front~r1".
  EXPECT_EQ(*list, (std::vector<RegisterAdmin>{{"r3", "Annex", std::nullopt, false},
                                               {"r2", "Back~r1", std::nullopt, true},
                                               {"r1", "Front", "loc_main", false}}));
  // The list of active registers returns stored names untouched and leaves out r3 with its flag of
  // 2.
  EXPECT_EQ(repo_.ListRegisters(ctx_, DB()).value(), (std::vector<Register>{{"r2", "Back~r1"}}));
}

// Databases from before 072 named their default register generically.
TEST_F(Registers, TheGenericDefaultRegisterTakesTheTillsName) {
  // Reads the migration's own SQL from the assets, so the cases run the real script and not a copy
  // of it.
  auto text = assets::Read("migrations/072_default_register_follows_till_name.sql");
  ASSERT_TRUE(text);
  struct Case {
    std::string name;
    // "-" leaves the settings row out, while "" or blanks store a row with an empty name; the
    // script must pass over both.
    std::string till, store;  // settings; "-" for none
    std::string register_name;
    std::vector<std::string> others;  // names of other registers
    std::string want;
  } cases[] = {
      {"the till's name", " Front Till ", "Deli", "Default Register", {}, "Front Till"},
      {"the shop's name without a till name", "-", " Deli ", "Default Register", {}, "Deli"},
      {"a blank till name", "  ", "Deli", "Default Register", {}, "Deli"},
      {"the till's name is taken", "Front Till", "Deli", "Default Register", {"Front Till"}, "Deli"},
      {"placeholder shop names", "-", "Corvane Store", "Default Register", {}, "Default Register"},
      {"the seed shop name", "", "MY STORE", "Default Register", {}, "Default Register"},
      {"a register someone named", "Front Till", "Deli", "Counter", {}, "Counter"},
  };
  for (const auto& c : cases) {
    auto fx = dbtest::FreshDB::MustMake();
    auto exec = [&](std::string_view sql, auto... args) { ASSERT_TRUE(fx->db().Exec(ctx_, sql, args...)) << sql; };
    // Clears the names a fresh database may bring, so that "-" truly means no row.
    exec("DELETE FROM settings WHERE key IN ('till.name', 'store.name')");
    if (c.till != "-") exec("INSERT INTO settings (key, value) VALUES ('till.name', ?)", c.till);
    if (c.store != "-") exec("INSERT INTO settings (key, value) VALUES ('store.name', ?)", c.store);
    exec("INSERT INTO registers (id, name) VALUES ('reg-default', ?)", c.register_name);
    for (const auto& o : c.others) exec("INSERT INTO registers (id, name) VALUES (?, ?)", "other-" + o, o);
    // The second run must change nothing: a register already renamed to "Front Till", or one
    // called "Counter", keeps its name.
    for (int run = 0; run < 2; ++run) {
      auto st = db::WithTx(ctx_, fx->db(), [&](db::Tx& tx) {
        return db::execMigrationStatements(tx, 72, "072_default_register_follows_till_name.sql", *text);
      });
      ASSERT_TRUE(st) << c.name << ": " << st.error();
      // A failed read becomes "", which matches no expected name and so shows up as a failure.
      EXPECT_EQ(fx->db()
                    .QueryRow(ctx_, "SELECT name FROM registers WHERE id = 'reg-default'")
                    .Get<std::string>()
                    .value_or(""),
                c.want)
          << c.name << ", run " << run;
    }
  }
}

}  // namespace
}  // namespace cv::tills
