// The voucher screens on the real server over a real, migrated database.

#include "internal/pages/voucherscreens/vouchers_page.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/base/time.h"
#include "internal/catalog/gift_voucher_item.h"
#include "internal/clock/clock.h"
#include "internal/pages/csv_field.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"
#include "internal/pos/void_sale.h"
#include "internal/pos/voucher_ledger_testing.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/price_resolver.h"
#include "internal/vouchers/voucher_repo.h"
#include "platform/template/template.h"

namespace cv::pages::voucherscreens {
namespace {

// Resolves nothing: the till has no gift-voucher item to sell a top-up with.
class noItems : public pos::PriceResolver {
 public:
  // An empty result means no price was found for the code, so a top-up that passes its other
  // checks still fails for want of an item to sell.
  std::optional<pos::BasketLine> Resolve(std::string_view) override { return std::nullopt; }
};

// Each test starts with the same three vouchers: an active one holding 50.00, a redeemed one at
// zero and a single_purpose one holding 20.00. The balances asserted in the tests are worked out
// from these figures, so changing a seed here changes the expected numbers further down.
class VoucherPagesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // Set before the routes are registered, so the handlers start out with an engine that cannot
    // resolve any item.
    deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true}, std::make_shared<noItems>()));
    Create("GV-ANY", "Sam", "multi_purpose", 5000, 5000, "active");
    // The label is a spreadsheet formula on purpose: the export test looks for it with an
    // apostrophe in front.
    Create("GV-USED", "=SUM(A1)", "multi_purpose", 5000, 0, "redeemed");
    // A label that is only a dash is the counter-example for the export's formula guard, and the
    // purpose makes this the voucher that refuses a top-up.
    Create("GV-DASH", "-", "single_purpose", 2000, 2000, "active");
    registerVouchers(router_, deps_);
    Serve();
  }
  // Amounts are in minor units, so 5000 is 50.00. A failed assertion in here ends only this helper
  // and SetUp carries on, but GoogleTest then doesn't run the test body.
  void Create(std::string id, std::string holder, std::string purpose, int64_t amount, int64_t balance,
              std::string status) {
    // purpose is copied while its neighbours are moved, because it is read again right after.
    vouchers::Voucher v{.ID = std::move(id), .HolderLabel = std::move(holder), .OriginalAmountMinor = amount,
                        .BalanceMinor = balance, .Currency = "GBP", .VoucherType = "multi_purpose",
                        .Purpose = purpose, .Status = std::move(status), .CreatedAt = "2026-03-14T10:00:00Z"};
    if (purpose == "single_purpose") v.IssueVATRateBP = 2000;
    auto st = vouchers::VoucherRepo().CreateVoucher(ctx_, fx_->db(), v);
    ASSERT_TRUE(st) << st.error().message();
  }
  // A voucher that can't be read gives -1, which matches none of the balances the tests expect, so
  // a failed lookup can't pass as a real zero.
  int64_t Balance(std::string_view id) {
    auto v = vouchers::VoucherRepo().GetVoucherBalance(ctx_, fx_->db(), id);
    return v ? v->BalanceMinor : -1;
  }
  // Finds the value only where it directly follows the name, one space apart, and returns it as
  // written in the HTML, without unescaping. A missing field and an empty value both give an empty
  // string, which is why callers check the length of an id before using it.
  static std::string Field(const std::string& html, const std::string& name) {
    std::smatch m;
    std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
    return std::regex_search(html, m, re) ? m[1].str() : std::string();
  }
};

