/*
 * Runs InvoiceRepo against a real test database to check numbering, look-ups, the refusal of a
 * second document, the range queries and parallel use. The fixture supplies three sales for the
 * documents to refer to, and tests needing other rows add them in plain SQL. Input builds a
 * complete document with fixed amounts, so a test states only what matters to it. The expected
 * numbers depend on each test starting from an empty invoice table.
 */
#include "internal/invoices/invoice_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <thread>

#include "internal/base/text.h"
#include "internal/dbtest/store_test.h"

namespace cv::invoices {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// s1 and s2 are ordinary sales, and r1 has negative totals and stands for the return that a credit
// note belongs to.
class Invoices : public dbtest::StoreTest {
 protected:
  // The base set-up has to come first, since the insert needs its database. Without these sales
  // the foreign key would refuse the documents and List would have nothing to join.
  void SetUp() override {
    dbtest::StoreTest::SetUp();
    Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES "
         "('s1', '000000001', 1200, 1200), ('s2', '000000002', 500, 500), ('r1', '000000003', -1200, -1200)");
  }
  // The amounts are the same for whatever sale is named (1000 + 200 = 1200); the repository stores
  // them as given and does not compare them with the sale.
  static InvoiceInput Input(std::string sale, std::string series = "", std::string kind = "invoice",
                            std::string issued_at = "2026-03-14T10:00:00Z") {
    InvoiceInput in;
    in.Series = std::move(series);
    in.Kind = std::move(kind);
    in.SaleID = std::move(sale);
    in.CustomerName = "Anna Müller";
    in.CustomerAddress = "1 High Street";
    in.CustomerVATNo = "GB123";
    in.SellerJSON = R"({"name":"Shop","address":"Here","vat_no":"GB999"})";
    in.NetTotal = 1000;
    in.TaxTotal = 200;
    in.GrossTotal = 1200;
    in.VATBreakdownJSON = R"([{"rate_bp":2000,"net":1000,"tax":200,"gross":1200}])";
    in.IssuedAt = std::move(issued_at);
    in.IssuedBy = "admin";
    return in;
  }
  // Yields the display number for direct comparison. On failure it returns a text no document can
  // have, so the caller's check fails too instead of reading an empty result.
  std::string Create(const InvoiceInput& in) {
    auto r = InvoiceRepo().Create(ctx_, DB(), in);
    EXPECT_TRUE(r) << r.error();
    return r ? r->DisplayNo : "(error)";
  }
};

