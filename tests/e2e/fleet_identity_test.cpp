// A till is who it proves to be, on three real tills: a join that names the
// shop's tills as its former selves is refused and records nothing, one that
// proves its own former id keeps it and its name, and an id is taken only
// while it is still that till (a code made for a till that joined again by
// itself since, or a copy of its old folder, is refused); a till that died holding a
// refund and a void, and was revoked or saw its main till replaced, gives
// both back once it joins again, so the sale is refunded at once; a till
// restored in place voids with one press; and a till that lost its bearer
// joins again under its own name once a manager says which till it replaces.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "internal/base/read_file.h"
#include "internal/db/restore.h"
#include "internal/pos/return_hold_wire.h"
#include "tests/e2e/support/fleet_sales.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kMainTillAway = "can't be reached";

// The shop: a main till, Bar (A) and Kiosk (B) following it, each with the
// administrator signed in, the main till's items and a copy of the shop's sales.
class FleetIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Till* t : {&main_, &a_, &b_}) t->Env["CV_TEST_SYNC_INTERVAL_SCALE"] = "0.05";
    main_.Start();
    main_.SetUp("Corner Shop", "Front counter", "2468");
    ASSERT_TRUE(main_.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                           "('item-tea', 'Tea', 'TEA', 365, 1), ('item-odd', 'Odd', 'ODD', 333, 1)"));
    ASSERT_EQ(main_.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
    joinByCode(main_, a_, "Bar");
    joinByCode(main_, b_, "Kiosk");
    for (Till* t : {&a_, &b_}) {
      SignIn(*t);
      ASSERT_TRUE(testsupport::Eventually([&] {
        return t->Value("SELECT COUNT(*) FROM items WHERE id IN ('item-tea', 'item-odd')") == "2";
      })) << t->Output();
    }
  }

  static void SignIn(Till& till) {
    ASSERT_EQ(till.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303) << till.Output();
  }

  // The main till holds the sale.
  static void On(Till& main, const Sold& sale) {
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return main.Value("SELECT COUNT(*) FROM sales WHERE id = '" + sale.id + "'") == "1"; }))
        << main.Output();
  }
  // The till stops dead right after its main till held the hold the fault
  // point names (its refund of every unit of the sale, or its void); it is
  // left stopped.
  static void DiesHolding(Till& till, Till& main, const std::string& point, const Sold& sale) {
    till.Env["CV_FAULT_POINT"] = point + ":1";
    till.Kill();
    till.Start();
    SignIn(till);
    (void)(point == "void.after_hold" ? Void(till, sale) : Refund(till, sale, {2}));  // the till dies before it answers
    ASSERT_TRUE(testsupport::Eventually([&] { return !till.Running(); })) << "never reached " << point;
    till.Env.erase("CV_FAULT_POINT");
    EXPECT_EQ(HeldOn(main, sale), "1");
  }
  // Started again, the till gives the hold up and owes its release, which
  // the main till does not take from it.
  static void StartsOwingTheRelease(Till& till) {
    till.Start();
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return till.Output().find("holds left by the last run given up: ") != std::string::npos; }))
        << till.Output();
    ASSERT_TRUE(testsupport::Eventually([&] { return till.Output().find("it is sent again later") != std::string::npos; }))
        << till.Output();
    EXPECT_EQ(till.Value("SELECT COUNT(*) FROM refund_hold_releases"), "1");
    SignIn(till);
  }
  // The till joins main again by the code a manager there made (replacing
  // the till of that id when given), through its restart, and signs in.
  static Reply JoinAgain(Till& till, Till& main, const std::string& name, const std::string& replaces = "") {
    const std::string code = JoinCode(main, "", replaces);
    EXPECT_FALSE(code.empty());
    Reply joined =
        till.Do("POST", "/api/sync/join", Encode({{"code", code}, {"name", name}, {"replace_local_data", "1"}}));
    if (joined.status != 200) return joined;
    till.Stop();
    const size_t from = till.Output().size();
    till.Start();
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return till.Output().find("replica identity applied", from) != std::string::npos; }))
        << till.Output();
    SignIn(till);
    return joined;
  }
  // Once the till joined again: no hold of the sale is left on its main
  // till, and it is given back with one press: a void on the till, or a
  // refund of one unit on the till and of the other on the main till.
  static void GivenBackAtOnce(Till& till, Till& main, const std::string& point, const Sold& sale) {
    ASSERT_TRUE(testsupport::Eventually([&] { return HeldOn(main, sale) == "0"; }))
        << main.Value("SELECT group_concat(id || ':' || till_id, ' ') FROM refund_holds") << " | "
        << main.Value("SELECT group_concat(sale_id || ':' || till_id, ' ') FROM void_holds") << "\n"
        << till.Output();
    if (point == "void.after_hold") {
      Reply voiding = Void(till, sale);
      EXPECT_EQ(voiding.status, 204) << voiding.body;
    } else {
      Reply here = Refund(till, sale, {1});
      EXPECT_EQ(here.status, 200) << "on the till that sold it: " << here.body;
      Reply there = Refund(main, sale, {1});
      EXPECT_EQ(there.status, 200) << "on the main till: " << there.body;
    }
    EXPECT_EQ(till.Value("SELECT COUNT(*) FROM refund_hold_releases"), "0") << "nothing owed any more";
  }

  testsupport::TempDir tmp_{"cv-e2e-identity"};
  Till main_{tmp_.path() + "/main"}, a_{tmp_.path() + "/a"}, b_{tmp_.path() + "/b"};
};

