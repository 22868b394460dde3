#pragma once
// The self-order screens on the real server over a real database: a small
// café catalogue (a latte that needs a milk choice, a tea with optional
// sugar, a bun, wine that needs an ID check, a gift card, apples sold by weight, a retired item and
// items whose code comes from a barcode or not at all), the kiosk basket and
// the table sessions over the sell-screen price resolver, and the staff's
// open orders and the till's tender beside them. Requests from the test's own loopback peer are
// the till's own screen, so they act on the kiosk basket unless they carry a
// table session's cookie.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/salescreen/routes.h"
#include "internal/pages/selforderscreens/routes.h"
#include "internal/pages/tender/routes.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "internal/tables/tables_repo.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/price_resolver.h"

namespace cv::pages::selforderscreens::testing {

class SelfOrderTest : public pages::testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.State.Currency = "GBP";
    deps_.State.TaxInclusive = true;
    deps_.State.TaxRateBP = 2000;
    deps_.State.KioskIdleResetSeconds = 60;
    deps_.State.KioskPaymentMode = "kiosk";
    deps_.State.AllowNegativeInventory = true;
    auto buttons = std::make_shared<tilegrid::ButtonStore>(fx_->db());
    sale_services_.Buttons = buttons;
    auto resolver = std::make_shared<tilegrid::PriceResolverAdapter>(*buttons);
    const pos::Config cfg{.TaxInclusive = true, .TaxRateBasisPoints = 2000};
    deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(cfg, resolver));
    deps_.KioskEngine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(cfg, resolver));
    sale_services_.SelfOrderSessions = std::make_shared<pos::SessionBasketManager>(
        [cfg, resolver] { return std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(cfg, resolver)); });
    ASSERT_TRUE(settings::SettingsRepo(fx_->db()).SetEnabledBarcodeSymbologies(ctx_, fx_->db(),
                                                                              std::vector<std::string>{"EAN13"}));
    Exec("INSERT INTO categories (id, name) VALUES ('c-hot', 'Hot drinks'), ('c-food', 'Food')");
    Exec("INSERT INTO items (id, sku, name, base_price, category_id, age_restricted, item_type, is_active) VALUES "
         "('i-latte', 'LAT', 'Latte', 350, 'c-hot', 0, 'standard', 1), "
         "('i-tea', 'TEA', 'Tea', 150, 'c-hot', 0, 'standard', 1), "
         "('i-bun', 'BUN', 'Bun', 200, 'c-food', 0, 'standard', 1), "
         "('i-wine', 'WINE', 'Red wine', 900, NULL, 1, 'standard', 1), "
         "('i-gift', 'GIFT', 'Gift card', 2000, NULL, 0, 'gift_voucher', 1), "
         "('i-old', 'OLD', 'Old cake', 100, 'c-food', 0, 'standard', 0), "
         "('i-jam', 'JAM', 'Jam', 300, 'c-food', 0, 'standard', 1), "
         "('i-soup', 'SOUP', 'Soup', 450, 'c-food', 0, 'standard', 1), "
         "('i-nocode', NULL, 'Mystery', 100, NULL, 0, 'standard', 1)");
    // Apples sold by weight: the counter's scale weighs them, not a guest.
    Exec("INSERT INTO items (id, sku, name, base_price, is_weighed, unit, item_type, is_active) VALUES "
         "('i-apples', 'APL', 'Loose apples', 240, 1, 'kg', 'standard', 1)");
    // Jam's barcode is an EAN-13 the shop reads; the soup's and the mystery
    // item's are of a kind it does not.
    Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('4006381333931', 'i-jam', 1), "
         "('SOUP-X1', 'i-soup', 1), ('MYST-1', 'i-nocode', 1)");
    Exec("INSERT INTO item_modifier_groups (id, name, required, min_select, max_select) VALUES "
         "('g-milk', 'Milk', 1, 1, 1), ('g-sugar', 'Sugar', 0, 0, 2)");
    Exec("INSERT INTO item_modifier_options (id, group_id, name, price_delta_minor, sort_order) VALUES "
         "('o-oat', 'g-milk', 'Oat', 40, 0), ('o-whole', 'g-milk', 'Whole', 0, 1), "
         "('o-one', 'g-sugar', 'One sugar', 0, 0), ('o-two', 'g-sugar', 'Two sugars', 0, 1)");
    Exec("INSERT INTO item_modifier_group_links (item_id, group_id) VALUES ('i-latte', 'g-milk'), ('i-tea', 'g-sugar')");
    for (std::string_view family : {"registerSelfOrder", "registerSelfOrderShop"}) {
      ASSERT_TRUE(registerRoutes(router_, deps_, sale_services_, family));
    }
    for (std::string_view family : {"registerPOSAPI", "registerHoldAPI", "registerOpenOrders", "registerOpenOrdersBadge"}) {
      ASSERT_TRUE(salescreen::registerRoutes(router_, deps_, sale_services_, family));
    }
    // The till's own tender, which pays what the staff take over.
    ASSERT_TRUE(tender::registerRoutes(router_, deps_, sale_services_, "registerPOSAPI"));
    Serve();
  }
  void TearDown() override {
    EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
    PagesTest::TearDown();
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  int64_t Count(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  std::string Text(const std::string& sql) {
    return fx_->db().QueryRow(ctx_, sql).Get<std::string>().value_or("<none>");
  }

  // A table and its guest token.
  struct GuestTable {
    std::string id, token;
  };
  GuestTable Table(std::string label) {
    auto id = tables::TablesRepo().CreateTable(ctx_, fx_->db(), label, "Hall", 4, "rect", 100, 100);
    EXPECT_TRUE(id);
    return {*id, Text("SELECT guest_token FROM tables WHERE id = '" + *id + "'")};
  }

  static std::string SessionCookie(const std::string& token) { return "Cookie: cv_self_order_session=" + token; }
  // Every "Set-Cookie" value of the answer, in order.
  static std::vector<std::string> SetCookies(const http::testing::CurlResult& res) {
    std::vector<std::string> out;
    static const std::regex line(R"((?:^|\r\n)[Ss]et-[Cc]ookie: ([^\r\n]*))");
    for (std::sregex_iterator it(res.headers.begin(), res.headers.end(), line), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }
  // The session token a table's first scan set.
  static std::string NewSession(const http::testing::CurlResult& res) {
    static const std::regex set(R"(^cv_self_order_session=([0-9a-f]{32}); Path=/; HttpOnly; SameSite=Lax$)");
    for (const auto& c : SetCookies(res)) {
      std::smatch m;
      if (std::regex_match(c, m, set)) return m[1];
    }
    return "";
  }

  // A guest's request: htmx, with the session's cookie when there is one.
  http::testing::CurlResult Guest(const std::string& method, const std::string& path, const std::string& session = "",
                                  const pages::testing::Fields& fields = {}, std::vector<std::string> headers = {}) {
    headers.push_back("HX-Request: true");
    if (!session.empty()) headers.push_back(SessionCookie(session));
    if (method == "GET") return Get(path, "", headers);
    return PostForm(path, "", fields, headers);
  }
  std::vector<pos::BasketLine> KioskLines() { return deps_.KioskEngine->Lines(); }
  std::vector<heldsales::HeldSale> Held() { return heldsales::HeldSalesRepo().List(ctx_, fx_->db()).value(); }
};

}  // namespace cv::pages::selforderscreens::testing
