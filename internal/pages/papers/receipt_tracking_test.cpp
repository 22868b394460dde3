// The receipts' way to the customer's tracking page: which sale a receipt
// offers it for, and, with no tracking address in this system, no block on
// either receipt while the offered sale still gets its token.

#include "internal/pages/papers/receipt_tracking.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/receipt_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::papers {
namespace {

// Adds to the receipt fixture a settings store over the test's database and a direct read of the
// stored token, so the tests judge the sales row itself.
class ReceiptTracking : public testing::ReceiptTest {
 protected:
  void SetUp() override {
    ReceiptTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(DB());
  }
  // The sale's token as stored; "(null)" for none.
  std::string Token(std::string_view receipt) {
    // COALESCE turns a NULL token into visible text, which keeps "no token" apart from an empty
    // one.
    auto v = DB().QueryRow(ctx_, "SELECT COALESCE(tracking_token, '(null)') FROM sales WHERE receipt_no = ?", receipt)
                 .Get<std::string>();
    EXPECT_TRUE(v) << v.error();
    return v.value_or("");
  }
};

TEST_F(ReceiptTracking, OnlyACompletedSaleOfAShopTillIsOffered) {
  struct Case {
    std::string name, kind, status;
    bool design_on;
    std::string main_till;
    bool offered;
  };
  // The rows after the first each change one condition of the first, so a refusal can be put down
  // to that condition alone.
  const std::vector<Case> cases = {
      {"a completed sale", "sale", "completed", true, "", true},
      {"a return", "return", "completed", true, "", false},
      {"a voided sale", "sale", "voided", true, "", false},
      {"the design leaves the code out", "sale", "completed", false, "", false},
      {"a till that follows a main till", "sale", "completed", true, "https://10.0.0.2:8443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written in each round, the empty value too, so that no round depends on what another one
    // set.
    Put({{"sync.primary_url", c.main_till}});
    receiptDesign design;
    design.ShowTrackingQR = c.design_on;
    EXPECT_EQ(receiptTrackingQROffered(ctx_, deps_, c.kind, c.status, design), c.offered);
  }
}

TEST_F(ReceiptTracking, WithoutATrackingAddressNoReceiptShowsABlockButTheSaleIsTracked) {
  EXPECT_FALSE(orderTrackingLink("0123456789abcdef0123456789abcdef", "en"));
  EXPECT_EQ(orderTrackingQRForToken("0123456789abcdef0123456789abcdef", "en").DataURI, "");

  WriteCashSale("s1", "R-1", 350);
  // The default design has to have the tracking option on, or no token would be stored below.
  receiptDesign design;
  EXPECT_FALSE(receiptTrackingScreenView(ctx_, deps_, "R-1", "sale", "en", design));
  const std::string token = Token("R-1");
  // The token must be exactly 32 lowercase hex digits; regex_match tests the whole string, not a
  // part of it.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;

  receiptTrackingPrinted printed = receiptTrackingPrint(ctx_, deps_, "R-1", "en", "utf8");
  EXPECT_EQ(printed.Raster, "");
  EXPECT_EQ(printed.Caption, "");
  EXPECT_EQ(printed.URL, "");
  // The print ensured the token a second time, after the screen view; the stored value must not
  // change, or links given out earlier would stop matching.
  EXPECT_EQ(Token("R-1"), token) << "a sale keeps its first token";

  // A receipt that offers nothing leaves its sale untracked.
  WriteCashSale("s2", "R-2", 350);
  EXPECT_FALSE(receiptTrackingScreenView(ctx_, deps_, "R-2", "return", "en", design));
  // The kind is "sale" again, so here the design option alone refuses.
  design.ShowTrackingQR = false;
  EXPECT_FALSE(receiptTrackingScreenView(ctx_, deps_, "R-2", "sale", "en", design));
  EXPECT_EQ(Token("R-2"), "(null)");

  // A receipt number without a sale is no failure of the receipt.
  EXPECT_FALSE(receiptTrackingScreenView(ctx_, deps_, "R-404", "sale", "en", receiptDesign{}));
  EXPECT_EQ(receiptTrackingPrint(ctx_, deps_, "R-404", "en", "utf8").Raster, "");
}

// Goes through buildReceiptDoc, so it covers the whole way from the stored setting to the printed
// document, where the tests above call the tracking functions directly.
TEST_F(ReceiptTracking, ThePrintedReceiptTracksItsSaleAndPrintsNoCode) {
  struct Case {
    std::string name, setting;
    bool tracked;
  };
  const std::vector<Case> cases = {
      {"the design's default", "", true},
      {"the design leaves the code out", "false", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds use "R-1" and "R-2", so a token from the first cannot pass for one of the second.
    const std::string receipt = "R-" + std::to_string(++n);
    WriteCashSale("s" + std::to_string(n), receipt, 350);
    // The row without a setting has to come first, since nothing in the loop takes a written
    // setting back.
    if (!c.setting.empty()) Put({{"receipt.show_tracking_qr", c.setting}});
    auto doc = buildReceiptDoc(ctx_, deps_, receipt);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->TrackingQR, "");
    EXPECT_EQ(Token(receipt) != "(null)", c.tracked) << Token(receipt);
  }
}

}  // namespace
}  // namespace cv::pages::papers
