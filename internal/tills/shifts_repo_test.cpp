/*
 * Exercises the shift repository against a real SQLite database: opening, closing, the float
 * carried to the next shift, the lists and the expected cash. The fixture tests drive ShiftsRepo
 * together with SalesRepo and AuditRepo, because a shift's cash is computed from sale payments and
 * audit rows and not only from its own row. The order of the helper calls matters as much as the
 * times they pass: a sale belongs to the shift open on its register when it is inserted. The last
 * test uses no fixture; it fills an older schema by hand, migrates it and reads back which shift
 * each row was tied to.
 */
#include "internal/tills/shifts_repo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "internal/audit/audit_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/migrate.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_repo.h"

namespace cv::tills {
namespace {

using sales::salestest::Payment;
using sales::salestest::Sale;

// The helpers assert internally, and a failed ASSERT in a helper ends that helper only, so the
// test body runs on after it.
class Shifts : public sales::salestest::SalesTest {
 protected:
  // The base set-up has to run first, since the insert needs its database. Both registers must
  // exist before a shift is opened, because shifts.register_id is a foreign key.
  void SetUp() override {
    SalesTest::SetUp();
    Exec("INSERT INTO registers (id, name) VALUES ('r1', 'Front'), ('r2', 'Back')");
  }
  // Goes straight to the insert without asking for an open shift first, so opening a register
  // twice fails on the table's own constraint.
  void Open(std::string_view id, std::string_view reg, int64_t cash, std::string_view at) {
    auto st = repo_.InsertShift(ctx_, DB(), id, reg, cash, "system", at);
    ASSERT_TRUE(st) << st.error();
  }
  // Passes the counted cash twice, as closing cash and as new float, so the whole count stays in
  // the drawer. Tests that take a skim or leave another float call UpdateShiftClose themselves.
  // The expected figure is stored as given, not computed.
  void Close(std::string_view id, int64_t counted, int64_t expected, std::string_view at) {
    auto st =
        repo_.UpdateShiftClose(ctx_, DB(), {std::string(id), counted, expected, counted, "", "", std::string(at)});
    ASSERT_TRUE(st) << st.error();
  }
  // A completed sale on a register: one payment of the method, completed at.
  void Paid(std::string id, std::string_view reg, std::string_view type, std::string_view method, int64_t amount,
            int64_t change, int64_t tip, std::string_view completed_at, std::string_view status = "completed") {
    // The amount is both the sale total and the payment's gross amount; change is recorded beside
    // it and comes off in the cash sums. An amount of 600 with 100 change therefore counts as 500
    // net.
    auto s = Sale(id, "R-" + id, amount);
    s.SaleType = std::string(type);
    s.RegisterID = std::string(reg);
    s.CompletedAt = std::string(completed_at);
    ASSERT_TRUE(sales_.InsertSale(ctx_, DB(), s));
    auto p = Payment("pay-" + id, id, std::string(method), amount);
    p.ChangeGiven = change;
    p.TipAmount = tip;
    ASSERT_TRUE(sales_.InsertPayment(ctx_, DB(), p));
    // Another status is reached by a transition from completed, after the payment is in, so a
    // voided sale still has its payment row and the sums must leave it out by other means.
    if (status != "completed") {
      ASSERT_TRUE(sales_.UpdateSaleStatus(ctx_, DB(), id, "completed", status));
    }
  }
  // Cash adjustments have no table of their own: they are audit rows with entity type shift and
  // action cash_adjustment, whose JSON amount SumShiftAdjustments adds up. The details are parsed
  // here, so malformed text cannot be written through this helper.
  void Adjust(std::string_view shift, std::string_view details) {
    ASSERT_TRUE(audit_.InsertAudit(ctx_, fx_->db(),
                                   {.ActorID = "system",
                                    .EntityType = "shift",
                                    .EntityID = shift,
                                    .Action = "cash_adjustment",
                                    .CreatedAt = "2026-03-14T12:00:00Z"},
                                   nlohmann::json::parse(details)));
  }

