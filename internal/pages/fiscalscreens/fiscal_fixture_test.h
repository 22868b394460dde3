#pragma once
// The fiscal routes' tests: a German shop on the real server with the sale
// screen's basket, the tender and the fiscal routes, the market rules as its
// gate, and helpers for the fiscal posture and the override's post.

#include <nlohmann/json.hpp>

#include "internal/pages/fiscalscreens/fiscal_api.h"
#include "internal/pages/salescreen/pos_fixture_test.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/settings/store.h"

namespace cv::pages::fiscalscreens {

class FiscalTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.Fiscal = signing::NewMarketFiscalGate();
    deps_.UpdateState([](RuntimeState& s) {
      s.Country = "DE";
      s.Currency = "EUR";
      s.TaxInclusive = true;
      s.TaxRateBP = 1900;
      s.AllowNegativeInventory = true;
    });
    deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
        pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 1900}, std::make_shared<testing::fixedResolver>()));
    Exec("INSERT INTO items (id, sku, name, base_price) VALUES ('item-cof', 'COF', 'Coffee beans', 1200), "
         "('item-milk', 'MILK', 'Milk', 210)");
    salescreen::registerPOSAPI(router_, deps_, sale_services_);
    salescreen::registerBasket(router_, deps_);
    tender::registerTender(router_, deps_, sale_services_);
    registerFiscalAPI(router_, deps_);
    Serve();
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  int64_t Count(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  std::optional<std::string> Stored(std::string_view key) { return deps_.Settings->Get(ctx_, key).value(); }
  void Set(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
  // The shop records its sales here, with the German device configured and,
  // when failing is set, reported failing.
  void Posture(bool failing) {
    Set("fiscal.system_of_record", "1");
    Set("fiscal.signing_device_configured.de", "true");
    Set("fiscal.signing_device_failing_since.de", failing ? "2026-03-01T08:00:00Z" : "");
  }

  // The override posted as a form, or as JSON when json is given.
  http::testing::CurlResult Override(const std::string& token, const testing::Fields& form,
                                     std::vector<std::string> headers = {}) {
    return PostForm("/api/fiscal/signing-override", token, form, std::move(headers));
  }
  http::testing::CurlResult OverrideJSON(const std::string& token, const std::string& body) {
    return client_.Do("POST", URL("/api/fiscal/signing-override"), body,
                      {Cookie(token), "Content-Type: application/json", "Accept: application/json"});
  }
  static testing::Fields Grant(std::string minutes = "60", std::string reason = "signing device outage") {
    return {{"reason", std::move(reason)},
            {"acknowledgement", std::string(kOverrideAcknowledgement)},
            {"duration_minutes", std::move(minutes)}};
  }

  // One sale of the code, paid in cash; the tender's answer.
  http::testing::CurlResult Sell(const std::string& code, int times = 1) {
    for (int i = 0; i < times; ++i) {
      auto scan = PostForm("/api/pos/scan", cashier_token_, {{"code", code}}, {"HX-Request: true"});
      EXPECT_EQ(scan.status, 200) << scan.body;
    }
    return client_.Do("POST", URL("/api/pos/tender"), "{}",
                      {Cookie(cashier_token_), "Content-Type: application/json", "HX-Request: true"});
  }
  std::string LatestSaleID() {
    return fx_->db().QueryRow(ctx_, "SELECT id FROM sales ORDER BY rowid DESC LIMIT 1").Get<std::string>().value_or("");
  }
  // The chip as the rail loads it: empty, or its state and count.
  struct Chip {
    int status = 0;
    std::string state;  // "", "ok" or "warn"
    std::string count;  // the count's text, "" without one
    bool linked = false;
  };
  Chip ChipFor(const std::string& token) {
    auto res = Get("/ui/fiscal-chip?lang=en", token);
    Chip c{.status = static_cast<int>(res.status)};
    std::smatch m;
    if (std::regex_search(res.body, m, std::regex(R"re(data-state="(\w+)")re"))) c.state = m[1];
    if (std::regex_search(res.body, m, std::regex(R"re(data-testid="fiscal-chip-count">([^<]*)<)re"))) c.count = m[1];
    c.linked = res.body.find("href=\"/fiscal-register\"") != std::string::npos;
    return c;
  }
};

}  // namespace cv::pages::fiscalscreens
