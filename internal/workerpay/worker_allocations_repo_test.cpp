// Payouts and pool collections on a real migrated database, in a zone three
// hours east of UTC so that a local date and a UTC date differ.
#include "internal/workerpay/worker_allocations_repo.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "internal/dbtest/scoped_tz.h"
#include "internal/dbtest/store_test.h"
#include "internal/workerpay/pool_collections_repo.h"

namespace cv::workerpay {
namespace {

// Fixture for the payout and pool tests. Pay and Collect write through the two repositories, so
// the database derives each local date from the stamp. Tip writes plain SQL and names its local
// date itself, so the zone plays no part in when a tip counts.
class WorkerPay : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // These two ids are the workers named by the payouts, sales and collections below.
    Exec("INSERT INTO users (id, username, display_name, role) VALUES ('ana', 'ana', 'Ana', 'cashier'), "
         "('bo', 'bo', 'Bo', 'cashier')");
  }
  // An ASSERT in a void helper ends only the helper: a refused payout is reported, and the test
  // then runs on without the row. The note is built from the id, so a whole-row comparison for
  // "t1" has to expect "n-t1".
  void Pay(std::string_view id, std::string_view source, std::string_view cashier, int64_t amount,
           std::string_view at, std::string_view source_id = "") {
    auto st = payouts_.InsertWorkerAllocation(ctx_, DB(),
                                              {.ID = std::string(id),
                                               .SourceType = std::string(source),
                                               .SourceID = std::string(source_id),
                                               .CashierID = std::string(cashier),
                                               .AmountMinor = amount,
                                               .AllocatedAt = std::string(at),
                                               .Note = "n-" + std::string(id)});
    ASSERT_TRUE(st) << st.error();
  }
  // The recorder "ana" and the note "kitchen 30%" are fixed here, and the tests comparing whole
  // collections expect exactly these.
  void Collect(std::string_view id, int64_t amount, std::string_view at) {
    auto st = pool_.InsertYuzdeUsuluPoolCollection(
        ctx_, DB(),
        {.ID = std::string(id), .RecordedBy = "ana", .CollectedAt = std::string(at), .BasisNote = "kitchen 30%",
         .AmountMinor = amount});
    ASSERT_TRUE(st) << st.error();
  }
  // A sale rung up by the cashier with one cash payment carrying the tip,
  // taken on the local date.
  void Tip(std::string_view sale, std::string_view status, std::string_view cashier, int64_t tip,
           std::string_view recipient, std::string_view local_date) {
    // Receipt and payment ids come from the sale id: sale "a1" gets receipt "R-a1" and payment
    // "p-a1". The tip sits on the payment, while the status and the cashier sit on the sale, so a
    // summary of tips depends on both rows.
    Exec("INSERT INTO sales (id, receipt_no, status, cashier_id, subtotal, total) VALUES (?, ?, ?, ?, 1000, 1000)",
         sale, "R-" + std::string(sale), status, cashier);
    Exec("INSERT INTO payments (id, sale_id, method_id, amount, tip_amount, tip_recipient, local_date) "
         "VALUES (?, ?, 'cash', 1000, ?, ?, ?)",
         "p-" + std::string(sale), sale, tip, recipient, local_date);
  }
  // Returns only the ids, in the order the list gave them, so that tests can check order and
  // membership together.
  std::vector<std::string> Ids(std::string_view from, std::string_view to, std::string_view cashier,
                               std::string_view source) {
    auto rows = payouts_.ListWorkerAllocations(ctx_, DB(), from, to, cashier, source);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. After a failure the ids come back empty.
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    for (const auto& a : rows.value_or(std::vector<WorkerAllocation>{})) out.push_back(a.ID);
    return out;
  }
  WorkerAllocationSummary Summary(std::string_view from, std::string_view to, std::string_view cashier,
                                  std::string_view source) {
    auto s = payouts_.WorkerAllocationsSummary(ctx_, DB(), from, to, cashier, source);
    EXPECT_TRUE(s) << s.error();
    // After a failure this gives a default summary, whose SourceType is "". The expected rows all
    // name a source, so a failure cannot pass for a genuine result of 0 and 0.
    return s.value_or(WorkerAllocationSummary{});
  }