  tills::ShiftsRepo repo_;
  audit::AuditRepo audit_;
  sales::SalesRepo sales_;
};

// The open test and the insert in one immediate transaction: of two tills
// opening the same register at once, exactly one gets the shift.
TEST_F(Shifts, TwoConcurrentOpensOfOneRegisterYieldOneShift) {
  // The race is repeated because a single round may happen to run the two threads one after the
  // other. Each round starts from an empty shifts table.
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    Exec("DELETE FROM shifts");
    std::atomic<int> opened{0}, refused{0};
    std::atomic<bool> go{false};
    // Each thread gets its own copy of the lambda, but the captures are references, so both copies
    // count into the same atomics. The joins below keep those references valid.
    auto open = [&](std::string id) {
      while (!go.load()) std::this_thread::yield();
      // Every thread has its own transaction, and the check and the insert must share it. With the
      // check outside, both threads could see a free register before either wrote.
      auto st = db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
        auto existing = repo_.FindOpenShiftForRegister(ctx_, tx, "r1");
        if (!existing) return Fail(existing.error());
        if (!existing->empty()) return Fail(Errorf("register r1 already has an open shift: {}", *existing));
        return repo_.InsertShift(ctx_, tx, id, "r1", 5000, "system", "2026-03-14T08:00:00Z");
      });
      (st ? opened : refused)++;
      if (!st) {
        // The loser must fail on the lookup, having seen the winner's committed row. A busy error
        // or the table's UNIQUE failure would also refuse it, but would show that the transactions
        // had overlapped.
        EXPECT_TRUE(st.error().message().starts_with("register r1 already has an open shift: ")) << st.error();
      }
    };
    // The ids differ, so a refusal cannot come from a duplicate id.
    std::thread a(open, "sh-a"), b(open, "sh-b");
    go = true;
    // Both joins come before the assertions: an ASSERT returning early past a joinable thread
    // would terminate the process.
    a.join();
    b.join();
    ASSERT_EQ(opened.load(), 1) << "round " << round;
    ASSERT_EQ(refused.load(), 1) << "round " << round;
    ASSERT_EQ(Count("SELECT COUNT(*) FROM shifts WHERE closed_at IS NULL"), 1);
  }
}

TEST_F(Shifts, TheTableRefusesASecondOpenShiftOfARegister) {
  Open("sh1", "r1", 5000, "2026-03-14T08:00:00Z");
  // No lookup precedes this insert, so the refusal comes from the table itself. The uniqueness
  // covers open shifts only, as sh4 shows by opening on r1 after sh1 is closed.
  auto second = repo_.InsertShift(ctx_, DB(), "sh2", "r1", 0, "system", "2026-03-14T08:00:01Z");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "insert shift: UNIQUE constraint failed: shifts.register_id");
  Open("sh3", "r2", 0, "2026-03-14T08:00:02Z");  // another register is free
  Close("sh1", 5000, 5000, "2026-03-14T17:00:00Z");
  Open("sh4", "r1", 5000, "2026-03-14T17:05:00Z");  // and so is r1 once closed

  auto unknown = repo_.InsertShift(ctx_, DB(), "sh5", "nowhere", 0, "system", "2026-03-14T08:00:00Z");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "insert shift: FOREIGN KEY constraint failed");
}