TEST_F(VoucherPagesTest, ListAndFilters) {
  EXPECT_EQ(Get("/vouchers", cashier_token_).status, 403);
  auto page = Get("/vouchers", manager_token_);
  ASSERT_EQ(page.status, 200);
  for (const char* id : {"GV-ANY", "GV-USED", "GV-DASH"}) EXPECT_NE(page.body.find(id), std::string::npos) << id;

  struct row {
    std::string query;
    std::vector<std::string> shown, hidden;
    std::string export_href;
  };
  // "sam" finds the label "Sam", so the search ignores case. "ACTIVE" isn't taken as a status: the
  // list stays unfiltered, and the closing quote in the expected link proves that no query was
  // carried over to the export. The last row puts the voucher's number behind a hundred other
  // characters and must not find it; its empty link means the export isn't checked.
  const std::vector<row> rows = {
      {"?q=sam", {"GV-ANY"}, {"GV-USED", "GV-DASH"}, "/api/vouchers/export?q=sam"},
      {"?status=redeemed", {"GV-USED"}, {"GV-ANY"}, "/api/vouchers/export?status=redeemed"},
      {"?status=ACTIVE", {"GV-ANY", "GV-USED"}, {}, "/api/vouchers/export\""},
      {"?q=" + std::string(100, 'z') + "GV-ANY", {}, {"GV-ANY"}, ""},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.query);
    auto res = Get("/ui/vouchers/list" + c.query, manager_token_, {"HX-Request: true"});
    ASSERT_EQ(res.status, 200);
    // The angle brackets match the number only as the whole text of an element, so a link address
    // or the search text echoed in an attribute doesn't count as a listed voucher.
    for (const auto& s : c.shown) EXPECT_NE(res.body.find(">" + s + "<"), std::string::npos) << s;
    for (const auto& s : c.hidden) EXPECT_EQ(res.body.find(">" + s + "<"), std::string::npos) << s;
    if (!c.export_href.empty()) {
      EXPECT_NE(res.body.find(c.export_href), std::string::npos) << res.body;
    }
  }
  // The fragment is fetched from its own path, but the address bar must show the full page with
  // the same filter, so that a reload brings back the whole screen.
  EXPECT_EQ(Get("/ui/vouchers/list?q=sam", manager_token_, {"HX-Request: true"}).Header("HX-Replace-Url"),
            "/vouchers?q=sam");
}

