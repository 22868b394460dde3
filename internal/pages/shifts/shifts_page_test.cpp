// The shifts page and the stored count of a closed shift, on the real server.
#include "internal/pages/shifts/shifts_page.h"

#include <nlohmann/json.hpp>

#include "internal/l10n/currency.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/shifts.h"
#include "internal/settings/store.h"
#include "internal/tills/registers_repo.h"

namespace cv::pages::shifts {
namespace {

using nlohmann::json;

// Runs each test with two registers, Front and Back, and with Front set as this till's own, so a
// test can tell the till's register from the one used last.
class ShiftsPageTest : public testing::PagesTest {
 protected:
  // The order matters: the base fixture comes first because the database and router are used from
  // it, the registers exist before the setting names one, and the routes are registered before
  // serving starts.
  void SetUp() override {
    PagesTest::SetUp();
    // The active currency is shared beyond this fixture, which is why TearDown sets another one
    // again. With EUR, 8000 minor units print as 80.00.
    l10n::InitCurrency("EUR");
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    front_ = *tills::RegistersRepo().CreateRegister(ctx_, fx_->db(), "Front", "");
    back_ = *tills::RegistersRepo().CreateRegister(ctx_, fx_->db(), "Back", "");
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.till_register_id", front_));
    registerShiftsPage(router_, deps_);
    Serve();
  }
  void TearDown() override {
    l10n::InitCurrency("GBP");
    PagesTest::TearDown();
  }
  // A failed open is recorded without stopping the test, and the caller gets an empty ID.
  std::string Open(const std::string& reg, int64_t cash) {
    auto s = pos::OpenShift(ctx_, fx_->db(), "", reg, cashier_, money::Money::FromMinor(cash));
    EXPECT_TRUE(s);
    return s ? s->ShiftID : "";
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on. No count protocol is
  // passed, so cases that need one write it to the row afterwards.
  void Close(const std::string& id, int64_t counted) {
    ASSERT_TRUE(pos::CloseShift(ctx_, fx_->db(), {.ShiftID = id, .ClosingCash = money::Money::FromMinor(counted)}));
  }
  // An hour earlier, so that the shifts opened next are the later ones.
  void Backdate(const std::string& id) {
    // On an open shift closed_at is NULL, and strftime of NULL is NULL, so backdating it leaves it
    // open.
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "UPDATE shifts SET opened_at = strftime('%Y-%m-%dT%H:%M:%SZ', opened_at, '-1 hour'), "
                               "closed_at = strftime('%Y-%m-%dT%H:%M:%SZ', closed_at, '-1 hour') WHERE id = ?",
                               id));
  }
  static bool Has(const std::string& body, std::string_view part) { return body.find(part) != std::string::npos; }

