// The sale screen's page "/" and the tour's record, on the real server.

#include <gtest/gtest.h>

#include "internal/pages/salescreen/index_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/cardreaders/card_readers_repo.h"
#include "internal/cardreaders/reader_plugin_test.h"
#include "internal/clock/clock.h"
#include "internal/db/commit_count.h"
#include "internal/db/db.h"
#include "internal/db/prepare_count.h"
#include "internal/render/render.h"
#include "internal/l10n/translate.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pos/service.h"
#include "internal/pos/shifts.h"
#include "internal/pos/till_register.h"
#include "internal/settings/store.h"

namespace cv::pages::salescreen {
namespace {

using testing::PagesTest;

// Serves the real "/" page and the till's API from one deps_ object that the tests can still
// change after SetUp. A test that sets a field on deps_ later, as the override test does with
// Fiscal, expects the next request to see it.
class IndexPageTest : public PagesTest {
 protected:
  // The base SetUp comes first because it provides fx_, whose database the store is built on.
  // Settings and Engine are filled in before the routes are registered, and Serve comes last, once
  // both route sets are on the router.
  void SetUp() override {
    PagesTest::SetUp();
    store_ = std::make_shared<settings::Store>(fx_->db());
    deps_.Settings = store_;
    deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
    registerIndex(router_, deps_, sale_services_);
    registerPOSAPI(router_, deps_, sale_services_);
    Serve();
  }
  // The same object as deps_.Settings, so a value a test sets here is the one the page reads on
  // its next request.
  std::shared_ptr<settings::Store> store_;
};

// The screen the start draws writes nothing and leaves the first cashier's
// screen no template to parse and, on the connections it was prepared ahead
// on, no statement to prepare.
TEST_F(IndexPageTest, TheScreenDrawnAtTheStartLeavesTheFirstScreenNothingToParseOrPrepare) {
  // Measures a cold start first. The check that the count is above zero matters: if the counter
  // never moved, the equality at the end would hold without proving anything.
  render::ResetTemplateCacheForTest();
  ASSERT_EQ(Get("/", cashier_token_).status, 200);
  const int cold = render::TemplateParsesForTest();
  ASSERT_GT(cold, 0);

  // The cache is emptied again, so that the parsing the page needs has to be done by
  // WarmSaleScreen and is not left over from the cold request.
  render::ResetTemplateCacheForTest();
  const uint64_t commits = db::CommitsSoFar();
  {
    // The recorder gathers the statement texts while the warm-up runs, and they go to PrepareAhead
    // inside the same block. It is gone before the measured request.
    db::StatementRecording statements;
    WarmSaleScreen(ctx_, deps_, sale_services_);
    EXPECT_EQ(db::CommitsSoFar(), commits) << "nothing written";
    ASSERT_TRUE(deps_.Db->PrepareAhead(ctx_, 4, statements.Texts()));
  }
  // Both counters are read after the warm-up and before the request. If the warm-up left the parse
  // count at 12, it must still be 12 once the page is drawn.
  const int warmed = render::TemplateParsesForTest();
  const uint64_t prepares = db::PreparesSoFar();
  auto page = Get("/", cashier_token_);
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 500);
  EXPECT_NE(page.body.find("id=\"pay-button\""), std::string::npos);
  EXPECT_EQ(render::TemplateParsesForTest(), warmed) << "cold, the first screen parses " << cold << " template sets";
  EXPECT_EQ(db::PreparesSoFar(), prepares) << "the first screen prepared statements of its own";
}

TEST_F(IndexPageTest, SaleScreenFirstPaint) {
  auto page = Get("/", cashier_token_);
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 500);
  // The basket is in the first paint, not fetched afterwards.
  EXPECT_NE(page.body.find("id=\"basket\""), std::string::npos);
  EXPECT_EQ(page.body.find("hx-get=\"/ui/basket\" hx-trigger=\"load\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"pay-button\""), std::string::npos);
  // Nothing has been rung up yet, so the button is there but cannot be pressed.
  EXPECT_NE(page.body.find("disabled>Pay</button>"), std::string::npos);
  // A start value of 1 opens the tour: this cashier has no record of having finished it.
  EXPECT_NE(page.body.find("id=\"cv-tour-steps\" data-start=\"1\""), std::string::npos);
  // Without a grid renderer nothing asks for a grid.
  EXPECT_EQ(page.body.find("hx-get=\"/ui/buttons\""), std::string::npos);
  // The renderer returns an empty string, and the page still asks for the grid: having a renderer
  // set is what counts, not what it draws. The setting outlives this test's objects, so it is put
  // back to null below.
  SetIndexProductsHTML([](const Deps&, http::ResponseWriter&, http::Request&) { return std::string(); });
  EXPECT_NE(Get("/", cashier_token_).body.find("hx-get=\"/ui/buttons\""), std::string::npos);
  SetIndexProductsHTML(nullptr);
  // The route for "/" must not answer for other paths.
  EXPECT_EQ(Get("/nowhere", cashier_token_).status, 404);
}

