// The export queries.
#include "internal/analytics/export_repo.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "internal/stock/stock_repo.h"

namespace cv::analytics {

// The report goes through its own encoder and is parsed back, so it nests as a JSON object and not
// as a quoted string, with the keys in the encoder's order.
void to_json(nlohmann::ordered_json& j, const EODCloseExport& v) {
  j = nlohmann::ordered_json{{"z_number", v.ZNumber},
                             {"report", nlohmann::ordered_json::parse(reports::EncodeEODReport(v.Report))}};
}

void to_json(nlohmann::ordered_json& j, const ExportSaleTaxLine& v) {
  j = nlohmann::ordered_json{{"rate_bp", v.RateBP}, {"net", v.Net.Minor()}, {"tax", v.Tax.Minor()}};
}

void to_json(nlohmann::ordered_json& j, const ExportSalePayment& v) {
  j = nlohmann::ordered_json{{"method", v.Method}, {"amount", v.Amount.Minor()}};
}

// Both lists start as explicit empty arrays, so a sale without lines or payments still shows []
// for them; a default JSON value would show null.
void to_json(nlohmann::ordered_json& j, const ExportSaleRow& v) {
  j = nlohmann::ordered_json{{"receipt_no", v.ReceiptNo},
                             {"created_at", v.CreatedAt},
                             {"total", v.Total.Minor()},
                             {"tax_lines", nlohmann::ordered_json::array()},
                             {"payments", nlohmann::ordered_json::array()}};
  for (const auto& t : v.TaxLines) j["tax_lines"].push_back(t);
  for (const auto& p : v.Payments) j["payments"].push_back(p);
}

void to_json(nlohmann::ordered_json& j, const ExportStockRow& v) {
  j = nlohmann::ordered_json{{"item_id", v.ItemID}, {"name", v.Name}, {"sku", v.SKU}};
  // Keys come out in the order they are inserted, so the optional variant keys have to be added
  // here, between the sku and the location.
  if (!v.VariantID.empty()) j["variant_id"] = v.VariantID;
  if (!v.VariantName.empty()) j["variant_name"] = v.VariantName;
  j["location_id"] = v.LocationID;
  j["location_name"] = v.LocationName;
  j["current_qty"] = v.CurrentQty;
  j["reorder_level"] = v.ReorderLevel;
}

namespace {

// The export's sales over s: ?1 is the first day, ?2 the last, "" for open.
constexpr std::string_view kExported =
    "s.status = 'completed' AND s.sale_type = 'sale' "
    "AND (?1 = '' OR s.local_date >= date(?1)) AND (?2 = '' OR s.local_date <= date(?2))";

}  // namespace

// Other kinds are passed over before any decoding, so their content is never judged. A day close
// that fails to decode adds a warning and the loop goes on, so one damaged row does not lose the
// rest; the closes keep the order of the rows given.
EODClosesExport EODClosesFromArchive(const std::vector<reports::ArchivedReportRow>& rows) {
  EODClosesExport out;
  for (const auto& row : rows) {
    if (row.Kind != "eod") continue;
    auto report = reports::DecodeEODReport(row.Content);
    if (!report) {
      out.Warnings.push_back(fmt::format(
          "pos: eod closes for export: skipping archived report {} (period {}): content_json unparseable: {}", row.ID,
          row.Period, report.error()));
      continue;
    }
    out.Closes.push_back({row.ZNumber, std::move(*report)});
  }
  return out;
}

Result<EODClosesExport> ExportRepo::EODClosesForExport(const Context& ctx, db::Querier& q, std::string_view from,
                                                       std::string_view to) const {
  auto rows = reports::ReportsRepo().ArchivedReportsInRange(ctx, q, from, to);
  if (!rows) return Fail(rows.error());
  return EODClosesFromArchive(*rows);
}

// Shares its condition with SalesForExport, so over unchanged data the count equals the number of
// rows that one returns. A bound that SQLite's date() cannot read becomes NULL, which makes the
// comparison untrue and selects nothing.
Result<int64_t> ExportRepo::CountSalesForExport(const Context& ctx, db::Querier& q, std::string_view from,
                                                std::string_view to) const {
  auto n = q.QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM sales s WHERE {}", kExported), from, to).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count sales for export"));
  return *n;
}

