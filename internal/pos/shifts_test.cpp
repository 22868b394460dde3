/*
 * Runs the opening, closing and adjusting of shifts against a test database and checks both what
 * the calls return and what rows they leave in shifts and audit_log. The database tests share one
 * fixture that seeds two registers and two users; the count protocol tests work on text alone.
 * Refusals are compared by their exact message, and some inputs break several rules at once to fix
 * the order of the checks. Races use real threads, failed writes are injected one after another,
 * and the tests that depend on time pin the clock.
 */
#include "internal/pos/shifts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "internal/base/time.h"
#include "internal/clock/clock.h"

#include "internal/dbtest/each_write_failed.h"
#include "internal/pos/sales.h"
#include "internal/reports/reports_repo.h"
#include "internal/reports/x_report.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_repo.h"
#include "internal/tills/shifts_repo.h"
#include "tests/support/money.h"

namespace cv::pos {
namespace {

using testsupport::M;

// The context, the database and the helpers Exec, Text and Count come from SalesTest; this adds
// the rows and shorthands that shift tests need.
class Shifts : public sales::salestest::SalesTest {
 protected:
  // The base is set up first because the inserts go through its helpers. OpenShift refuses an
  // unknown register, so r1 and r2 must exist before a test starts. In the tests ann runs the till
  // and max approves skims.
  void SetUp() override {
    SalesTest::SetUp();
    Exec("INSERT INTO registers (id, name) VALUES ('r1', 'Front'), ('r2', 'Back')");
    Exec("INSERT INTO users (id, username, display_name, role) VALUES ('ann', 'ann', 'Ann', 'cashier'), "
         "('max', 'max', 'Max', 'manager')");
  }
  // Passes an empty shift id, so each call gets a new one. It returns a value, which rules out
  // ASSERT here: on a failure the test is marked failed but carries on with a blank shift.
  OpenedShift MustOpen(std::string_view reg, int64_t cash) {
    auto s = OpenShift(ctx_, fx_->db(), "", reg, "ann", M(cash));
    EXPECT_TRUE(s) << s.error();
    return s.value_or(OpenedShift{});
  }
  // Leaves the note, protocol and actor empty, so the close's audit row falls back to the shift's
  // cashier. A positive skim without an approver builds an input that CloseShift refuses.
  CloseShiftInput Close(std::string id, int64_t counted, int64_t skim = 0, std::string approver = "") {
    CloseShiftInput in;
    in.ShiftID = std::move(id);
    in.ClosingCash = M(counted);
    in.Skim = M(skim);
    in.ApproverID = std::move(approver);
    return in;
  }
  // The condition should pick out a single audit row. Parsing the text lets tests compare details
  // as JSON values, whatever order the keys were written in.
  nlohmann::json AuditDetails(std::string_view where) {
    return nlohmann::json::parse(Text(std::string("SELECT data_json FROM audit_log WHERE ") + std::string(where)));
  }
};

// The first case breaks all three rules and must still get the register's message, which pins the
// order of the checks; the other two each break one.
TEST_F(Shifts, OpenRefusesInOrder) {
  struct Case {
    std::string reg, cashier;
    int64_t cash;
    std::string want;
  } cases[] = {
      {"", "", -1, "register_id required"},
      {"r1", "", 0, "cashier_id required"},
      {"r1", "ann", -1, "opening_cash must be >= 0"},
  };
  for (const auto& c : cases) {
    auto s = OpenShift(ctx_, fx_->db(), "", c.reg, c.cashier, M(c.cash));
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // A refused opening leaves no shift behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shifts"), 0);
}

TEST_F(Shifts, OpenWritesTheShiftAndItsAuditRow) {
  // Pinned so that the opening time is a known string, compared below both in the returned value
  // and as part of the whole struct.
  clock::ScopedPin pin(ParseRFC3339("2026-03-14T08:00:00Z")->time);
  auto s = OpenShift(ctx_, fx_->db(), "shift-1", "r1", "ann", M(0));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (OpenedShift{"shift-1", "r1", "ann", M(0), "2026-03-14T08:00:00Z"}));
  // No actor was passed to OpenShift, so the row must name the cashier.
  EXPECT_EQ(Text("SELECT actor_id || '/' || action FROM audit_log WHERE entity_type = 'shift'"), "ann/open");
  // Comparing the whole object means an added or missing key fails the test, not just a wrong
  // value.
  EXPECT_EQ(AuditDetails("action = 'open'"),
            nlohmann::json({{"register_id", "r1"}, {"cashier_id", "ann"}, {"opening_cash", 0}}));
}

// The refusal must name the id of the shift in the way, not just the register. The shift on r2
// stays open while r1 is closed and reopened, so the rule is shown to hold per register.
TEST_F(Shifts, OneOpenShiftPerRegister) {
  auto first = MustOpen("r1", 500);
  auto second = OpenShift(ctx_, fx_->db(), "", "r1", "ann", M(0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "register r1 already has an open shift: " + first.ShiftID);
  EXPECT_TRUE(OpenShift(ctx_, fx_->db(), "", "r2", "ann", M(0))) << "another register opens freely";
  ASSERT_TRUE(CloseShift(ctx_, fx_->db(), Close(first.ShiftID, 500)));
  EXPECT_TRUE(OpenShift(ctx_, fx_->db(), "", "r1", "ann", M(0))) << "a closed shift no longer blocks";
}

// Each thread passes an empty shift id and so gets its own. A clash of ids therefore cannot be
// what stops three of the four; only the open-shift test inside the write transaction can.
TEST_F(Shifts, ConcurrentOpensOfOneRegisterLeaveOneShift) {
  constexpr int kTills = 4;
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kTills; ++i) {
    // The threads share nothing of the test's but the atomic counter; the expectations wait until
    // all of them are joined.
    threads.emplace_back([&] {
      if (OpenShift(ctx_, fx_->db(), "", "r1", "ann", M(0))) ++opened;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shifts WHERE register_id = 'r1'"), 1);
  // The three that lost must not leave an audit row for a shift that was never opened.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'open'"), 1);
}

// The first case breaks two rules, and the missing id must win. The skim of 1001 comes with an
// approver and the skim without one stays within the count, so each of them has only its own fault
// to report.
TEST_F(Shifts, CloseRefusesInOrder) {
  auto open = MustOpen("r1", 0);
  struct Case {
    CloseShiftInput in;
    std::string want;
  } cases[] = {
      {Close("", -1), "shift_id required"},
      {Close(open.ShiftID, -1), "closing_cash must be >= 0"},
      {Close(open.ShiftID, 1000, -1), "skim must be >= 0"},
      {Close(open.ShiftID, 1000, 1001, "max"), "skim cannot exceed the counted closing cash"},
      {Close(open.ShiftID, 1000, 1), "skim requires an authorized approver"},
      {[&] {
         // Close takes no protocol, so a lambda run on the spot adds one. The text is valid JSON,
         // but an array where an object is needed.
         auto in = Close(open.ShiftID, 1000);
         in.CountProtocol = "[1]";
         return in;
       }(),
       "count_protocol must be a flat JSON object of denomination:count"},
      {Close("no-such-shift", 1000), "shift not found or already closed"},
  };
  for (const auto& c : cases) {
    auto r = CloseShift(ctx_, fx_->db(), c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The shift opened at the top is still open after every refusal.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shifts WHERE closed_at IS NULL"), 1);
}

// Opening 1000 less a payout of 200 makes 800 expected, so a count of 1000 is 200 over, and a skim
// of 300 leaves a float of 700. If the skim were counted in the shift's own figures, the expected
// cash would be 500 and the variance 500.
TEST_F(Shifts, CloseCountsAdjustmentsButNotItsOwnSkim) {
  auto open = MustOpen("r1", 1000);
  auto adj = RecordCashAdjustment(ctx_, fx_->db(), open.ShiftID, "payout", M(-200), "milk", "ann", "");
  ASSERT_TRUE(adj) << adj.error();
  auto in = Close(open.ShiftID, 1000, 300, "max");
  in.BlockedActorID = "ann";
  in.Note = "float short";
  // One piece of 500 and five of 100 make the 1000 counted. The text must come back from the row
  // unchanged.
  in.CountProtocol = R"({"500":1,"100":5})";
  auto c = CloseShift(ctx_, fx_->db(), in);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->ExpectedCash, M(800));
  EXPECT_EQ(c->Variance, M(200));
  EXPECT_EQ(c->NewFloat, M(700));
  EXPECT_EQ(c->Skim, M(300));
  EXPECT_EQ(Text("SELECT count_protocol FROM shifts"), in.CountProtocol);
  EXPECT_EQ(AuditDetails("action = 'close'"),
            nlohmann::json({{"closing_cash", 1000},
                            {"expected_cash", 800},
                            {"variance", 200},
                            {"note", "float short"},
                            {"cashier_id", open.CashierID}}));
  // The payout above is a cash_adjustment row too, so the at_close member is needed to pick out
  // the skim's row. It names max, who approved, and ann, for whom he stood in.
  EXPECT_EQ(Text("SELECT actor_id || '/' || blocked_actor_id FROM audit_log WHERE action = 'cash_adjustment' "
                 "AND data_json LIKE '%at_close%'"),
            "max/ann");
  EXPECT_EQ(AuditDetails("action = 'cash_adjustment' AND data_json LIKE '%at_close%'"),
            nlohmann::json({{"shift_id", open.ShiftID},
                            {"type", "skim"},
                            {"amount", -300},
                            {"reason", "Skim to safe"},
                            {"at_close", true}}));
  auto carry = LastClosedShiftNewFloat(ctx_, fx_->db(), "r1");
  // The first half tests that the read worked, the second that it found a closed shift; only then
  // may the value be read.
  ASSERT_TRUE(carry && *carry);
  EXPECT_EQ(**carry, M(700));
}

// Covers both ends of the skim's range: all of a count of 1000, which is allowed and leaves 0, and
// none of a count of 400, which must not write an adjustment row of zero.
TEST_F(Shifts, FullSkimLeavesNoFloatAndNoSkimWritesNoRow) {
  auto a = MustOpen("r1", 0);
  auto c = CloseShift(ctx_, fx_->db(), Close(a.ShiftID, 1000, 1000, "max"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->NewFloat, M(0));
  auto b = MustOpen("r2", 0);
  ASSERT_TRUE(CloseShift(ctx_, fx_->db(), Close(b.ShiftID, 400)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'cash_adjustment' AND entity_id = '" + b.ShiftID +
                  "'"),
            0);
  // An empty note and an empty protocol must be stored as NULL, not as empty text; with empty text
  // the query would give "" and not "NULLNULL".
  EXPECT_EQ(Text("SELECT COALESCE(note, 'NULL') || COALESCE(count_protocol, 'NULL') FROM shifts WHERE id = '" +
                 b.ShiftID + "'"),
            "NULLNULL");
}

// First one close after another, then four at the same moment. The first part is refused whether
// the load or the update notices it; the second may get past the load and so puts the update's own
// test to work.
TEST_F(Shifts, AShiftClosesExactlyOnce) {
  auto open = MustOpen("r1", 0);
  ASSERT_TRUE(CloseShift(ctx_, fx_->db(), Close(open.ShiftID, 500, 100, "max")));
  auto again = CloseShift(ctx_, fx_->db(), Close(open.ShiftID, 900, 100, "max"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), tills::ErrShiftNotOpen));
  EXPECT_EQ(again.error().message(), "shift not found or already closed");

  // Two screens closing at once: both may pass the load before either
  // writes, and still one close lands.
  auto racing = MustOpen("r2", 0);
  std::atomic<int> closed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Every thread counts a different sum, 1000 to 1003, so that figures mixed from two closes
      // would show below.
      if (CloseShift(ctx_, fx_->db(), Close(racing.ShiftID, 1000 + i, 100, "max"))) ++closed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(closed.load(), 1);
  // A losing close that still wrote its audit rows would show here as a second "close" or a second
  // skim.
  for (const auto& action : {"close", "cash_adjustment"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM audit_log WHERE entity_id = '") + racing.ShiftID +
                    "' AND action = '" + action + "'"),
              1)
        << action;
  }
  auto carry = LastClosedShiftNewFloat(ctx_, fx_->db(), "r2");
  ASSERT_TRUE(carry && *carry);
  // Which thread won is not known, but its two figures must differ by its skim: 1000 and 900, or
  // 1003 and 903. A count from one close beside a float from another, such as 1001 and 900, would
  // give 101.
  EXPECT_EQ(Count("SELECT closing_cash - new_float FROM shifts WHERE id = '" + racing.ShiftID + "'"), 100);
}

// The close's writes failing each in turn, and its commit's sync: the shift
// stays open with neither its close nor its skim recorded, and the caller is
// told; the run that meets no fault closes it with both.
TEST_F(Shifts, ACloseThatFailsAtAnyWriteLeavesTheShiftOpen) {
  auto open = MustOpen("r1", 1000);
  ASSERT_TRUE(RecordCashAdjustment(ctx_, fx_->db(), open.ShiftID, "payout", M(-200), "milk", "ann", ""));
  // Puts every shift row and this shift's audit rows into one string, so that any change to them
  // shows in a single comparison. The COALESCE calls are needed because joining NULL to text gives
  // NULL, and group_concat leaves NULLs out: an open shift would vanish from the string.
  auto books = [&] {
    return Text("SELECT (SELECT group_concat(id || ':' || COALESCE(closed_at, 'open') || ':' || "
                "COALESCE(closing_cash, '-') || ':' || COALESCE(expected_cash, '-') || ':' || "
                "COALESCE(new_float, '-') || ':' || COALESCE(note, '-'), ',') FROM shifts) || ' / ' || "
                "(SELECT group_concat(action || ':' || data_json, ',') FROM audit_log WHERE entity_id = ?)",
                open.ShiftID);
  };
  const std::string before = books();
  auto in = Close(open.ShiftID, 1000, 300, "max");
  in.Note = "float short";
  // Starts as a failure, so a run that never reached CloseShift could not pass for a successful
  // close.
  Result<ClosedShift> closed = Fail(Error("not run"));
  const uint64_t writes = dbtest::EachWriteFailedInTurn(
      {}, [&] { closed = CloseShift(ctx_, fx_->db(), in); },
      [&](const dbtest::FaultedRun& run) {
        SCOPED_TRACE(run.fault);
        // A run that met a fault must leave the books exactly as they were. The following runs
        // depend on this as well, since they close the same shift with the same input.
        if (run.hit) {
          EXPECT_FALSE(closed) << "the caller is told";
          EXPECT_EQ(books(), before) << "the books are untouched";
          return;
        }
        ASSERT_TRUE(closed) << closed.error();
        // Counted 1000 less the skim of 300 gives the float of 700.
        EXPECT_EQ(Count("SELECT COUNT(*) FROM shifts WHERE id = ? AND closed_at IS NOT NULL AND new_float = 700",
                        open.ShiftID),
                  1);
        // The payout recorded at the start is a cash_adjustment row as well; the at_close
        // condition keeps it out, so the 2 are the close and its skim.
        EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_id = ? AND (action = 'close' OR "
                        "(action = 'cash_adjustment' AND data_json LIKE '%at_close%'))",
                        open.ShiftID),
                  2);
      });
  // The three are the shift's update, the close's audit row and the skim's audit row. It is a
  // lower bound, so further writes within the close do not break the test.
  EXPECT_GE(writes, 3u) << "the shift's close and both audit rows were failed in turn";
}

// Each case spoils one field of an otherwise valid payout, so the message can only come from that
// field. The last one passes all the checks on the arguments and is refused by the open-shift test
// in the transaction.
TEST_F(Shifts, CashAdjustments) {
  auto open = MustOpen("r1", 0);
  struct Case {
    std::string shift, kind;
    int64_t amount;
    std::string reason, actor, want;
  } cases[] = {
      {"", "payout", -500, "milk", "ann", "shift_id required"},
      {open.ShiftID, "Payout", -500, "milk", "ann", "type must be 'payout', 'adjustment' or 'skim'"},
      {open.ShiftID, "payout", 0, "milk", "ann", "amount must be non-zero"},
      {open.ShiftID, "payout", -500, "", "ann", "reason required"},
      {open.ShiftID, "payout", -500, "milk", "", "actor_id required"},
      {"closed-or-missing", "payout", -500, "milk", "ann", "shift not found or already closed"},
  };
  for (const auto& c : cases) {
    auto r = RecordCashAdjustment(ctx_, fx_->db(), c.shift, c.kind, M(c.amount), c.reason, c.actor, "");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto id = RecordCashAdjustment(ctx_, fx_->db(), open.ShiftID, "payout", M(-500), "milk", "ann", "");
  ASSERT_TRUE(id) << id.error();
  // An empty blocked actor must be stored as NULL, so that a row without a step-up differs from
  // one with it.
  EXPECT_EQ(Text("SELECT actor_id || '/' || COALESCE(blocked_actor_id, 'NULL') FROM audit_log WHERE id = '" + *id +
                 "'"),
            "ann/NULL");
  // There must be no at_close member here; that one belongs to the skim a close writes.
  EXPECT_EQ(AuditDetails("id = '" + *id + "'"),
            nlohmann::json({{"shift_id", open.ShiftID}, {"type", "payout"}, {"amount", -500}, {"reason", "milk"}}));
}

// Shifts closed and opened in one second, with what their register does in
// that second: every sale, void, cash movement, drawer opening and cleared
// basket is one shift's, the one open as it was made, or none's, whatever the
// clock reads. A step is "open A 10000", "sell 500", "void" (the last sale),
// "adjust A -200", "nosale", "clear" or "close A" (with the cash counted in
// the drawer after it, as in "close A 10500", the close shows no variance).
TEST_F(Shifts, ShiftsClosedAndOpenedInOneSecondEachCountTheirOwn) {
  // The base price plays no part in the figures: a "sell" step sets its own unit price, as "sell
  // 400" shows.
  Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('cake', 'Cake', 500, 1)");
  // The cases fill this by position: {10500, 1, 0, 0, 0} is an expected cash of 10500 with one
  // sale and no voids, drawer openings or cleared baskets.
  struct Want {
    int64_t expected;  // at close
    int64_t sales, voids, no_sales, cleared;  // its X report
  };
  // A void counts where it is made. When the sale of 400 from A is voided in B, A keeps its 10400
  // and its one sale, while B has 10000 - 400 = 9600, one void and no sale. When a sale is made
  // and voided in the same shift, that shift shows one void, no sale, and its cash unchanged at
  // 10000.
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::map<std::string, Want> shifts;
    int64_t outside = 0;  // cash taken with no shift open
  } cases[] = {
      {"a sale, a close and the next shift's open and close",
       {"open A 10000", "sell 500", "close A", "open B 10000", "close B"},
       {{"A", {10500, 1, 0, 0, 0}}, {"B", {10000, 0, 0, 0, 0}}}},
      {"a sale in each shift, the second its own",
       {"open A 10000", "sell 500", "close A", "open B 10000", "sell 500", "sell 500", "close B"},
       {{"A", {10500, 1, 0, 0, 0}}, {"B", {11000, 2, 0, 0, 0}}}},
      {"a sale between the close and the open is no drawer's",
       {"open A 10000", "close A", "sell 500", "open B 10000", "close B"},
       {{"A", {10000, 0, 0, 0, 0}}, {"B", {10000, 0, 0, 0, 0}}},
       500},
      {"cash moved in each shift",
       {"open A 10000", "adjust A -200", "close A", "open B 10000", "adjust B 300", "close B"},
       {{"A", {9800, 0, 0, 0, 0}}, {"B", {10300, 0, 0, 0, 0}}}},
      {"a void, a drawer opening and a cleared basket count where they were made",
       {"open A 10000", "sell 500", "nosale", "close A", "open B 10000", "sell 500", "void", "clear", "nosale",
        "close B"},
       {{"A", {10500, 1, 0, 1, 0}}, {"B", {10000, 0, 1, 1, 1}}}},
      {"a sale voided in the next shift is that shift's cash handed back",
       {"open A 10000", "sell 400", "close A 10400", "open B 10000", "void", "close B 9600"},
       {{"A", {10400, 1, 0, 0, 0}}, {"B", {9600, 0, 1, 0, 0}}}},
      {"three shifts in one second",
       {"open A 0", "sell 500", "close A", "open B 0", "sell 500", "close B", "open C 0", "close C"},
       {{"A", {500, 1, 0, 0, 0}}, {"B", {500, 1, 0, 0, 0}}, {"C", {0, 0, 0, 0, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the tables between cases, going from the rows that belong to a sale to the sales
    // themselves and ending with the shifts. The registers, users and the item stay for the next
    // case.
    for (const char* t : {"payments", "sale_lines", "sale_tax_bands", "stock_movements", "sales", "no_sale_events",
                          "cleared_baskets", "audit_log", "shifts"}) {
      Exec(std::string("DELETE FROM ") + t);
    }
    // Holds for the whole case, so every row gets the same time and no comparison of times can
    // tell which shift a row belongs to.
    clock::ScopedPin second(Time(std::chrono::seconds(1773482400)));  // 2026-03-14T10:00:00Z
    // Maps the letters used in the steps to the ids OpenShift drew, since the ids are new in every
    // case.
    std::map<std::string, std::string> ids;
    std::map<std::string, ClosedShift> closed;
    // Outlives the shift the sale was made in, so that a "void" step can reach back to a sale of
    // an earlier shift.
    std::string last_sale;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step);
      std::istringstream words(step);
      std::string verb, name;
      int64_t amount = 0;
      words >> verb;
      if (verb == "open") {
        words >> name >> amount;
        ids[name] = MustOpen("r1", amount).ShiftID;
      } else if (verb == "close") {
        // Read as text to tell a missing count from a count of 0. Without one the close counts 0
        // and its variance is left unchecked, as it is then simply the expected cash with a minus
        // sign; the expected cash does not depend on the count.
        std::string counted;
        words >> name >> counted;
        auto done = CloseShift(ctx_, fx_->db(), Close(ids[name], counted.empty() ? 0 : std::stoll(counted)));
        ASSERT_TRUE(done) << done.error();
        if (!counted.empty()) {
          EXPECT_EQ(done->Variance, M(0)) << "the drawer holds what the books expect";
        }
        closed[name] = *done;
      } else if (verb == "sell") {
        words >> amount;
        // One piece at the step's amount, tax included, paid in cash with the same amount, so
        // "sell 500" adds exactly 500 to the drawer.
        SaleInput in;
        in.RegisterID = "r1";
        in.CashierID = in.ActorID = "ann";
        in.TaxInclusive = true;
        in.Lines = {{.ItemID = "cake", .Name = "Cake", .Qty = 1, .UnitPrice = M(amount), .LocationID = "loc_main"}};
        in.Payments = {{.MethodID = "cash", .Amount = M(amount)}};
        auto id = CompleteSale(ctx_, fx_->db(), in);
        ASSERT_TRUE(id) << id.error();
        last_sale = *id;
      } else if (verb == "void") {
        // Voids through the sales store directly, moving the sale from "completed" to "voided";
        // the sale itself is not told which shift is open now.
        ASSERT_TRUE(sales::SalesRepo().UpdateSaleStatus(ctx_, fx_->db(), last_sale, "completed", "voided"));
      } else if (verb == "adjust") {
        words >> name >> amount;
        // Uses the one kind for both directions: -200 takes cash out and 300 puts it in.
        ASSERT_TRUE(RecordCashAdjustment(ctx_, fx_->db(), ids[name], "adjustment", M(amount), "float", "ann", ""));
      } else if (verb == "nosale") {
        ASSERT_TRUE(reports::ReportsRepo().InsertNoSaleEvent(
            ctx_, fx_->db(), {.CreatedAt = FormatRFC3339UTC(clock::Now()), .RegisterID = "r1", .ActorID = "ann"}));
      } else if (verb == "clear") {
        // The 500 here is the basket's total, not cash taken: the shift that clears it still
        // expects 10000.
        ASSERT_TRUE(reports::ReportsRepo().InsertClearedBasket(
            ctx_, fx_->db(), {.RegisterID = "r1", .ActorID = "ann", .LineCount = 1, .Total = M(500)}));
      }
    }
    // Checked only after all the steps have run, so an early shift's report is read while the rows
    // of later shifts are there to be wrongly counted in it.
    for (const auto& [name, want] : c.shifts) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(closed.contains(name));
      // Makes sure the case tests what it claims to: with differing times it would pass for the
      // wrong reason.
      EXPECT_EQ(closed[name].OpenedAt, closed[name].ClosedAt) << "all in one second";
      EXPECT_EQ(closed[name].ExpectedCash, M(want.expected));
      auto x = reports::ReportsRepo().ShiftXReport(ctx_, fx_->db(), ids[name], clock::Now());
      ASSERT_TRUE(x) << x.error();
      EXPECT_EQ(x->Cash.Expected, want.expected) << "the X report reads the drawer the close counted";
      EXPECT_EQ(x->SalesCount, want.sales);
      EXPECT_EQ(x->VoidsCount, want.voids);
      EXPECT_EQ(x->NoSale, want.no_sales);
      EXPECT_EQ(x->ClearedBasketsCount, want.cleared);
      // The slip carries two expected figures, its own and that of its X report. They must still
      // agree after later shifts have sold, voided and moved cash on the same register.
      auto slip = reports::ReportsRepo().ShiftCloseSlip(ctx_, fx_->db(), ids[name], clock::Now());
      ASSERT_TRUE(slip) << slip.error();
      EXPECT_EQ(slip->X.Cash.Expected, slip->Expected) << "nothing in the shift changed after its close";
    }
    // The condition 1 = 1 holds for every row and 0 for none, so the sum is not limited in time.
    // It must be 500 in the case that sells between two shifts and 0 in the others, which shows
    // that no cash fell between shifts unnoticed.
    auto outside = tills::ShiftsRepo().SumCashOutsideShifts(ctx_, fx_->db(), {.Made = {"1 = 1", {}}, .VoidedAfter = {"0", {}}});
    ASSERT_TRUE(outside) << outside.error();
    EXPECT_EQ(*outside, c.outside);
  }
}

// A register without a closed shift is a success that holds no value, while an empty register id
// is an error; the two must not be confused.
TEST_F(Shifts, CarryForwardNeedsARegisterAndAClosedShift) {
  auto none = LastClosedShiftNewFloat(ctx_, fx_->db(), "r1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto empty = LastClosedShiftNewFloat(ctx_, fx_->db(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "register_id required");
}

// The bound is on the sum over all members: 50000 x 2000000 is exactly 100000000000 and passes,
// and one more piece of 1 goes over it. Products and sums too large for int64 must be refused, not
// wrapped: 2 x 4611686018427387904 is 2^63, and the greatest int64 plus 2 is past the end as well.
// A repeated name is refused, and so is a count such as 1e2, though its value is whole.
TEST(CountProtocol, Validity) {
  struct Case {
    std::string text;
    // The last two cases sit on either side of the length limit: six characters before the spaces
    // and one after them make 4096 bytes with 4089 spaces, and 4097 with 4090.
    bool valid;
  } cases[] = {
      {"{}", true},
      {R"({"500":3,"100":0})", true},
      // A count is money: at most the one bound on amounts in all.
      {R"( {"1":100000000000} )", true},
      {R"({"50000":2000000})", true},
      {R"({"50000":2000000,"1":1})", false},
      {R"( {"1":9223372036854775807} )", false},
      {R"({"0500":1})", false},
      {R"({"0":1})", false},
      {R"({"+5":1})", false},
      {R"({" 5":1})", false},
      {R"({"500":-1})", false},
      {R"({"500":1.5})", false},
      {R"({"500":1e2})", false},
      {R"({"500":"2"})", false},
      {R"({"500":{"a":1}})", false},
      {R"({"500":1,"500":2})", false},
      {R"({"2":4611686018427387904})", false},
      {R"({"1":9223372036854775807,"2":1})", false},
      {"[1]", false},
      {"null", false},
      {"{} {}", false},
      {"{", false},
      {"", false},
      {"{\"1\":1" + std::string(4096 - 7, ' ') + "}", true},
      {"{\"1\":1" + std::string(4096 - 6, ' ') + "}", false},
  };
  for (const auto& c : cases) {
    // Prints only the start of the text, since the padded cases are thousands of characters long.
    EXPECT_EQ(ValidCountProtocol(c.text), c.valid) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
  }
}

// Reading is more lenient than validity: a member that cannot be used is skipped and the rest is
// still shown, where ValidCountProtocol would refuse the whole text.
TEST(CountProtocol, Reading) {
  // Two pieces of 100 and one of 500 make 700. The text names 100 first, so the lines must have
  // been sorted, and its member "x" is skipped, which makes the reading partial.
  CountReading partial{true, {{M(500), 1, M(500)}, {M(100), 2, M(200)}}, M(700), true, false};
  CountReading unreadable;
  unreadable.Recorded = unreadable.Unreadable = true;
  // Blank text, an empty object and a lone count of 0 all read as the default, with nothing
  // recorded. In the last case the member of 1 would take the total past the greatest int64, so it
  // is left out and the reading is marked partial.
  struct Case {
    std::string text;
    CountReading want;
  } cases[] = {
      {R"({"100":2,"500":1,"x":4})", partial},
      {R"({"x":1})", unreadable},
      {"{}", {}},
      {R"({"100":0})", {}},
      {"  ", {}},
      {"not json", unreadable},
      {"null", unreadable},
      {"{} 1", unreadable},
      {R"({"5":2})", {true, {{M(5), 2, M(10)}}, M(10), false, false}},
      {R"({"9223372036854775807":1,"1":1})",
       {true, {{M(INT64_MAX), 1, M(INT64_MAX)}}, M(INT64_MAX), true, false}},
  };
  // Compares the whole reading, so a wrong flag fails the case even when the lines and the total
  // are right.
  for (const auto& c : cases) EXPECT_EQ(ReadCountProtocol(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace cv::pos