  // In a POSIX zone string the offset is what is added to local time to reach UTC, so "-3" means
  // three hours ahead. The local day therefore starts at 21:00 UTC. As a member it is constructed
  // before SetUp runs, so the zone already holds when the first rows are written.
  dbtest::ScopedTZ tz_{"<+03>-3"};
  WorkerAllocationsRepo payouts_;
  YuzdeUsuluPoolRepo pool_;
};

TEST_F(WorkerPay, TheLocalDateIsTheServersCalendarDayOfTheStamp) {
  // 22:30 UTC is 01:30 local on the 11th, though the stamp itself reads the 10th.
  Pay("late", "tip", "ana", 100, "2024-05-10T22:30:00Z");
  // 23:59:59 local, the last second that still belongs to the 10th.
  Pay("evening", "tip", "ana", 100, "2024-05-10T20:59:59Z");
  // The stamp's own offset counts: 23:30 at -02:00 is 01:30 UTC on the 11th, which is 04:30 local
  // on the 11th.
  Pay("offset", "tip", "ana", 100, "2024-05-10T23:30:00-02:00");
  // Text that is no time is still accepted and stored; only its local date stays empty. The empty
  // stamp of "c-by-hand" below goes the same way.
  Pay("by-hand", "tip", "ana", 100, "yesterday evening");
  Collect("c-late", 100, "2024-05-10T21:30:00Z");
  Collect("c-by-hand", 100, "");
  struct Case {
    std::string table, id, want;
  } cases[] = {
      {"worker_allocations", "late", "2024-05-11"},
      {"worker_allocations", "evening", "2024-05-10"},
      {"worker_allocations", "offset", "2024-05-11"},
      {"worker_allocations", "by-hand", ""},
      {"yuzde_usulu_pool_collections", "c-late", "2024-05-11"},
      {"yuzde_usulu_pool_collections", "c-by-hand", ""},
  };
  for (const auto& c : cases) {
    // A placeholder can bind a value but not a table name, so the table is formatted into the
    // statement and the id is bound.
    EXPECT_EQ(Text(fmt::format("SELECT local_date FROM {} WHERE id = ?", c.table), c.id), c.want) << c.id;
  }
  // "offset" is the later moment (01:30 UTC on the 11th against 22:30 UTC on the 10th) and so
  // comes first. "evening" belongs to the day before.
  EXPECT_EQ(Ids("2024-05-11", "2024-05-11", "", "tip"), (std::vector<std::string>{"offset", "late"}));
  // Four payouts were written. The one with local date "" falls outside even the widest range,
  // which leaves three.
  EXPECT_EQ(Ids("0000-01-01", "9999-12-31", "", "tip").size(), 3u) << "a stamp that is no time is never found";
  auto kept = pool_.ListYuzdeUsuluPoolCollections(ctx_, DB(), "2024-05-11", "2024-05-11");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, (std::vector<YuzdeUsuluPoolCollection>{{"c-late", "ana", "2024-05-10T21:30:00Z", "kitchen 30%", 100}}));
  // The collection's stamp reads the 10th in UTC but its local date is the 11th, so the total for
  // the 10th stays 0.
  EXPECT_EQ(pool_.YuzdeUsuluPoolCollectionsTotal(ctx_, DB(), "2024-05-10", "2024-05-10").value(), 0);
}