// A till enrolled with a pairing code of the main till's panel, naming the
// shop's own tills (or the main till) as its former selves: refused with the
// reason, nothing recorded, and the tills it named keep their sales. A till
// that proves its own former id with the bearer it held joins again under
// its own name; its old enrolment is retired by the join and its sales
// there stay its own.
TEST_F(FleetIdentity, OnlyAFormerIdTheJoiningTillProvesIsItsOwn) {
  const Sold kiosk_sale = Sell(b_, {"TEA", "TEA"});
  On(main_, kiosk_sale);
  const std::string a_id = TillIDOf(a_), b_id = TillIDOf(b_);
  const std::string main_id = main_.Value("SELECT value FROM settings WHERE key = 'lan_discovery.till_id'");
  const std::vector<std::vector<std::string>> claims = {{a_id}, {b_id, a_id}, {main_id}};
  for (const auto& claim : claims) {
    SCOPED_TRACE(nlohmann::json(claim).dump());
    const nlohmann::json body{{"token", JoinCode(main_)},
                              {"name", "Till X"},
                              {"role", "additional"},
                              {"former_till_ids", claim}};
    Reply enrolled =
        Till::CurlDo("https://" + main_.Addr() + "/api/sync/enroll", "POST", body.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(enrolled.status, 409) << enrolled.body;
    EXPECT_NE(enrolled.body.find("former_till_unproven"), std::string::npos) << enrolled.body;
    EXPECT_EQ(enrolled.body.find("\"bearer\""), std::string::npos) << "no enrolment: " << enrolled.body;
  }
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM till_former_ids"), "0");
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM tills WHERE name = 'Till X'"), "0");
  EXPECT_EQ(main_.Value("SELECT COUNT(*) FROM audit_log WHERE action = 'till_enrolled' AND data_json LIKE '%Till X%'"),
            "0");

  // The Kiosk joins again, proving the id it had with its bearer.
  Reply joined = JoinAgain(b_, main_, "Kiosk");
  ASSERT_EQ(joined.status, 200) << joined.body << b_.Output();
  const std::string b_new = TillIDOf(b_);
  EXPECT_NE(b_new, b_id);
  EXPECT_EQ(main_.Value("SELECT group_concat(id) FROM tills WHERE name = 'Kiosk'"), b_new)
      << "its old enrolment is retired by the join";
  EXPECT_EQ(main_.Value("SELECT group_concat(former_id) FROM till_former_ids WHERE till_id = '" + b_new + "'"), b_id);
  Reply own = Refund(b_, kiosk_sale, {2});
  EXPECT_EQ(own.status, 200) << "its sale under its old id is its own: " << own.body;
}

// A manager makes the code for the till that replaces the Kiosk; the Kiosk
// then joins again by itself, proving its id. The code no longer stands for
// the Kiosk: a till joining with it is refused with the reason, and so is a
// copy of the Kiosk's data folder taken before, which proves the old id with
// the old bearer. Neither is recorded, and the Kiosk's sale stays its own.
TEST_F(FleetIdentity, AnIdIsTakenOnlyWhileItIsStillThatTill) {
  const Sold kiosk_sale = Sell(b_, {"TEA", "TEA"});
  On(main_, kiosk_sale);
  const std::string b_id = TillIDOf(b_);
  const std::string code_for_kiosk = JoinCode(main_, "", b_id);
  ASSERT_FALSE(code_for_kiosk.empty());
  b_.Stop();
  Till copy{tmp_.path() + "/kiosk-copy"};
  fs::copy(b_.Dir(), copy.Dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  b_.Start();
  SignIn(b_);
  Reply rejoined = JoinAgain(b_, main_, "Kiosk");
  ASSERT_EQ(rejoined.status, 200) << rejoined.body << b_.Output();
  const std::string b_new = TillIDOf(b_);
  const auto recorded = [&] {
    return main_.Value("SELECT COUNT(*) FROM tills") + "/" + main_.Value("SELECT COUNT(*) FROM till_former_ids") + "/" +
           main_.Value("SELECT COUNT(*) FROM audit_log WHERE action = 'till_enrolled'");
  };
  const std::string before = recorded();

  Till fresh{tmp_.path() + "/fresh"};
  fresh.Start();
  Reply by_code = fresh.Do("POST", "/api/setup/join", Encode({{"code", code_for_kiosk}, {"name", "Kiosk 2"}}));
  EXPECT_NE(by_code.status, 200) << by_code.body;
  EXPECT_NE(by_code.body.find("has joined the main till again since"), std::string::npos) << by_code.body;
  EXPECT_NE(by_code.body.find("Kiosk"), std::string::npos) << by_code.body;

  copy.Start();
  SignIn(copy);
  Reply by_proof = JoinAgain(copy, main_, "Kiosk copy");
  EXPECT_NE(by_proof.status, 200) << by_proof.body;
  EXPECT_NE(by_proof.body.find("has joined the main till again since"), std::string::npos) << by_proof.body;

  EXPECT_EQ(recorded(), before) << "nothing recorded";
  EXPECT_EQ(main_.Value("SELECT group_concat(former_id) FROM till_former_ids WHERE till_id = '" + b_new + "'"), b_id);
  Reply own = Refund(b_, kiosk_sale, {2});
  EXPECT_EQ(own.status, 200) << "its sale stays the Kiosk's own: " << own.body;
}

// The fault point Bar dies at, right after the main till held its refund
// of every unit of a sale, or its void of it.
class FleetIdentityHeld : public FleetIdentity, public ::testing::WithParamInterface<std::string> {};
INSTANTIATE_TEST_SUITE_P(Holds, FleetIdentityHeld, ::testing::Values("refund.after_hold", "void.after_hold"),
                         [](const auto& info) { return info.param == "void.after_hold" ? "Void" : "Refund"; });

// Bar dies holding a refund (or a void) of its sale on the main till; the
// main till revokes it; Bar starts again and owes the release, which the
// main till refuses it. Bar joins again, proving its old id with its
// bearer: the release reaches the main till, no hold is left, and the sale
// is given back at once, on Bar and on the main till.
TEST_P(FleetIdentityHeld, ATillRevokedWhileItHeldGivesItBackOnceItJoinsAgain) {
  const Sold sale = Sell(a_, {"TEA", "TEA"});
  On(main_, sale);
  DiesHolding(a_, main_, GetParam(), sale);
  ASSERT_EQ(main_.Do("POST", "/api/sync/tills/" + TillIDOf(a_) + "/revoke", "", {"HX-Request: true"}).status, 204);
  StartsOwingTheRelease(a_);

  Reply joined = JoinAgain(a_, main_, "Bar");
  ASSERT_EQ(joined.status, 200) << joined.body << a_.Output();
  EXPECT_NE(joined.body.find("count that cash apart"), std::string::npos)
      << "a till that sold before its join is told its X and Z start again: " << joined.body;
  GivenBackAtOnce(a_, main_, GetParam(), sale);
}

// The same, but the main till dies and the Kiosk is promoted, carrying the
// hold under Bar's old id. The Kiosk cannot tell Bar by its bearer: a
// manager there makes the pairing code for the till that replaces Bar; Bar
// joins it, and the hold it carried is given back at once.
TEST_P(FleetIdentityHeld, ATillThatHeldGivesItBackToThePromotedTill) {
  const Sold sale = Sell(a_, {"TEA", "TEA"});
  On(main_, sale);
  const std::string a_id = TillIDOf(a_);
  DiesHolding(a_, main_, GetParam(), sale);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return b_.Value("SELECT (SELECT COUNT(*) FROM mirror_refund_holds WHERE sale_id = '" + sale.id +
                    "') + (SELECT COUNT(*) FROM mirror_void_holds WHERE sale_id = '" + sale.id + "')") == "1";
  })) << "the Kiosk's copy carries the hold: " << b_.Output();
  main_.Kill();
  Reply promoted = b_.Do("POST", "/api/sync/promote", Encode({{"confirm", "PROMOTE"}, {"override_pin", "2468"}}),
                         {"HX-Request: true"});
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  ASSERT_EQ(HeldOn(b_, sale), "1") << "the promoted till carries the hold";
  StartsOwingTheRelease(a_);

  Reply unconfirmed = JoinAgain(a_, b_, "Bar");
  EXPECT_EQ(unconfirmed.status, 502) << unconfirmed.body;
  EXPECT_NE(unconfirmed.body.find("replaces"), std::string::npos) << unconfirmed.body;
  Reply joined = JoinAgain(a_, b_, "Bar", a_id);
  ASSERT_EQ(joined.status, 200) << joined.body << a_.Output();
  GivenBackAtOnce(a_, b_, GetParam(), sale);
}

