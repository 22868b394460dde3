#pragma once
// What the fleet tests do at a till as its cashier would: a sale paid in
// cash on the sale screen, a refund as the refund screen posts it, a void of
// a stored sale, the day's X report; and what a main till holds of a sale
// for refunds and voids being made.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/e2e/support/fleet_till.h"

namespace cv::e2e {

struct Sold {
  std::string id, receipt;
};

// The codes scanned one by one, the sale discount (minor units) and the
// rest paid in cash on the sale screen.
inline Sold Sell(Till& till, const std::vector<std::string>& codes, int64_t discount = 0) {
  for (const auto& code : codes) {
    Reply scan = till.Do("POST", "/api/pos/scan", Encode({{"code", code}}), {"HX-Request: true"});
    EXPECT_EQ(scan.status, 200) << scan.body.substr(0, 1000);
  }
  if (discount > 0) {
    Reply off = till.Do("POST", "/api/pos/discount", Encode({{"discount", std::to_string(discount)}}),
                        {"HX-Request: true"});
    EXPECT_EQ(off.status, 200) << off.body.substr(0, 1000);
  }
  Reply paid = till.Do("POST", "/api/pos/tender", "{}", {"HX-Request: true", "Content-Type: application/json"});
  EXPECT_EQ(paid.status, 200) << paid.body.substr(0, 1000);
  const std::string id =
      till.Value("SELECT id FROM sales WHERE sale_type = 'sale' AND till_id = '' ORDER BY rowid DESC LIMIT 1");
  return {id, till.Value("SELECT receipt_no FROM sales WHERE id = '" + id + "'")};
}

// A refund in cash of qty[i] of the sale's line i, as the refund screen posts it.
inline Reply Refund(Till& till, const Sold& sale, const std::vector<double>& qty) {
  std::string form = Encode({{"receipt", sale.receipt}, {"method", "cash"}});
  for (size_t i = 0; i < qty.size(); ++i) {
    if (qty[i] > 0) form += "&" + Encode({{"qty_" + std::to_string(i), fmt::format("{}", qty[i])}});
  }
  return till.Do("POST", "/api/refund", form, {"HX-Request: true"});
}

inline Reply Void(Till& till, const Sold& sale) {
  return till.Do("POST", "/api/pos/sale/status",
                 nlohmann::json{{"saleId", sale.id}, {"status", "voided"}, {"reason", "mistake"}}.dump(),
                 {"Content-Type: application/json"});
}

// The day so far, as the end-of-day tab's X report reads it (the report's
// JSON; an empty object when it could not be read).
inline nlohmann::json DayX(Till& till) {
  Reply x = till.Do("POST", "/reports/eod/x-report", "", {"Accept: application/json"});
  EXPECT_EQ(x.status, 200) << x.body;
  auto doc = nlohmann::json::parse(x.body, nullptr, false);
  return doc.is_object() && doc["data"].is_object() ? doc["data"]["report"] : nlohmann::json::object();
}

// What the main till holds of the sale for a refund or a void not yet in its books.
inline std::string HeldOn(const Till& main, const Sold& sale) {
  return main.Value("SELECT (SELECT COUNT(*) FROM refund_holds h WHERE h.original_sale_id = '" + sale.id +
                    "' AND NOT EXISTS (SELECT 1 FROM sales s WHERE s.id = h.id)) + (SELECT COUNT(*) FROM "
                    "void_holds WHERE sale_id = '" + sale.id + "')");
}

}  // namespace cv::e2e
