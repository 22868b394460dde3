/*
 * Shows the running figures of an open shift, as JSON or as an HTML partial, without closing it.
 * The handler settles on one shift, checks the reports right and only then reads the report, which
 * one of two mappers turns into the form the client wants. Errors on the way are answered through
 * writeXReportError, which the print routes share, while a failed render gets a plain text answer.
 * Registering the report route also registers the two print routes, so one call sets up all three.
 */
#include "internal/pages/shifts/shift_x_report.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/dateformat.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/ordered_json.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/shifts/shifts_api.h"
#include "internal/reports/reports_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/page_response.h"
#include "platform/http/http.h"
#include "platform/http/json.h"
#include "platform/template/template.h"

namespace cv::pages::shifts {

// Both are defined in shift_papers.cpp. A signature changed there has to be changed here too, or
// the link fails.
void registerShiftXReportPrint(auth::Router& router, const Deps& deps);
void registerShiftCloseSlipPrint(auth::Router& router, const Deps& deps);

namespace {

constexpr int64_t kXFormLimit = 4096;
// Longest register id taken from the form, in bytes after trimming.
constexpr size_t kRegisterMax = 128;

// Keeps the count-and-total blocks of the JSON answer in one shape, with the total in minor units.
ojson countTotal(int64_t count, int64_t total) { return ojson{{"count", count}, {"total_minor", total}}; }

ojson toXReportDTO(const reports::XReport& x) {
  ojson tenders = ojson::array();
  for (const auto& m : x.Methods) {
    tenders.push_back({{"method_id", m.MethodID},
                       {"name", m.Name},
                       {"type", m.Type},
                       {"in_minor", m.In},
                       {"refunded_minor", m.Refunded},
                       {"net_minor", m.Net},
                       {"tips_minor", m.Tips}});
  }
  ojson adjustments = ojson::array();
  for (const auto& a : x.Cash.Adjustments) {
    adjustments.push_back(
        {{"type", a.Type}, {"reason", a.Reason}, {"amount_minor", a.Amount}, {"at", xISOTime(a.At)}});
  }
  ojson operators = ojson::array();
  for (const auto& o : x.NoSaleOperators) {
    operators.push_back({{"cashier_id", o.CashierID}, {"display_name", o.DisplayName}, {"count", o.Count}});
  }
  ojson j;
  j["shift_id"] = x.Shift.ID;
  j["register_id"] = x.Shift.RegisterID;
  j["register_name"] = x.RegisterName;
  j["cashier_id"] = x.Shift.CashierID;
  j["cashier_name"] = x.CashierName;
  j["opened_at"] = xISOTime(x.Shift.OpenedAt);
  j["generated_at"] = xISOTime(x.GeneratedAt);
  // The currency is the active one at the time of the answer, not a value held in the report.
  j["currency"] = l10n::ActiveCurrency().Code;
  j["sales"] = ojson{{"count", x.SalesCount}, {"gross_minor", x.SalesGross}, {"voucher_only_count", x.SalesVoucherOnly}};
  j["returns"] = countTotal(x.ReturnsCount, x.ReturnsTotal);
  j["net_minor"] = x.Net;
  j["tax_minor"] = x.Tax;
  j["voids"] = countTotal(x.VoidsCount, x.VoidsTotal);
  j["cleared_baskets"] = countTotal(x.ClearedBasketsCount, x.ClearedBasketsTotal);
  j["vouchers_issued"] = countTotal(x.VouchersIssuedCount, x.VouchersIssued);
  // The arrays built above are moved into the answer here and below, so they must not be read
  // afterwards.
  j["tenders"] = std::move(tenders);
  j["cash"] = ojson{{"opening_minor", x.Cash.Opening},
                    {"cash_sales_minor", x.Cash.CashSales},
                    {"tips_held_out_minor", x.Cash.TipsHeldOut},
                    {"voids_handed_back_minor", x.Cash.VoidsHandedBack},
                    {"adjustments_total_minor", x.Cash.AdjustmentsTotal},
                    {"expected_minor", x.Cash.Expected},
                    {"adjustments", std::move(adjustments)}};
  j["no_sale"] = ojson{{"count", x.NoSale}, {"operators", std::move(operators)}};
  j["first_receipt"] = x.FirstReceipt;
  j["last_receipt"] = x.LastReceipt;
  return j;
}

// The keys are the names the partial reads, so renaming one means changing the template as well.
// Unlike the JSON answer, times are passed on as stored and not converted by xISOTime.
tmpl::Value xReportValue(const reports::XReport& x) {
  tmpl::List methods, adjustments, operators;
  for (const auto& m : x.Methods) {
    methods.push_back(tmpl::Map{{"Name", tmpl::Value(m.Name)},
                                {"In", tmpl::Value(m.In)},
                                {"Refunded", tmpl::Value(m.Refunded)},
                                {"Net", tmpl::Value(m.Net)},
                                {"Tips", tmpl::Value(m.Tips)}});
  }
  for (const auto& a : x.Cash.Adjustments) {
    adjustments.push_back(tmpl::Map{{"Type", tmpl::Value(a.Type)},
                                    {"Reason", tmpl::Value(a.Reason)},
                                    {"Amount", tmpl::Value(a.Amount)},
                                    {"At", tmpl::Value(a.At)}});
  }
  for (const auto& o : x.NoSaleOperators) {
    operators.push_back(tmpl::Map{{"DisplayName", tmpl::Value(o.DisplayName)}, {"Count", tmpl::Value(o.Count)}});
  }
  // VoidsHandedBack is only a flag that there is such an amount; the amount itself goes under
  // VoidsOut with its sign turned. A stored 300 gives true and -300, a stored 0 gives false and 0.
  return tmpl::Value(tmpl::Map{
      {"ShiftID", tmpl::Value(x.Shift.ID)},
      {"RegisterName", tmpl::Value(x.RegisterName)},
      {"CashierName", tmpl::Value(x.CashierName)},
      {"OpenedAt", tmpl::Value(x.Shift.OpenedAt)},
      {"GeneratedAt", tmpl::Value(x.GeneratedAt)},
      {"SalesCount", tmpl::Value(x.SalesCount)},
      {"SalesVoucherOnly", tmpl::Value(x.SalesVoucherOnly)},
      {"SalesGross", tmpl::Value(x.SalesGross)},
      {"ReturnsCount", tmpl::Value(x.ReturnsCount)},
      {"ReturnsTotal", tmpl::Value(x.ReturnsTotal)},
      {"Net", tmpl::Value(x.Net)},
      {"Tax", tmpl::Value(x.Tax)},
      {"VoidsCount", tmpl::Value(x.VoidsCount)},
      {"VoidsTotal", tmpl::Value(x.VoidsTotal)},
      {"ClearedCount", tmpl::Value(x.ClearedBasketsCount)},
      {"ClearedTotal", tmpl::Value(x.ClearedBasketsTotal)},
      {"VouchersIssuedCount", tmpl::Value(x.VouchersIssuedCount)},
      {"VouchersIssued", tmpl::Value(x.VouchersIssued)},
      {"Methods", tmpl::Value(std::move(methods))},
      {"Opening", tmpl::Value(x.Cash.Opening)},
      {"CashSales", tmpl::Value(x.Cash.CashSales)},
      {"TipsHeldOut", tmpl::Value(x.Cash.TipsHeldOut)},
      {"VoidsHandedBack", tmpl::Value(x.Cash.VoidsHandedBack != 0)},
      {"VoidsOut", tmpl::Value(-x.Cash.VoidsHandedBack)},
      {"Adjustments", tmpl::Value(std::move(adjustments))},
      {"AdjustmentsTotal", tmpl::Value(x.Cash.AdjustmentsTotal)},
      {"Expected", tmpl::Value(x.Cash.Expected)},
      {"NoSale", tmpl::Value(x.NoSale)},
      {"NoSaleOperators", tmpl::Value(std::move(operators))},
      {"FirstReceipt", tmpl::Value(x.FirstReceipt)},
      {"LastReceipt", tmpl::Value(x.LastReceipt)},
  });
}

void showXReport(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.LimitBody(kXFormLimit);
  if (!r.ParseForm()) {
    return writeXReportError(w, r, 400, "invalid_request", "shifts.x_report.invalid_request", std::nullopt);
  }
  std::string requested(TrimSpace(r.post_form().Get("register")));
  std::string pin(TrimSpace(r.post_form().Get(kOverridePINField)));
  // Only the length is checked. A register id that matches no open shift ends in the 404 below.
  if (requested.size() > kRegisterMax) {
    return writeXReportError(w, r, 400, "invalid_register", "shifts.x_report.invalid_register", std::nullopt);
  }
  auto open = tills::ShiftsRepo().ListOpenShifts(r.context(), *deps.Db);
  if (!open) return writeXReportError(w, r, 500, "x_report_failed", "shifts.x_report.failed", open.error());
  // The shift is picked before the right is checked, because the PIN prompt names its register and
  // has to carry it along.
  auto picked = pickXShift(*open, requested, xTillRegister(r.context(), deps));
  if (!picked) return writeXReportError(w, r, 404, "no_open_shift", "shifts.x_report.no_open_shift", std::nullopt);
  auto check = checkOrElevate(deps, r, "reports", pin);
  if (check.Outcome == elevationOutcome::kRefused) {
    if (wantsJSON(r)) {
      // As on the print routes, only the status tells a lockout (429) from a plain refusal (403).
      bool locked = check.Err && Is(*check.Err, auth::ErrTooManyAttempts);
      return writeXReportError(w, r, locked ? 429 : 403, "manager_pin_required",
                               "common.error.manager_or_admin_required", std::nullopt);
    }
    // Carries the register that was picked, even if the client named none. Without it the request
    // repeated with a PIN would choose afresh, and could land on another register where a shift
    // has just opened.
    const elevationHiddenField hidden[] = {{"register", picked->RegisterID}};
    return renderElevationPrompt(
        w, r, "/shifts/x-report", "#x-report-body",
        l10n::Tf(l10n::RequestLocale(r), "elevation.summary.x_report", picked->RegisterName), hidden, check);
  }
  auto x = reports::ReportsRepo().ShiftXReport(r.context(), *deps.Db, picked->ShiftID, clock::Now());
  if (!x) {
    // A shift that was listed a moment ago but is no longer found is answered like one that is not
    // open, not as a server error.
    if (Is(x.error(), db::ErrNoRows)) {
      return writeXReportError(w, r, 404, "no_open_shift", "shifts.x_report.no_open_shift", std::nullopt);
    }
    return writeXReportError(w, r, 500, "x_report_failed", "shifts.x_report.failed", x.error());
  }
  // Closed between the listing and the read: an old report would mislead.
  if (!x->Shift.Open) return writeXReportError(w, r, 404, "no_open_shift", "shifts.x_report.no_open_shift", std::nullopt);
  if (wantsJSON(r)) return http::WriteData(w, 200, toXReportDTO(*x));
  // The id is escaped as a path segment, so a slash in it cannot change which route the print
  // button calls.
  tmpl::Map data{{"R", xReportValue(*x)},
                 {"PrintURL", tmpl::Value("/api/shifts/" + http::PathEscape(x->Shift.ID) + "/x-report/print")}};
  auto html = renderPartialText(w, r, "ui/partials/shift_x_report.html", "shift_x_report.html",
                                tmpl::Value(std::move(data)));
  // The page is held as text and written only after rendering succeeded, so a failure can still be
  // answered with status 500.
  if (!html) {
    logging::L().Errorf("x report: render: {}", html.error());
    return http::PlainError(w, "x report could not be shown", 500);
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

// Gives the register id set for this till, or an empty string if it is unset, cannot be read or
// has no source. A failed read is not reported, so the caller simply goes on without a preferred
// register.
std::string xTillRegister(const Context& ctx, const Deps& deps) {
  // Starts as a successful but empty result, which is what remains when there is neither a
  // settings store nor a database. The store is preferred to a direct read.
  Result<std::optional<std::string>> v = std::optional<std::string>();
  if (deps.Settings) {
    v = deps.Settings->Get(ctx, "sync.till_register_id");
  } else if (deps.Db) {
    v = settings::SettingsRepo(*deps.Db).Get(ctx, *deps.Db, "sync.till_register_id");
  }
  if (!v || !*v) return {};
  return std::string(TrimSpace(**v));
}

// A requested register is binding: without an open shift there, the result is empty. The till's
// own register is only a preference, after which the shift opened last is taken. With shift A
// opened at 08:00 on R1 and B at 09:00 on R2, asking for R3 gives nothing, a till set to R1 gives
// A, and no request with an unset till gives B.
std::optional<tills::OpenShift> pickXShift(const std::vector<tills::OpenShift>& open, std::string_view requested,
                                           std::string_view till_register) {
  auto of = [&](std::string_view reg) -> std::optional<tills::OpenShift> {
    for (const auto& s : open) {
      if (s.RegisterID == reg) return s;
    }
    return std::nullopt;
  };
  if (!requested.empty()) return of(requested);
  if (!till_register.empty()) {
    if (auto s = of(till_register)) return s;
  }
  const tills::OpenShift* best = nullptr;
  for (const auto& s : open) {
    // Equal opening times are settled by the larger ShiftID, so the choice does not depend on the
    // order of the list.
    if (!best || s.OpenedAt > best->OpenedAt || (s.OpenedAt == best->OpenedAt && s.ShiftID > best->ShiftID)) best = &s;
  }
  return best ? std::optional<tills::OpenShift>(*best) : std::nullopt;
}

// A time that cannot be parsed is returned as stored, so one odd value does not spoil the whole
// report.
std::string xISOTime(std::string_view stored) {
  auto t = l10n::ParseStoredTime(stored);
  return t ? FormatRFC3339UTC(t->time) : std::string(stored);
}

// The last argument is fixed, so errors of the close slip print are passed on under "x report"
// too.
void writeXReportError(http::ResponseWriter& w, http::Request& r, int status, std::string_view code,
                       std::string_view key, const std::optional<Error>& cause) {
  writeReportError(w, r, status, code, key, cause, "x report");
}

// deps is captured by reference and must outlive the router. The print routes are registered from
// here, so registering them elsewhere as well would add them twice.
void registerShiftXReport(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /shifts/x-report", [&deps](http::ResponseWriter& w, http::Request& r) { showXReport(w, r, deps); },
      auth::kSignedInRoute);
  registerShiftXReportPrint(router, deps);
  registerShiftCloseSlipPrint(router, deps);
}

}  // namespace cv::pages::shifts