// The first query fixes which sales are exported and their order; the other two only attach tax
// lines and payments to those rows, found by sale id. A failure in any of the three fails the
// whole call, so no partial list is returned.
Result<std::vector<ExportSaleRow>> ExportRepo::SalesForExport(const Context& ctx, db::Querier& q, std::string_view from,
                                                              std::string_view to) const {
  std::vector<ExportSaleRow> out;
  // Sale id to position in out. Positions stay valid while the vector grows, where pointers to its
  // rows would not.
  std::map<std::string, size_t, std::less<>> at;
  {
    auto rows = q.Query(ctx,
                        fmt::format("SELECT s.id, s.receipt_no, s.created_at, s.total FROM sales s WHERE {} "
                                    "ORDER BY s.created_at, s.receipt_no",
                                    kExported),
                        from, to);
    if (!rows) return Fail(Wrap(rows.error(), "sales for export"));
    while (rows->Next()) {
      std::string id;
      ExportSaleRow r;
      int64_t total = 0;
      if (auto st = rows->Scan(id, r.ReceiptNo, r.CreatedAt, total); !st) {
        return Fail(Wrap(st.error(), "scan export sale"));
      }
      r.Total = Money::FromMinor(total);
      // The position has to be taken before the push: out.size() is the index the row is about to
      // get.
      at.emplace(std::move(id), out.size());
      out.push_back(std::move(r));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sales for export"));
  }
  if (out.empty()) return out;

  // Both batches select by the same window, joined to the sale, rather than
  // by a list of ids: one query each however long the range.
  {
    // Lines of one sale at the same rate become one row: nets of 500 and 250 at 2000 give a single
    // 750. The descending rate is what puts the highest rate first in TaxLines, since rows are
    // appended as they arrive.
    auto rows = q.Query(ctx,
                        fmt::format("SELECT l.sale_id, l.tax_rate_bp, COALESCE(SUM(l.total_before_tax), 0), "
                                    "COALESCE(SUM(l.tax_amount), 0) FROM sale_lines l JOIN sales s ON s.id = l.sale_id "
                                    "WHERE {} GROUP BY l.sale_id, l.tax_rate_bp ORDER BY l.sale_id, l.tax_rate_bp DESC",
                                    kExported),
                        from, to);
    if (!rows) return Fail(Wrap(rows.error(), "export sale tax lines batch"));
    while (rows->Next()) {
      std::string id;
      int64_t rate = 0, net = 0, tax = 0;
      if (auto st = rows->Scan(id, rate, net, tax); !st) return Fail(Wrap(st.error(), "scan export tax line"));
      // The queries share no transaction of this method's own, so a sale may enter the range after
      // the first one ran; its lines find no position here and are dropped.
      if (auto it = at.find(id); it != at.end()) {
        out[it->second].TaxLines.push_back({rate, Money::FromMinor(net), Money::FromMinor(tax)});
      }
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  {
    // Change is taken off each payment before summing, and several payments by one method merge
    // into one: 5000 tendered with 500 change counts as 4500.
    auto rows = q.Query(ctx,
                        fmt::format("SELECT p.sale_id, p.method_id, COALESCE(SUM(p.amount - p.change_given), 0) "
                                    "FROM payments p JOIN sales s ON s.id = p.sale_id WHERE {} "
                                    "GROUP BY p.sale_id, p.method_id ORDER BY p.sale_id, p.method_id",
                                    kExported),
                        from, to);
    if (!rows) return Fail(Wrap(rows.error(), "export sale payments batch"));
    while (rows->Next()) {
      std::string id, method;
      int64_t amount = 0;
      if (auto st = rows->Scan(id, method, amount); !st) return Fail(Wrap(st.error(), "scan export payment"));
      if (auto it = at.find(id); it != at.end()) {
        out[it->second].Payments.push_back({std::move(method), Money::FromMinor(amount)});
      }
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  return out;
}

Result<std::vector<ExportStockRow>> ExportRepo::StockForExport(const Context& ctx, db::Querier& q) const {
  // The stock levels' variant rows are the export's variant rows: active
  // variants of active, tracked items, in item, variant, location order.
  auto levels = stock::StockRepo().ListStockLevels(ctx, q);
  if (!levels) return Fail(levels.error());
  std::vector<ExportStockRow> out;
  out.reserve(levels->size());
  for (const auto& v : *levels) {
    // The values are matched to ExportStockRow by position, so this list must follow the order of
    // its fields; two swapped strings would still compile.
    out.push_back({v.ItemID, v.Name, v.SKU, v.VariantID, v.VariantName, v.LocationID, v.LocationName, v.CurrentQty,
                   v.ReorderLevel});
  }
  return out;
}

}  // namespace cv::analytics
