// The status bar's warning that the cloud refuses the shop's archived
// end-of-day reports: while the shop keeps its reports in the cloud, the
// cloud has refused them and some still wait, staff who run the end of day
// see how many wait and reach the retention card from it.

#include "internal/auth/router.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/report_retention.h"
#include "internal/pages/reportscreens/eod_routes.h"
#include "internal/render/render.h"
#include "platform/http/http.h"

namespace cv::pages::reportscreens {

void registerReportArchiveChip(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/report-archive-chip",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("Cache-Control", "no-store");
        if (!deps.Db || !canPerform(deps, r, "eod_report")) return w.WriteHeader(200);
        const Context& ctx = r.context();
        auto mode = readReportRetentionMode(ctx, deps);
        if (!mode) {
          logging::L().Errorf("report archive chip: {}", mode.error());
          return w.WriteHeader(200);
        }
        const reportArchiveCloudStatus status = loadReportArchiveCloudStatus(ctx, deps, *mode);
        if (!status.Show || !status.Refused || status.Pending <= 0) return w.WriteHeader(200);
        const std::string locale = l10n::RequestLocale(r);
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        render::RenderPartial(
            "ui/partials/report_archive_chip.html",
            tmpl::Value(tmpl::Map{
                {"Pending", tmpl::Value(status.Pending)},
                {"label", tmpl::Value(l10n::TM(locale, "status.report_archive_refused.label",
                                               {{"count", msgfmt::Value(status.Pending)}}))}}))(w, r);
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages::reportscreens
