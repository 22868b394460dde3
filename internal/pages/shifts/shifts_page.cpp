/*
 * Serves two signed-in routes: the shifts page, and the denomination count stored with one closed
 * shift. The page gathers its sections through separate reads into one template map, and a read
 * that fails leaves its section empty or zero while the rest still renders. The count route works
 * the other way: the first check that fails ends the request with an error, and a success answers
 * as JSON or as an HTML partial. Both ask for the same right before cash figures are shown, the
 * page by passing a flag to its template, the route by refusing with 403.
 */
#include "internal/pages/shifts/shifts_page.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/ordered_json.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/shifts/shift_x_report.h"
#include "internal/pages/shifts/shifts_api.h"
#include "internal/pos/shifts.h"
#include "internal/pos/till_register.h"
#include "internal/reports/reports_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/tills/registers_repo.h"
#include "internal/tills/shifts_repo.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages::shifts {

namespace {

// Limit handed to ListRecentShifts. Open shifts in its result stay in the history too, so they use
// up rows.
constexpr int kHistoryRows = 20;
// The counted, expected and variance figures are the shop's books, as the X
// report is: staff without the right see when shifts ran, not their cash.
constexpr std::string_view kReportsRight = "reports";

// Shared by the current shift and the history rows, so both offer the template the same keys. The
// cash figures go in for every viewer; ShowCounts is what tells the template whether they may be
// seen.
tmpl::Value summaryValue(const tills::ShiftSummary& s) {
  return tmpl::Value(tmpl::Map{{"ID", tmpl::Value(s.ID)},
                               {"RegisterID", tmpl::Value(s.RegisterID)},
                               {"CashierID", tmpl::Value(s.CashierID)},
                               {"OpenedAt", tmpl::Value(s.OpenedAt)},
                               {"ClosedAt", tmpl::Value(s.ClosedAt)},
                               {"OpeningCash", tmpl::Value(s.OpeningCash)},
                               {"ClosingCash", tmpl::Value(s.ClosingCash)},
                               {"Expected", tmpl::Value(s.Expected)},
                               {"Note", tmpl::Value(s.Note)},
                               {"Open", tmpl::Value(s.Open)},
                               {"Variance", tmpl::Value(s.Variance)}});
}

tmpl::List operatorsValue(const std::vector<reports::NoSaleOperator>& ops) {
  tmpl::List out;
  for (const auto& o : ops) {
    out.push_back(tmpl::Map{{"CashierID", tmpl::Value(o.CashierID)},
                            {"DisplayName", tmpl::Value(o.DisplayName)},
                            {"Count", tmpl::Value(o.Count)}});
  }
  return out;
}

void shiftsPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  tills::ShiftsRepo shifts;
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.shifts").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)}};

  std::optional<tills::ShiftSummary> current;
  // The result has two layers: the read may fail, or succeed and find no open shift. Both leave
  // current empty, and the page then renders as having none open.
  if (auto c = shifts.CurrentOpenShift(ctx, *deps.Db); c && *c) current = **c;
  data["HasOpen"] = tmpl::Value(current.has_value());
  data["Current"] = current ? summaryValue(*current) : tmpl::Value();
  // Tells a count of zero from a count that could not be read. NoSaleCount and NoSaleOperators are
  // set only when this is true, so the template has to test NoSaleOK first.
  bool no_sale_ok = false;
  if (current) {
    if (auto ns = reports::ReportsRepo().NoSaleForShift(ctx, *deps.Db, current->ID)) {
      no_sale_ok = true;
      data["NoSaleCount"] = tmpl::Value(ns->Total);
      data["NoSaleOperators"] = tmpl::Value(operatorsValue(ns->Operators));
    } else {
      logging::L().Errorf("shift no-sale opens: {}", ns.error());
    }
  }
  data["NoSaleOK"] = tmpl::Value(no_sale_ok);

  tmpl::List history;
  bool closed_history = false;
  if (auto recent = shifts.ListRecentShifts(ctx, *deps.Db, kHistoryRows)) {
    for (const auto& s : *recent) {
      tmpl::Map row{{"S", summaryValue(s)}, {"SlipSfx", tmpl::Value(s.Open ? "" : shiftSlipRowSuffix(s.ID))}};
      // Turns true at the first closed row and stays so; a history of open shifts alone leaves it
      // false.
      closed_history = closed_history || !s.Open;
      history.push_back(std::move(row));
    }
  }
  data["History"] = tmpl::Value(std::move(history));
  data["HasClosedHistory"] = tmpl::Value(closed_history);
  // The same right that countDetail enforces, so the page and the route agree on who sees counts.
  data["ShowCounts"] = tmpl::Value(canPerform(deps, r, kReportsRight));

