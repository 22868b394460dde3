// The day-end tab of the reports page: the recently archived end-of-day
// reports with their figures and breakdowns, and the controls that call the
// end-of-day routes (day X report, run, reprint, range export, settings).
// The tab only reads; each route checks its own rights.
#include <string>
#include <vector>

#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/pages/papers/eod_late_note.h"
#include "internal/pages/papers/eod_paper.h"
#include "internal/pages/papers/order_types.h"
#include "internal/pages/reportscreens/reports_tabs.h"
#include "internal/reports/reports_repo.h"
#include "internal/render/render.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/stored_setting.h"
#include "platform/http/http.h"

namespace cv::pages::reportscreens {

namespace {

using tmpl::List;
using tmpl::Map;
using tmpl::Value;

// Other kinds of archived report take places among these.
constexpr int kArchiveRows = 14;

// Turns the late-entry view into template data. The amounts and flags pass through as they come;
// the locale serves only the till labels, through the T lambda. The map keys are plain strings, so
// renaming one here without the template that reads it goes unseen by the compiler.
Value lateNoteValue(const papers::eodLateView& v, std::string_view locale) {
  auto T = [&](std::string_view key) { return l10n::T(locale, key).str(); };
  return Map{{"EarliestOrigin", Value(v.EarliestOrigin)},
             {"HasSales", Value(v.HasSales)},
             {"HasRefunds", Value(v.HasRefunds)},
             {"HasCleared", Value(v.HasCleared)},
             {"HasNoSale", Value(v.HasNoSale)},
             {"HasPerTillEarliest", Value(v.HasPerTillEarliest)},
             {"ClearedAsCount", Value(v.ClearedAsCount)},
             {"Tills", templateList(v.Tills, [&](const papers::eodLateTillView& t) {
                return Map{{"Label", Value(papers::lateTillLabel(T, t.ShortID, t.Name))},
                           {"ShortID", Value(t.ShortID)},
                           {"Entries", Value(t.Entries)},
                           {"Gross", Value(t.Gross)},
                           {"SalesCount", Value(t.SalesCount)},
                           {"RefundCount", Value(t.RefundCount)},
                           {"RefundTotal", Value(t.RefundTotal)},
                           {"ClearedCount", Value(t.ClearedCount)},
                           {"ClearedTotal", Value(t.ClearedTotal)},
                           {"NoSaleCount", Value(t.NoSaleCount)},
                           {"EarliestOrigin", Value(t.EarliestOrigin)}};
              })}};
}

// Builds the fiscal device block, setting the device's own slip total beside the count of tenders
// the tills recorded for it, so that Match can show whether the two agree.
Value fiscalValue(const reports::FiscalDeviceWindow& f) {
  std::string znos;
  // The separator is left out while the string is still empty, so numbers 41 and 42 become "41,
  // 42" and a single 41 stays "41".
  for (int64_t z : f.ZNos) znos += (znos.empty() ? "" : ", ") + std::to_string(z);
  // The tills' tenders count here too: with a device total of 0 but 3 tenders on the tills, the
  // block is not empty, and Match is false, so the difference stays visible.
  bool empty = f.Total == 0 && f.TillOKCTenders == 0 && f.ZNos.empty();
  return Map{{"Empty", Value(empty)},           {"Serial", Value(f.Serial)},
             {"Maker", Value(f.Maker)},         {"ZNos", Value(znos)},
             {"ZMultiple", Value(f.ZNos.size() > 1)}, {"MaliFis", Value(f.MaliFis)},
             {"IadeFisi", Value(f.IadeFisi)},   {"BilgiFisi", Value(f.BilgiFisi)},
             {"Other", Value(f.Other)},         {"Total", Value(f.Total)},
             {"TillTenders", Value(f.TillOKCTenders)}, {"Match", Value(f.Total == f.TillOKCTenders)}};
}

// One archived report as the tab shows it: the period alone, unless the
// user may see the figures and the content decodes.
Map eodRowValue(const reports::ArchivedReportRow& row, bool figures, std::string_view locale) {
  // These two keys are present in each row, whatever the rights or the state of the content.
  Map m{{"Period", Value(row.Period)}, {"ZNumber", Value(row.ZNumber)}};
  // Leaving before the decode keeps the figures out of the template data altogether, rather than
  // relying on the template to hide them.
  if (!figures) return m;
  auto decoded = reports::DecodeEODReport(row.Content);
  // Content that does not decode still gives a row, without the Decoded key, so one bad archive
  // entry does not cost the user the list.
  if (!decoded) return m;
  const reports::EODReport& rep = *decoded;
  int64_t tips = 0;
  for (const auto& t : rep.Tips) tips += t.Amount;
  // The display form is taken before the breakdown flag is worked out, so the flag follows the
  // list that will be shown and not the raw one in the report.
  auto order_types = papers::eodOrderTypesForDisplay(rep.OrderTypes);
  auto late = papers::eodLateNoteView(rep.LateEntries);
  // One filled section is enough. Tips and a cash variance do not count here, as they have keys of
  // their own: a report with only those has HasBreakdown false.
  bool breakdown = !rep.ArticleGroups.empty() || !rep.Articles.empty() || !rep.Operators.empty() ||
                   !order_types.empty() || rep.FiscalDevice.has_value() || rep.NoSaleCount > 0 || late.has_value();
  m.insert_or_assign("Decoded", Value(true));
  m.insert_or_assign("Net", Value(rep.Net));
  m.insert_or_assign("Sales", Value(rep.SalesCount));
  // False covers two cases: the cash was reconciled with no difference, or the report holds no
  // reconciliation at all.
  m.insert_or_assign("HasVariance", Value(rep.CashReconciliation && rep.CashReconciliation->Variance != 0));
  m.insert_or_assign("Tips", Value(tips));
  // The range ends are passed on only for a report that names no single day.
  if (rep.Day.empty()) {
    m.insert_or_assign("From", Value(rep.From));
    m.insert_or_assign("To", Value(rep.To));
  }
  m.insert_or_assign("HasBreakdown", Value(breakdown));
  // Shared by article groups and articles, which differ only in where the name comes from. Amounts
  // go out as minor units, so the template has to format them; the quantity is a double and may be
  // fractional.
  auto money_row = [](std::string name, double qty, money::Money net, money::Money gross) {
    return Map{{"Name", Value(std::move(name))},
               {"Qty", Value(qty)},
               {"Net", Value(net.Minor())},
               {"Gross", Value(gross.Minor())}};
  };
  m.insert_or_assign("ArticleGroups", templateList(rep.ArticleGroups, [&](const reports::ArticleGroupSales& g) {
                       return money_row(g.Group, g.Qty, g.Net, g.Gross);
                     }));
  m.insert_or_assign("Articles", templateList(rep.Articles, [&](const reports::ArticleSales& a) {
                       return money_row(a.Name, a.Qty, a.Net, a.Gross);
                     }));
  m.insert_or_assign("Operators", templateList(rep.Operators, [](const reports::OperatorSales& o) {
                       return Map{{"DisplayName", Value(o.DisplayName)},
                                  {"Count", Value(o.Count)},
                                  {"Net", Value(o.Net.Minor())},
                                  {"Gross", Value(o.Gross.Minor())}};
                     }));
  m.insert_or_assign("NoSaleCount", Value(rep.NoSaleCount));
  m.insert_or_assign("NoSaleOperators", templateList(rep.NoSaleOperators, [](const reports::NoSaleOperator& o) {
                       return Map{{"DisplayName", Value(o.DisplayName)}, {"Count", Value(o.Count)}};
                     }));
  m.insert_or_assign("OrderTypes", templateList(order_types, [&](const reports::OrderTypeSales& o) {
                       // The type is reduced to a yes or no: whatever is not exactly "takeaway"
                       // comes out as false.
                       return Map{{"Takeaway", Value(o.OrderType == "takeaway")},
                                  {"Qty", Value(o.Qty)},
                                  {"Net", Value(o.Net.Minor())},
                                  {"Gross", Value(o.Gross.Minor())}};
                     }));
  // The late note and the fiscal block are optional, and their keys are missing, not empty, when
  // the report has none.
  if (late) m.insert_or_assign("LateNote", lateNoteValue(*late, locale));
  if (rep.FiscalDevice) m.insert_or_assign("FiscalDevice", fiscalValue(*rep.FiscalDevice));
  return m;
}

// A failed read and a setting that was never stored both come back as an empty string, so callers
// cannot tell them apart and nothing is logged here.
std::string settingText(const Context& ctx, const Deps& deps, std::string_view key) {
  auto v = readSetting(ctx, deps, key);
  return v && *v ? **v : std::string();
}

}  // namespace

// Gathers the tab's data and renders it. Two rights matter: "reports" opens the content, and
// "eod_report" adds the figures to the rows. Without the first, only the two flags reach the
// template.
void renderEODTab(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  bool manager = canPerform(deps, r, "reports");
  bool can_run = canPerform(deps, r, "eod_report");
  Map data{{"IsManager", Value(manager)}, {"CanRunEOD", Value(can_run)}};
  if (manager) {
    List rows;
    // A failed listing leaves the list empty and the rest of the tab still renders. The kind is
    // checked after the limit is applied, so if 4 of the 14 rows fetched are of another kind, 10
    // are shown.
    if (auto archived = reports::ReportsRepo().ListArchivedReports(ctx, *deps.Db, kArchiveRows)) {
      for (const auto& row : *archived) {
        if (row.Kind == "eod") rows.push_back(eodRowValue(row, can_run, locale));
      }
    }
    data.insert_or_assign("EODRows", Value(std::move(rows)));
    // Only the exact text "true" turns this on; an unset or unreadable setting shows as off.
    data.insert_or_assign("EODEnabled", Value(settingText(ctx, deps, "reports.eod_enabled") == "true"));
    data.insert_or_assign("EODTime", Value(settingText(ctx, deps, "reports.eod_time")));
    data.insert_or_assign("BusinessDayStart", Value(settingText(ctx, deps, "reports.business_day_start")));
    papers::eodArticlePrint print = papers::resolveEODArticlePrintSettings(ctx, deps);
    data.insert_or_assign("ArticlePrintMode", Value(print.Mode));
    data.insert_or_assign("ArticlePrintCap", Value(int64_t{print.Cap}));
    // Depends on the same right that gives the rows their figures, so the two must change
    // together.
    data.insert_or_assign("ColSpan", Value(int64_t{can_run ? 6 : 3}));
    // A day closed already is said beside the button, which then asks
    // nothing: the close would only be refused after its question.
    auto closed = eodClosedToday(ctx, deps);
    if (!closed) logging::L().Warnf("reports: whether today is closed could not be read: {}", closed.error());
    // When the check failed, this is false and the day shows as not closed; the warning above is
    // the only trace.
    data.insert_or_assign("ClosedToday", Value(closed && *closed));
    // A till that joined its main till counts its own trade from the join
    // on, while its drawer still holds what it took before: its Z says so.
    if (eodWindowBooks(ctx, deps).OwnTill) {
      // There are three outcomes: a start set by the floor gives the note, any other start gives
      // none, and a failed lookup gives a warning while the tab renders without the note.
      auto start = eodWindowStartOf(ctx, deps, reports::ReportsRepo());
      if (start && start->ByFloor) {
        data.insert_or_assign("JoinedNote", Value(l10n::Tf(locale, "reports.eod.joined_note",
                                                           l10n::FormatDateTime(l10n::ZonedTime::Local(start->From), locale))));
      } else if (!start) {
        logging::L().Warnf("reports: where the next day close starts could not be read: {}", start.error());
      }
    }
  }
  // RenderPartial returns a handler, which is called at once with this request. The data is moved
  // into it, so nothing may be added to the map after this point.
  render::RenderPartial("ui/partials/reports_tab_eod.html", Value(std::move(data)))(w, r);
}

}  // namespace cv::pages::reportscreens