// Covers where the next number comes from: the stored counter if there is one, otherwise the
// highest number in live or archived documents of that series. In the last case the counter says
// 4, so INV-000005 is tried and clashes with a stored display number; the counter is then rebuilt
// from invoice_no 9 and gives 10.
TEST_F(Invoices, Numbering) {
  struct Case {
    std::string name;
    std::string series;
    std::string setup;  // SQL run first
    std::string want;
  } cases[] = {
      {"first invoice of a till without a prefix", "", "", "INV-000001"},
      {"first invoice of till 2", "2-", "", "2-INV-000001"},
      {"continues after the archive when the counter is gone", "",
       "INSERT INTO reset_batches (id, created_at) VALUES ('b', 'x');"
       "INSERT INTO invoices_archive (id, series, invoice_no, display_no, sale_id, customer_name, seller_json, "
       "net_total, tax_total, gross_total, vat_breakdown_json, issued_at, issued_by, reset_batch_id) "
       "VALUES ('old', '', 41, 'INV-000041', 'gone', 'X', '{}', 1, 0, 1, '[]', 'then', 'u', 'b')",
       "INV-000042"},
      {"another series' numbers do not count", "",
       "INSERT INTO number_series (kind, series, last) VALUES ('invoice', '2-', 70)", "INV-000001"},
      {"the stored counter wins", "", "INSERT INTO number_series (kind, series, last) VALUES ('invoice', '', 999999)",
       "INV-1000000"},
      {"a stale counter meets a stored number and is seeded again", "",
       "INSERT INTO number_series (kind, series, last) VALUES ('invoice', '', 4);"
       "INSERT INTO invoices (id, series, invoice_no, display_no, sale_id, customer_name, seller_json, net_total, "
       "tax_total, gross_total, vat_breakdown_json, issued_at, issued_by) "
       "VALUES ('i9', '', 9, 'INV-000005', 's2', 'X', '{}', 1, 0, 1, '[]', 'then', 'u')",
       "INV-000010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, swapped into the fixture and filled by SetUp again;
    // otherwise counters and sales of the previous case would carry over.
    auto fx = dbtest::FreshDB::MustMake();
    std::swap(fx_, fx);
    SetUp();
    // The setup text is cut at each semicolon, so its SQL must not contain one inside a literal.
    // Empty pieces, such as a case without setup, are skipped.
    for (auto stmt : Split(c.setup, ';')) {
      if (!stmt.empty()) Exec(stmt);
    }
    EXPECT_EQ(Create(Input("s1", c.series)), c.want);
  }
}

TEST_F(Invoices, StoredAsGivenAndFoundThreeWays) {
  auto inv = InvoiceRepo().Create(ctx_, DB(), Input("s1"));
  ASSERT_TRUE(inv) << inv.error();
  // The credit note hangs on the return sale r1, while OriginalInvoiceID points back to the
  // invoice for s1.
  InvoiceInput cn_in = Input("r1", "", "credit_note", "2026-03-14T15:00:00Z");
  cn_in.OriginalInvoiceID = inv->ID;
  auto cn = InvoiceRepo().Create(ctx_, DB(), cn_in);
  ASSERT_TRUE(cn) << cn.error();
  // Invoices and credit notes of one series share a single run of numbers.
  EXPECT_EQ(cn->DisplayNo, "INV-000002");
  EXPECT_EQ(cn->OriginalInvoiceID, inv->ID);
  EXPECT_EQ(inv->OriginalInvoiceID, "");
  // The invoice reads back "" but is stored as NULL; only the credit note has a value in this
  // column.
  EXPECT_EQ(Count("SELECT count(*) FROM invoices WHERE original_invoice_id IS NULL"), 1);
  EXPECT_EQ(inv->CustomerName, "Anna Müller");
  EXPECT_EQ(inv->GrossTotal, 1200);

  InvoiceRepo repo;
  for (auto found : {repo.ByID(ctx_, DB(), inv->ID), repo.ByDisplayNo(ctx_, DB(), "INV-000001"),
                     repo.BySale(ctx_, DB(), "s1", "invoice")}) {
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->Found);
    // Compares whole rows, so a column read in the wrong place by one of the look-ups shows up.
    EXPECT_EQ(found->Row, *inv);
  }
  // A miss is a successful call with Found false. In the third look-up the sale exists, but only
  // with a document of the other kind.
  for (auto missing : {repo.ByID(ctx_, DB(), "nope"), repo.ByDisplayNo(ctx_, DB(), "INV-000009"),
                       repo.BySale(ctx_, DB(), "s1", "credit_note")}) {
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->Found);
    EXPECT_EQ(missing->Row, InvoiceRow{});
  }
}

TEST_F(Invoices, SecondDocumentForOneSaleIsRefusedAtOnce) {
  ASSERT_EQ(Create(Input("s1")), "INV-000001");
  auto again = InvoiceRepo().Create(ctx_, DB(), Input("s1"));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), StartsWith("insert invoice: "));
  // Create recognises this refusal by finding "sale_id" in the message, so a changed database text
  // would turn it into useless retries.
  EXPECT_THAT(again.error().message(), ::testing::HasSubstr("invoices.sale_id"));
  EXPECT_EQ(Count("SELECT count(*) FROM invoices"), 1);
  // The failed attempt had already drawn number 2; the counter standing at 1 shows that its
  // transaction was undone, and the next document gets 2 without a gap.
  EXPECT_EQ(Count("SELECT last FROM number_series WHERE kind = 'invoice'"), 1) << "no number consumed";
  EXPECT_EQ(Create(Input("s2")), "INV-000002");
}