// Bar takes a backup, then voids a sale three times while the main till is
// stalled (each refused: nothing can be checked), which the main till then
// remembers as given up. Restored from the backup, Bar voids the sale with
// one press. A till whose numbers went back further than what its live data
// knew (set back by hand here) is answered that its request was given up,
// takes a number above the one the main till names and asks again on its
// own: one press. A release forged with Bar's bearer at the largest number
// allowed on the wire blocks none of its voids.
TEST_F(FleetIdentity, ATillRestoredInPlaceVoidsWithOnePress) {
  const Sold restored = Sell(a_, {"ODD"}), set_back = Sell(a_, {"ODD"}), forged = Sell(a_, {"TEA"});
  for (const Sold* s : {&restored, &set_back, &forged}) On(main_, *s);
  ASSERT_EQ(a_.Do("POST", "/api/backup/now", "", {"HX-Request: true"}).status, 200);
  std::string backup;
  for (const auto& e : fs::directory_iterator(a_.Dir() + "/backups")) {
    if (e.path().filename().string().starts_with("corvane-pos-")) backup = e.path().filename().string();
  }
  ASSERT_FALSE(backup.empty());
  const std::string seq_sql = "SELECT COALESCE((SELECT seq FROM hold_ask_seq), 0)";
  const int64_t seq_at_backup = std::stoll(a_.Value(seq_sql));

  for (const Sold* s : {&restored, &set_back}) {
    main_.Freeze(true);
    for (int press = 0; press < 3; ++press) {
      Reply away = Void(a_, *s);
      EXPECT_EQ(away.status, 503) << away.body;
      EXPECT_NE(away.body.find(kMainTillAway), std::string::npos) << away.body;
    }
    main_.Freeze(false);
    ASSERT_TRUE(testsupport::Eventually([&] { return a_.Value("SELECT COUNT(*) FROM refund_hold_releases") == "0"; }))
        << a_.Output();
    ASSERT_TRUE(testsupport::Eventually([&] {
      return main_.Value("SELECT COUNT(*) FROM hold_releases_seen WHERE kind = 'void' AND id = '" + s->id + "'") == "1";
    })) << main_.Output();
    EXPECT_EQ(HeldOn(main_, *s), "0");
  }

  a_.Stop();
  ASSERT_TRUE(db::StageRestore(a_.DB(), backup));
  a_.Start();
  SignIn(a_);
  EXPECT_GT(std::stoll(a_.Value(seq_sql)), seq_at_backup + 3)
      << "the hold numbers are carried past the restore";
  Reply once = Void(a_, restored);
  EXPECT_EQ(once.status, 204) << once.body;

  a_.Stop();
  ASSERT_TRUE(a_.Exec("UPDATE hold_ask_seq SET seq = " + std::to_string(seq_at_backup)));
  a_.Start();
  SignIn(a_);
  Reply asked_again = Void(a_, set_back);
  EXPECT_EQ(asked_again.status, 204) << asked_again.body << a_.Output();

  const std::string bearer = ReadFile(a_.Dir() + "/secrets/sync-bearer").value_or("");
  ASSERT_FALSE(bearer.empty());
  Reply release = Till::CurlDo("https://" + main_.Addr() + "/api/sync/voids/release", "POST",
                               nlohmann::json{{"sale_id", forged.id}, {"ask", pos::kMaxHoldAsk}}.dump(),
                               {"Authorization: Bearer " + bearer, "Content-Type: application/json"});
  EXPECT_EQ(release.status, 400) << "beyond any number Bar could have reached: " << release.body;
  Reply voided = Void(a_, forged);
  EXPECT_EQ(voided.status, 204) << voided.body;
}