TEST_F(VoucherPagesTest, ExportGuardsFormulas) {
  EXPECT_EQ(Get("/api/vouchers/export", cashier_token_).status, 403);
  auto res = Get("/api/vouchers/export", manager_token_);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(res.Header("Content-Disposition").find("attachment; filename=\"vouchers-"), std::string::npos);
  EXPECT_EQ(res.body.substr(0, res.body.find('\n')), "code,balance,label,original_amount,status,purpose,created_at");
  // The apostrophe makes a spreadsheet read the label as text instead of running it. Amounts are
  // written in major units: 0 becomes 0.00 and 5000 becomes 50.00.
  EXPECT_NE(res.body.find("GV-USED,0.00,'=SUM(A1),50.00,redeemed,multi_purpose,"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("GV-DASH,20.00,-,20.00,"), std::string::npos) << "a lone dash stays as it is";
  // One header and three vouchers, each ended by a newline.
  EXPECT_EQ(std::count(res.body.begin(), res.body.end(), '\n'), 4);
  // The two helpers do separate jobs: csvField quotes a value and doubles the quotes inside it,
  // while csvSafe puts the apostrophe before a leading formula character.
  EXPECT_EQ(csvField(" lead"), "\" lead\"");
  EXPECT_EQ(csvField("a,\"b\""), "\"a,\"\"b\"\"\"");
  EXPECT_EQ(csvSafe("+1"), "'+1");
  EXPECT_EQ(csvSafe("@x"), "'@x");
}

TEST_F(VoucherPagesTest, CorrectionIsAppliedOnceAndChecked) {
  auto detail = Get("/vouchers/GV-ANY", manager_token_);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(Get("/vouchers/GV-NONE", manager_token_).status, 404);
  // The same id goes into every post below. The four refused ones must not use it up, or the good
  // form at the end would no longer be applied.
  const std::string adjustment = Field(detail.body, "adjustment_id");
  ASSERT_EQ(adjustment.size(), 36u) << detail.body;
  // The hidden field holds minor units, unlike new_balance, which is typed in major units: "12.50"
  // there is stored as 1250.
  EXPECT_EQ(Field(detail.body, "expected_balance"), "5000");

  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string text;
  };
  // The first two rows have no reason either, yet get the message for their own fault, so the
  // order of the checks matters: expected balance, new balance, then reason. A reason of one space
  // counts as none. The last row is complete but expects 4000 where 5000 is stored, which is a
  // conflict and not a bad form.
  const std::vector<row> rows = {
      {"an unreadable expected balance", {{"adjustment_id", adjustment}, {"expected_balance", "12a"}, {"new_balance", "1"}},
       400, "This form is out of date"},
      {"an unreadable new balance", {{"adjustment_id", adjustment}, {"expected_balance", "5000"}, {"new_balance", "abc"}},
       400, "Enter the new balance"},
      {"no reason", {{"adjustment_id", adjustment}, {"expected_balance", "5000"}, {"new_balance", "10"}, {"reason", " "}},
       400, "Enter a reason"},
      {"the balance moved meanwhile",
       {{"adjustment_id", adjustment}, {"expected_balance", "4000"}, {"new_balance", "10"}, {"reason", "card damaged"}},
       409, "changed while you were looking"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto res = PostForm("/vouchers/GV-ANY/adjust", manager_token_, c.form);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("role=\"alert\""), std::string::npos);
    EXPECT_EQ(Balance("GV-ANY"), 5000);
  }
  const std::vector<std::pair<std::string, std::string>> good = {
      {"adjustment_id", adjustment}, {"expected_balance", "5000"}, {"new_balance", "12.50"}, {"reason", "card damaged"}};
  // On the second round the stored balance is already 1250 while the form still expects 5000. It
  // must succeed all the same, so the repeated adjustment id has to be recognised before the
  // balances are compared; otherwise a double click would end in a conflict message.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first post" : "the same form posted again");
    auto res = PostForm("/vouchers/GV-ANY/adjust", manager_token_, good, {"HX-Request: true"});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("HX-Redirect"), "/vouchers/GV-ANY?adjusted=1");
    EXPECT_EQ(Balance("GV-ANY"), 1250);
  }
  // The balance alone can't show a double booking, since setting it to 1250 twice gives the same
  // figure. The count of history rows can.
  EXPECT_EQ(fx_->db()
                .QueryRow(ctx_, "SELECT COUNT(*) FROM voucher_transactions WHERE voucher_id = 'GV-ANY' AND type = 'adjustment'")
                .Get<int64_t>()
                .value_or(-1),
            1);
  auto after = Get("/vouchers/GV-ANY?adjusted=1", manager_token_);
  EXPECT_NE(after.body.find("data-testid=\"voucher-adjusted\""), std::string::npos);
  EXPECT_NE(after.body.find("card damaged"), std::string::npos) << "the history names the correction's reason";
  EXPECT_EQ(PostForm("/vouchers/GV-ANY/adjust", cashier_token_, good).status, 403);
}

