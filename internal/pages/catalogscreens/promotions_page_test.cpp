// The promotions screen on the real server: what the dialog's form stores,
// how its refusals come back (in the dialog, or as the page's banner), the
// audit rows, and the customer picker.
#include "internal/pages/catalogscreens/promotions_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/html_escape.h"
#include "internal/customers/customers_repo.h"
#include "internal/l10n/currency.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/promotions/promotions_repo.h"
#include "internal/settings/store.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {
namespace {

using testing::Fields;

// Runs the promotion routes on a served till with three customers. Ann and Cat share the start of
// a phone number, for the search, and Ben has none.
class PromotionsPageTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The active currency is global to the process and decides how amounts are parsed and shown.
    // The expected values assume two decimals; TearDown sets it back because one test switches to
    // yen.
    l10n::InitCurrency("GBP");
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerPromotions(router_, deps_);
    Serve();
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO customers (id, name, phone) VALUES "
                                     "('ann', 'Ann Lee', '0700 111'), ('ben', 'Ben', ''), ('cat', 'Cat', '0700 222')"));
  }
  void TearDown() override {
    l10n::InitCurrency("GBP");
    PagesTest::TearDown();
  }
  // Posts as a manager the way htmx does. The HX-Request header is what brings a refusal back
  // inside the dialog and a success as an HX-Redirect header.
  http::testing::CurlResult Dialog(const std::string& path, Fields f) {
    return PostForm(path, manager_token_, f, {"Origin: " + Origin(), "HX-Request: true"});
  }
  // Reads through the admin list, which includes promotions that are switched off, so a test can
  // look at one after deactivating it.
  std::optional<promotions::PromotionAdmin> Stored(std::string_view code) {
    auto all = promotions::PromotionsRepo().ListPromotionsForAdmin(ctx_, fx_->db());
    EXPECT_TRUE(all);
    // A failed listing has already been recorded above; the empty vector lets the loop run without
    // dereferencing a missing result. The conditional yields a temporary that lives as long as the
    // loop.
    for (const auto& p : all ? *all : std::vector<promotions::PromotionAdmin>{}) {
      if (p.Code == code) return p;
    }
    return std::nullopt;
  }
  static std::string Text(std::string_view key) { return l10n::T("en", key).str(); }
};

