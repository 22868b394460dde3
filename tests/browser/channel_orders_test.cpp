// The online-order screens in a real browser against the real program, on a
// main till enrolled with the cloud (whose address answers nothing here).
#include <gtest/gtest.h>

#include <fstream>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace channel_orders_flow {

TEST(Browser, ChannelOrders) {
  testsupport::TempDir tmp("browser-channel-orders");
  {
    std::ofstream env(tmp.path() + "/pos.env");
    env << "CV_MARKETPLACE_ENDPOINT_URL=http://127.0.0.1:9/api\n"
           "CV_MARKETPLACE_STORE_ID=store-1\n"
           "CV_MARKETPLACE_MERCHANT_TOKEN=merchant-token\n";
  }
  // Two orders of the web shop: a new one, and an accepted one in dollars
  // whose total does not add up, with a line the catalogue does not know and
  // a pick the shop refused.
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO channel_orders (id, connection_id, plugin_key, external_order_id, revision, order_number, "
       "placed_at, currency, status, payment_state, shipping_minor, total_minor, customer_country, "
       "currency_mismatch, total_mismatch, fulfilment_rank, created_at, updated_at) VALUES "
       "('co-1', 'conn-1', 'webshop', 'ext-1', 1, '#1001', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 hours'), "
       "'EUR', 'new', 'paid', 0, 2400, 'DE', 0, 0, 0, '', ''), "
       "('co-2', 'conn-1', 'webshop', 'ext-2', 3, '#1002', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 hours'), "
       "'USD', 'accepted', 'paid', 495, 3000, 'US', 1, 1, 1, '', '')",
       "INSERT INTO channel_order_lines (id, order_id, line_id, item_id, sku, name, qty, unit_price_minor, "
       "discount_line_minor, unmatched) VALUES "
       "('cl-1', 'co-1', 'L1', 'item-beans', 'BEANS', 'Coffee beans', 2, 1200, 0, 0), "
       "('cl-2', 'co-2', 'L1', 'item-tea', 'TEA', 'Green tea', 4, 350, 100, 0), "
       "('cl-3', 'co-2', 'L2', NULL, 'MUG-LOGO-<XL>', 'Mug with the shop''s logo, extra large', 1, 1250, 0, 1)",
       "INSERT INTO channel_order_actions (action_id, order_id, connection_id, external_order_id, action, "
       "base_revision, created_at, state, result_code, answered_at) VALUES "
       "('act-1', 'co-2', 'conn-1', 'ext-2', 'pick', 3, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-30 minutes'), "
       "'refused', 'something_new', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-20 minutes'))"});
  browsertest::RunScriptOnProgram(tmp.path(), "channel_orders.js");
}

}  // namespace channel_orders_flow
}  // namespace cv