TEST_F(Invoices, ListAndTotals) {
  ASSERT_EQ(Create(Input("s1", "", "invoice", "2026-03-14T09:00:00Z")), "INV-000001");
  ASSERT_EQ(Create(Input("s2", "", "invoice", "2026-03-15T09:00:00Z")), "INV-000002");
  auto inv = InvoiceRepo().ByDisplayNo(ctx_, DB(), "INV-000001");
  ASSERT_TRUE(inv && inv->Found);
  InvoiceInput cn = Input("r1", "", "credit_note", "2026-03-14T17:30:00Z");
  cn.OriginalInvoiceID = inv->Row.ID;
  ASSERT_EQ(Create(cn), "INV-000003");
  // A document whose sale is not live is not listed, but still counted.
  Exec("PRAGMA foreign_keys = OFF");
  // Foreign keys are off for this insert because sale 'gone' does not exist. It is dated on the
  // 14th, so it falls within the first two ranges summed below.
  Exec("INSERT INTO invoices (id, series, invoice_no, display_no, sale_id, customer_name, seller_json, net_total, "
       "tax_total, gross_total, vat_breakdown_json, issued_at, issued_by) "
       "VALUES ('x', 'Z-', 1, 'Z-INV-000001', 'gone', 'X', '{}', 5, 1, 6, '[]', '2026-03-14T12:00:00Z', 'u')");
  Exec("PRAGMA foreign_keys = ON");

  // The same date at both ends takes the whole day: 09:00 and 17:30 are included, the invoice of
  // the 15th is not. The later credit note comes first.
  auto day = InvoiceRepo().List(ctx_, DB(), "2026-03-14", "2026-03-14");
  ASSERT_TRUE(day) << day.error();
  std::vector<std::string> seen;
  for (const auto& it : *day) seen.push_back(it.DisplayNo + " " + it.Kind + " " + it.ReceiptNo);
  EXPECT_THAT(seen, ElementsAre("INV-000003 credit_note 000000003", "INV-000001 invoice 000000001"));
  EXPECT_EQ((*day)[0].GrossTotal, 1200) << "a credit note lists its stored amounts";

  // On the 14th the net is 1000 - 1000 + 5 = 5, where 5 is the document without a live sale.
  // Adding the 15th brings another 1000, 200 and 1200. A range without documents sums to zeros,
  // not an error.
  struct Case {
    std::string from, to;
    InvoiceTotals want;
  } cases[] = {
      {"2026-03-14", "2026-03-14", {5, 1, 6}},  // the invoice and its credit note cancel out
      {"2026-03-14", "2026-03-15", {1005, 201, 1206}},
      {"2026-03-16", "2026-03-16", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto t = InvoiceRepo().Totals(ctx_, DB(), c.from, c.to);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, c.want) << c.from << ".." << c.to;
  }
}

}  // namespace
}  // namespace cv::invoices

namespace cv::invoices {
namespace {

// Eight threads issue five documents each in one series at the same time; the numbers must come
// out without a gap or a repeat, and no call may fail.
TEST_F(Invoices, ConcurrentDocumentsGetConsecutiveNumbers) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::mutex mu;
  std::vector<int64_t> numbers;
  std::vector<std::string> errors;
  // Makes sales c1 to c40, one per document, as a sale takes only one invoice. The 40 has to equal
  // kThreads * kEach.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
       "INSERT INTO sales (id, receipt_no, subtotal, total) SELECT 'c' || i, 'C' || i, 1, 1 FROM n");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Context ctx;
      for (int i = 0; i < kEach; ++i) {
        // t * kEach + i + 1 gives each thread its own block: thread 0 uses c1 to c5, thread 7 uses
        // c36 to c40. No two calls share a sale, so what they compete for is the number.
        auto r = InvoiceRepo().Create(ctx, DB(), Input(fmt::format("c{}", t * kEach + i + 1), "3-"));
        // Guards both vectors. It is taken only after Create has returned, so the calls themselves
        // can overlap.
        std::lock_guard lock(mu);
        if (r) {
          numbers.push_back(r->InvoiceNo);
        } else {
          errors.push_back(r.error().message());
        }
      }
    });
  }
  // After the joins no thread is writing, so the vectors can be read without the lock.
  for (auto& th : threads) th.join();
  // The message is evaluated only when the assertion fails, so front() is not called on an empty
  // vector.
  ASSERT_TRUE(errors.empty()) << errors.front();
  std::sort(numbers.begin(), numbers.end());
  // Threads finish in no fixed order, so the sorted numbers are compared with 1 to 40; a gap or a
  // duplicate would break the match.
  std::vector<int64_t> want(kThreads * kEach);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(numbers, want);
}

}  // namespace
}  // namespace cv::invoices
