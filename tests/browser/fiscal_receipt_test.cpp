// The on-screen receipt of a signed sale in a real browser, in English and
// Arabic at both window sizes: the signing device's fields, the signer's
// lines and its QR code, and the fiscal device's receipt, paid at the till
// with a scripted signing plug-in.
#include <gtest/gtest.h>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/signing/scripted_signer_test.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"
#include "tests/browser/signed_in_pages.h"

namespace cv {
namespace fiscal_receipt_flow {

// Sells one fixed item on the sale page, signs the sale with a scripted plug-in answer, and leaves
// the checks on screen to fiscal_receipt.js. The page template supplies only a basket, which
// fetches itself from /ui/basket on load, and an empty journal element. The pricing engine gets
// its item from the resolver below, and engine, tax state and signer are all set before the sale
// page is served. The script's exit status and the end of the background work decide the result.
const std::map<std::string, std::string, std::less<>> kPages = {
    {"ui/pages/browser_fiscal_receipt.html", R"({{define "content"}}<section class="sale-side" data-testid="fiscal-page" style="max-width:32rem">
<div id="basket" hx-get="/ui/basket" hx-trigger="load" hx-swap="outerHTML"></div>
<div id="journal"></div>
</section>{{end}})"},
};

// Ignores the code it is asked for and answers with the same line, so whatever the page enters
// becomes one BEANS at 1200 minor units, which is 12.00.
class oneItem : public pos::PriceResolver {
 public:
  std::optional<pos::BasketLine> Resolve(std::string_view) override {
    pos::BasketLine l;
    l.SKU = "BEANS";
    l.Name = "Coffee beans";
    l.ItemID = "item-beans";
    l.PriceCents = money::Money::FromMinor(1200);
    return l;
  }
};

class FiscalReceiptBrowser : public browsertest::SignedInPages {};

TEST_F(FiscalReceiptBrowser, FiscalReceipt) {
  browsertest::TestPages test_pages(kPages);
  // The resolver does not read this table, so id, SKU, name and price are written out in both
  // places and have to be changed together.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES "
                                 "('item-beans', 'BEANS', 'Coffee beans', 1200)"));
  // The state and the engine each hold their own tax settings, and the two must agree. 2000 basis
  // points are 20%, contained in the price: of 12.00, 10.00 is net and 2.00 is tax.
  deps_.State.TaxInclusive = true;
  deps_.State.TaxRateBP = 2000;
  deps_.State.Currency = "GBP";
  // The test enters no stock for the item, so the sale takes its quantity below zero.
  deps_.State.AllowNegativeInventory = true;
  deps_.Engine = std::shared_ptr<pos::Service>(
      pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000},
                                  std::make_shared<oneItem>()));
  auto signer = std::make_shared<pages::testing::ScriptedSigner>();
  // The adjacent literals join into one JSON text. Its parts depend on each other: the QR payload
  // ends in 41 and 907, the transaction number and signature counter above it, and its 12.00 is
  // the price of one BEANS.
  signer->On("fiscal.sign.ask",
             {.answer = R"({"status":"approved","tse":{"transaction_number":41,"signature_counter":907,)"
                        R"("serial_number":"3f9c0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7",)"
                        R"("start_time":"2026-03-01T09:15:00.000Z","log_time":"2026-03-01T09:15:02.000Z",)"
                        R"("signature_algorithm":"ecdsa-plain-SHA384",)"
                        R"("signature":"MGUCMQDw7w0m0vJ3mWm9sQ1nYq2b8oTk1y0bE5p1c9rXo3Zq0VdA3sF7h1yF2q+3T5u7d9UCMC3kq0sZ1x8mW2o9="},)"
                        R"("receipt":{"qr_payload":"V0;till-7;Kassenbeleg-V1;Beleg^12.00_0.00_0.00_0.00_0.00^12.00:Bar;41;907",)"
                        R"("lines":["Kasse 7 / Filiale 2"]}})"});
  sale_services_.Signer = signer;

  ServeSalePage("ui/pages/browser_fiscal_receipt.html");
  auto [status, output] = RunPages("fiscal_receipt.js", {manager_token_});
  // A failed script does not end the test here, so the wait for background work below still runs
  // before the fixture is torn down.
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit));
}

}  // namespace fiscal_receipt_flow
}  // namespace cv
