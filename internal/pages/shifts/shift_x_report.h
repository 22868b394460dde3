#pragma once
// The shift X report: the figures of an open shift so far, on screen
// ("POST /shifts/x-report") and on paper, and the close slip of a closed
// shift on paper. The helpers here are shared with the shifts page.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/print/printer_config.h"
#include "internal/print/receipt_doc.h"
#include "internal/reports/x_report.h"
#include "internal/tills/shifts_repo.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::shifts {


// The longest shift id a path may carry; a longer one is refused as invalid.
inline constexpr size_t kShiftIDMax = 128;

// This till's register ("sync.till_register_id", trimmed); "" when unset or unreadable.
std::string xTillRegister(const Context& ctx, const Deps& deps);
// The open shift of the requested register (no fallback when it has none);
// else of this till's register; else the one opened last (the greater id on
// a tie). Nothing only when no shift of the asked register (or none at all) is open.
std::optional<tills::OpenShift> pickXShift(const std::vector<tills::OpenShift>& open, std::string_view requested,
                                           std::string_view till_register);
// A stored time as RFC 3339 UTC to the second; as stored when it does not parse.
std::string xISOTime(std::string_view stored);
// The error answer of the X report, print and count routes: a JSON envelope
// with code and translated message, or an alert div. 500s with a cause are logged.
void writeXReportError(http::ResponseWriter& w, http::Request& r, int status, std::string_view code,
                       std::string_view key, const std::optional<Error>& cause);

// The printed name of a tender line: the till's own words for card, cash,
// gift card and voucher; else its name as a message key.
std::string xMethodLabel(std::string_view locale, const reports::XMethodLine& m);
print::ReceiptDoc buildXReportDoc(std::string_view shop_name, std::string_view charset, const reports::XReport& x);
// The figures of a report: totals, tender rows and the footer down to the
// drawer opens and the receipt range.
void appendXFigures(print::ReceiptDoc& doc, std::string_view charset, const reports::XReport& x);
print::ReceiptDoc buildShiftSlipDoc(std::string_view shop_name, std::string_view charset, bool reprint,
                                    const reports::ShiftCloseSlip& slip);
// The id when it is 1 to 64 of [A-Za-z0-9_-], else "h" and 16 hex digits of its SHA-256.
std::string shiftSlipRowSuffix(std::string_view shift_id);

// POST "/shifts/x-report", POST "/api/shifts/{id}/x-report/print" and
// POST "/api/shifts/{id}/close-slip/print".
void registerShiftXReport(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::shifts