TEST_F(Shifts, AShiftClosesOnceAndASecondCloseChangesNothing) {
  Open("sh1", "r1", 5000, "2026-03-14T08:00:00Z");
  EXPECT_TRUE(repo_.ShiftOpenExists(ctx_, DB(), "sh1").value());
  EXPECT_EQ(repo_.GetShiftOpeningCash(ctx_, DB(), "sh1").value(), 5000);
  auto loaded = repo_.LoadShiftForClose(ctx_, DB(), "sh1");
  ASSERT_TRUE(loaded);
  // The three text fields are joined so that one comparison checks them all.
  EXPECT_EQ(loaded->RegisterID + loaded->CashierID + loaded->OpenedAt, "r1system2026-03-14T08:00:00Z");
  EXPECT_EQ(loaded->OpeningCash, 5000);

  // The close with its skim, as the sale engine writes it: one transaction.
  auto close = [&](int64_t counted, int64_t skim) {
    return db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
      // In order: id, counted, expected, new float, note, count protocol, closing time. For a
      // count of 9500 with a skim of 4000 the new float is 5500.
      ShiftClose c{"sh1", counted, 9000, counted - skim, "till short", R"({"2000":2})", "2026-03-14T17:00:00Z"};
      // The close goes before the audit row. A shift that is already closed makes it fail and the
      // lambda returns there, so no second skim is written.
      if (auto st = repo_.UpdateShiftClose(ctx_, tx, c); !st) return st;
      nlohmann::json skim_row = {{"amount", -skim}, {"at_close", true}};
      return audit_.InsertAudit(ctx_, tx,
                                {.ActorID = "system",
                                 .EntityType = "shift",
                                 .EntityID = "sh1",
                                 .Action = "cash_adjustment",
                                 .CreatedAt = c.ClosedAt},
                                skim_row);
    });
  };
  ASSERT_TRUE(close(9500, 4000));
  // The second count differs from the first, so an overwrite would show up as 9700 in the stored
  // row checked below.
  auto second = close(9700, 4000);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrShiftNotOpen));
  EXPECT_EQ(second.error().message(), "update shift: shift not found or already closed");
  EXPECT_EQ(repo_.SumShiftAdjustments(ctx_, DB(), "sh1").value(), -4000) << "the skim counts once";
  // No WHERE is needed while sh1 is the only shift. A NULL in any of these columns would turn the
  // whole concatenation into NULL.
  EXPECT_EQ(Text("SELECT closing_cash || ' ' || expected_cash || ' ' || new_float || ' ' || note || ' ' || "
                 "count_protocol FROM shifts"),
            R"(9500 9000 5500 till short {"2000":2})");

  // For a closed shift the two plain readers succeed with a false value, while LoadShiftForClose
  // and UpdateShiftClose report ErrShiftNotOpen, the same error for an unknown id as for a closed
  // one.
  EXPECT_FALSE(repo_.ShiftOpenExists(ctx_, DB(), "sh1").value());
  EXPECT_FALSE(repo_.GetShiftOpeningCash(ctx_, DB(), "sh1").value());
  EXPECT_TRUE(Is(repo_.LoadShiftForClose(ctx_, DB(), "sh1").error(), ErrShiftNotOpen));
  EXPECT_TRUE(Is(repo_.LoadShiftForClose(ctx_, DB(), "nope").error(), ErrShiftNotOpen));
  EXPECT_TRUE(Is(repo_.UpdateShiftClose(ctx_, DB(), {"nope", 1, 1, 1, "", "", "2026-03-14T17:00:00Z"}).error(),
                 ErrShiftNotOpen));

  Open("sh2", "r2", 0, "2026-03-14T08:00:00Z");
  ASSERT_TRUE(repo_.UpdateShiftClose(ctx_, DB(), {"sh2", 100, 100, 100, "", "", "2026-03-14T17:00:00Z"}));
  // Empty text is stored as NULL. SQLite's quote() makes the difference visible: NULL prints as
  // the word NULL, an empty string would print as two quote marks.
  EXPECT_EQ(Text("SELECT quote(note) || quote(count_protocol) FROM shifts WHERE id = 'sh2'"), "NULLNULL");
}

TEST_F(Shifts, TheFloatCarriesForwardFromTheNewestClose) {
  // Having no earlier shift is not an error: the lookups succeed with nothing in them.
  // FindOpenShiftForRegister says so with an empty id, which is what the opening transaction in
  // the concurrency test checks.
  EXPECT_FALSE(repo_.LastClosedShiftCarryForward(ctx_, DB(), "r1").value());
  EXPECT_EQ(repo_.FindOpenShiftForRegister(ctx_, DB(), "r1").value(), "");
  EXPECT_FALSE(repo_.CurrentOpenShiftForRegister(ctx_, DB(), "r1").value());

  Open("sh1", "r1", 5000, "2026-03-12T08:00:00Z");
  Close("sh1", 7000, 7000, "2026-03-12T17:00:00Z");
  Open("sh2", "r1", 5000, "2026-03-13T08:00:00Z");
  // Counts 6000 but leaves 2500, so the result tells the float from the count, and from the 7000
  // of the older close.
  ASSERT_TRUE(repo_.UpdateShiftClose(ctx_, DB(), {"sh2", 6000, 6000, 2500, "", "", "2026-03-13T17:00:00Z"}));
  EXPECT_EQ(repo_.LastClosedShiftCarryForward(ctx_, DB(), "r1").value(), 2500);

  // The fallbacks are peeled off one at a time: new float 2500, then closing cash 6000, then 0.
  // That 0 still means a closed shift was found, unlike r2, which has none.
  Exec("UPDATE shifts SET new_float = NULL WHERE id = 'sh2'");
  EXPECT_EQ(repo_.LastClosedShiftCarryForward(ctx_, DB(), "r1").value(), 6000) << "counted cash without a float";
  Exec("UPDATE shifts SET closing_cash = NULL WHERE id = 'sh2'");
  EXPECT_EQ(repo_.LastClosedShiftCarryForward(ctx_, DB(), "r1").value(), 0) << "found, with nothing to carry";
  EXPECT_FALSE(repo_.LastClosedShiftCarryForward(ctx_, DB(), "r2").value());
}