  std::string till_register;
  // An ambiguous register is an expected outcome and is not logged; other errors are. Either way
  // the ID stays empty, which also skips the carried float below.
  if (auto reg = pos::ResolveTillRegisterID(ctx, *deps.Db, settings::SettingsRepo(*deps.Db))) {
    till_register = *reg;
  } else if (!Is(reg.error(), pos::ErrTillRegisterAmbiguous)) {
    logging::L().Errorf("resolve till register: {}", reg.error());
  }
  data["TillRegisterID"] = tmpl::Value(till_register);

  tmpl::List registers;
  if (auto regs = tills::RegistersRepo().ListRegisters(ctx, *deps.Db)) {
    for (const auto& g : *regs) registers.push_back(tmpl::Map{{"ID", tmpl::Value(g.ID)}, {"Name", tmpl::Value(g.Name)}});
  }
  data["Registers"] = tmpl::Value(std::move(registers));

  // In minor units. It stays 0 when the till has no resolved register, the read fails or there is
  // no earlier close, so the form then starts from a zero float.
  int64_t carried = 0;
  if (!till_register.empty()) {
    if (auto f = pos::LastClosedShiftNewFloat(ctx, *deps.Db, till_register); f && *f) carried = (*f)->Minor();
  }
  const auto currency = l10n::ActiveCurrency();
  // The raw minor amount goes out beside its display form: 8000 in a currency with two decimals is
  // shown as 80.00.
  data["CarryForwardMinor"] = tmpl::Value(carried);
  // In the page's own digits, as the amounts beside it; typed back in them,
  // the page's script reads them as ASCII.
  data["CarryForwardDisplay"] =
      tmpl::Value(l10n::LocalizeDigits(l10n::FormatMajorPlain(carried, currency.Decimals), l10n::RequestLocale(r)));
  // A float of zero is still displayed, as 0.00, but is not presented as carried over.
  data["HasCarryForward"] = tmpl::Value(carried > 0);
  // True for those who lack the right, so the PIN field is shown to a cashier and left out for a
  // manager who holds it.
  data["NeedsManagerPIN"] = tmpl::Value(!canPerform(deps, r, "cash_adjustment"));
  data["Decimals"] = tmpl::Value(static_cast<int64_t>(currency.Decimals));
  tmpl::List denominations;
  for (int64_t d : currency.Denominations) {
    denominations.push_back(tmpl::Map{{"Minor", tmpl::Value(d)}});
  }
  data["Denominations"] = tmpl::Value(std::move(denominations));

  // The result itself is kept, because the picker, HasX and the name lookup below each test
  // whether this read succeeded.
  auto open = shifts.ListOpenShifts(ctx, *deps.Db);
  if (!open) logging::L().Errorf("list open shifts: {}", open.error());
  tmpl::List xshifts;
  std::optional<tills::OpenShift> x_default;
  if (open) {
    for (const auto& s : *open) {
      xshifts.push_back(tmpl::Map{{"RegisterID", tmpl::Value(s.RegisterID)},
                                  {"RegisterName", tmpl::Value(s.RegisterName)},
                                  {"CashierName", tmpl::Value(s.CashierName)}});
    }
    // The pick goes by this till's register, not by which shift opened last, so the default here
    // can differ from the current shift above.
    x_default = pickXShift(*open, "", xTillRegister(ctx, deps));
  }
  data["XShifts"] = tmpl::Value(std::move(xshifts));
  // One open shift leaves nothing to choose, so the picker needs at least two.
  data["XShowPicker"] = tmpl::Value(open && open->size() > 1);
  data["XDefaultRegister"] = tmpl::Value(x_default ? x_default->RegisterID : std::string());
  data["HasX"] = tmpl::Value(x_default.has_value() && current.has_value() && open.has_value());

  // The summary carries only IDs. They stand in as names when the open list could not be read or
  // does not hold this shift; otherwise the entry with the same shift ID supplies the real names.
  std::string register_name = current ? current->RegisterID : "", cashier_name = current ? current->CashierID : "";
  if (current && open) {
    for (const auto& s : *open) {
      if (s.ShiftID != current->ID) continue;
      register_name = s.RegisterName;
      cashier_name = s.CashierName;
    }
  }
  data["CurrentRegisterName"] = tmpl::Value(register_name);
  data["CurrentCashierName"] = tmpl::Value(cashier_name);
  renderShellPage(w, r, "ui/pages/shifts.html", tmpl::Value(std::move(data)));
}