// A voucher's history names what each void of a sale did to it: the sale
// that sold it, the one that spent it, the one that topped it up.
TEST_F(VoucherPagesTest, TheHistorySaysWhatEachVoidDidToTheVoucher) {
  pos::postest::ScopedStoreVoucherLedger ledger;
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('tea', 'Tea', 300, 1)"));
  // Completes a sale straight through the pos functions and returns its id, or an empty string on
  // failure. It uses EXPECT because a GoogleTest ASSERT can't be used in a function that returns a
  // value. In each call the payment equals what is sold: 1000 for the new voucher, 300 for the
  // tea, 500 for the top-up.
  auto sale = [&](std::vector<pos::PaymentInput> pay, std::vector<pos::VoucherIssueInput> issues, bool tea) {
    pos::SaleInput in;
    in.CashierID = in.ActorID = cashier_;
    in.TaxInclusive = true;
    if (tea) {
      in.Lines = {{.ItemID = "tea", .Name = "Tea", .Qty = 1, .UnitPrice = money::Money::FromMinor(300),
                   .LocationID = "loc_main"}};
    }
    in.Payments = std::move(pay);
    in.VoucherIssues = std::move(issues);
    auto id = pos::CompleteSale(ctx_, fx_->db(), in);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  };
  using money::Money;
  const std::string sold = sale({{.MethodID = "cash", .Amount = Money::FromMinor(1000)}},
                                {{.VoucherID = "GV-NEW", .Amount = Money::FromMinor(1000)}}, false);
  const std::string spent = sale({{.MethodID = "voucher", .Amount = Money::FromMinor(300), .VoucherID = "GV-ANY"}}, {},
                                 true);
  const std::string topped = sale({{.MethodID = "cash", .Amount = Money::FromMinor(500)}},
                                  {{.VoucherID = "GV-ANY", .Amount = Money::FromMinor(500), .TopUp = true}}, false);
  // GV-ANY goes from 5000 to 4700 when spent and to 5200 when topped up. The voids then give 300
  // back, making 5500, and take the 500 off again, which ends at 5000.
  for (const auto& id : {sold, spent, topped}) {
    ASSERT_TRUE(pos::VoidSale(ctx_, fx_->db(), {.SaleID = id, .ActorID = manager_, .Reason = "mistake"}));
  }
  const struct {
    std::string voucher;
    std::vector<std::string> shown;
  } pages[] = {
      {"GV-ANY", {"Spent", "Given back: the sale that spent it was voided", "Topped up", "Top-up taken back"}},
      {"GV-NEW", {"Sold", "Taken off: the sale that sold it was voided"}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.voucher);
    auto page = Get("/vouchers/" + p.voucher, manager_token_);
    ASSERT_EQ(page.status, 200);
    for (const auto& text : p.shown) EXPECT_NE(page.body.find(text), std::string::npos) << text;
  }
  // Undoing a top-up must not read like undoing the sale of the voucher: GV-ANY was topped up but
  // not sold here, so this wording may appear only on GV-NEW's page.
  EXPECT_EQ(Get("/vouchers/GV-ANY", manager_token_).body.find("Taken off"), std::string::npos);
  EXPECT_EQ(Balance("GV-ANY"), 5000);
}