TEST_F(PromotionsPageTest, DialogFormRules) {
  // value is what gets stored: the smallest currency unit for an amount, hundredths of a percent
  // for a percentage. So "2.50" expects 250 and "12,5" expects 1250.
  struct Case {
    std::string name;
    Fields form;
    std::string refusal;  // message key, empty when stored
    int64_t value = 0;
    std::string starts = "", ends = "";
  } cases[] = {
      {"percent 0", {{"type", "percent"}, {"value_percent", "0"}}, "promotions.error.value_invalid"},
      {"percent 100", {{"type", "percent"}, {"value_percent", "100"}}, "", 10000},
      {"percent 100.01", {{"type", "percent"}, {"value_percent", "100.01"}}, "promotions.error.value_invalid"},
      {"percent with a comma", {{"type", "percent"}, {"value_percent", "12,5"}}, "", 1250},
      {"amount 0", {{"type", "amount"}, {"value_amount", "0"}}, "promotions.error.value_invalid"},
      {"negative amount", {{"type", "amount"}, {"value_amount", "-1"}}, "promotions.error.value_invalid"},
      {"three decimals", {{"type", "amount"}, {"value_amount", "1.005"}}, "promotions.error.value_invalid"},
      {"no type", {{"type", ""}, {"value_amount", "5"}}, "promotions.error.value_invalid"},
      {"the hidden field is ignored", {{"type", "amount"}, {"value_amount", "2.50"}, {"value_percent", "x"}}, "", 250},
      {"end before start",
       {{"type", "amount"}, {"value_amount", "1"}, {"starts_at", "2025-03-10"}, {"ends_at", "2025-03-09"}},
       "promotions.error.dates_invalid"},
      {"no such day", {{"type", "amount"}, {"value_amount", "1"}, {"starts_at", "2025-02-30"}}, "promotions.error.dates_invalid"},
      {"equal dates",
       {{"type", "amount"}, {"value_amount", "1"}, {"starts_at", "2025-03-10"}, {"ends_at", "2025-03-10"}},
       "", 100, "2025-03-10", "2025-03-10 23:59:59"},
      {"a time after the date",
       {{"type", "amount"}, {"value_amount", "1"}, {"starts_at", " 2025-03-10T08:00 "}}, "", 100, "2025-03-10"},
      {"end alone", {{"type", "amount"}, {"value_amount", "1"}, {"ends_at", "2025-12-31"}}, "", 100, "", "2025-12-31 23:59:59"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes under its own code, P1, P2 and so on, so Stored() cannot pick up a row from
    // another case.
    std::string code = "P" + std::to_string(++n);
    c.form.emplace_back("code", code);
    auto res = Dialog("/api/promotions", c.form);
    auto p = Stored(code);
    if (!c.refusal.empty()) {
      EXPECT_EQ(res.status, 400);
      // The page escapes its texts, so the expected message is escaped as well; an apostrophe in
      // it would otherwise never match.
      EXPECT_NE(res.body.find(tmpl::HTMLEscapeString(Text(c.refusal))), std::string::npos) << res.body;
      EXPECT_FALSE(p);
      continue;
    }
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("HX-Redirect"), "/promotions");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Value, c.value);
    EXPECT_EQ(p->StartsAt, c.starts);
    EXPECT_EQ(p->EndsAt, c.ends);
    EXPECT_TRUE(p->IsActive);
  }
  // Six of the cases are accepted, and each leaves one row. Refused forms leave none.
  EXPECT_EQ(AuditRows("promotion_create").size(), 6u);

  // P2 was stored by the "percent 100" case. The spaces are trimmed before the code is compared,
  // so this is a duplicate.
  auto dup = Dialog("/api/promotions", {{"code", " P2 "}, {"type", "amount"}, {"value_amount", "1"}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_NE(dup.body.find(Text("promotions.error.code_exists")), std::string::npos);

  // Without htmx the refusal is the page's banner.
  auto plain = PostForm("/api/promotions", manager_token_, {{"code", " "}, {"type", "amount"}}, {"Origin: " + Origin()});
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.Header("Location"), "/promotions?err=promotions.error.required");
  auto banner = Get("/promotions?err=promotions.error.required", manager_token_);
  EXPECT_NE(banner.body.find("data-testid=\"promotions-error\">" + Text("promotions.error.required")), std::string::npos);
  // The err parameter can hold anything a link puts there; markup in it must not reach the page as
  // markup.
  auto foreign = Get("/promotions?err=<b>hi</b>", manager_token_);
  EXPECT_EQ(foreign.body.find("<b>hi</b>"), std::string::npos);
}