// The order of the checks decides the answer: an overlong ID gets 400 whoever asks, then a missing
// right gets 403, and only then is a blank ID or the shift's state looked at.
void countDetail(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string id(TrimSpace(r.PathValue("id")));
  if (id.size() > kShiftIDMax) {
    return writeXReportError(w, r, 400, "invalid_request", "shifts.count_detail.invalid_request", std::nullopt);
  }
  // Checked before the database is read, so the refusal is the same whether or not the shift
  // exists.
  if (!canPerform(deps, r, kReportsRight)) {
    return writeXReportError(w, r, 403, "forbidden", "common.error.manager_or_admin_required", std::nullopt);
  }
  if (id.empty()) return writeXReportError(w, r, 404, "shift_not_closed", "shifts.count_detail.not_closed", std::nullopt);
  auto count = tills::ShiftsRepo().ShiftCount(r.context(), *deps.Db, id);
  if (!count) {
    // An unknown ID and a shift that is still open share one 404. Other errors become a 500 and
    // are the only ones passed on to writeXReportError.
    if (Is(count.error(), tills::ErrShiftNotClosed) || Is(count.error(), db::ErrNoRows)) {
      return writeXReportError(w, r, 404, "shift_not_closed", "shifts.count_detail.not_closed", std::nullopt);
    }
    return writeXReportError(w, r, 500, "count_detail_failed", "shifts.count_detail.failed", count.error());
  }
  auto reading = pos::ReadCountProtocol(count->Protocol);
  if (wantsJSON(r)) {
    ojson entries = ojson::array();
    for (const auto& l : reading.Lines) {
      entries.push_back({{"denomination_minor", l.Denomination.Minor()},
                         {"count", l.Pieces},
                         {"line_total_minor", l.Total.Minor()}});
    }
    // Amounts are in minor units. The readable field is the inverse of the flag the partial
    // receives as Unreadable.
    return http::WriteData(w, 200,
                           ojson{{"shift_id", count->ShiftID},
                                 {"opened_at", xISOTime(count->OpenedAt)},
                                 {"closed_at", xISOTime(count->ClosedAt)},
                                 {"currency", l10n::ActiveCurrency().Code},
                                 {"recorded", reading.Recorded},
                                 {"readable", !reading.Unreadable},
                                 {"partial", reading.Partial},
                                 {"entries", std::move(entries)},
                                 {"total_minor", reading.Total.Minor()},
                                 {"counted_minor", count->Counted}});
  }
  tmpl::List lines;
  for (const auto& l : reading.Lines) {
    lines.push_back(tmpl::Map{{"Denomination", tmpl::Value(l.Denomination.Minor())},
                              {"Pieces", tmpl::Value(l.Pieces)},
                              {"Total", tmpl::Value(l.Total.Minor())}});
  }
  // Totals are compared only when the whole protocol was read, since a partial one lacks lines and
  // would differ for that reason alone. A full total of 10030 against 10000 counted is a mismatch;
  // a partial 5000 against 100 is not flagged.
  bool mismatch = reading.Recorded && !reading.Unreadable && !reading.Partial && reading.Total.Minor() != count->Counted;
  tmpl::Map data{
      {"C", tmpl::Value(tmpl::Map{{"ShiftID", tmpl::Value(count->ShiftID)},
                                  {"OpenedAt", tmpl::Value(count->OpenedAt)},
                                  {"ClosedAt", tmpl::Value(count->ClosedAt)},
                                  {"Counted", tmpl::Value(count->Counted)}})},
      {"R", tmpl::Value(tmpl::Map{{"Recorded", tmpl::Value(reading.Recorded)},
                                  {"Unreadable", tmpl::Value(reading.Unreadable)},
                                  {"Partial", tmpl::Value(reading.Partial)},
                                  {"Lines", tmpl::Value(std::move(lines))},
                                  {"Total", tmpl::Value(reading.Total.Minor())}})},
      {"Mismatch", tmpl::Value(mismatch)}};
  // Rendered to a string before anything is written, so a template failure can still be answered
  // with a 500.
  auto html = renderPartialText(w, r, "ui/partials/shift_count_detail.html", "shift_count_detail.html",
                                tmpl::Value(std::move(data)));
  if (!html) {
    logging::L().Errorf("shift count: render: {}", html.error());
    return http::PlainError(w, "count could not be shown", 500);
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

// The handlers capture deps by reference, so it must outlive the router's use of them. The routes
// ask only for a signed-in user; finer rights are checked inside the handlers.
void registerShiftsPage(auth::Router& router, const Deps& deps) {
  router.Handle(
      "/shifts", [&deps](http::ResponseWriter& w, http::Request& r) { shiftsPage(w, r, deps); }, auth::kSignedInRoute);
  registerShiftXReport(router, deps);
  router.Handle(
      "GET /ui/shifts/{id}/count", [&deps](http::ResponseWriter& w, http::Request& r) { countDetail(w, r, deps); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::shifts