TEST_F(VoucherPagesTest, TopUpGoesIntoTheBasketWithinItsLimits) {
  struct row {
    std::string name;
    std::string id;
    std::string amount;
    int status;
    std::string text;
  };
  // The cap applies to the resulting balance. GV-ANY holds 50.00, so adding 999950.01 would make
  // 1,000,000.01 and is refused, while 999950.00 lands exactly on the cap, passes that check and
  // fails only at the missing item. Zero gets the same message as too much. The apostrophe is
  // expected in its escaped form because the body is HTML.
  const std::vector<row> rows = {
      {"zero", "GV-ANY", "0", 400, "the balance may not go above £1,000,000.00"},
      {"above the cap", "GV-ANY", "1000000.01", 400, "the balance may not go above"},
      {"a balance that would pass the cap", "GV-ANY", "999950.01", 400, "the balance may not go above"},
      {"a specific-item voucher", "GV-DASH", "5", 409, "can&#39;t be topped up"},
      {"no such voucher", "GV-NONE", "5", 404, "no gift voucher with this number"},
      {"no gift-voucher item to sell it with", "GV-ANY", "999950.00", 409, "no gift voucher item"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto res = PostForm("/vouchers/" + c.id + "/top-up", manager_token_, {{"amount", c.amount}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
    // Checked after each row, so a refusal that still left a line in the basket shows up under the
    // case that caused it.
    EXPECT_TRUE(deps_.Engine->Lines().empty());
  }
}

// With the seeded gift-voucher item and the till's own code resolution, a
// top-up becomes one line of the basket for the voucher and the amount, and
// the screen goes to the sale; the balance waits for the sale to be paid.
TEST_F(VoucherPagesTest, ATopUpBecomesABasketLineAndLeadsToTheSale) {
  auto seeded = catalog::GiftVoucherItemRepo().SeedDefaultGiftVoucherItem(ctx_, fx_->db(), "Gift voucher");
  // First that the call succeeded, then that the flag it returned is true.
  ASSERT_TRUE(seeded && *seeded);
  // The engine is replaced after the routes were registered and the server started, so this test
  // works only as long as the handlers look up Engine through deps_ on each request and keep no
  // pointer of their own.
  deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
      pos::Config{.TaxInclusive = true}, std::make_shared<tilegrid::PriceResolverAdapter>(tilegrid::ButtonStore(fx_->db()))));

  auto res = PostForm("/vouchers/GV-ANY/top-up", manager_token_, {{"amount", "12.50"}});
  // A plain form post is answered with a redirect, while the correction test's htmx post gets its
  // target in HX-Redirect.
  EXPECT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.Header("Location"), "/");
  auto lines = deps_.Engine->Lines();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].IsGiftVoucherLine());
  EXPECT_EQ(lines[0].GiftVoucher->Code, "GV-ANY");
  EXPECT_TRUE(lines[0].GiftVoucher->TopUp);
  EXPECT_EQ(lines[0].PriceCents.Minor(), 1250);
  EXPECT_EQ(Balance("GV-ANY"), 5000) << "nothing is added before the sale is paid";

  // The amount is small enough for the cap, so the refusal comes from the line already in the
  // basket for this voucher.
  auto again = PostForm("/vouchers/GV-ANY/top-up", manager_token_, {{"amount", "1"}}, {"HX-Request: true"});
  EXPECT_EQ(again.status, 409) << "one top-up of a voucher per sale";
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
}

TEST_F(VoucherPagesTest, SlipOfAUsedUpVoucherIsRefused) {
  auto res = PostForm("/vouchers/GV-USED/print-slip", manager_token_, {});
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("Only an active voucher"), std::string::npos);
  // A refused slip must leave no audit entry. The -1 for a failed query keeps a broken read from
  // passing as zero.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM audit_log WHERE action = 'slip_printed'").Get<int64_t>().value_or(-1),
            0);
  // No printer: the slip goes to the browser's print dialog and is audited.
  auto browser = PostForm("/vouchers/GV-ANY/print-slip", manager_token_, {});
  EXPECT_EQ(browser.status, 200) << browser.body;
  EXPECT_EQ(browser.Header("X-CV-Response"), "print-slip");
  EXPECT_NE(browser.body.find("id=\"voucher-slip-print\""), std::string::npos);
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM audit_log WHERE action = 'slip_printed'").Get<int64_t>().value_or(-1),
            1);
}

