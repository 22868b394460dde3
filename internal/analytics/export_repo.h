#pragma once
// The books for a date range as export plug-ins receive them: the archived
// day closes, the completed sales with their tax lines and payments, and the
// current stock levels.
//
// ExportRepo holds nothing: each operation reads on the querier it is given,
// without a transaction of its own. Sales are chosen by their stored local
// date between date(from) and date(to), an empty bound being open, so an
// export and the Z reports of the same days hold the same sales. Nothing is
// logged here: a damaged day close comes back as a warning for the caller.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/money/money.h"
#include "internal/reports/eod_report.h"
#include "internal/reports/reports_repo.h"

namespace cv::analytics {

using money::Money;

struct EODCloseExport {
  int64_t ZNumber = 0;        // "z_number"
  reports::EODReport Report;  // "report"
};

struct EODClosesExport {
  std::vector<EODCloseExport> Closes;  // in the archive's period order
  // One line per archived day close whose content would not decode, for the
  // caller's log; the close is left out.
  std::vector<std::string> Warnings;
};

struct ExportSaleTaxLine {
  int64_t RateBP = 0;  // "rate_bp"
  Money Net;           // "net": the lines' totals before tax
  Money Tax;           // "tax"
  bool operator==(const ExportSaleTaxLine&) const = default;
};

struct ExportSalePayment {
  std::string Method;  // "method": the payment method's id
  Money Amount;        // "amount": less the change given
  bool operator==(const ExportSalePayment&) const = default;
};

struct ExportSaleRow {
  std::string ReceiptNo;                    // "receipt_no"
  std::string CreatedAt;                    // "created_at", as stored
  Money Total;                              // "total"
  std::vector<ExportSaleTaxLine> TaxLines;  // "tax_lines": highest rate first
  std::vector<ExportSalePayment> Payments;  // "payments": by method id
  bool operator==(const ExportSaleRow&) const = default;
};

struct ExportStockRow {
  std::string ItemID;        // "item_id"
  std::string Name;          // "name"
  std::string SKU;           // "sku": the variant's own for a variant row
  std::string VariantID;     // "variant_id", left out when empty
  std::string VariantName;   // "variant_name", left out when empty
  std::string LocationID;    // "location_id"
  std::string LocationName;  // "location_name"
  double CurrentQty = 0;     // "current_qty"
  int64_t ReorderLevel = 0;  // "reorder_level"
  bool operator==(const ExportStockRow&) const = default;
};

// The export's JSON, keys in field order.
void to_json(nlohmann::ordered_json& j, const EODCloseExport& v);
void to_json(nlohmann::ordered_json& j, const ExportSaleTaxLine& v);
void to_json(nlohmann::ordered_json& j, const ExportSalePayment& v);
void to_json(nlohmann::ordered_json& j, const ExportSaleRow& v);
void to_json(nlohmann::ordered_json& j, const ExportStockRow& v);

// The "eod" rows of an archive listing, decoded; other kinds are skipped.
EODClosesExport EODClosesFromArchive(const std::vector<reports::ArchivedReportRow>& rows);

class ExportRepo {
 public:
  // Day closes made on the local days from to to; archive errors unchanged.
  Result<EODClosesExport> EODClosesForExport(const Context& ctx, db::Querier& q, std::string_view from,
                                             std::string_view to) const;
  // Completed sales of type "sale" in the range (refunds and voids never).
  Result<int64_t> CountSalesForExport(const Context& ctx, db::Querier& q, std::string_view from,
                                      std::string_view to) const;
  // The same sales by creation time, then receipt number, in three queries
  // however many there are.
  Result<std::vector<ExportSaleRow>> SalesForExport(const Context& ctx, db::Querier& q, std::string_view from,
                                                    std::string_view to) const;
  // Every stock level of a tracked item (by item name, location name), then
  // of its variants (by item, variant, location).
  Result<std::vector<ExportStockRow>> StockForExport(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::analytics
