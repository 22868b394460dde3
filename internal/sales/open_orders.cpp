#include "internal/sales/open_orders.h"

#include <fmt/format.h>

#include "internal/sales/quantities.h"
#include "internal/sales/sales_internal.h"

namespace cv::sales {

std::string LineToMakeCondition(std::string_view sale, std::string_view line) {
  // Returns name what they take back by item, variant, price and order type
  // (not always by line), so a line counts by what is left of its kind. A
  // sale without returns costs one probe of idx_sale_links_original_sale;
  // "+" keeps the sums on the sale's own lines (ux_sale_lines_sale_line),
  // not on every line without a variant. The sums are of thousandths, so the
  // parts of a weighed line add up to it exactly.
  return fmt::format(
      "({l}.quantity > 0 "
      "AND ({l}.item_id IS NULL OR NOT EXISTS (SELECT 1 FROM items gv WHERE gv.id = {l}.item_id "
      "AND gv.item_type = 'gift_voucher')) "
      "AND (NOT EXISTS (SELECT 1 FROM sale_links rk WHERE rk.original_sale_id = {s}.id) "
      "OR (SELECT SUM({sold}) FROM sale_lines sk WHERE sk.sale_id = {s}.id "
      "AND +sk.item_id IS {l}.item_id AND +sk.variant_id IS {l}.variant_id AND sk.unit_price = {l}.unit_price "
      "AND sk.order_type = {l}.order_type) > "
      "(SELECT COALESCE(SUM({returned}), 0) FROM sale_lines rl WHERE rl.sale_id IN "
      "(SELECT rk.sale_id FROM sale_links rk JOIN sales rs ON rs.id = rk.sale_id WHERE rk.original_sale_id = {s}.id "
      "AND rs.sale_type = 'return' AND rs.status = 'completed') "
      "AND +rl.item_id IS {l}.item_id AND +rl.variant_id IS {l}.variant_id AND rl.unit_price = {l}.unit_price "
      "AND rl.order_type = {l}.order_type)))",
      fmt::arg("s", sale), fmt::arg("l", line), fmt::arg("sold", QtyThousandthsSQL("sk.quantity")),
      fmt::arg("returned", QtyThousandthsSQL("rl.quantity")));
}

std::string OpenOrderCondition(std::string_view alias, std::string_view since_param) {
  return openOrderCondition(alias, since_param, true);
}

std::string openOrderCondition(std::string_view alias, std::string_view since_param, bool newer_carrier) {
  // The cheap column tests first: most rows of a long book fail there. The
  // newer carrier of the number is a range of idx_sales_display_no.
  return fmt::format(
      "({s}.sale_type = 'sale' AND {s}.status = 'completed' "
      "AND {s}.order_status NOT IN ('collected', 'cancelled') "
      "AND ({s}.order_status <> '' OR julianday({s}.created_at) >= julianday({since})) "
      "{newer}AND EXISTS (SELECT 1 FROM sale_lines ol WHERE ol.sale_id = {s}.id AND {line}))",
      fmt::arg("s", alias), fmt::arg("since", since_param), fmt::arg("line", LineToMakeCondition(alias, "ol")),
      fmt::arg("newer", newer_carrier ? fmt::format("AND (COALESCE({s}.display_no, '') = '' OR NOT EXISTS "
                                                    "(SELECT 1 FROM sales nw WHERE nw.display_no = {s}.display_no "
                                                    "AND nw.created_at >= {s}.created_at "
                                                    "AND (nw.created_at > {s}.created_at OR nw.rowid > {s}.rowid))) ",
                                                    fmt::arg("s", alias))
                                      : std::string()));
}

std::string OpenOrderSince(Time now) { return FormatRFC3339UTC(now - kUnstartedOrderLapse); }

}  // namespace cv::sales
