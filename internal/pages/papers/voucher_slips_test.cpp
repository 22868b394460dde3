// Voucher slips outside a receipt's job: the reprint on a loopback network
// printer, decoded back from ESC/POS, and the browser slips.

#include "internal/pages/papers/voucher_slips.h"

#include <gtest/gtest.h>

#include "internal/pages/papers/receipt_fixture_test.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/print/config.h"
#include "internal/print/fake_printer_test.h"
#include "internal/print/voucher_slip.h"

namespace cv::pages::papers {
namespace {

// Adds a fixed clock and a sample voucher to the receipt fixture, so the expected dates and
// amounts can be written out literally.
class VoucherSlipTest : public testing::ReceiptTest {
 protected:
  void TearDown() override {
    // The task is shared beyond a single test and one test installs a withheld hook in it. Without
    // this reset the hook would go on refusing prints in later tests.
    receiptPrintTask() = {};
    ReceiptTest::TearDown();
  }
  // 2026-05-02 12:00 UTC: the reprint's "today".
  static Time Now() { return ToTime(std::chrono::sys_days{std::chrono::year{2026} / 5 / 2} + std::chrono::hours(12)); }
  // A voucher of 50.00 sold in a sale. Tests that need another kind copy it and change a field,
  // such as clearing IssuedSaleID.
  static syncVoucherRow Sold() {
    return {.ID = "9912345678903", .HolderLabel = "Sam", .OriginalAmount = 5000, .Status = "active",
            .IssuedSaleID = "s1", .CreatedAt = "2026-03-14T10:00:00Z"};
  }
};

// Runs the whole print path: settings, slip, network connection and ESC/POS bytes, which are then
// decoded to text and searched.
TEST_F(VoucherSlipTest, ReprintOnTheNetworkPrinter) {
  print::FakePrinter printer;
  printer.Listen();
  // The address comes from the listening fake, so Listen has to run before the settings are
  // stored.
  Put({{"printer.mode", "network"}, {"printer.address", printer.addr()}, {"receipt.voucher_slip_text", "Valid one year"}});

  ASSERT_TRUE(printVoucherSlipIn(ctx_, deps_, 1250, true, Now(), Sold()));
  // The bytes arrive over a connection, so the test waits for them before it reads the first entry
  // of Conns().
  ASSERT_TRUE(printer.WaitFor(1, true));
  auto job = print::paper::DecodeJob(printer.Conns()[0].bytes, "utf8");
  ASSERT_TRUE(job) << job.error().message();
  // One reprint must come out as exactly one paper, which also makes the index below valid.
  ASSERT_EQ(job->size(), 1u);
  const std::string slip = Joined((*job)[0]);
  // The amounts are searched without a currency sign. Both 50.00 and 12.50 must appear, since a
  // balance of 1250 differs from the 5000 issued.
  for (const char* s : {"Gift voucher", "50.00", "For Sam", "Balance on 02/05/2026", "12.50", "9912345678903",
                        "Issued 14/03/2026", "Reprinted 02/05/2026", "Valid one year"}) {
    EXPECT_NE(slip.find(s), std::string::npos) << s << "\n" << slip;
  }
}

// Checks the builder directly, without a printer. The two expected flags say whether a balance row
// and an issue line appear; the reprint note and the code must be there in every case.
TEST_F(VoucherSlipTest, WhatTheReprintCarries) {
  print::Config cfg;
  cfg.Charset = "utf8";
  struct row {
    std::string name;
    syncVoucherRow v;
    int64_t balance;
    bool show_balance;
    bool balance_row;
    bool issued_line;
  };
  syncVoucherRow imported = Sold();
  // An empty sale id marks a voucher that was not sold in a sale. CreatedAt stays filled, so a
  // missing issue line can only come from the id.
  imported.IssuedSaleID.clear();
  const std::vector<row> rows = {
      {"spent in part, balance confirmed", Sold(), 1250, true, true, true},
      {"balance unconfirmed", Sold(), 1250, false, false, true},
      {"balance equal to the issued value", Sold(), 5000, true, false, true},
      {"created outside a sale", imported, 5000, true, false, false},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    print::VoucherSlip slip = voucherSlipFor(ctx_, deps_, c.balance, c.show_balance, Now(), c.v, cfg);
    // The balance row is judged by its amount, the issue line by its date text; either is absent
    // when its string is empty.
    EXPECT_EQ(!slip.Voucher.BalanceAmount.empty(), c.balance_row);
    EXPECT_EQ(!slip.Date.empty(), c.issued_line);
    EXPECT_EQ(slip.Note, "Reprinted 02/05/2026");
    EXPECT_EQ(slip.Voucher.Code, "9912345678903");
  }
  // The browser slip shows the balance in the screen's money form, beside its label.
  browserVoucherSlip b = browserVoucherSlipFor(ctx_, deps_, 1250, true, Now(), Sold());
  EXPECT_EQ(b.Amount, "£50.00");
  EXPECT_EQ(b.Balance, "Balance on 02/05/2026 £12.50");
  EXPECT_EQ(b.Holder, "For Sam");
}

TEST_F(VoucherSlipTest, RefusalsBeforeAnySlipIsBuilt) {
  // Both "off" and an empty mode must read as having no receipt printer.
  for (const char* mode : {"off", ""}) {
    SCOPED_TRACE(mode);
    Put({{"printer.mode", mode}});
    auto st = printVoucherSlipIn(ctx_, deps_, 5000, true, Now(), Sold());
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrNoReceiptPrinter));
    EXPECT_EQ(st.error().message(), "no receipt printer is configured on this till");
  }
  // The mode left by the loop is still empty, so both refusals apply to this call. Getting the
  // withheld error shows that it is checked before the printer.
  receiptPrintTask().withheld = [](const Context&) { return true; };
  auto st = printVoucherSlipIn(ctx_, deps_, 5000, true, Now(), Sold());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCustomerDocumentsWithheld));
}