TEST_F(WorkerPay, TheListNarrowsBySourceWorkerAndDates) {
  // "t2" and "same" share one stamp on purpose, to produce a tie. "s1" falls within the same dates
  // but has another source, so it must stay out of the tip lists.
  Pay("t1", "tip", "ana", 300, "2024-05-08T09:00:00Z");
  Pay("t2", "tip", "bo", 200, "2024-05-09T09:00:00Z");
  Pay("t3", "tip", "ana", 100, "2024-05-10T09:00:00Z");
  Pay("s1", "service_charge", "ana", 500, "2024-05-09T10:00:00Z");
  Pay("same", "tip", "bo", 50, "2024-05-09T09:00:00Z");
  // The last two rows expect an empty list and no error: neither reversed dates nor an impossible
  // month is refused, they just match nothing.
  struct Case {
    std::string name, from, to, cashier, source;
    std::vector<std::string> want;
  } cases[] = {
      {"both ends inclusive, newest first", "2024-05-08", "2024-05-10", "", "tip", {"t3", "t2", "same", "t1"}},
      {"one worker", "2024-05-08", "2024-05-10", "ana", "tip", {"t3", "t1"}},
      {"one source", "2024-05-01", "2024-05-31", "", "service_charge", {"s1"}},
      {"one day", "2024-05-09", "2024-05-09", "bo", "tip", {"t2", "same"}},
      {"from after to", "2024-05-10", "2024-05-08", "", "tip", {}},
      {"a month that does not exist", "2024-13-01", "2024-13-31", "", "tip", {}},
  };
  for (auto c : cases) {
    auto got = Ids(c.from, c.to, c.cashier, c.source);
    // Equal stamps come in no fixed order.
    if (c.name == "both ends inclusive, newest first" || c.name == "one day") {
      // Brings a tie into the order the table expects: {t3, same, t2, t1} becomes {t3, t2, same,
      // t1}. If either id is absent nothing moves, and the comparison below fails as it should.
      auto tie = std::find(got.begin(), got.end(), "same");
      auto other = std::find(got.begin(), got.end(), "t2");
      if (tie != got.end() && other != got.end() && tie < other) std::iter_swap(tie, other);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto row = payouts_.ListWorkerAllocations(ctx_, DB(), "2024-05-08", "2024-05-08", "", "tip");
  ASSERT_TRUE(row);
  // Compares every field once, since the table above looks at ids alone. SourceID is "" for a tip,
  // and the stamp comes back in the text it was given.
  EXPECT_EQ(*row, (std::vector<WorkerAllocation>{{"t1", "tip", "", "ana", 300, "2024-05-08T09:00:00Z", "n-t1"}}));
}

TEST_F(WorkerPay, SourceTypesOutsideTheThreeAreRefused) {
  auto bad = payouts_.InsertWorkerAllocation(ctx_, DB(), {.ID = "x", .SourceType = "bonus", .CashierID = "ana",
                                                          .AmountMinor = 1, .AllocatedAt = "2024-05-08T09:00:00Z"});
  ASSERT_FALSE(bad);
  // The refusal comes from the table's own CHECK constraint, under the operation's prefix, and no
  // row is left behind.
  EXPECT_TRUE(bad.error().message().starts_with("insert worker allocation: CHECK constraint failed"))
      << bad.error();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM worker_allocations"), 0);

  // List and summary refuse with the same words, each under its own prefix. "Tip" shows that the
  // match is case-sensitive, and "" has a message of its own.
  struct Case {
    std::string source, list_error, summary_error;
  } cases[] = {
      {"", "list worker allocations: source_type is required", "worker allocations summary: source_type is required"},
      {"bonus", "list worker allocations: unsupported source_type \"bonus\"",
       "worker allocations summary: unsupported source_type \"bonus\""},
      {"Tip", "list worker allocations: unsupported source_type \"Tip\"",
       "worker allocations summary: unsupported source_type \"Tip\""},
  };
  for (const auto& c : cases) {
    auto list = payouts_.ListWorkerAllocations(ctx_, DB(), "2024-05-01", "2024-05-31", "", c.source);
    ASSERT_FALSE(list) << c.source;
    EXPECT_EQ(list.error().message(), c.list_error);
    auto sum = payouts_.WorkerAllocationsSummary(ctx_, DB(), "2024-05-01", "2024-05-31", "", c.source);
    ASSERT_FALSE(sum) << c.source;
    EXPECT_EQ(sum.error().message(), c.summary_error);
  }

  // The list refuses before it reads; the summary reads what was paid out
  // first, so without the table it fails on that query instead.
  Exec("DROP TABLE worker_allocations");
  auto list = payouts_.ListWorkerAllocations(ctx_, DB(), "2024-05-01", "2024-05-31", "", "bonus");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "list worker allocations: unsupported source_type \"bonus\"");
  auto sum = payouts_.WorkerAllocationsSummary(ctx_, DB(), "2024-05-01", "2024-05-31", "", "bonus");
  ASSERT_FALSE(sum);
  EXPECT_TRUE(sum.error().message().starts_with("worker allocations summary: allocated: ")) << sum.error();
}

TEST_F(WorkerPay, TheSummarySetsWhatCameInBesideWhatWasPaidOut) {
  // Only "a1" and "b1" count as received, 400 + 250 = 650. "a2" went to the business, "a3" is
  // voided, "a4" is pending, and "old" was taken a day before the range begins.
  Tip("a1", "completed", "ana", 400, "employee", "2024-05-09");
  Tip("a2", "completed", "ana", 150, "business", "2024-05-09");
  Tip("a3", "voided", "ana", 700, "employee", "2024-05-09");
  Tip("a4", "pending", "ana", 800, "employee", "2024-05-09");
  Tip("b1", "completed", "bo", 250, "employee", "2024-05-10");
  Tip("old", "completed", "bo", 999, "employee", "2024-05-07");
  Pay("t-ana", "tip", "ana", 300, "2024-05-09T09:00:00Z");
  // Bo is paid 500 although only 250 came in on Bo's sales. The summary reports both figures and
  // does not hold one against the other.
  Pay("t-bo", "tip", "bo", 500, "2024-05-10T09:00:00Z");
  Pay("s-ana", "service_charge", "ana", 120, "2024-05-09T09:00:00Z");
  Collect("pool-1", 50000, "2024-05-09T08:00:00Z");
  Pay("d-ana", "yuzde_usulu_pool", "ana", 30000, "2024-05-09T12:00:00Z", "pool-1");
  // Together the two payouts make 55000 against a collection of 50000. This one falls a day after
  // the collection, so a summary of the 10th alone shows 0 received and 25000 paid out.
  Pay("d-bo", "yuzde_usulu_pool", "bo", 25000, "2024-05-10T12:00:00Z", "pool-1");
  struct Case {
    std::string name, from, to, cashier, source;
    int64_t received, allocated;
  } cases[] = {
      {"employee tips of completed sales only", "2024-05-08", "2024-05-10", "", "tip", 650, 800},
      {"tips of the sales the worker rang up", "2024-05-08", "2024-05-10", "ana", "tip", 400, 300},
      {"the other worker", "2024-05-08", "2024-05-10", "bo", "tip", 250, 500},
      {"no service charge is recorded as received", "2024-05-08", "2024-05-10", "", "service_charge", 0, 120},
      {"a pool may pay out more than it took", "2024-05-08", "2024-05-10", "", "yuzde_usulu_pool", 50000, 55000},
      {"the pool stays whole for one worker", "2024-05-08", "2024-05-10", "bo", "yuzde_usulu_pool", 50000, 25000},
      {"a day without the collection", "2024-05-10", "2024-05-10", "", "yuzde_usulu_pool", 0, 25000},
      {"from after to", "2024-05-10", "2024-05-08", "", "tip", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Summary(c.from, c.to, c.cashier, c.source), (WorkerAllocationSummary{c.source, c.received, c.allocated}))
        << c.name;
  }

  // What failed later leaves what was read before it for the tabs to show.
  Exec("DROP TABLE payments");
  auto failed = payouts_.WorkerAllocationsSummary(ctx_, DB(), "2024-05-08", "2024-05-10", "", "tip");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("worker allocations summary: received (tip): ")) << failed.error();
  const auto* partial = As<WorkerAllocationSummary>(failed.error());
  ASSERT_NE(partial, nullptr);
  // 800 is 300 + 500, summed before the failing query ran. The received side keeps its initial 0,
  // which here means not read and not that nothing came in.
  EXPECT_EQ(*partial, (WorkerAllocationSummary{"tip", 0, 800}));
}

