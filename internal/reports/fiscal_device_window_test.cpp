// The fiscal payment device's figures of a report window: receipts counted by
// their kind and Z number within the window of their storing time, the
// newest naming the device, and the till's own count of device tenders.
#include <gtest/gtest.h>

#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using reportstest::At;

class FiscalDeviceWindowTest : public reportstest::ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    Exec("INSERT OR IGNORE INTO payment_methods (id, name, type) VALUES ('okc', 'Fiscal device', 'card')");
  }
  void Receipt(const std::string& sale, std::string_view kind, int64_t z, std::string_view stored,
               std::string_view serial = "OKC-1") {
    Exec("INSERT INTO fiscal_device_receipts (sale_id, maker, serial, receipt_no, receipt_kind, z_no, created_at) "
         "VALUES (?, 'Maker ' || ?, ?, 'F-' || ?, ?, ?, ?)",
         sale, serial, serial, sale, kind, z, stored);
  }
  // A sale arriving at the instant, paid by the methods, and voided later.
  void Paid(const std::string& id, std::string_view at, std::vector<std::string> methods, bool voided = false) {
    InsertSaleParams s = Sale(id, "R-" + id, std::string(at), 100, 0);
    std::vector<InsertPaymentParams> pays;
    for (size_t i = 0; i < methods.size(); ++i) pays.push_back(Pay(id, static_cast<int>(i), methods[i], 50));
    WriteSale(s, {}, std::move(pays));
    if (voided) Void(id, "2026-03-14T20:00:00Z");
  }
};

TEST_F(FiscalDeviceWindowTest, ReceiptsAndTendersOfTheWindow) {
  // Window [10:00, 18:00) UTC on the 14th.
  Receipt("a", "mali_fis", 12, "2026-03-14 10:00:00");          // the first second counts
  Receipt("b", "mali_fis", 11, "2026-03-14 11:00:00");
  Receipt("c", "iade_fisi", 12, "2026-03-14 12:00:00");
  Receipt("d", "Mali_Fis", 11, "2026-03-14 13:00:00", "OKC-2");  // another case is another kind
  Receipt("e", "bilgi_fisi", 0, "2026-03-14 17:59:59", "OKC-2");
  Receipt("f", "mali_fis", 13, "2026-03-14 18:00:00", "OKC-3");  // the end is outside
  Receipt("g", "mali_fis", 10, "2026-03-14 09:59:59", "OKC-0");
  Paid("S1", "2026-03-14T10:30:00Z", {"okc", "okc"});  // two device legs count twice
  Paid("S2", "2026-03-14T11:30:00Z", {"okc", "cash"});
  Paid("S3", "2026-03-14T12:30:00Z", {"okc"}, true);
  Paid("S4", "2026-03-14T19:30:00Z", {"okc"});

  auto got = repo_.FiscalDeviceWindow(ctx_, DB(), "okc", At("2026-03-14T10:00:00Z"), At("2026-03-14T18:00:00Z"));
  ASSERT_TRUE(got) << got.error();
  const FiscalDeviceWindow want{.Serial = "OKC-2", .Maker = "Maker OKC-2", .ZNos = {0, 11, 12}, .MaliFis = 2,
                                .IadeFisi = 1, .BilgiFisi = 1, .Other = 1, .Total = 5, .TillOKCTenders = 3};
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(got->Empty());

  // A window without a start reaches back to the first receipt.
  auto all = repo_.FiscalDeviceWindow(ctx_, DB(), "okc", Time{}, At("2026-03-14T18:00:00Z"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Total, 6);
  EXPECT_EQ(all->ZNos, (std::vector<int64_t>{0, 10, 11, 12}));
}

// A till that joined its main till counts the receipts and device tenders of
// the sales it wrote since, by the rows the join carried, not by the join's
// time: its clock stepped back after the join stamps them before it. What
// the join carried, and the tenders of another till's sales, stay out.
TEST_F(FiscalDeviceWindowTest, AfterAJoinTheSalesWrittenSinceWhateverTheClockSaid) {
  Paid("carried", "2026-03-14T10:00:00Z", {"okc"});
  Receipt("carried", "mali_fis", 7, "2026-03-14 10:00:01");
  const JoinRows since{.Outbox = DB().QueryRow(ctx_, "SELECT MAX(seq) FROM sync_push_outbox").Get<int64_t>().value_or(-1)};
  // The join at 12:00; the clock then reads two minutes less.
  Paid("after", "2026-03-14T11:58:00Z", {"okc", "okc"});
  Receipt("after", "mali_fis", 8, "2026-03-14 11:58:01");
  Paid("later", "2026-03-14T12:30:00Z", {"okc"});
  Receipt("later", "iade_fisi", 8, "2026-03-14 12:30:01");
  InsertSaleParams other = Sale("other", "R-other", "2026-03-14T12:40:00Z", 100, 0);
  other.TillID = "till-b";
  WriteSale(other, {}, {Pay("other", 0, "okc", 100)});

  const Time join = At("2026-03-14T12:00:00Z"), to = At("2026-03-14T19:00:00Z");
  auto got = repo_.FiscalDeviceWindow(ctx_, DB(), "okc", join, to, {.OwnTill = true, .Since = since});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Total, 2);
  EXPECT_EQ(got->MaliFis, 1);
  EXPECT_EQ(got->IadeFisi, 1);
  EXPECT_EQ(got->ZNos, (std::vector<int64_t>{8}));
  EXPECT_EQ(got->TillOKCTenders, 3) << "the two legs of the sale stamped before the join and the later one";

  auto by_time = repo_.FiscalDeviceWindow(ctx_, DB(), "okc", join, to, WindowBooks::kOwnTill);
  ASSERT_TRUE(by_time) << by_time.error();
  EXPECT_EQ(by_time->TillOKCTenders, 1) << "the join's time alone leaves the stepped sale out";
}

TEST_F(FiscalDeviceWindowTest, EmptyOnlyWithoutReceiptsAndTenders) {
  Paid("S1", "2026-03-14T10:30:00Z", {"okc"});
  Paid("S2", "2026-03-14T11:30:00Z", {"okc"});
  Paid("S3", "2026-03-14T12:30:00Z", {"card"});
  struct Case {
    std::string name, from, to;
    int64_t tenders;
    bool empty;
  };
  for (const Case& c : {Case{"two device sales, no receipt", "2026-03-14T10:00:00Z", "2026-03-14T12:00:00Z", 2, false},
                        Case{"card only", "2026-03-14T12:00:00Z", "2026-03-14T13:00:00Z", 0, true}}) {
    auto got = repo_.FiscalDeviceWindow(ctx_, DB(), "okc", At(c.from), At(c.to));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Total, 0) << c.name;
    EXPECT_TRUE(got->ZNos.empty()) << c.name;
    EXPECT_EQ(got->TillOKCTenders, c.tenders) << c.name;
    EXPECT_EQ(got->Empty(), c.empty) << c.name;
  }
}

TEST_F(FiscalDeviceWindowTest, AMissingTableIsAnError) {
  Exec("DROP TABLE fiscal_device_receipts");
  auto got = repo_.FiscalDeviceWindow(ctx_, DB(), "okc", Time{}, At("2026-03-14T18:00:00Z"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("select fiscal_device_receipts window"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace cv::reports