// The float the next shift is offered is what the drawer holds: the last
// close's float, less the cash each void hands back out of it with no shift
// open since. A sale taken and voided between the shifts took nothing, a
// card took no cash, another register's drawer is its own.
TEST_F(Shifts, TheFloatOfferedIsWhatTheDrawerHoldsAfterVoidsWithNoShiftOpen) {
  Paid("before", "r1", "sale", "cash", 300, 0, 0, "2026-03-14T07:00:00Z");  // no shift: no drawer count had it yet
  Open("A", "r1", 5000, "2026-03-14T08:00:00Z");
  Paid("in-A", "r1", "sale", "cash", 600, 100, 0, "2026-03-14T09:00:00Z");  // 500 net
  Paid("card-A", "r1", "sale", "card", 700, 0, 0, "2026-03-14T09:30:00Z");
  // The count of 5800 is the opening 5000, the net 500 of in-A and the 300 of the sale rung before
  // the shift, whose cash was already in the drawer. That is why voiding that early sale lowers
  // the float later.
  Close("A", 5800, 5800, "2026-03-14T12:00:00Z");
  Open("X", "r2", 1000, "2026-03-14T08:00:00Z");
  Paid("in-X", "r2", "sale", "cash", 400, 0, 0, "2026-03-14T09:00:00Z");
  Close("X", 1400, 1400, "2026-03-14T12:00:00Z");
  Paid("between", "r1", "sale", "cash", 200, 0, 0, "2026-03-14T12:30:00Z");
  auto void_at = [&](std::string_view id, std::string_view at) {
    // UpdateSaleStatus takes no time, so the clock is pinned to the moment of the void while it
    // runs. The pin is released when the lambda returns.
    clock::ScopedPin pin(ParseRFC3339(at)->time);
    ASSERT_TRUE(sales_.UpdateSaleStatus(ctx_, DB(), id, "completed", "voided"));
  };
  const struct {
    std::string sale, at;
    int64_t r1, r2;  // the floats offered after its void
  } steps[] = {
      {"", "", 5800, 1400},
      {"between", "2026-03-14T12:45:00Z", 5800, 1400},
      {"in-A", "2026-03-14T13:00:00Z", 5300, 1400},
      {"card-A", "2026-03-14T13:10:00Z", 5300, 1400},
      {"before", "2026-03-14T13:20:00Z", 5000, 1400},
      {"in-X", "2026-03-14T13:30:00Z", 5000, 1000},
  };
  // The voids accumulate, since no step is undone. On r1 the float stays at 5800 for the sale made
  // after the close, drops by 500 for in-A, stays for the card and drops by 300 for the early
  // sale, ending at 5000. On r2 only in-X matters: 1400 less 400.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sale.empty() ? "as closed" : "voided " + s.sale);
    if (!s.sale.empty()) void_at(s.sale, s.at);
    EXPECT_EQ(repo_.LastClosedShiftCarryForward(ctx_, DB(), "r1").value(), s.r1);
    EXPECT_EQ(repo_.LastClosedShiftCarryForward(ctx_, DB(), "r2").value(), s.r2);
  }
  // The next shift opens on that float, and its own void of an earlier
  // shift's sale is its own drawer's.
  Open("B", "r1", 5000, "2026-03-14T14:00:00Z");
  Paid("in-B", "r1", "sale", "cash", 900, 0, 0, "2026-03-14T14:30:00Z");
  Close("B", 5900, 5900, "2026-03-14T15:00:00Z");
  // The voids made before B opened must not come off again: B started from the 5000 they had left,
  // and its close of 5900 replaces A's as the base.
  EXPECT_EQ(repo_.LastClosedShiftCarryForward(ctx_, DB(), "r1").value(), 5900) << "what B left, nothing since";
}