// The methods whose plug-in lists readers fold into one card-reader button
// that opens the picker; cash, the plain card method and a method whose plug-in
// cannot list readers keep their own buttons.
TEST_F(IndexPageTest, ReaderMethodsFoldIntoOneCardReaderButton) {
  // An ASSERT inside this lambda leaves only the lambda, so a failed statement is reported but the
  // test runs on. The plug-in rows are inserted before the payment methods that name a plug-in.
  auto exec = [&](std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; };
  for (std::string_view sql : cardreaders::testing::kReaderPluginRows) exec(sql);
  exec("INSERT INTO payment_methods (id, name, type, is_active, sort_order, plugin_id) VALUES "
       "('acme_card', 'Acme card', 'card', 1, 5, 'pay.acme'), ('old_card', 'Old card', 'card', 1, 6, 'pay.old')");
  // The quotes are part of the search text, so looking for "card" does not match the button of
  // "acme_card" or "old_card".
  auto button = [](std::string_view method) { return "data-method=\"" + std::string(method) + "\""; };
  const std::string reader_button = "data-testid=\"pay-card-reader\"";

  auto before = Get("/", cashier_token_).body;
  EXPECT_NE(before.find(button("acme_card")), std::string::npos) << "no reader yet: the method keeps its button";
  EXPECT_EQ(before.find(reader_button), std::string::npos);

  cardreaders::CardReaderRepo repo(deps_.Db);
  ASSERT_TRUE(repo.Create(ctx_, {.Name = "Counter", .MethodKey = "acme_card", .PluginID = "pay.acme", .ReaderRef = "r1"}));
  // The second of two readers is the one marked as used, so that naming "Window" later shows the
  // choice follows last use and not the order of creation.
  auto used = repo.Create(ctx_, {.Name = "Window", .MethodKey = "acme_card", .PluginID = "pay.acme", .ReaderRef = "r2"});
  ASSERT_TRUE(used);
  ASSERT_TRUE(repo.TouchLastUsed(ctx_, used->ID));
  // This method has a reader row too, yet must keep its own button: a row alone does not fold a
  // method, its plug-in must be able to list readers.
  ASSERT_TRUE(repo.Create(ctx_, {.Name = "Old", .MethodKey = "old_card", .PluginID = "pay.old", .ReaderRef = "r3"}));

  // With no default method set, cash carries the default mark and stands before the reader button.
  // With acme_card as default, the folded button takes over both the mark and the place ahead of
  // cash.
  struct Case {
    std::string default_method;
    bool reader_first;
  } cases[] = {{"", false}, {"acme_card", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->Set(ctx_, "payments.default_method", c.default_method));
    auto page = Get("/", cashier_token_);
    ASSERT_EQ(page.status, 200);
    const auto& body = page.body;
    // The searches that start here ignore markup earlier in the page. If the panel is missing, the
    // position is npos, the next find gives npos as well, and the assertion stops the test.
    auto methods_at = body.find("class=\"pay-methods\"");
    auto reader_at = body.find(reader_button, methods_at);
    ASSERT_NE(reader_at, std::string::npos) << c.default_method;
    EXPECT_EQ(body.find(reader_button, reader_at + 1), std::string::npos) << "one button for every reader";
    EXPECT_EQ(body.find(button("acme_card"), methods_at), std::string::npos) << "the reader method has no button";
    for (auto kept : {"cash", "card", "old_card"}) EXPECT_NE(body.find(button(kept)), std::string::npos) << kept;
    EXPECT_EQ(reader_at < body.find(button("cash")), c.reader_first) << c.default_method;
    EXPECT_NE(body.find("hx-get=\"/api/pos/card-readers?source=pos\"", methods_at), std::string::npos);
    EXPECT_NE(body.find(">Window</span>", reader_at), std::string::npos) << "the reader used last is named";
    // Steps back from the match to the start of its button tag and looks for the default mark in
    // the 120 characters from there, so a mark on a neighbouring button further off is not taken
    // for this one.
    auto marked = [&](size_t at) { return body.substr(body.rfind("<button", at), 120).find("pay-default") != std::string::npos; };
    EXPECT_EQ(marked(reader_at), c.reader_first) << c.default_method;
    EXPECT_EQ(marked(body.find(button("cash"))), !c.reader_first) << c.default_method;
  }
}

