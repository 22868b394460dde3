/*
 * Serves the no-sale request in a fixed order: read the body, check the reason, check the
 * permission or the manager's PIN, load the printer settings, kick the drawer, write the record,
 * answer, and tell the plug-ins. Each refusal before the kick returns with the drawer shut and
 * nothing written. After the kick the work runs on a detached context, and a failed record is
 * reported as "not_recorded" rather than as a drawer that stayed shut.
 */
#include "internal/pages/shifts/no_sale.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/shifts/shift_events.h"
#include "internal/pages/shifts/shift_x_report.h"
#include "internal/print/print_job.h"
#include "internal/reports/reports_repo.h"
#include "internal/tills/registers_repo.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/page_response.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages::shifts {

namespace {

constexpr int64_t kNoSaleBodyLimit = 4096;
constexpr size_t kReasonMaxRunes = 200;

struct noSaleRequest {
  std::string ManagerPIN;
  std::string Reason;
};

// An empty body is an opening without a note; anything else must be a JSON
// object sent as JSON, of at most kNoSaleBodyLimit bytes (too_large says
// that it was longer).
std::optional<noSaleRequest> readNoSale(http::Request& r, bool& too_large) {
  r.LimitBody(kNoSaleBodyLimit);
  // Reads one byte past the limit so that a longer body can be told from one that just fits: 4096
  // bytes pass, 4097 are too large.
  auto body = http::ReadAll(r.body(), kNoSaleBodyLimit + 1);
  too_large = !body || static_cast<int64_t>(body->size()) > kNoSaleBodyLimit;
  if (too_large) return std::nullopt;
  noSaleRequest out;
  // Returned before the Content-Type check, so a POST without a body needs no such header.
  if (body->empty()) return out;
  if (r.header().Get("Content-Type").find("application/json") == std::string_view::npos) return std::nullopt;
  // Parsing with exceptions off: malformed text comes back as a discarded value, which the next
  // line turns into a refusal.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // A missing or null field stays empty, a field of another type refuses the whole request, and
  // unknown keys are ignored.
  for (auto [key, field] : {std::pair{"manager_pin", &out.ManagerPIN}, {"reason", &out.Reason}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace

Result<std::string> recordNoSale(const Context& ctx, const Deps&, db::DB& db, reports::NoSaleEvent& e,
                                 bool approved) {
  // Written into the caller's event, so the event row, the audit row and whatever the caller does
  // with the event later share one time.
  if (e.CreatedAt.empty()) e.CreatedAt = FormatRFC3339UTC(clock::Now());
  std::string id;
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    auto got = reports::ReportsRepo().InsertNoSaleEvent(ctx, tx, e);
    if (!got) return Fail(got.error());
    id = *got;
    nlohmann::json details{{"reason", e.Reason}, {"register_id", e.RegisterID}};
    // With approval the approver becomes the actor of the audit row, and the person who asked is
    // handed over separately as e.ActorID below. Without it the asker is the actor.
    audit::AuditRecord rec{.ActorID = approved ? e.ApproverID : e.ActorID,
                           .EntityType = "cash_drawer",
                           .EntityID = id,
                           .Action = "no_sale",
                           .CreatedAt = e.CreatedAt};
    audit::AuditRepo audits;
    return approved ? audits.InsertAuditElevated(ctx, tx, rec, e.ActorID, details)
                    : audits.InsertAudit(ctx, tx, rec, details);
  });
  if (!st) return Fail(st.error());
  // Set only once the transaction has succeeded, so an event that failed to be stored carries no
  // id from here.
  e.ID = id;
  return id;
}

namespace {

void noSale(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  bool too_large = false;
  auto req = readNoSale(r, too_large);
  if (too_large) {
    return http::WriteJSONError(w, 413, "request_too_large", "request body must be at most 4096 bytes");
  }
  if (!req) return http::WriteJSONError(w, 400, "invalid_request", "request body must be a JSON object");
  std::string reason(TrimSpace(req->Reason));
  // Counted after trimming and in characters, not bytes: 200 Arabic letters take 400 bytes in
  // UTF-8 and still pass.
  if (RuneCount(reason) > kReasonMaxRunes) {
    return http::WriteJSONError(w, 400, "reason_too_long", "reason must be at most 200 characters");
  }
  auto check = checkOrElevate(deps, r, "cash_adjustment", TrimSpace(req->ManagerPIN));
  auto user = auth::FromContext(r);
  // An allowed outcome without a signed-in user is refused too, since the record needs somebody to
  // name as its actor. Too many PIN attempts answer 429 instead of 403, under the same error code.
  if (check.Outcome == elevationOutcome::kRefused || (check.Outcome == elevationOutcome::kAllowed && !user)) {
    bool locked = check.Err && Is(*check.Err, auth::ErrTooManyAttempts);
    return http::WriteJSONError(w, locked ? 429 : 403, "manager_pin_required", "manager PIN required");
  }
  auto cfg = papers::printerConfigFor(r.context(), deps);
  if (cfg.err) {
    logging::L().Errorf("no-sale: read printer settings: {}", *cfg.err);
    return http::WriteJSONError(w, 500, "printer_settings_unavailable", "printer settings could not be read");
  }
  // The two configuration errors answer 409, as trying again changes nothing until the printer
  // settings do. Any other failure of the kick is logged and answered 503.
  if (auto st = print::OpenDrawer(r.context(), cfg.config); !st) {
    if (Is(st.error(), print::ErrNoDrawerPrinter)) {
      return http::WriteJSONError(w, 409, "no_drawer_printer",
                                  "no receipt printer is configured to open the cash drawer");
    }
    if (Is(st.error(), print::ErrDrawerUnsupported)) {
      return http::WriteJSONError(w, 409, "drawer_unsupported",
                                  "the configured printer type cannot open a cash drawer");
    }
    logging::L().Warnf("no-sale: drawer kick failed: {}", st.error());
    return http::WriteJSONError(w, 503, "drawer_kick_failed", "the cash drawer could not be opened");
  }
  // The drawer is open: from here the opening is recorded even when the
  // client has gone.
  Context detached;
  std::string register_id = xTillRegister(detached, deps);
  if (register_id.empty()) {
    // When this fails as well, register_id stays empty and the opening still goes on to be
    // recorded, because the drawer is already open.
    if (auto fallback = tills::RegistersRepo().EnsureRegister(detached, *deps.Db)) register_id = *fallback;
  }
  reports::NoSaleEvent event{.RegisterID = register_id,
                             .ActorID = user ? user->ID : check.ActorID,
                             .ApproverID = check.Outcome == elevationOutcome::kApproved ? check.ApproverID : "",
                             .Reason = reason};
  auto id = recordNoSale(detached, deps, *deps.Db, event, check.Outcome == elevationOutcome::kApproved);
  if (!id) {
    logging::L().Errorf("no-sale: drawer opened but not recorded: {}", id.error());
    // The drawer is open all the same: the full disk is named, and the
    // caller is told to note the opening by hand.
    if (db::IsNoSpace(id.error())) {
      return http::WriteJSONError(w, 507, "not_recorded",
                                  localizedText(r, "shifts.no_sale.not_recorded_storage"));
    }
    return http::WriteJSONError(w, 500, "not_recorded", "the drawer opened but the no-sale could not be recorded");
  }
  http::WriteData(w, 200, nlohmann::json{{"id", *id}});
  // Comes after the record is stored, so plug-ins hear only of openings that have an id, and after
  // the answer has been written. The event already holds the time that recordNoSale filled in.
  dispatchTillDrawerNoSale(detached, sale, *id, event);
}

}  // namespace

void registerNoSaleAPI(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  // The handler keeps references to deps and sale, so both must outlive the router.
  router.Handle(
      "POST /api/pos/no-sale",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { noSale(w, r, deps, sale); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::shifts
