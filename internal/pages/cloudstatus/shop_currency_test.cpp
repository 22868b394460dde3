// The shop currency taken over from the cloud: when a till adopts it by
// itself, when it keeps its own and says so once, and the chip.
#include "internal/pages/cloudstatus/shop_currency.h"

#include "internal/l10n/currency.h"
#include "internal/logging/logger.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"
#include "tests/support/log_capture.h"

namespace cv::pages::cloudstatus {
namespace {

// Runs the reconciliation against the fixture's database and runtime state, with helpers that set
// up relayed values and read back what was stored.
class ShopCurrencyTest : public testing::PagesTest {
 protected:
  // The remembered mismatch and the open problems live for the whole process, so without these
  // resets an earlier test could silence a line that this one expects.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    resetShopCurrencyForTest();
    logging::ResetProblemsForTest();
    Till("EUR");
  }
  // Sets the stored and the running currency alike, since reconcileShopCurrency compares the
  // running one while the assertions look at both.
  void Till(std::string currency) {
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.currency", currency));
    deps_.UpdateState([&](RuntimeState& s) { s.Currency = currency; });
  }
  void Put(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
  // A missing key, an empty value and a failed read all come back as "".
  std::string Stored(std::string_view key) {
    auto v = deps_.Settings->Get(ctx_, key);
    return v && *v ? **v : "";
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // Returns the text logged during one run, which is how the tests tell a repeated warning from a
  // silent one.
  std::string Reconcile() {
    return testsupport::Logged([&] { reconcileShopCurrency(ctx_, deps_, sale_services_); });
  }
};

// Each row changes one condition around a till on EUR and states the currency and problem expected
// after a single run.
TEST_F(ShopCurrencyTest, OnlyATillWithNothingSoldOrOwedAdoptsAKnownCurrency) {
  struct Case {
    std::string name;
    std::string relayed, decimals, adopted, primary, sale;  // sale: a status of one stored sale, or ""
    bool held = false;
    std::string currency;  // the till's afterwards
    bool problem = false;
  };
  // In the first row " usd " is read as USD and "2" equals that currency's own decimals, so all
  // guards pass. XYZ has a valid form but is unknown and opens a problem, whereas USDX is not
  // accepted as a code at all and counts as nothing relayed.
  const Case cases[] = {
      {"a fresh main till adopts, read in upper case", " usd ", "2", "", "", "", false, "USD", false},
      {"no decimals relayed still adopts", "USD", "", "", "", "", false, "USD", false},
      {"one voided sale keeps the till's", "USD", "", "", "", "voided", false, "EUR", true},
      {"a completed sale keeps the till's", "USD", "", "", "", "completed", false, "EUR", true},
      {"a parked sale postpones without a problem", "USD", "", "", "", "", true, "EUR", false},
      {"taken over before and changed back by staff", "USD", "", " usd", "", "", false, "EUR", true},
      {"a code this build does not know", "XYZ", "", "", "", "", false, "EUR", true},
      {"decimals unlike the currency's own", "USD", "3", "", "", "", false, "EUR", true},
      {"four letters are no currency", "USDX", "", "", "", "", false, "EUR", false},
      {"nothing relayed", "", "", "", "", "", false, "EUR", false},
      {"a till that follows a main till", "USD", "", "", "https://10.0.0.2:8443", "", false, "EUR", false},
  };
  // All rows share one database, so sales, held sales, audit rows, problems and settings are put
  // back before each; a leftover sale would block every later adoption.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM sales");
    Exec("DELETE FROM held_sales");
    Exec("DELETE FROM audit_log");
    logging::ResetProblemsForTest();
    resetShopCurrencyForTest();
    Till("EUR");
    Put("entitlement.shop_currency", c.relayed);
    Put("entitlement.shop_currency_decimals", c.decimals);
    Put("entitlement.shop_currency_adopted", c.adopted);
    Put("sync.primary_url", c.primary);
    if (!c.sale.empty()) {
      Exec("INSERT INTO sales (id, receipt_no, subtotal, total, status) VALUES ('s1', 'R1', 0, 0, '" + c.sale + "')");
    }
    if (c.held) Exec("INSERT INTO held_sales (id, payload) VALUES ('h1', '{\"lines\":[]}')");
    // The shop's currency after it is what the case checks.
    (void)Reconcile();
    EXPECT_EQ(deps_.CurrentState().Currency, c.currency);
    EXPECT_EQ(Stored("store.currency"), c.currency);
    EXPECT_EQ(logging::HasOpenProblem(kShopCurrencyProblem), c.problem);
    // Every row starts on EUR, so any other currency afterwards can only come from an adoption,
    // which must leave exactly one audit row.
    const bool adopted = c.currency != "EUR";
    EXPECT_EQ(AuditRows("currency_adopted_from_cloud").size(), adopted ? 1u : 0u);
    if (adopted) {
      EXPECT_EQ(Stored("entitlement.shop_currency_adopted"), "USD");
      EXPECT_EQ(Stored("store.currency_confirmed"), "true");
      EXPECT_EQ(l10n::ActiveCurrency().Code, "USD") << "the money formatter follows";
    }
  }
}

// The stored sale rules out adoption, so each run with a differing currency ends in the warning
// path.
TEST_F(ShopCurrencyTest, AMismatchIsToldOnceWhileOpenAndItsEndOnce) {
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s1', 'R1', 0, 0)");
  Put("entitlement.shop_currency", "USD");
  const std::string first = Reconcile();
  EXPECT_NE(first.find("this till sells in EUR but the shop's currency on"), std::string::npos) << first;
  EXPECT_EQ(Reconcile().find("sells in"), std::string::npos) << "the same mismatch, still open";
  // Closes the problem from outside while the remembered pair is still "EUR>USD". The pair alone
  // would keep the run silent; the missing open problem makes it speak.
  logging::ResolveProblems(kShopCurrencyProblem);
  EXPECT_NE(Reconcile().find("sells in"), std::string::npos) << "resolved elsewhere, so told again";

  Put("entitlement.shop_currency", "GBP");
  EXPECT_NE(Reconcile().find("is GBP"), std::string::npos) << "another mismatch is told";

  // Both sides are now EUR but the decimals differ, 3 against 2, so one run has to log the
  // decimals note and the end of the mismatch.
  Put("entitlement.shop_currency", "EUR");
  Put("entitlement.shop_currency_decimals", "3");
  const std::string matched = Reconcile();
  EXPECT_NE(matched.find("the till's currency matches the shop's again"), std::string::npos) << matched;
  EXPECT_NE(matched.find("has 3 decimals, this till uses 2; keeping the till's"), std::string::npos) << matched;
  EXPECT_FALSE(logging::HasOpenProblem(kShopCurrencyProblem));
  // Nothing is open any more and "EUR3" is already remembered, so this run logs neither line.
  const std::string again = Reconcile();
  EXPECT_EQ(again.find("matches"), std::string::npos) << again;
  EXPECT_EQ(again.find("decimals"), std::string::npos) << "the decimals note once per run of the process";
}

// No reconciliation runs here: the chip must find the difference from settings and state alone.
TEST_F(ShopCurrencyTest, TheChipShowsEveryDifferenceToAManagerOfAMainTill) {
  registerShopCurrencyChip(router_, deps_);
  Serve();
  EXPECT_EQ(Get("/ui/shop-currency-chip", manager_token_).body, "") << "nothing relayed";
  // Lower case on purpose, as the relayed code is normalised before it is compared with the
  // till's.
  Put("entitlement.shop_currency", "usd");
  auto res = Get("/ui/shop-currency-chip", manager_token_);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("href=\"/settings#settings-currency\""), std::string::npos) << res.body;
  EXPECT_EQ(testing::ShownText(res.body), "Currency differs from shop");
  EXPECT_NE(res.body.find("EUR"), std::string::npos);
  EXPECT_EQ(Get("/ui/shop-currency-chip", cashier_token_).body, "") << "only for who may change it";
  Put("sync.primary_url", "https://10.0.0.2:8443");
  EXPECT_EQ(Get("/ui/shop-currency-chip", manager_token_).body, "") << "the main till's business";
  Put("sync.primary_url", "");
  // With the main till's address cleared, only the equal currencies can explain the empty chip.
  Till("USD");
  EXPECT_EQ(Get("/ui/shop-currency-chip", manager_token_).body, "");
}

}  // namespace
}  // namespace cv::pages::cloudstatus
