// "POST /api/print/kitchen": the kitchen tickets of a stored sale printed
// again, for every station or one. Open to every signed-in user (kitchens
// reprint); the audit row names who asked. Only tickets: never the drawer.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/kitchen/kitchen_screens.h"
#include "internal/pages/papers/kitchen_print.h"
#include "platform/http/http.h"

namespace cv::pages::kitchen {

namespace {

// As long as a ticket send may take.
constexpr auto kKitchenSendLimit = std::chrono::seconds(15);

// Checks the form, prints, writes the audit row, updates the sale's mark and only then answers, so
// the record and the mark are dealt with before the client hears the outcome.
void kitchenPrintRoute(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string receipt(TrimSpace(r.FormValue("receipt_no")));
  std::string station(TrimSpace(r.FormValue("station_id")));
  std::string locale = l10n::ResolveLocale(w, r);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // Sends the status and the body together, so it may run only once per request and after the
  // Content-Type is set.
  auto answer = [&](int status, std::string_view key) {
    w.WriteHeader(status);
    std::string text = EscapeHTML(l10n::T(locale, key).str());
    w.Write(status == 200 ? "<span>✓ " + text + "</span>" : "<span class=\"muted\">✗ " + text + "</span>")
        .Ignore("the client hung up; there is no one left to answer");
  };
  if (receipt.empty()) return answer(400, "kitchen.print.no_receipt");
  // A setting that cannot be read is answered like one that is off.
  auto enabled = papers::kitchenPrintingEnabledChecked(r.context(), deps);
  if (!enabled || !*enabled) return answer(400, "kitchen.print.off");
  std::string actor = auth::UserID(r);
  // The limit covers the sending alone. The audit below uses the request's own context, so a send
  // that ran out of time can still be recorded.
  auto [ctx, cancel] = WithTimeout(r.context(), kKitchenSendLimit);
  auto printed = papers::printKitchenFiltered(ctx, deps, receipt, actor, station, nullptr);
  cancel();
  // No failures is not enough: a station with nothing to print has zero targets and is recorded as
  // not ok.
  bool ok = printed && printed->failures.empty() && printed->targets > 0;
  {
    std::string at = FormatRFC3339UTC(clock::Now());
    if (auto st = audit::AuditRepo().InsertAudit(
            r.context(), *deps.Db,
            {.ActorID = actor, .EntityType = "sale", .EntityID = receipt, .Action = "kitchen_printed", .CreatedAt = at},
            nlohmann::json{{"ok", ok}, {"station_id", station}});
        !st)
      logging::L().Warnf("audit kitchen_printed: {}", st.error());
  }
  // Any failure marks the sale, and a success clears the mark only when every station was asked
  // for, since one station's success says nothing about the others. With zero targets nothing was
  // tried, so the mark stays as it was.
  if (!printed || printed->targets > 0) {
    if (!ok) {
      papers::markKitchenPrintFailed(deps, receipt, true);
    } else if (station.empty()) {
      papers::markKitchenPrintFailed(deps, receipt, false);
    }
  }
  // This check comes before the ones below because they read the result, which an error does not
  // have.
  if (!printed) {
    logging::L().Warnf("[kitchen-print] {}: {}", receipt, printed.error());
    return answer(502, "kitchen.print.failed");
  }
  if (printed->targets == 0) return answer(400, "kitchen.print.station_nothing_to_send");
  if (printed->failures.empty()) return answer(200, "kitchen.print.done");
  // One failure among two targets is partial; two among two, or one of one, falls through to
  // failed.
  if (static_cast<int>(printed->failures.size()) < printed->targets) return answer(502, "kitchen.print.partial");
  answer(502, "kitchen.print.failed");
}

}  // namespace

// The handler holds deps by reference, so deps must outlive the router.
void registerKitchenPrintAPI(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/print/kitchen", [&deps](http::ResponseWriter& w, http::Request& r) { kitchenPrintRoute(w, r, deps); },
      auth::RoutePolicy{.board = auth::Board::kAction});
}

}  // namespace cv::pages::kitchen
