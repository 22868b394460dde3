#pragma once
// The end-of-day routes: run the close now, reprint an archived Z report,
// download a Z report of a date range, save the end-of-day settings; and the
// report archive's routes: its download and the retention mode. Every one
// needs "eod_report", with a manager's PIN as step-up.

#include <optional>
#include <string>
#include <string_view>

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::reportscreens {


// "POST /reports/eod/x-report" and "POST /api/reports/eod/x-report/print" first,
// then "POST /api/reports/eod/run", "/print/{period}", "/range" and
// "POST /api/settings/eod".
void registerEODAPI(auth::Router& router, const Deps& deps);
// "POST /api/settings/report-retention" and "POST /api/reports/archive/export".
void registerReportArchiveAPI(auth::Router& router, const Deps& deps);
// "GET /ui/report-archive-chip": for staff with "eod_report" while the shop
// keeps its reports in the cloud, the cloud has refused them and some wait,
// the status bar's link to the retention card with their count; else empty.
void registerReportArchiveChip(auth::Router& router, const Deps& deps);

// The refusal of a pair of "from" and "to" dates (text of the 400 answer),
// checked in the order the routes state; nothing when both are good.
// max_days bounds the span; format (when given) must be "csv" or "json" and
// is checked after the order of the dates.
std::optional<std::string> eodDateRangeRefusal(std::string_view from, std::string_view to, int max_days,
                                               const std::optional<std::string_view>& format = std::nullopt);


}  // namespace cv::pages::reportscreens