TEST_F(Shifts, ListsShowOpenAndClosedShifts) {
  Open("sh1", "r1", 5000, "2026-03-14T08:00:00Z");
  Close("sh1", 9500, 10000, "2026-03-14T17:00:00Z");
  Exec("UPDATE shifts SET note = 'short' WHERE id = 'sh1'");
  Open("sh2", "r1", 4000, "2026-03-15T08:00:00Z");
  Open("sh3", "r2", 3000, "2026-03-15T07:00:00Z");

  // A limit of 0 does not mean no rows: all three shifts come back, latest opening first.
  auto recent = repo_.ListRecentShifts(ctx_, DB(), 0);
  ASSERT_TRUE(recent) << recent.error();
  ASSERT_EQ(recent->size(), 3u);
  // An open shift shows an empty closing time and zero for closing cash, expected cash and
  // difference. For a closed one the last field is counted less expected: 9500 - 10000 = -500.
  EXPECT_EQ((*recent)[0], (ShiftSummary{"sh2", "r1", "system", "2026-03-15T08:00:00Z", "", 4000, 0, 0, "", true, 0}));
  EXPECT_EQ((*recent)[2], (ShiftSummary{"sh1", "r1", "system", "2026-03-14T08:00:00Z", "2026-03-14T17:00:00Z", 5000,
                                        9500, 10000, "short", false, -500}));
  EXPECT_EQ(repo_.ListRecentShifts(ctx_, DB(), 1).value().size(), 1u);

  // These rows are all closed, so they do not collide with the open sh3 on r2. They bring the
  // table to 28 shifts, more than the 20 that a negative limit falls back to.
  for (int i = 0; i < 25; ++i) {
    Exec(
        fmt::format("INSERT INTO shifts (id, register_id, cashier_id, opened_at, closed_at) "
                    "VALUES ('old{}', 'r2', 'system', '2026-01-{:02}T08:00:00Z', '2026-01-{:02}T17:00:00Z')",
                    i, i + 1, i + 1));
  }
  EXPECT_EQ(repo_.ListRecentShifts(ctx_, DB(), -5).value().size(), 20u);

  // Two registers are open at this point. Without a register the latest opening wins, 08:00 of sh2
  // over 07:00 of sh3.
  EXPECT_EQ(repo_.CurrentOpenShift(ctx_, DB()).value()->ID, "sh2");
  EXPECT_EQ(repo_.CurrentOpenShiftForRegister(ctx_, DB(), "r2").value()->ID, "sh3");
}