// Follows one promotion through its edits, so the steps build on each other: created at 10 percent
// for Ann, raised to 15, unbound, then switched. The code has a slash and a space to exercise the
// path escaping on each route.
TEST_F(PromotionsPageTest, EditActiveAndTheCustomerBinding) {
  ASSERT_EQ(Dialog("/api/promotions", {{"code", "10/OFF now"}, {"type", "percent"}, {"value_percent", "10"},
                                       {"customer_id", "ann"}})
                .status,
            200);
  const std::string path = "/api/promotions/" + http::PathEscape("10/OFF now");
  // A request without the customer field keeps the binding.
  auto keep = Dialog(path + "/edit", {{"type", "percent"}, {"value_percent", "15"}, {"description", "Spring"}});
  EXPECT_EQ(keep.status, 200) << keep.body;
  EXPECT_EQ(Stored("10/OFF now")->CustomerID, "ann");
  EXPECT_EQ(Stored("10/OFF now")->Value, 1500);
  auto edits = AuditRows("promotion_edit");
  ASSERT_EQ(edits.size(), 1u);
  auto details = nlohmann::json::parse(edits[0].DataJSON);
  // The audit row keeps the stored units: 10 percent is 1000 and 15 percent is 1500.
  EXPECT_EQ(details["changes"]["value"], (nlohmann::json{{"from", 1000}, {"to", 1500}}));
  EXPECT_EQ(details["changes"]["description"]["to"], "Spring");
  EXPECT_EQ(edits[0].EntityID, "10/OFF now");

  // Ann is erased while the dialog is open: binding to her is refused.
  auto erased = customers::CustomersRepo().EraseCustomer(ctx_, fx_->db(), "ann", manager_, "");
  ASSERT_TRUE(erased && *erased) << (erased ? "not found" : erased.error().message());
  // A customer left as an erased shell (as another till's erasure arrives)
  // shows as deleted on the promotion still naming them.
  ASSERT_EQ(Dialog("/api/promotions", {{"code", "CAT"}, {"type", "amount"}, {"value_amount", "1"}, {"customer_id", "cat"}})
                .status,
            200);
  // Only the name is blanked and the row stays, so the promotion still points at an existing
  // customer record that counts as missing.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE customers SET name = '' WHERE id = 'cat'"));
  auto page = Get("/promotions", manager_token_);
  EXPECT_NE(page.body.find("data-customer-label=\"" + Text("promotions.customer.deleted") + "\""), std::string::npos);
  EXPECT_TRUE(Stored("CAT")->CustomerMissing);
  auto gone = Dialog(path + "/edit", {{"type", "percent"}, {"value_percent", "15"}, {"customer_id", "ann"}});
  EXPECT_EQ(gone.status, 400);
  EXPECT_NE(gone.body.find("That customer no longer exists on this till."), std::string::npos);
  // An empty customer field removes the binding.
  EXPECT_EQ(Dialog(path + "/edit", {{"type", "percent"}, {"value_percent", "15"}, {"customer_id", ""}}).status, 200);
  EXPECT_EQ(Stored("10/OFF now")->CustomerID, "");

  // The promotion is already active here. Switching it on again still succeeds and still writes an
  // audit row, which the count of activations below relies on.
  EXPECT_EQ(Dialog(path + "/active", {{"active", "1"}}).status, 200);
  EXPECT_EQ(Dialog(path + "/active", {{"active", "0"}}).status, 200);
  EXPECT_FALSE(Stored("10/OFF now")->IsActive);
  EXPECT_EQ(AuditRows("promotion_deactivate").size(), 1u);
  EXPECT_EQ(AuditRows("promotion_activate").size(), 1u);
  // An unknown code must not pass as a change of nothing: both routes refuse it with 400.
  auto unknown = Dialog("/api/promotions/NOPE/active", {{"active", "1"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find(Text("promotions.error.update")), std::string::npos);
  EXPECT_EQ(Dialog("/api/promotions/NOPE/edit", {{"type", "amount"}, {"value_amount", "1"}}).status, 400);
}

// A promotion the full disk cannot store, change or switch is refused 507
// with the storage text instead of "could not create" or "could not update".
TEST_F(PromotionsPageTest, AFullDiskIsNamedAsTheStorageFailing) {
  // Stored while there is still room, since the edit and the switch need an existing promotion to
  // fail on.
  ASSERT_EQ(Dialog("/api/promotions", {{"code", "P1"}, {"type", "amount"}, {"value_amount", "1"}}).status, 200);
  FillTheDiskFor("promotions");
  struct Case {
    std::string name, path;
    Fields form;
  } cases[] = {
      {"create", "/api/promotions", {{"code", "P2"}, {"type", "amount"}, {"value_amount", "2"}}},
      {"edit", "/api/promotions/P1/edit", {{"type", "amount"}, {"value_amount", "5"}}},
      {"switch-off", "/api/promotions/P1/active", {{"active", "0"}}},
  };
  for (const auto& c : cases) EXPECT_TRUE(RefusedForTheDisk(Dialog(c.path, c.form), false)) << c.name;
  EXPECT_FALSE(Stored("P2"));
  // P1 keeps its first value, 1.00 held as 100, and stays active: a refused write leaves nothing
  // half done.
  EXPECT_EQ(Stored("P1")->Value, 100);
  EXPECT_TRUE(Stored("P1")->IsActive);
}

TEST_F(PromotionsPageTest, ListShowsAmountsInTheShopCurrency) {
  // Written through the repository, so the stored 500 does not depend on how the form parses
  // money. The same number then reads as "5.00" in pounds and "500" in yen.
  promotions::PromotionInput in{.Type = "amount", .Value = 500};
  ASSERT_TRUE(promotions::PromotionsRepo().CreatePromotion(ctx_, fx_->db(), "FIVE", in));
  struct Case {
    std::string currency, shown;
  } cases[] = {{"GBP", "5.00"}, {"JPY", "500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.currency);
    // Takes effect on the running server, because the page asks for the active currency on every
    // request.
    l10n::InitCurrency(c.currency);
    auto page = Get("/promotions", manager_token_);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("data-testid=\"promotion-value\">" + c.shown + "</td>"), std::string::npos);
    // The amount that fills the dialog must match the one in the list, or opening and saving a
    // promotion would change its value.
    EXPECT_NE(page.body.find("data-value-amount=\"" + c.shown + "\""), std::string::npos);
  }
}

TEST_F(PromotionsPageTest, CustomerPickerAndTheRight) {
  auto found = Get("/api/promotions/customers?q=0700", manager_token_);
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.Header("Content-Type").rfind("application/json", 0), 0u);
  auto body = nlohmann::json::parse(found.body);
  EXPECT_TRUE(body["error"].is_null());
  ASSERT_EQ(body["data"]["customers"].size(), 2u);
  EXPECT_EQ(body["data"]["customers"][0], (nlohmann::json{{"id", "ann"}, {"name", "Ann Lee"}, {"phone", "0700 111"}}));
  // %20 is a single space: a blank search answers an empty list, not every customer.
  EXPECT_TRUE(nlohmann::json::parse(Get("/api/promotions/customers?q=%20", manager_token_).body)["data"]["customers"].empty());

  auto refused = Get("/api/promotions/customers?q=a", cashier_token_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], Text("common.error.manager_or_admin_required"));
  EXPECT_EQ(Get("/promotions", cashier_token_).status, 403);
  // The form has no type or value, yet the answer is 403 and not 400, which shows that the right
  // is checked before the fields.
  auto write = PostForm("/api/promotions", cashier_token_, {{"code", "X"}}, {"Origin: " + Origin(), "HX-Request: true"});
  EXPECT_EQ(write.status, 403);

  // A till that follows a main till writes no promotions of its own: the
  // write goes to the main till, and with none reachable nothing is saved.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://127.0.0.1:9"));
  auto replica = Dialog("/api/promotions", {{"code", "R"}, {"type", "amount"}, {"value_amount", "1"}});
  EXPECT_EQ(replica.status, 502);
  EXPECT_NE(replica.body.find(EscapeHTML(Text("catalog.sync.main_till_unreachable"))), std::string::npos)
      << replica.body;
  // The form was valid, so only the failed forwarding can have kept it out. Saving here as a
  // fallback would make this fail.
  EXPECT_FALSE(Stored("R"));
}

// Needs no server or database, as the function works on its argument alone.
TEST(PromoDate, FirstTenCharactersMustBeADate) {
  // February 29 is accepted for 2024 and refused for 2025. Full-width digits take three bytes each
  // in UTF-8, so the cut at ten bytes falls inside the fourth digit and the rest is no date.
  struct Case {
    std::string in, date;
    bool ok;
  } cases[] = {{"", "", true},           {"  ", "", true},           {"2025-03-10", "2025-03-10", true},
               {"2025-03-10 08:00", "2025-03-10", true},         {"2024-02-29", "2024-02-29", true},
               {"2025-02-29", "", false}, {"2025-3-10", "", false}, {"10/03/2025", "", false},
               {"2025-13-01", "", false}, {"２０２５-03-10", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [date, ok] = parsePromoDate(c.in);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(date, c.date);
  }
}

}  // namespace
}  // namespace cv::pages::catalogscreens