// Bar sells a sale, is backed up, refunds the sale's tea and sells two more;
// the main till holds it all. Bar is restored from the backup, its
// confirmation saying what its X and Z will and will not count. Then Bar's
// refund screen reads the refund it made after the backup from the main
// till: the tea is not offered again, and what is left is refunded with one
// press, so no money goes out twice; its receipt pages show that refund and
// its later sale as its own, never as another till's; and its X counts what
// its books hold.
TEST_F(FleetIdentity, ATillRestoredInPlaceReadsWhatTheMainTillHoldsOfItsOwnSales) {
  const Sold s1 = Sell(a_, {"TEA", "ODD", "ODD"});
  On(main_, s1);
  ASSERT_EQ(a_.Do("POST", "/api/backup/now", "", {"HX-Request: true"}).status, 200);
  std::string backup;
  for (const auto& e : fs::directory_iterator(a_.Dir() + "/backups")) {
    if (e.path().filename().string().starts_with("corvane-pos-")) backup = e.path().filename().string();
  }
  ASSERT_FALSE(backup.empty());
  Reply tea = Refund(a_, s1, {1});
  ASSERT_EQ(tea.status, 200) << tea.body;
  const Sold r1{a_.Value("SELECT id FROM sales WHERE sale_type = 'return' ORDER BY rowid DESC LIMIT 1"),
                a_.Value("SELECT receipt_no FROM sales WHERE sale_type = 'return' ORDER BY rowid DESC LIMIT 1")};
  const Sold s2 = Sell(a_, {"ODD"}), s4 = Sell(a_, {"TEA", "ODD"});
  for (const Sold* s : {&r1, &s2, &s4}) On(main_, *s);

  Reply staged = a_.Do("POST", "/api/backup/restore", Encode({{"name", backup}, {"override_pin", "2468"}}),
                       {"HX-Request: true"});
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_NE(staged.body.find("data-testid=\"restore-reports-note\""), std::string::npos)
      << "the confirmation says what the X and Z count: " << staged.body;
  a_.Stop();
  a_.Start();
  SignIn(a_);
  ASSERT_EQ(a_.Value("SELECT COUNT(*) FROM sales WHERE id IN ('" + r1.id + "', '" + s2.id + "')"), "0")
      << "the backup holds neither";
  ASSERT_TRUE(testsupport::Eventually([&] {
    return a_.Value("SELECT COUNT(*) FROM mirror_sales WHERE id IN ('" + r1.id + "', '" + s2.id + "', '" + s4.id +
                    "')") == "3";
  })) << "the copy holds what the main till holds of Bar's own: " << a_.Output();

  Reply screen = a_.Do("GET", "/refund/" + s1.receipt);
  ASSERT_EQ(screen.status, 200) << screen.body.substr(0, 2000);
  EXPECT_EQ(screen.body.find("name=\"qty_0\""), std::string::npos) << "the tea was refunded";
  EXPECT_NE(screen.body.find("name=\"qty_1\""), std::string::npos) << "the odd is left";
  Reply tea_again = Refund(a_, s1, {1});
  EXPECT_EQ(tea_again.status, 409) << tea_again.body;
  Reply rest = Refund(a_, s1, {0, 2});
  EXPECT_EQ(rest.status, 200) << "what is left, at one press: " << rest.body;
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main_.Value("SELECT COUNT(*) FROM sale_links WHERE original_sale_id = '" + s1.id + "'") == "2";
  })) << main_.Output();
  EXPECT_EQ(main_.Value("SELECT SUM(r.total) FROM sales r JOIN sale_links l ON l.sale_id = r.id WHERE "
                        "l.original_sale_id = '" + s1.id + "'"),
            main_.Value("SELECT total FROM sales WHERE id = '" + s1.id + "'"))
      << "the sale is paid back once, in whole";

  for (const Sold* s : {&r1, &s2}) {
    Reply page = a_.Do("GET", "/journal/" + s->receipt);
    EXPECT_EQ(page.status, 200) << page.body.substr(0, 2000);
    EXPECT_EQ(page.body.find("another till"), std::string::npos) << page.body.substr(0, 2000);
    EXPECT_NE(page.body.find(s->receipt), std::string::npos);
  }
  Reply s1_page = a_.Do("GET", "/journal/" + s1.receipt);
  EXPECT_NE(s1_page.body.find(r1.receipt), std::string::npos) << "its receipt page lists the refund";
  // A copy that lacks the sale (trimmed, or off) asks the main till, which
  // answers that the sale is Bar's own.
  ASSERT_TRUE(a_.Exec("DELETE FROM mirror_sales WHERE id = '" + s4.id + "'"));
  Reply asked = a_.Do("GET", "/journal/" + s4.receipt);
  EXPECT_EQ(asked.status, 404);
  EXPECT_NE(asked.body.find("This sale is in the main till"), std::string::npos) << asked.body.substr(0, 2000);
  EXPECT_EQ(asked.body.find("another till"), std::string::npos);

  const nlohmann::json x = DayX(a_);
  EXPECT_EQ(x.value("sales_count", -1), std::stoi(a_.Value("SELECT COUNT(*) FROM sales WHERE till_id = '' AND sale_type = 'sale'")))
      << x.dump();
  EXPECT_EQ(x.value("refund_total", -1),
            std::stoi(a_.Value("SELECT COALESCE(SUM(total), 0) FROM sales WHERE till_id = '' AND sale_type = 'return'")))
      << "the X counts the till's books, as its confirmation said: " << x.dump();
}