TEST_F(Shifts, TheExpectedCashIsTheFloatPlusItsOwnNetCashAndAdjustments) {
  // Rung before the shift opened: no shift's, whatever time it carries.
  Paid("before", "r1", "sale", "cash", 700, 0, 0, "2026-03-14T08:00:00Z");
  Open("sh1", "r1", 5000, "2026-03-14T08:00:00Z");
  Paid("at-open", "r1", "sale", "cash", 2000, 300, 0, "2026-03-14T08:00:00Z");  // +1700
  Paid("tipped", "r1", "sale", "cash", 1200, 0, 200, "2026-03-14T09:00:00Z");   // +1200, tip 200
  Paid("return", "r1", "return", "cash", 500, 0, 50, "2026-03-14T10:00:00Z");   // -500, tip 50
  Paid("card", "r1", "sale", "card", 4000, 0, 0, "2026-03-14T11:00:00Z");
  Paid("other-register", "r2", "sale", "cash", 900, 0, 0, "2026-03-14T11:00:00Z");
  Paid("voided", "r1", "sale", "cash", 800, 0, 0, "2026-03-14T11:30:00Z", "voided");
  Adjust("sh1", R"({"amount": 250})");
  // An adjustment without an amount, and the row below with empty data, must count as 0 and not
  // fail the sum. The second is written in SQL because Adjust parses its argument.
  Adjust("sh1", R"({"note": "no amount"})");
  Exec(
      "INSERT INTO audit_log (id, entity_type, entity_id, action, data_json, created_at) "
      "VALUES ('broken', 'shift', 'sh1', 'cash_adjustment', '', '2026-03-14T12:00:00Z')");

  // 1700 + 1200 - 500 = 2400. The card payment, the sale on r2 and the voided sale add nothing,
  // and neither does the sale from before the opening, although its time equals the opening time.
  EXPECT_EQ(repo_.SumCashPaymentsForShift(ctx_, DB(), "sh1").value(), 2400);
  // The tip on a return adds to the tips like the one on a sale: 200 + 50.
  EXPECT_EQ(repo_.SumCashTipsForShift(ctx_, DB(), "sh1").value(), 250);
  EXPECT_EQ(repo_.SumShiftAdjustments(ctx_, DB(), "sh1").value(), 250);
  // CashSales is the net cash without the tips, 2400 - 250 = 2150. The tips are shown apart but
  // still lie in the drawer, so Expected is 5000 + 2150 + 250 + 250 = 7650.
  EXPECT_EQ(repo_.ShiftCashBreakdown(ctx_, DB(), "sh1", 5000).value(),
            (ShiftCash{.Opening = 5000, .CashSales = 2150, .TipsHeldOut = 250, .Adjustments = 250, .Expected = 7650}));

  // Closed, then the next shift opened in the same second: what is rung now
  // is the next shift's, the closed one's figure stays.
  Close("sh1", 6000, 0, "2026-03-14T12:00:00Z");
  Open("sh2", "r1", 1000, "2026-03-14T12:00:00Z");
  Paid("next", "r1", "sale", "cash", 300, 0, 0, "2026-03-14T12:00:00Z");
  // The close stored an expected figure of 0, yet the result is 7650 again: it is computed from
  // the rows, not read from the shift. The sale rung in the closing second counts for sh2 alone,
  // 1000 + 300.
  EXPECT_EQ(repo_.ComputeExpectedCash(ctx_, DB(), "sh1", 5000).value(), 7650);
  EXPECT_EQ(repo_.ComputeExpectedCash(ctx_, DB(), "sh2", 1000).value(), 1300);
  // What no drawer holds: the sale rung before any shift opened.
  const CashSpan r1{.Made = {"s.register_id = ?", {db::Value("r1")}}, .VoidedAfter = {"0", {}}};
  EXPECT_EQ(repo_.SumCashOutsideShifts(ctx_, DB(), r1).value(), 700);

  auto empty = repo_.ComputeExpectedCash(ctx_, DB(), "", 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "shift_id required");
  // An unknown shift is an error that still matches db::ErrNoRows under its prefix, so callers can
  // tell it from a shift with no cash.
  auto missing = repo_.ComputeExpectedCash(ctx_, DB(), "nope", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), db::ErrNoRows));
  EXPECT_TRUE(missing.error().message().starts_with("query shift: ")) << missing.error();
}