// Covers the three kinds of issue: a new voucher, a top-up with a known balance and a top-up
// without one. The result is then rendered through the real partial.
TEST_F(VoucherSlipTest, BrowserSlipsOfASale) {
  auto slips = receiptBrowserSlips(
      "en", "Corner Shop", {"1 High St"}, {"Valid one year"},
      {{.Code = "GV-1", .Amount = 2500, .Holder = "Sam", .At = "2026-03-14T10:00:00Z"},
       {.Code = "GV-7", .Amount = 1000, .TopUp = true, .Balance = 3000, .HasBalance = true, .At = "2026-03-14T10:00:00Z"},
       {.Code = "GV-8", .Amount = 1000, .TopUp = true, .At = "2026-03-14T10:00:00Z"}});
  // An assert, because the checks below index all three slips.
  ASSERT_EQ(slips.size(), 3u);
  EXPECT_EQ(slips[0].Label, "Gift voucher");
  EXPECT_EQ(slips[0].Amount, "£25.00");
  EXPECT_EQ(slips[0].Holder, "For Sam");
  EXPECT_EQ(slips[0].Date, "Issued 14/03/2026");
  EXPECT_EQ(slips[0].Balance, "");
  EXPECT_EQ(slips[1].Label, "Gift voucher top-up");
  EXPECT_EQ(slips[1].Amount, "+£10.00");
  EXPECT_EQ(slips[1].Balance, "New balance £30.00");
  EXPECT_EQ(slips[1].Date, "Topped up 14/03/2026");
  EXPECT_EQ(slips[2].Balance, "") << "a top-up whose new balance is unknown shows none";

  // The set says Arabic and right to left while the rendering locale is English, so the dir found
  // in the page must come from the data.
  browserSlipSet set{.Lang = "ar", .Dir = "rtl", .Slips = slips};
  auto html = renderBrowserSlips("voucher_slips_receipt", "en", tmpl::Value(set));
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_NE(html->find("dir=\"rtl\""), std::string::npos);
  EXPECT_NE(html->find("<svg"), std::string::npos) << "the code as a barcode";
  EXPECT_EQ(html->find(" id="), std::string::npos) << "a slip carries no ids, so a page may repeat it";

  // This template takes a map with the set under "Set", while the one above is given the set
  // itself. It also carries the id and the out-of-band mark that the slips leave out.
  auto answer = renderBrowserSlips("voucher_slip_print_response", "en", tmpl::Value(tmpl::Map{{"Set", tmpl::Value(set)}}));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_NE(answer->find("id=\"voucher-slip-print\""), std::string::npos);
  EXPECT_NE(answer->find("hx-swap-oob"), std::string::npos);
  // An unknown template name must be an error, not an empty page.
  EXPECT_FALSE(renderBrowserSlips("no_such_template", "en", tmpl::Value(set)));
}

}  // namespace
}  // namespace cv::pages::papers