// While an owner's override lets a failing signing device's till sell, the
// sale screen says until when; a shop whose device works shows nothing.
// Selling with no shift open stays allowed, but the pay panel says that the
// cash taken now is in no drawer count, with the way to open a shift; a
// shift on this till's register, or a shop that takes no cash, says nothing.
TEST_F(IndexPageTest, ThePayPanelSaysWhenNoShiftHoldsTheCash) {
  const std::string notice = "data-testid=\"pay-no-shift\"";
  settings::SettingsRepo settings(fx_->db());
  auto reg = pos::ResolveTillRegisterID(ctx_, fx_->db(), settings);
  ASSERT_TRUE(reg && !reg->empty());
  auto shows = [&] { return Get("/", cashier_token_).body.find(notice) != std::string::npos; };

  EXPECT_TRUE(shows()) << "a new till has no shift yet";
  // Opened and closed with the same 5000 minor units and no sale between, so the drawer has no
  // difference to explain at the close.
  auto opened = pos::OpenShift(ctx_, fx_->db(), "", *reg, cashier_, money::Money::FromMinor(5000), cashier_);
  ASSERT_TRUE(opened) << opened.error();
  auto page = Get("/", cashier_token_).body;
  EXPECT_EQ(page.find(notice), std::string::npos) << "the open shift holds the cash";
  auto closed = pos::CloseShift(ctx_, fx_->db(), {.ShiftID = opened->ShiftID, .ClosingCash = money::Money::FromMinor(5000)});
  ASSERT_TRUE(closed) << closed.error();
  page = Get("/", cashier_token_).body;
  EXPECT_NE(page.find(notice), std::string::npos) << "after the close";
  // Only the notice's own text is searched, so a link to the shifts page elsewhere, such as in a
  // menu, cannot satisfy the check.
  EXPECT_NE(Between(page, notice, "</p>").find("href=\"/shifts\""), std::string::npos) << "the way to open one";

  // The shift is still closed here, which alone would show the notice. Turning cash off and all
  // other methods on leaves the missing cash method as the reason it goes away.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE payment_methods SET is_active = CASE WHEN type = 'cash' THEN 0 ELSE 1 END"));
  EXPECT_FALSE(shows()) << "a shop without cash";
}