// A till's books from before each row named its shift: every sale, void,
// drawer opening and cleared basket goes to the first shift of its register
// whose window, both ends counted, holds its time, so one in the second a
// shift closed and the next opened stays with the shift that counted it, and
// the next shift's drawer no longer counts it again.
TEST(ShiftTies, TheBooksFromBeforeTheTiesEachGoToTheFirstShiftThatCountedThem) {
  // Declared before the database handle, so the directory is removed only after the handle is
  // gone.
  dbtest::TempDir dir;
  auto d = db::openRaw(dir.Join("db.sqlite"));
  ASSERT_TRUE(d) << d.error();
  // Stops at the schema where the rows below are written without naming a shift. Running every
  // migration first would leave nothing for the later ones to tie.
  ASSERT_TRUE(db::migrateUpTo(**d, 152));
  Context ctx;
  const std::string sale =
      "INSERT INTO sales (id, receipt_no, status, sale_type, currency, subtotal, total, created_at, completed_at, "
      "voided_at, register_id, sync_status, tender_type) VALUES ";
  // Run in order, with registers and users ahead of the shifts, and sales ahead of their payments.
  // The time 10:00:00 falls in the windows of A, B and C at once, which makes edge, n1, c1, c2 and
  // the void of gone the deciding rows. The sale inC carries an offset: 12:00:00+01:00 is
  // 11:00:00Z, inside C.
  for (std::string sql : {
           std::string("INSERT INTO registers (id, name) VALUES ('r1', 'Front'), ('r2', 'Back')"),
           std::string("INSERT INTO users (id, username, display_name) VALUES ('ann', 'ann', 'Ann')"),
           // A closed at 10:00:00, B opened and closed in that second, C opened then and still open.
           std::string("INSERT INTO shifts (id, register_id, cashier_id, opened_at, closed_at, opening_cash, "
                       "expected_cash) VALUES "
                       "('A', 'r1', 'ann', '2026-03-14T08:00:00Z', '2026-03-14T10:00:00Z', 10000, 10500), "
                       "('B', 'r1', 'ann', '2026-03-14T10:00:00Z', '2026-03-14T10:00:00Z', 10000, 10500), "
                       "('C', 'r1', 'ann', '2026-03-14T10:00:00Z', NULL, 10000, NULL), "
                       "('D', 'r2', 'ann', '2026-03-14T08:00:00Z', NULL, 0, NULL)"),
           sale + "('early', 'R1', 'completed', 'sale', 'GBP', 500, 500, '2026-03-14T07:00:00Z', "
                  "'2026-03-14T07:00:00Z', NULL, 'r1', 'synced', 'cash'), "
                  "('inA', 'R2', 'completed', 'sale', 'GBP', 500, 500, '2026-03-14T09:00:00Z', "
                  "'2026-03-14T09:00:00Z', NULL, 'r1', 'synced', 'cash'), "
                  "('edge', 'R3', 'completed', 'sale', 'GBP', 500, 500, '2026-03-14T10:00:00Z', "
                  "'2026-03-14T10:00:00Z', NULL, 'r1', 'synced', 'cash'), "
                  "('inC', 'R4', 'completed', 'sale', 'GBP', 700, 700, '2026-03-14T11:00:00Z', "
                  "'2026-03-14T12:00:00+01:00', NULL, 'r1', 'synced', 'cash'), "
                  "('back', 'R5', 'completed', 'sale', 'GBP', 900, 900, '2026-03-14T10:00:00Z', "
                  "'2026-03-14T10:00:00Z', NULL, 'r2', 'synced', 'cash'), "
                  "('gone', 'R6', 'voided', 'sale', 'GBP', 300, 300, '2026-03-14T09:30:00Z', "
                  "'2026-03-14T09:30:00Z', '2026-03-14T10:00:00Z', 'r1', 'synced', 'cash')",
           std::string("INSERT INTO payments (id, sale_id, method_id, amount) VALUES ('p1', 'early', 'cash', 500), "
                       "('p2', 'inA', 'cash', 500), ('p3', 'edge', 'cash', 500), ('p4', 'inC', 'cash', 700), "
                       "('p5', 'back', 'cash', 900), ('p6', 'gone', 'cash', 300)"),
           std::string("INSERT INTO no_sale_events (id, created_at, register_id) VALUES "
                       "('n1', '2026-03-14T10:00:00Z', 'r1'), ('n2', '2026-03-14T10:30:00Z', 'r1')"),
           std::string("INSERT INTO cleared_baskets (id, created_at, register_id, till_id, total_minor) VALUES "
                       "('c1', '2026-03-14T10:00:00Z', 'r1', NULL, 100), ('c2', '2026-03-14T10:00:00Z', 'r1', "
                       "'till-b', 200)"),
           // A history reset's batch: the same seconds, its own shifts.
           std::string("INSERT INTO reset_batches (id, created_at) VALUES ('b1', '2026-01-01T00:00:00Z')"),
           std::string("INSERT INTO shifts_archive (id, register_id, cashier_id, opened_at, closed_at, opening_cash, "
                       "reset_batch_id) VALUES ('oldA', 'r1', 'ann', '2025-12-01T08:00:00Z', '2025-12-01T10:00:00Z', "
                       "0, 'b1'), ('oldB', 'r1', 'ann', '2025-12-01T10:00:00Z', '2025-12-01T12:00:00Z', 0, 'b1')"),
           std::string("INSERT INTO sales_archive (id, receipt_no, status, sale_type, currency, subtotal, total, "
                       "created_at, completed_at, voided_at, register_id, sync_status, tender_type, reset_batch_id) "
                       "VALUES ('old1', 'Q1', 'completed', 'sale', 'GBP', 500, 500, '2025-12-01T10:00:00Z', "
                       "'2025-12-01T10:00:00Z', NULL, 'r1', 'synced', 'cash', 'b1'), ('old2', 'Q2', 'voided', 'sale', "
                       "'GBP', 500, 500, '2025-12-01T10:00:01Z', '2025-12-01T10:00:01Z', '2025-12-01T11:00:00Z', 'r1', "
                       "'synced', 'cash', 'b1')"),
       }) {
    ASSERT_TRUE((*d)->Exec(ctx, sql)) << sql;
  }
  // Runs the remaining migrations over the filled tables; the ties read below come from this step.
  ASSERT_TRUE(db::migrateUpTo(**d, 0));
  auto shiftsOf = [&](std::string_view sql) {
    return (*d)->QueryRow(ctx, sql).Get<std::string>().value_or("<none>");
  };
  // Each entry reads id=shift of the sale/shift of the void. The sale gone was made at 09:30 and
  // voided at 10:00:00, both within A, so both ties name A.
  EXPECT_EQ(shiftsOf("SELECT group_concat(id || '=' || COALESCE(shift_id, '-') || '/' || COALESCE(void_shift_id, '-'), "
                     "' ') FROM (SELECT * FROM sales ORDER BY id)"),
            "back=D/- early=-/- edge=A/- gone=A/A inA=A/- inC=C/-");
  EXPECT_EQ(shiftsOf("SELECT group_concat(id || '=' || COALESCE(shift_id, '-'), ' ') FROM "
                     "(SELECT * FROM no_sale_events ORDER BY id)"),
            "n1=A n2=C");
  // Another till's basket on the register counts as it did before.
  EXPECT_EQ(shiftsOf("SELECT group_concat(id || '=' || COALESCE(shift_id, '-'), ' ') FROM "
                     "(SELECT * FROM cleared_baskets ORDER BY id)"),
            "c1=A c2=A");
  // The sale old1 sits on the shared second and goes to oldA; old2, one second later, is past
  // oldA's window and goes to oldB, as does its void at 11:00.
  EXPECT_EQ(shiftsOf("SELECT group_concat(id || '=' || COALESCE(shift_id, '-') || '/' || COALESCE(void_shift_id, '-'), "
                     "' ') FROM (SELECT * FROM sales_archive ORDER BY id)"),
            "old1=oldA/- old2=oldB/oldB")
      << "an archived row goes among the shifts of its own batch";
  ShiftsRepo repo;
  // 10000 + 500 of inA + 500 of edge. The 300 of gone was both taken and voided in A, so it adds
  // nothing.
  EXPECT_EQ(repo.ComputeExpectedCash(ctx, **d, "A", 10000).value(), 11000) << "its own and the one at its close";
  EXPECT_EQ(repo.ComputeExpectedCash(ctx, **d, "B", 10000).value(), 10000) << "none of A's again";
  EXPECT_EQ(repo.ComputeExpectedCash(ctx, **d, "C", 10000).value(), 10700);
  // Made matches all sales on both registers here, and early is the only one left without a shift.
  EXPECT_EQ(repo.SumCashOutsideShifts(ctx, **d, {.Made = {"1 = 1", {}}, .VoidedAfter = {"0", {}}}).value(), 500)
      << "the sale before any shift";
  // Only A and B had a stored figure; group_concat skips the NULLs of C and D. A keeps 10500
  // although it now computes to 11000.
  EXPECT_EQ(shiftsOf("SELECT group_concat(expected_cash, ' ') FROM (SELECT * FROM shifts ORDER BY id)"), "10500 10500")
      << "the figures stored at close stay as they were";
  (*d)->Close();
}

}  // namespace
}  // namespace cv::tills
