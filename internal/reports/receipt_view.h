#pragma once
// The receipts of one business day, a page at a time, each with its lines,
// payments, tips and whether fiscal evidence exists for it: the rows of the
// core view "sales.receipts.v1".
//
// ReceiptViewRepo holds only the fiscal-evidence look-up it was given. A page
// costs three statements (the page, its lines, its payments) while it stays
// within one id list (500). Failures come back wrapped ("list receipt view
// rows: ..."); nothing is logged here.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"

namespace cv::reports {

struct ReceiptViewLine {
  int64_t LineNo = 0;
  std::string ItemID;     // "" when none
  std::string VariantID;  // "" when none
  std::string Name;
  std::string SKU;
  double Quantity = 0;
  int64_t UnitPriceMinor = 0;
  int64_t DiscountMinor = 0;
  int64_t TaxMinor = 0;
  int64_t TotalMinor = 0;
  bool operator==(const ReceiptViewLine&) const = default;
};

struct ReceiptViewPayment {
  std::string MethodID;
  int64_t AmountMinor = 0;  // what the payment kept after change
  int64_t TipMinor = 0;
  bool operator==(const ReceiptViewPayment&) const = default;
};

struct ReceiptViewRow {
  std::string ID;
  std::string ReceiptNo;
  std::string SaleType;      // "sale" or "return"
  std::string BusinessDate;  // the day asked for, on every row
  std::string CreatedAt;     // as stored
  std::string TillID;        // "" for this till's own sales
  std::string CashierID;
  std::string Currency;
  int64_t SubtotalMinor = 0;
  int64_t DiscountMinor = 0;
  int64_t TaxMinor = 0;
  int64_t TotalMinor = 0;
  int64_t TipMinor = 0;  // over all the sale's payments
  bool FiscalSigned = false;
  std::vector<ReceiptViewLine> Lines;
  std::vector<ReceiptViewPayment> Payments;
  bool operator==(const ReceiptViewRow&) const = default;
};

// The view's JSON, keys in field order; empty lists as [].
void to_json(nlohmann::ordered_json& j, const ReceiptViewLine& l);
void to_json(nlohmann::ordered_json& j, const ReceiptViewPayment& p);
void to_json(nlohmann::ordered_json& j, const ReceiptViewRow& r);

struct ReceiptsDay {
  std::string Date;  // YYYY-MM-DD
  Time Start, End;   // [Start, End): one calendar day from the day's start
};
// The business day days_back days before the one now falls in, in the
// process's local time zone: now shifted back by the day's start gives the
// current business date; a day with a clock change lasts 23 or 25 hours.
ReceiptsDay receiptsBusinessDay(Time now, int start_hour, int start_minute, int days_back);

// Which of the given sales have fiscal evidence (a signature or a receipt
// evidence row).
using FiscalEvidenceLookup =
    std::function<Result<std::set<std::string>>(const Context&, db::Querier&, std::span<const std::string>)>;

class ReceiptViewRepo {
 public:
  // Without a look-up no sale reads as signed: the fiscal records are not
  // kept by this build.
  explicit ReceiptViewRepo(FiscalEvidenceLookup fiscal = {}) : fiscal_(std::move(fiscal)) {}

  // Completed sales and returns created in [start, end) by datetime(), in
  // that order then by id, skipping offset and at most limit of them.
  Result<std::vector<ReceiptViewRow>> ListReceiptViewRows(const Context& ctx, db::Querier& q,
                                                          std::string_view business_date, Time start, Time end,
                                                          int limit, int offset) const;

 private:
  FiscalEvidenceLookup fiscal_;
};

}  // namespace cv::reports
