#pragma once
// The sale screen's routes on the real server over a real database, with a
// price resolver over a small fixed catalogue. Shared by the tests of the
// basket routes and of the held sales.

#include <gtest/gtest.h>

#include "internal/heldsales/kept_basket_repo.h"
#include "internal/pages/salescreen/hold_api.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/tender/tender.h"
#include "internal/pos/service.h"

namespace cv::pages::testing {

// Coffee 12.00, milk 2.10 and a flat white 3.10 by SKU, wine 9.00 (age-restricted in the
// catalogue), "Biscuits" 1.50 found only by a name match, and apples sold by
// weight at 2.40 a kilogram: "APPLE" by their own code, "2100123007508" a
// scale's label that carries 0.750 kg.
class fixedResolver : public pos::PriceResolver, public pos::ExactResolver {
 public:
  std::optional<pos::BasketLine> Resolve(std::string_view code) override {
    if (auto l = ResolveExact(code)) return l;
    if (code == "bisc") return line("BISC-1", "Biscuits", "item-bisc", 150);
    return std::nullopt;
  }
  std::optional<pos::BasketLine> ResolveExact(std::string_view code) override {
    if (code == "COF") return line("COF", "Coffee beans", "item-cof", 1200);
    if (code == "MILK") return line("MILK", "Milk", "item-milk", 210);
    if (code == "FW") return line("FW", "Flat white", "item-fw", 310);
    if (code == "WINE") return line("WINE", "Red wine", "item-wine", 900);
    if (code == "FREE") return line("FREE", "Bag", "item-free", 0);
    if (code == "APPLE" || code == "2100123007508") {
      pos::BasketLine l = line(std::string(code), "Apples", "item-apple", 240);
      l.IsWeighed = true;
      if (code != "APPLE") {
        l.Qty = 0.75;
        l.QtyFromCode = true;
      }
      return l;
    }
    return std::nullopt;
  }

 private:
  static pos::BasketLine line(std::string sku, std::string name, std::string item, int64_t price) {
    pos::BasketLine l;
    l.SKU = std::move(sku);
    l.Name = std::move(name);
    l.ItemID = std::move(item);
    l.PriceCents = money::Money::FromMinor(price);
    return l;
  }
};

class POSAPITest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Engine = std::shared_ptr<pos::Service>(
        pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000},
                                    std::make_shared<fixedResolver>()));
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO items (id, sku, name, base_price, age_restricted) VALUES "
                               "('item-wine', 'WINE', 'Red wine', 900, 1), ('item-cof', 'COF', 'Coffee beans', 1200, 0)"));
    salescreen::registerPOSAPI(router_, deps_, sale_services_);
    salescreen::registerBasket(router_, deps_);
    salescreen::registerHoldAPI(router_, deps_, sale_services_);
    tender::registerTender(router_, deps_, sale_services_);
    Serve();
  }

  // The shop a tender sells in: prices with 20 % tax in them, in pounds,
  // sold beyond stock.
  void TenderShop() {
    deps_.State.TaxInclusive = true;
    deps_.State.TaxRateBP = 2000;
    deps_.State.Currency = "GBP";
    deps_.State.AllowNegativeInventory = true;
  }

  http::testing::CurlResult Post(const std::string& path, const std::string& token,
                                 std::vector<std::pair<std::string, std::string>> fields, bool htmx = true) {
    std::vector<std::string> headers;
    if (htmx) headers.push_back("HX-Request: true");
    return PostForm(path, token, fields, headers);
  }
  pos::BasketLine Line(std::string_view sku) {
    for (auto& l : deps_.Engine->Lines()) {
      if (l.SKU == sku) return l;
    }
    ADD_FAILURE() << "no line " << sku;
    return {};
  }
  double Qty(std::string_view sku) {
    for (auto& l : deps_.Engine->Lines()) {
      if (l.SKU == sku) return l.Qty;
    }
    return 0;
  }
  // The basket kept on disk as text: its row's payload and its lines' rows;
  // "" when no sale is kept open, "(none)" without a row.
  std::string KeptBasketText() {
    auto row = heldsales::KeptBasketRepo().Get(ctx_, fx_->db());
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return "(none)";
    std::string text = (*row)->Payload;
    for (const auto& l : (*row)->Lines) text += l.Line;
    return text;
  }
  int64_t ShrinkageRows() {
    auto rows = fx_->db().Query(ctx_, "SELECT COUNT(*) FROM shrinkage_events");
    int64_t n = -1;
    // A row it cannot read leaves the value as set, which the check after it catches.
    if (rows && rows->Next()) (void)rows->Scan(n);
    return n;
  }
};

}  // namespace cv::pages::testing