TEST_F(IndexPageTest, AnActiveSigningOverrideIsShown) {
  deps_.Fiscal = signing::NewMarketFiscalGate();
  deps_.UpdateState([](RuntimeState& s) { s.Country = "DE"; });
  // Two hours ahead, so the override is still in force for every request of the test.
  const Time until = clock::Now() + std::chrono::hours(2);
  for (auto [k, v] : {std::pair<std::string, std::string>{"fiscal.system_of_record", "1"},
                      {"fiscal.signing_device_configured.de", "true"},
                      {"fiscal.signing_override_until", FormatRFC3339UTC(until)}}) {
    ASSERT_TRUE(store_->Set(ctx_, k, v));
  }
  // The language is fixed because the sentence expected below is the English one.
  auto banner = [&] { return Get("/?lang=en", cashier_token_).body.find("data-testid=\"sale-override-banner\""); };
  EXPECT_EQ(banner(), std::string::npos) << "the device works: no override in force";
  // The one change between the two requests. An override that has not run out is not enough for
  // the banner; the device must also be recorded as failing.
  ASSERT_TRUE(store_->Set(ctx_, "fiscal.signing_device_failing_since.de", "2026-03-01T08:00:00Z"));
  auto page = Get("/?lang=en", cashier_token_).body;
  // The offset is taken for the moment the override ends, not for now, so the expected time stays
  // right when the clocks change in between. Parts are padded with zeros: five past nine reads
  // 09:05.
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
  // The record's key ends in the user's id, which is why finishing the tour as the cashier leaves
  // the manager's tour unseen.
  auto stored = store_->Get(ctx_, "tour.done." + cashier_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE(Get("/", cashier_token_).body.find("data-start=\"0\""), std::string::npos);
  // The parameter starts the tour even though the record says it is done.
  EXPECT_NE(Get("/?tour=1", cashier_token_).body.find("data-start=\"1\""), std::string::npos);
  // Another user has not seen it.
  EXPECT_NE(Get("/", manager_token_).body.find("data-start=\"1\""), std::string::npos);
  // Without a session there is no user to store the record for.
  EXPECT_EQ(PostForm("/api/tour/done", "", {}).status, 401);
}

TEST_F(IndexPageTest, TourStepsCannotCloseTheirScript) {
  // A shop's own wording of a step must not end the script element early.
  auto page = Get("/", cashier_token_);
  auto start = page.body.find("id=\"cv-tour-steps\"");
  ASSERT_NE(start, std::string::npos);
  auto end = page.body.find("</script>", start);
  std::string json = page.body.substr(start, end - start);
  // The slice starts at the id attribute and stops before the first closing script tag. With no
  // "<" anywhere in it, no step text can open or close an element.
  EXPECT_EQ(json.find('<', 1), std::string::npos);
  EXPECT_NE(json.find("\"targets\":[\"#pay-button\"]"), std::string::npos);

  // The steps are kept per locale: the shop's wording shows on the next page.
  auto cat = l10n::Catalogue();
  ASSERT_TRUE(cat);
  cat->SetShopOverrides({{"en", {{"tour.pay.title", "Pay </script><b>here</b>"}}}});
  auto steps = [&] {
    auto body = Get("/", cashier_token_).body;
    auto at = body.find("id=\"cv-tour-steps\"");
    return at == std::string::npos ? std::string() : body.substr(at, body.find("</script>", at) - at);
  };
  // The page is fetched while the override is set, and the override is removed before anything is
  // checked, so the shared catalogue is clean again even if the check fails.
  const std::string worded = steps();
  cat->SetShopOverrides({});
  EXPECT_NE(worded.find("Pay \\u003c/script\\u003e\\u003cb\\u003ehere"), std::string::npos) << worded;
  EXPECT_EQ(steps(), json) << "and goes with it";
}

TEST_F(IndexPageTest, DisplayModeRedirects) {
  ASSERT_TRUE(store_->Set(ctx_, "display.mode", "backoffice"));
  auto manager = Get("/", manager_token_);
  EXPECT_EQ(manager.status, 303);
  EXPECT_EQ(manager.Header("Location"), "/backoffice");
  // The stay parameter lets a manager reach the sale screen in back-office mode. A cashier is not
  // redirected in that mode at all, but is in self-order mode.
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
  // The parameter is joined with "&" when the address already has a query and with "?" when it has
  // none. Its value is percent-encoded, so "a&b=c" stays one value, and an empty value adds
  // nothing.
  EXPECT_EQ(saleScreenReturnURLWithParam("backoffice", "msg", "hold.toast.parked"), "/?stay=1&msg=hold.toast.parked");
  EXPECT_EQ(saleScreenReturnURLWithParam("", "msg", "a&b=c"), "/?msg=a%26b%3Dc");
  EXPECT_EQ(saleScreenReturnURLWithParam("", "msg", ""), "/");
}

}  // namespace
}  // namespace cv::pages::salescreen
