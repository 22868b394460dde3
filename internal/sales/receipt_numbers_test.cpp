/*
 * Draws receipt numbers against real databases and checks both the numbers and the counter row
 * left in number_series. One table of cases sets up prefix, receipts, stored counter and restore
 * floor and compares the next draws. The other tests follow a draw through a rollback, through a
 * clash on insert with the reseed that cures it, and through a seed query that fails.
 */
#include <gtest/gtest.h>

#include "internal/db/unique_violation.h"
#include "internal/sales/number_series.h"
#include "internal/sales/sales_fixture_test.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/settings_repo.h"

namespace cv::sales {
namespace {

using salestest::Sale;

class ReceiptNumbers : public salestest::SalesTest {
 protected:
  void Setting(std::string_view key, std::string_view value) {
    ASSERT_TRUE(settings::SettingsRepo(DB()).Set(ctx_, DB(), key, value));
  }
  // A failed draw is recorded as a test failure and comes back as "", which matches no expected
  // number, so the test can go on without reading an error as a value.
  std::string Next() {
    auto r = repo_.NextReceiptNo(ctx_, DB());
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
  }

  sales::SalesRepo repo_;
};

// The next number comes from the stored counter, else from the highest matching receipt, and a
// usable floor of the same prefix can lift it. With the counter at 20, a floor of 500 gives 501,
// while a floor of 10 leaves 21. A floor that is negative, unreadable, too large or of another
// prefix is passed over.
TEST_F(ReceiptNumbers, DrawsFromTheSeriesOfTheTillsPrefix) {
  struct Case {
    std::string name;
    std::string prefix;                // "sync.receipt_prefix"; "-" for none
    std::vector<std::string> sales;    // receipt numbers already in sales
    std::vector<std::string> archive;  // and in sales_archive
    // Without a value no row is written, so the draw has to seed itself; that differs from a
    // stored counter of 0.
    std::optional<int64_t> counter;    // the stored series, when there is one
    std::string floor_prefix, floor;   // "restore.receipt_floor_prefix" / "restore.receipt_floor"; "-" for none
    std::vector<std::string> want;     // the next draws
  } cases[] = {
      {"fresh database", "-", {}, {}, {}, "-", "-", {"000000001", "000000002"}},
      {"fresh till with a prefix", "T3-", {}, {}, {}, "-", "-", {"T3-000000001"}},
      {"seeded from sales and the archive", "", {"000000007"}, {"000000012"}, {}, "-", "-", {"000000013"}},
      {"other prefixes and hyphens do not seed",
       "",
       {"T2-000000900", "00-0000050", "000000004"},
       {},
       {},
       "-",
       "-",
       {"000000005"}},
      {"a prefix seeds only from its own receipts",
       "T2-",
       {"T2-000000041", "T3-000000077", "000000099"},
       {"T2-000000040"},
       {},
       "-",
       "-",
       {"T2-000000042"}},
      {"wildcards in a prefix are plain characters",
       "T_-",
       {"TX-000000300", "T_-000000002"},
       {},
       {},
       "-",
       "-",
       {"T_-000000003"}},
      {"a prefix matches its case exactly", "t2-", {"T2-000000500"}, {}, {}, "-", "-", {"t2-000000001"}},
      {"numbers beyond any receipt do not seed",
       "",
       {"9000000000000000", "000000003"},
       {},
       {},
       "-",
       "-",
       {"000000004"}},
      {"the stored series wins over the receipts", "", {"000000050"}, {}, 20, "-", "-", {"000000021"}},
      {"floor after a restore", "", {}, {}, 20, "", "500", {"000000501", "000000502"}},
      {"floor below the series", "", {}, {}, 20, "", "10", {"000000021"}},
      {"floor of another prefix", "T2-", {}, {}, 20, "T3-", "500", {"T2-000000021"}},
      {"floor above the limit", "", {}, {}, 20, "", "1000000000000001", {"000000021"}},
      {"negative floor", "", {}, {}, 20, "", "-5", {"000000021"}},
      {"unreadable floor", "", {}, {}, 20, "", "5OO", {"000000021"}},
      {"width grows past nine digits", "T2-", {}, {}, 999999999, "-", "-", {"T2-1000000000", "T2-1000000001"}},
      {"an exhausted counter starts again", "", {}, {}, INT64_MAX, "-", "-", {"000000001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own database, since a counter or receipt left by the case before would
    // change the draws.
    auto fx = dbtest::FreshDB::MustMake();
    SalesRepo repo;
    // ASSERT_TRUE in here leaves only the lambda, not the test: a failed setup statement is
    // reported and the case still runs on.
    auto exec = [&](std::string_view sql, auto... args) {
      auto r = fx->db().Exec(ctx_, sql, args...);
      ASSERT_TRUE(r) << sql << ": " << r.error();
    };
    // "-" leaves the setting out, while "" stores it with an empty value. Both must draw from the
    // series named "".
    if (c.prefix != "-") exec("INSERT INTO settings (key, value) VALUES ('sync.receipt_prefix', ?)", c.prefix);
    if (c.floor_prefix != "-") {
      exec("INSERT INTO settings (key, value) VALUES ('restore.receipt_floor_prefix', ?)", c.floor_prefix);
      exec("INSERT INTO settings (key, value) VALUES ('restore.receipt_floor', ?)", c.floor);
    }
    // Numbers the sale ids s1, s2 and so on, so that two sales of a case never share an id.
    int n = 0;
    for (const auto& r : c.sales) ASSERT_TRUE(repo.InsertSale(ctx_, fx->db(), Sale("s" + std::to_string(++n), r)));
    // The archive rows name batch b1, so its row goes in before them.
    if (!c.archive.empty()) exec("INSERT INTO reset_batches (id, created_at) VALUES ('b1', '2026-01-01T00:00:00Z')");
    for (const auto& r : c.archive) {
      // ?1 stands twice in the statement, so the one bound receipt number fills both the id and
      // receipt_no.
      exec("INSERT INTO sales_archive (id, receipt_no, reset_batch_id) VALUES ('a-' || ?1, ?1, 'b1')", r);
    }
    std::string series = c.prefix == "-" ? "" : c.prefix;
    if (c.counter) {
      exec("INSERT INTO number_series (kind, series, last) VALUES ('receipt', ?, ?)", series, *c.counter);
    }
    for (const auto& want : c.want) {
      auto got = repo.NextReceiptNo(ctx_, fx->db());
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, want);
    }
    // The row must exist after the draws even where the case stored none, and must hold the last
    // number given out: draws of 501 and 502 leave 502.
    int64_t last = 0;
    ASSERT_TRUE(fx->db()
                    .QueryRow(ctx_, "SELECT last FROM number_series WHERE kind = 'receipt' AND series = ?", series)
                    .Scan(last));
    EXPECT_EQ(fmt::format("{}{:09}", series, last), c.want.back()) << "the counter holds the last number drawn";
  }
}

// The counter moves inside the caller's transaction. The draw of 2 is undone with it, so the next
// one gives 2 again and the series keeps no gap.
TEST_F(ReceiptNumbers, ARolledBackDrawGivesItsNumberBack) {
  EXPECT_EQ(Next(), "000000001");
  {
    auto tx = fx_->db().Begin(ctx_);
    ASSERT_TRUE(tx);
    EXPECT_EQ(repo_.NextReceiptNo(ctx_, *tx).value(), "000000002");
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(Next(), "000000002");
}

// A counter behind the numbers in sales (a restored or merged database)
// clashes on insert; after the reseed the next draw continues above them.
TEST_F(ReceiptNumbers, AClashReseedsTheSeriesAndTheRetrySucceeds) {
  // The counter says 5 while a sale already holds 6, so the next draw is bound to clash. The T9-
  // row is there to show that the reseed leaves other series alone.
  Setting("sync.receipt_prefix", "T2-");
  ASSERT_TRUE(repo_.InsertSale(ctx_, DB(), Sale("old", "T2-000000006")));
  Exec("INSERT INTO number_series (kind, series, last) VALUES ('receipt', 'T2-', 5)");
  Exec("INSERT INTO number_series (kind, series, last) VALUES ('receipt', 'T9-', 70)");

  // Kept outside the lambda so that the number drawn can be checked even when the insert fails and
  // the transaction is undone.
  std::string used;
  auto attempt = [&]() {
    // Draw and insert share one transaction, so the failed insert takes the draw back too. A retry
    // without the reseed would draw 6 again and clash again.
    return db::WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
      auto no = repo_.NextReceiptNo(ctx_, tx);
      if (!no) return Fail(no.error());
      used = *no;
      return repo_.InsertSale(ctx_, tx, Sale("new", *no));
    });
  };
  auto first = attempt();
  ASSERT_FALSE(first);
  EXPECT_EQ(used, "T2-000000006");
  EXPECT_TRUE(db::isUniqueViolation(first.error()));
  // The message must name receipt_no, which proves that the number clashed and not the sale's id.
  EXPECT_NE(first.error().message().find("receipt_no"), std::string::npos) << first.error();

  ASSERT_TRUE(repo_.ReseedReceiptCounter(ctx_, DB()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM number_series WHERE series = 'T2-'"), 0);
  EXPECT_EQ(Count("SELECT last FROM number_series WHERE series = 'T9-'"), 70) << "other series stay";
  // With the row gone, the draw seeds from the highest T2- receipt, 6, and gives 7.
  ASSERT_TRUE(attempt());
  EXPECT_EQ(used, "T2-000000007");
}

TEST_F(ReceiptNumbers, AFailingSeedFailsTheDraw) {
  // No counter is stored here, so the draw must look for its seed in both tables. The missing one
  // has to surface as an error, because a seed from sales alone could repeat an archived number.
  Exec("DROP TABLE sales_archive");
  auto r = repo_.NextReceiptNo(ctx_, DB());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "next receipt no: max receipt in sales_archive: no such table: sales_archive");
}

}  // namespace
}  // namespace cv::sales