  std::string front_, back_;
};

// Closes one shift with 8000 and then a later one with 0, to show that the carried float follows
// the latest close and not the last amount above zero.
TEST_F(ShiftsPageTest, OpenFormCarriesTheLastFloat) {
  std::string id = Open(front_, 0);
  Close(id, 8000);
  // Without the gap both closes could fall in the same second, leaving it unclear which is the
  // latest.
  Backdate(id);
  auto page = Get("/shifts", cashier_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(Has(page.body, "value=\"80.00\" data-money-for=\"opening_cash\"")) << page.body;
  EXPECT_TRUE(Has(page.body, "Opening float (carried over from the last close)"));
  // In the page's own digits on an Arabic or Persian page, as the amounts beside it.
  EXPECT_TRUE(Has(Get("/shifts?lang=ar", cashier_token_).body, "value=\"٨٠٫٠٠\" data-money-for=\"opening_cash\""));
  EXPECT_TRUE(Has(Get("/shifts?lang=fa", cashier_token_).body, "value=\"۸۰٫۰۰\" data-money-for=\"opening_cash\""));
  EXPECT_TRUE(Has(page.body, "<option value=\"" + front_ + "\" selected>Front</option>"));
  // The cashier sees when shifts ran, not their counts.
  EXPECT_FALSE(Has(page.body, "/ui/shifts/" + id + "/count"));
  EXPECT_TRUE(Has(Get("/shifts", manager_token_).body, "/ui/shifts/" + id + "/count"));

  Close(Open(front_, 8000), 0);
  page = Get("/shifts", cashier_token_);
  EXPECT_TRUE(Has(page.body, "value=\"0.00\" data-money-for=\"opening_cash\""));
  EXPECT_FALSE(Has(page.body, "carried over"));
}

// Back opens last and so is the current shift, while Front is the till's register; the two
// sections of the page must therefore name different registers.
TEST_F(ShiftsPageTest, TwoOpenShiftsOfferThePicker) {
  Backdate(Open(front_, 1000));
  std::string later = Open(back_, 2000);
  struct Case {
    std::string token;
    bool pin_fields;
  } cases[] = {{cashier_token_, true}, {manager_token_, false}};
  for (const auto& c : cases) {
    auto page = Get("/shifts", c.token);
    ASSERT_EQ(page.status, 200);
    // The current shift is the one opened last; the X report offers this till's register first.
    EXPECT_TRUE(Has(page.body, "name=\"shift_id\" value=\"" + later + "\""));
    EXPECT_TRUE(Has(page.body, "<select name=\"register\">"));
    EXPECT_TRUE(Has(page.body, "<option value=\"" + front_ + "\" selected>Front"));
    // Comparing with the flag checks both ways: the PIN field must be there for the cashier and
    // absent for the manager.
    EXPECT_EQ(Has(page.body, "name=\"manager_pin\""), c.pin_fields);
  }
}

// Each case stores a protocol on a freshly closed shift, then reads it as JSON and as HTML, so the
// two answers are held to the same data.
TEST_F(ShiftsPageTest, CountDetailReadsTheStoredProtocol) {
  struct Case {
    std::string name;
    std::optional<std::string> protocol;  // none: NULL
    int64_t counted;
    bool recorded, readable, partial;
    std::vector<int64_t> denominations;
    int64_t total;
    std::string note;  // the partial's note, "" for none
  } cases[] = {
      {"two lines, largest first, not the counted cash", R"({"10":3,"5000":2})", 10000, true, true, false,
       {5000, 10}, 10030, "count-mismatch"},
      {"matching the counted cash", R"({"5000":2})", 10000, true, true, false, {5000}, 10000, ""},
      {"nothing valid", R"({"abc":1})", 100, true, false, false, {}, 0, "count-unreadable"},
      {"one bad key beside a good one", R"({"abc":1,"5000":1})", 100, true, true, true, {5000}, 5000,
       "count-partial"},
      {"an empty object", "{}", 100, false, true, false, {}, 0, "count-none"},
      {"nothing stored", std::nullopt, 100, false, true, false, {}, 0, "count-none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Open(front_, 0);
    Close(id, c.counted);
    // Written straight to the column, so that text with invalid keys can be stored too. The case
    // without a protocol leaves the row as the close wrote it.
    if (c.protocol) {
      ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE shifts SET count_protocol = ? WHERE id = ?", *c.protocol, id));
    }
    auto j = Get("/ui/shifts/" + id + "/count", manager_token_, {"Accept: application/json"});
    ASSERT_EQ(j.status, 200) << j.body;
    auto data = json::parse(j.body)["data"];
    EXPECT_EQ(data["recorded"], c.recorded);
    EXPECT_EQ(data["readable"], c.readable);
    EXPECT_EQ(data["partial"], c.partial);
    EXPECT_EQ(data["total_minor"], c.total);
    EXPECT_EQ(data["counted_minor"], c.counted);
    std::vector<int64_t> denoms;
    for (const auto& e : data["entries"]) denoms.push_back(e["denomination_minor"]);
    // Vector equality covers order as well as content, so {"10":3,"5000":2} must come back as
    // 5000, then 10.
    EXPECT_EQ(denoms, c.denominations);

    auto html = Get("/ui/shifts/" + id + "/count", manager_token_);
    ASSERT_EQ(html.status, 200) << html.body;
    // All four notes are looked for each time, so a case fails if a second note appears beside its
    // own; an empty note expects none of them.
    for (std::string note : {"count-mismatch", "count-unreadable", "count-partial", "count-none"}) {
      EXPECT_EQ(Has(html.body, "data-testid=\"" + note + "\""), note == c.note) << note;
    }
  }

  // Front is free again because every case above closed its shift. This one stays open for the
  // refusals below.
  std::string open = Open(front_, 0);
  auto not_closed = Get("/ui/shifts/" + open + "/count", manager_token_, {"Accept: application/json"});
  EXPECT_EQ(not_closed.status, 404);
  EXPECT_EQ(json::parse(not_closed.body)["error"]["code"], "shift_not_closed");
  auto long_id = Get("/ui/shifts/" + std::string(129, 'a') + "/count", manager_token_, {"Accept: application/json"});
  EXPECT_EQ(long_id.status, 400);
  EXPECT_EQ(json::parse(long_id.body)["error"]["code"], "invalid_request");
  // The shift is open, yet the cashier gets 403 and not 404, because the right is checked before
  // the lookup.
  EXPECT_EQ(Get("/ui/shifts/" + open + "/count", cashier_token_).status, 403);
}

}  // namespace
}  // namespace cv::pages::shifts
