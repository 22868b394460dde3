// The sale screen's page "/" and the tour's record, on the real server.

#include <gtest/gtest.h>

#include "internal/pages/salescreen/index_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/clock/clock.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pos/service.h"
#include "internal/settings/store.h"

namespace cv::pages::salescreen {
namespace {

using testing::PagesTest;

class IndexPageTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    store_ = std::make_shared<settings::Store>(fx_->db());
    deps_.Settings = store_;
    deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
    registerIndex(router_, deps_);
    registerPOSAPI(router_, deps_);
    Serve();
  }
  std::shared_ptr<settings::Store> store_;
};

TEST_F(IndexPageTest, SaleScreenFirstPaint) {
  auto page = Get("/", cashier_token_);
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 500);
  // The basket is in the first paint, not fetched afterwards.
  EXPECT_NE(page.body.find("id=\"basket\""), std::string::npos);
  EXPECT_EQ(page.body.find("hx-get=\"/ui/basket\" hx-trigger=\"load\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"pay-button\""), std::string::npos);
  EXPECT_NE(page.body.find("disabled>Pay</button>"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"cv-tour-steps\" data-start=\"1\""), std::string::npos);
  // Without a grid renderer nothing asks for a grid.
  EXPECT_EQ(page.body.find("hx-get=\"/ui/buttons\""), std::string::npos);
  SetIndexProductsHTML([](const Deps&, http::ResponseWriter&, http::Request&) { return std::string(); });
  EXPECT_NE(Get("/", cashier_token_).body.find("hx-get=\"/ui/buttons\""), std::string::npos);
  SetIndexProductsHTML(nullptr);
  EXPECT_EQ(Get("/nowhere", cashier_token_).status, 404);
}

// While an owner's override lets a failing signing device's till sell, the
// sale screen says until when; a shop whose device works shows nothing.
TEST_F(IndexPageTest, AnActiveSigningOverrideIsShown) {
  deps_.Fiscal = signing::NewMarketFiscalGate();
  deps_.UpdateState([](RuntimeState& s) { s.Country = "DE"; });
  const Time until = clock::Now() + std::chrono::hours(2);
  for (auto [k, v] : {std::pair<std::string, std::string>{"fiscal.system_of_record", "1"},
                      {"fiscal.signing_device_configured.de", "true"},
                      {"fiscal.signing_override_until", FormatRFC3339UTC(until)}}) {
    ASSERT_TRUE(store_->Set(ctx_, k, v));
  }
  auto banner = [&] { return Get("/?lang=en", cashier_token_).body.find("data-testid=\"sale-override-banner\""); };
  EXPECT_EQ(banner(), std::string::npos) << "the device works: no override in force";
  ASSERT_TRUE(store_->Set(ctx_, "fiscal.signing_device_failing_since.de", "2026-03-01T08:00:00Z"));
  auto page = Get("/?lang=en", cashier_token_).body;
  const CivilTime local = Civil(until, LocalOffsetSeconds(until));
  EXPECT_NE(page.find(fmt::format("Sales and refunds are recorded without a fiscal signature until <bdi "
                                  "dir=\"ltr\">{:04}-{:02}-{:02} {:02}:{:02}</bdi>",
                                  local.year, local.month, local.day, local.hour, local.minute)),
            std::string::npos)
      << page.substr(page.find("id=\"sale-screen\""), 1200);
}

TEST_F(IndexPageTest, TourOnceUntilAskedAgain) {
  auto done = PostForm("/api/tour/done", cashier_token_, {});
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("{\"data\":{\"done\":true},\"error\":null}"), std::string::npos);
  auto stored = store_->Get(ctx_, "tour.done." + cashier_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE(Get("/", cashier_token_).body.find("data-start=\"0\""), std::string::npos);
  EXPECT_NE(Get("/?tour=1", cashier_token_).body.find("data-start=\"1\""), std::string::npos);
  // Another user has not seen it.
  EXPECT_NE(Get("/", manager_token_).body.find("data-start=\"1\""), std::string::npos);
  EXPECT_EQ(PostForm("/api/tour/done", "", {}).status, 401);
}

TEST_F(IndexPageTest, TourStepsCannotCloseTheirScript) {
  // A shop's own wording of a step must not end the script element early.
  auto page = Get("/", cashier_token_);
  auto start = page.body.find("id=\"cv-tour-steps\"");
  ASSERT_NE(start, std::string::npos);
  auto end = page.body.find("</script>", start);
  std::string json = page.body.substr(start, end - start);
  EXPECT_EQ(json.find('<', 1), std::string::npos);
  EXPECT_NE(json.find("\"targets\":[\"#pay-button\"]"), std::string::npos);
}

TEST_F(IndexPageTest, DisplayModeRedirects) {
  ASSERT_TRUE(store_->Set(ctx_, "display.mode", "backoffice"));
  auto manager = Get("/", manager_token_);
  EXPECT_EQ(manager.status, 303);
  EXPECT_EQ(manager.Header("Location"), "/backoffice");
  EXPECT_EQ(Get("/?stay=1", manager_token_).status, 200);
  EXPECT_EQ(Get("/", cashier_token_).status, 200);
  ASSERT_TRUE(store_->Set(ctx_, "display.mode", "self_order"));
  auto kiosk = Get("/", cashier_token_);
  EXPECT_EQ(kiosk.status, 303);
  EXPECT_EQ(kiosk.Header("Location"), "/self-order");
}

TEST(SaleScreenReturnURL, ByDisplayMode) {
  EXPECT_EQ(saleScreenReturnURL("backoffice"), "/?stay=1");
  EXPECT_EQ(saleScreenReturnURL("self_order"), "/self-order");
  EXPECT_EQ(saleScreenReturnURL(""), "/");
  EXPECT_EQ(saleScreenReturnURLWithParam("backoffice", "msg", "hold.toast.parked"), "/?stay=1&msg=hold.toast.parked");
  EXPECT_EQ(saleScreenReturnURLWithParam("", "msg", "a&b=c"), "/?msg=a%26b%3Dc");
  EXPECT_EQ(saleScreenReturnURLWithParam("", "msg", ""), "/");
}

}  // namespace
}  // namespace cv::pages::salescreen