TEST_F(WorkerPay, AnInsertCommitsOrRollsBackWithItsTransaction) {
  {
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    // Both inserts run on the transaction and not on DB(), so one rollback must undo the two of
    // them. Asserting that each succeeded shows that the zero counts below come from the rollback
    // and not from a refused insert.
    ASSERT_TRUE(payouts_.InsertWorkerAllocation(ctx_, *tx, {.ID = "rolled", .SourceType = "tip", .CashierID = "ana",
                                                            .AmountMinor = 5, .AllocatedAt = "2024-05-08T09:00:00Z"}));
    ASSERT_TRUE(pool_.InsertYuzdeUsuluPoolCollection(ctx_, *tx, {.ID = "rolled", .RecordedBy = "ana",
                                                                 .CollectedAt = "2024-05-08T09:00:00Z",
                                                                 .AmountMinor = 5}));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM worker_allocations"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM yuzde_usulu_pool_collections"), 0);

  Pay("twice", "tip", "ana", 5, "2024-05-08T09:00:00Z");
  // A repeated id makes the insert fail; it neither replaces the first row nor adds a second.
  auto again = payouts_.InsertWorkerAllocation(ctx_, DB(), {.ID = "twice", .SourceType = "tip", .CashierID = "ana",
                                                            .AmountMinor = 5, .AllocatedAt = "2024-05-08T09:00:00Z"});
  ASSERT_FALSE(again) << "the caller's id is the row's key";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM worker_allocations"), 1);
}