// Bar's bearer is lost: its chip says to join again. Joining as "Bar" with
// a plain pairing code is refused with what to do, as the main till cannot
// tell it from another till claiming to be Bar; with the code a manager
// made for the till replacing Bar it joins under its own name, its old
// enrolment is retired and its sales there stay its own.
TEST_F(FleetIdentity, ATillThatLostItsBearerJoinsAgainUnderItsOwnName) {
  const Sold sale = Sell(a_, {"TEA", "TEA"});
  On(main_, sale);
  const std::string a_id = TillIDOf(a_);
  a_.Stop();
  std::ofstream(a_.Dir() + "/secrets/sync-bearer", std::ios::trunc).close();
  fs::remove(a_.Dir() + "/secrets/sync-bearer-prev");
  a_.Start();
  SignIn(a_);
  EXPECT_NE(a_.Do("GET", "/ui/sync-chip").body.find("join again"), std::string::npos);

  Reply unconfirmed = JoinAgain(a_, main_, "Bar");
  EXPECT_EQ(unconfirmed.status, 502) << unconfirmed.body;
  EXPECT_NE(unconfirmed.body.find("Bar"), std::string::npos) << unconfirmed.body;
  EXPECT_NE(unconfirmed.body.find("replaces"), std::string::npos) << unconfirmed.body;
  EXPECT_EQ(main_.Value("SELECT group_concat(id) FROM tills WHERE name = 'Bar'"), a_id) << "nothing changed there";

  Reply joined = JoinAgain(a_, main_, "Bar", a_id);
  ASSERT_EQ(joined.status, 200) << joined.body << a_.Output();
  const std::string a_new = TillIDOf(a_);
  EXPECT_NE(a_new, a_id);
  EXPECT_EQ(main_.Value("SELECT group_concat(id) FROM tills WHERE name = 'Bar'"), a_new);
  EXPECT_EQ(main_.Value("SELECT group_concat(former_id) FROM till_former_ids WHERE till_id = '" + a_new + "'"), a_id);
  Reply own = Refund(a_, sale, {2});
  EXPECT_EQ(own.status, 200) << own.body;
}

}  // namespace
}  // namespace cv::e2e