// Another till's reservation whose sale never arrived is listed after a day
// for a manager to release; one of a sale that arrived, or a fresh one, is not.
// A correction or a release the full disk stops answers 507 with the storage
// text in the form's own message, where it said "Something went wrong", and
// the balance stays.
TEST_F(VoucherPagesTest, AFullDiskIsNamedAsTheStorageFailing) {
  // The reservation takes 700 off at once, so the voucher stands at 4300, which is the balance the
  // correction below has to expect.
  auto tx = fx_->db().Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(vouchers::VoucherRepo().ReserveVoucherRedemption(ctx_, *tx, "GV-ANY", "lost-sale", 700,
                                                               "2026-01-01T09:00:00Z"));
  ASSERT_TRUE(tx->Commit());
  const std::string adjustment = Field(Get("/vouchers/GV-ANY", manager_token_).body, "adjustment_id");
  ASSERT_EQ(adjustment.size(), 36u);
  // Done only now, because the reservation had to be written and the form's id fetched while the
  // database still accepted changes.
  FillTheDiskFor("vouchers");
  FillTheDiskFor("voucher_transactions");
  // Escaped the same way as the page, or a quote or apostrophe in the text would make the search
  // miss it.
  const std::string storage = tmpl::HTMLEscapeString(l10n::T("en", "common.error.storage").str());
  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> form;
  } cases[] = {
      {"a correction", "/vouchers/GV-ANY/adjust",
       {{"adjustment_id", adjustment}, {"expected_balance", "4300"}, {"new_balance", "10"}, {"reason", "damaged"}}},
      {"a stranded reservation released", "/vouchers/reservations/release",
       {{"voucher_id", "GV-ANY"}, {"sale_id", "lost-sale"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = PostForm(c.path, manager_token_, c.form, {"HX-Request: true"});
    EXPECT_EQ(res.status, 507);
    EXPECT_NE(res.body.find(storage), std::string::npos) << res.body;
  }
  FreeTheDisk();
  // An applied correction would leave 1000 and an applied release 5000, so 4300 shows that neither
  // got through in part.
  EXPECT_EQ(Balance("GV-ANY"), 4300);
}

TEST_F(VoucherPagesTest, AReservationWithoutItsSaleIsListedAfterADayAndReleased) {
  // Commits each reservation in a transaction of its own; the time passed in decides how old it
  // looks to the page.
  auto reserve = [&](std::string sale, int64_t amount, std::string at) {
    auto tx = fx_->db().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(vouchers::VoucherRepo().ReserveVoucherRedemption(ctx_, *tx, "GV-ANY", sale, amount, at));
    ASSERT_TRUE(tx->Commit());
  };
  // Three cases that differ in one respect each: old without a sale, old with a sale, and new
  // without a sale. Only the first may be listed.
  reserve("lost-sale", 700, "2026-01-01T09:00:00Z");
  reserve("arrived-sale", 300, "2026-01-01T09:00:00Z");
  reserve("fresh-sale", 200, FormatRFC3339UTC(clock::Now()));
  // The sale counts as arrived because its id equals the one the reservation was made for.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('arrived-sale', "
                                   "'B-1', 300, 300)"));
  // All three reservations are off the balance, listed or not: 5000 - 700 - 300 - 200.
  EXPECT_EQ(Balance("GV-ANY"), 3800);
  auto page = Get("/vouchers", manager_token_);
  ASSERT_EQ(page.status, 200);
  // Cut down to the card's visible text, so a match elsewhere on the page or inside an attribute
  // doesn't count.
  std::string card = testing::ShownText(Between(page.body, "data-testid=\"vouchers-stranded\"", "</section>"));
  EXPECT_NE(card.find("lost-sale"), std::string::npos) << card;
  EXPECT_EQ(card.find("arrived-sale"), std::string::npos) << card;
  EXPECT_EQ(card.find("fresh-sale"), std::string::npos) << card;

  EXPECT_EQ(PostForm("/vouchers/reservations/release", cashier_token_,
                     {{"voucher_id", "GV-ANY"}, {"sale_id", "lost-sale"}}).status, 403);
  auto done = PostForm("/vouchers/reservations/release", manager_token_, {{"voucher_id", "GV-ANY"}, {"sale_id", "lost-sale"}});
  EXPECT_EQ(done.status, 303) << done.body;
  // Only the released 700 comes back to the 3800; the other two reservations stay in force.
  EXPECT_EQ(Balance("GV-ANY"), 4500);
  ASSERT_EQ(AuditRows("voucher_reservation_release").size(), 1u);
  // With nothing left to release the whole card is gone, not just its row.
  EXPECT_EQ(Get("/vouchers", manager_token_).body.find("data-testid=\"vouchers-stranded\""), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::voucherscreens
