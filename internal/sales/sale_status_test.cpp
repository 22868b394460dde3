/*
 * Drives the sale repo against the fixture's database and checks the outcome by reading the tables
 * back with plain SQL. Tests that check a time taken from the clock pin it first, so the stored
 * text can be compared exactly. Sales go in through InsertSale, which stores them as completed,
 * and the status and provenance calls move them on from there. The other tests cover the audit
 * record of a failed payment, card number masking, the cash methods and the count of kept sales.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/db/commit_count.h"
#include "internal/sales/payment_failure.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_internal.h"
#include "internal/sales/sales_repo.h"
#include "tests/support/eventually.h"
#include "tests/support/times.h"

namespace cv::sales {
namespace {

using salestest::Payment;
using salestest::Sale;

using testsupport::At;

class SaleStatusTest : public salestest::SalesTest {
 protected:
  sales::SalesRepo repo_;
};

TEST_F(SaleStatusTest, StatusChangesOnlyFromTheExpectedOne) {
  clock::ScopedPin pin(At("2026-03-14T18:30:05Z"));
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), Sale("s1", "000000001")));
  EXPECT_EQ(repo_.SaleStatus(ctx_, DB(), "s1").value(), "completed");

  ASSERT_TRUE(repo_.UpdateSaleStatus(ctx_, DB(), "s1", "completed", "voided"));
  EXPECT_EQ(Text("SELECT status || ' ' || voided_at FROM sales"), "voided 2026-03-14T18:30:05Z");
  // SQLite works out the expected date too, so the check holds in whatever time zone the test
  // runs.
  EXPECT_EQ(Text("SELECT voided_local_date FROM sales"), Text("SELECT date('2026-03-14T18:30:05Z', 'localtime')"));

  // The row now reads voided, so the UPDATE matches no row; the status read that follows still
  // finds the sale, which makes this a concurrent change and not a missing sale.
  auto again = repo_.UpdateSaleStatus(ctx_, DB(), "s1", "completed", "voided");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrSaleStatusChangedConcurrently));
  EXPECT_EQ(again.error().message(), "update sale status: sale status changed concurrently: s1");

  // Here that same status read finds no row, and its error is wrapped once more on the way out,
  // hence the two prefixes in the message.
  auto missing = repo_.UpdateSaleStatus(ctx_, DB(), "nope", "completed", "voided");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrSaleNotFound));
  EXPECT_EQ(missing.error().message(), "update sale status: sale status: sale not found: nope");
  EXPECT_TRUE(Is(repo_.SaleStatus(ctx_, DB(), "nope").error(), ErrSaleNotFound));

  // Another status leaves the void stamps as they are; the same status counts
  // as a change.
  pin.Set(At("2026-03-15T09:00:00Z"));
  // The clock is a day further on, so a stamp rewritten by this change would show the 15th.
  ASSERT_TRUE(repo_.UpdateSaleStatus(ctx_, DB(), "s1", "voided", "refunded"));
  // SQLite counts a matched row as affected even when the new value equals the old one.
  ASSERT_TRUE(repo_.UpdateSaleStatus(ctx_, DB(), "s1", "refunded", "refunded"));
  EXPECT_EQ(Text("SELECT status || ' ' || voided_at FROM sales"), "refunded 2026-03-14T18:30:05Z");
}

// A void that waits for the write lock carries the time it got it, not the
// time it was asked for: a close holding the lock never misses it.
TEST_F(SaleStatusTest, AVoidIsStampedOnceItHoldsTheWriteLock) {
  clock::ScopedPin pin(At("2026-03-14T18:30:05Z"));
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), Sale("s1", "000000001")));
  auto other = DB().Begin(ctx_);
  ASSERT_TRUE(other);
  std::atomic<bool> voided{false};
  // Read before the thread starts, so the void's own request is sure to raise the count above it.
  const uint64_t asked = db::WriteBeginsSoFar();
  std::thread voider([&] { voided = static_cast<bool>(repo_.UpdateSaleStatus(Context(), DB(), "s1", "completed", "voided")); });
  // The void has asked for the write lock, which the other transaction holds:
  // from here on it can only wait.
  const bool queued = testsupport::Eventually([&] { return db::WriteBeginsSoFar() > asked; });
  // A failed ASSERT returns from the test, and destroying a thread that was not joined ends the
  // whole process, so the lock is released and the thread joined first.
  if (!queued) {
    (void)other->Rollback();  // lets the void end before the test does
    voider.join();
  }
  ASSERT_TRUE(queued) << "the void never asked for the lock";
  EXPECT_FALSE(voided.load());
  // Asked for at 18:30:05 and granted the lock after 18:30:09: the stored second tells which
  // moment was used.
  pin.Set(At("2026-03-14T18:30:09Z"));
  ASSERT_TRUE(other->Rollback());
  voider.join();
  ASSERT_TRUE(voided.load());
  EXPECT_EQ(Text("SELECT voided_at FROM sales"), "2026-03-14T18:30:09Z");
}

TEST_F(SaleStatusTest, ProvenanceIsStampedOnlyWhenItChanges) {
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), Sale("s1", "000000001")));
  EXPECT_TRUE(repo_.SaleExists(ctx_, DB(), "s1").value());
  EXPECT_FALSE(repo_.SaleExists(ctx_, DB(), "s2").value());
  // Every real write shows in the sale's row changes; an unchanged stamp must
  // not, or the sales mirror would log the sale again.
  Exec("CREATE TABLE writes (n INTEGER)");
  // The trigger fires for each row the UPDATE matches, even if its values stay the same, so it
  // tests the WHERE clause and not just the result.
  Exec("CREATE TRIGGER count_writes AFTER UPDATE ON sales BEGIN INSERT INTO writes VALUES (1); END");

  ASSERT_TRUE(repo_.SetSaleProvenance(ctx_, DB(), "s1", "till-2", "2026-03-13T23:30:00Z"));
  EXPECT_EQ(Text("SELECT till_id || ' ' || created_at FROM sales"), "till-2 2026-03-13T23:30:00Z");
  EXPECT_EQ(Text("SELECT local_date FROM sales"), Text("SELECT date('2026-03-13T23:30:00Z', 'localtime')"));
  ASSERT_TRUE(repo_.SetSaleProvenance(ctx_, DB(), "s1", "till-2", "2026-03-13T23:30:00Z"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM writes"), 1);
  ASSERT_TRUE(repo_.SetSaleProvenance(ctx_, DB(), "nope", "till-2", "2026-03-13T23:30:00Z")) << "no row is no error";
  // SQLite's date() gives NULL for text it can't read, and the COALESCE turns that into an empty
  // local date while the call still succeeds.
  ASSERT_TRUE(repo_.SetSaleProvenance(ctx_, DB(), "s1", "till-2", "garbled"));
  EXPECT_EQ(Text("SELECT local_date FROM sales"), "");
}

TEST_F(SaleStatusTest, APaymentFailureKeepsOnlyTheFixedLegFields) {
  clock::ScopedPin pin(At("2026-03-14T12:00:00Z"));
  PaymentFailure f;
  f.ActorID = "system";
  f.Reason = "declined";
  f.Payments = {{"card", 1200, "declined", "4111111111111111"}, {"cash", 300, "pending", ""}};
  f.Lines = nlohmann::json::array({{{"item_id", "item-1"}, {"qty", 2}}});
  f.Total = 1500;
  f.Currency = "EUR";
  auto id = repo_.RecordPaymentFailure(ctx_, DB(), f);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u) << "a sale id is drawn when none is given";
  EXPECT_EQ(Text("SELECT actor_id || ' ' || entity_type || ' ' || entity_id || ' ' || action || ' ' || created_at "
                 "FROM audit_log"),
            fmt::format("system sale {} payment_failed 2026-03-14T12:00:00Z", *id));
  // Compared as parsed JSON, so key order and spacing don't matter; the cash leg has no card
  // number and must come without the masked_pan key.
  auto details = nlohmann::json::parse(Text("SELECT data_json FROM audit_log"));
  EXPECT_EQ(details, nlohmann::json::parse(R"({
    "reason": "declined", "total": 1500, "currency": "EUR", "ts": "2026-03-14T12:00:00Z",
    "lines": [{"item_id": "item-1", "qty": 2}],
    "payments": [
      {"method_id": "card", "amount": 1200, "status": "declined", "masked_pan": "************1111"},
      {"method_id": "cash", "amount": 300, "status": "pending"}
    ]})"));

  // The foreign key on the actor accepts system but not ghost, so the failure has to surface from
  // the audit_log insert.
  f.SaleID = "s9";
  f.ActorID = "ghost";
  auto bad = repo_.RecordPaymentFailure(ctx_, DB(), f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "insert audit_log: FOREIGN KEY constraint failed");
}

TEST(MaskPAN, LeavesOnlyTheLastFourDigits) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"4111111111111111", "************1111"},
      {"4111 1111 1111 1111", "**** **** **** 1111"},
      {"************4242", "************4242"},
      {"424", "424"},
      {"", ""},
  };
  // Separators keep their place, a number already masked comes back unchanged, and one shorter
  // than four digits stays whole.
  for (const auto& c : cases) EXPECT_EQ(maskPAN(c.in), c.want) << c.in;
}

TEST_F(SaleStatusTest, CashTypedMethodsAreTheDrawerMethods) {
  Exec(
      "INSERT INTO payment_methods (id, name, type) VALUES ('till-cash', 'Petty Cash', 'cash'), "
      "('cashback', 'Cashback card', 'card')");
  // The id cashback begins with cash but its type is card, so a match on the id or name instead of
  // the type would fail here.
  EXPECT_EQ(cashMethodIDs(ctx_, DB()).value(), (std::set<std::string>{"cash", "till-cash"}));
}

}  // namespace
}  // namespace cv::sales

namespace cv::sales {
namespace {

TEST_F(SaleStatusTest, CountCompletedSalesCountsKeptSalesOnly) {
  // The fallback of -1 keeps a failed query from passing as a count of zero.
  EXPECT_EQ(repo_.CountCompletedSales(ctx_, DB()).value_or(-1), 0);
  struct {
    const char* id;
    const char* status;
  } sales[] = {{"s1", "completed"}, {"s2", "voided"},   {"s3", "completed"},
               {"s4", "refunded"},  {"s5", "pending"}, {"s6", "Completed"}};
  int n = 0;
  for (const auto& s : sales) {
    // InsertSale has no status parameter and writes completed, so the status under test is set by
    // a direct UPDATE afterwards.
    ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), salestest::Sale(s.id, fmt::format("{:09}", ++n))));
    Exec(fmt::format("UPDATE sales SET status = '{}' WHERE id = '{}'", s.status, s.id));
  }
  // s1, s2 and s3 count: a voided sale is kept, while refunded, pending and the differently cased
  // Completed don't match the list.
  EXPECT_EQ(repo_.CountCompletedSales(ctx_, DB()).value_or(-1), 3);
}

}  // namespace
}  // namespace cv::sales