TEST_F(WorkerPay, ACollectionIsFoundByItsId) {
  // With no collections the total is a plain 0 and the list is empty; neither is an error.
  EXPECT_EQ(pool_.YuzdeUsuluPoolCollectionsTotal(ctx_, DB(), "2024-01-01", "2024-12-31").value(), 0);
  EXPECT_TRUE(pool_.ListYuzdeUsuluPoolCollections(ctx_, DB(), "2024-01-01", "2024-12-31").value().empty());
  Collect("c1", 1500, "2024-05-08T09:00:00Z");
  Collect("c2", 2500, "2024-05-09T09:00:00Z");
  auto found = pool_.GetYuzdeUsuluPoolCollection(ctx_, DB(), "c2");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (YuzdeUsuluPoolCollection{"c2", "ana", "2024-05-09T09:00:00Z", "kitchen 30%", 2500}));
  auto missing = pool_.GetYuzdeUsuluPoolCollection(ctx_, DB(), "c3");
  // The answer has two layers: the outer result tells whether the read worked, the inner optional
  // whether a row was there. An unknown id gives a success holding nothing.
  ASSERT_TRUE(missing) << "not found is no error";
  EXPECT_FALSE(missing->has_value());
  // Both end days count, 1500 + 2500 = 4000. With the dates reversed below, the total is 0 and no
  // error.
  EXPECT_EQ(pool_.YuzdeUsuluPoolCollectionsTotal(ctx_, DB(), "2024-05-08", "2024-05-09").value(), 4000);
  EXPECT_EQ(pool_.YuzdeUsuluPoolCollectionsTotal(ctx_, DB(), "2024-05-09", "2024-05-08").value(), 0);

  Exec("DROP TABLE yuzde_usulu_pool_collections");
  // The id "c2" was found a moment ago. With its table gone the outer result fails, so a caller
  // can tell a broken read from a missing row.
  auto broken = pool_.GetYuzdeUsuluPoolCollection(ctx_, DB(), "c2");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("get yuzde usulu pool collection: ")) << broken.error();
}

}  // namespace
}  // namespace cv::workerpay
