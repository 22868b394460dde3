// "/api/pos/sale/status": a stored sale parked, reopened or voided from the
// sale screen. A void gives the customer's money back on paper, so it needs
// the refund right or a manager's PIN, and on a till that follows a main
// till the main till's word that no till refunded the sale, unless the sale
// never left this till.

#include <optional>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/base/test_switches.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/checkout/main_till_link.h"
#include "internal/pages/errors.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/tender.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/sales/sales_repo.h"
#include "internal/syncstore/sent_mark.h"
#include "platform/http/http.h"

namespace cv::pages::tender {

void handleSaleStatus(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  std::string locale = l10n::ResolveLocale(w, r);
  auto text = http::ReadAll(r.body(), 64 << 10);
  if (!text) return http::PlainError(w, "invalid payload", 400);
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  auto str = [&doc](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!doc.is_object()) return http::PlainError(w, "invalid payload", 400);
  auto sale_id = str("saleId"), status = str("status"), reason = str("reason"), pin = str("override_pin");
  if (!sale_id || !status || !reason || !pin) return http::PlainError(w, "invalid payload", 400);
  if (sale_id->empty() || status->empty()) return http::PlainError(w, "saleId and status required", 400);

  std::string actor = auth::UserID(r);
  std::string blocked;
  if (*status == "voided") {
    elevationCheck check = checkOrElevate(deps, r, "refund", *pin);
    if (check.Outcome == elevationOutcome::kRefused) {
      std::string text = elevationErrorText(locale, check);
      if (text.empty()) text = l10n::T(locale, "common.error.manager_or_admin_required").str();
      return http::PlainError(w, text, 403);
    }
    if (check.Outcome == elevationOutcome::kApproved) {
      blocked = actor;
      actor = check.ApproverID;
    }
    // The customer's card money would stay taken for a sale the books no
    // longer hold: it goes back through a refund.
    if (auto card = pos::CheckVoidGivesNoCardMoneyBack(r.context(), *deps.Db, *sale_id); !card) {
      logging::L().Warnf("[pos-api] sale {} void refused: {}", *sale_id, card.error());
      if (Is(card.error(), pos::ErrVoidOfCardPayment)) {
        return http::PlainError(w, l10n::T(locale, "pos.error.void_paid_by_card").str(), 409);
      }
      return http::PlainError(w, l10n::T(locale, "pos.error.server").str(), 500);
    }
  }
  const bool follows_main = deps.FollowsMainTill(r.context());
  checkout::MainTillLink main(deps);
  // A void of a completed sale gives its money back: on a till that follows
  // a main till it is held there first, against every till's refunds of it,
  // unless no push of this till carried the sale yet: then no other till can
  // know it, and it is voided here alone, the proof read in the void's own
  // transaction. A push that carries it first makes it a void like any other.
  bool held = false;
  std::optional<Status> alone;
  if (*status == "voided" && follows_main) {
    auto current = sales::SalesRepo().SaleStatus(r.context(), *deps.Db, *sale_id);
    if (current && *current == "completed") {
      auto never_sent = [&](db::Querier& q) { return syncstore::RequireNeverSent(r.context(), q, *sale_id); };
      alone = pos::UpdateSaleStatus(r.context(), *deps.Db, *sale_id, *status, actor, blocked, *reason, follows_main,
                                    never_sent);
      if (!*alone && Is(alone->error(), syncstore::ErrSaleSent)) alone.reset();
    }
    if (current && *current == "completed" && !alone) {
      auto hold = main.HoldVoid(r.context(), *sale_id);
      if (!hold) {
        if (answerIfNoSpace(w, r, hold.error(), "pos-api")) return;
        logging::L().Warnf("[pos-api] sale {} void not held on the main till: {}", *sale_id, hold.error());
        if (Is(hold.error(), pos::ErrVoidUnconfirmed)) {
          return http::PlainError(w, l10n::T(locale, "pos.error.void_main_till_unreachable").str(), 503);
        }
        if (Is(hold.error(), pos::ErrMainTillRefusesTill)) {
          return http::PlainError(w, l10n::T(locale, "pos.error.void_main_till_refuses_till").str(), 409);
        }
        if (Is(hold.error(), pos::ErrMainTillRefusedHold)) {
          return http::PlainError(w, l10n::T(locale, "pos.error.void_main_till_refused").str(), 409);
        }
        if (Is(hold.error(), pos::ErrHoldOfAnotherTillsSale)) {
          return http::PlainError(w, l10n::T(locale, "pos.error.void_not_own_sale").str(), 403);
        }
        if (Is(hold.error(), pos::ErrSaleHasRefunds)) {
          return http::PlainError(w, l10n::T(locale, "pos.error.void_has_refunds").str(), 409);
        }
        if (Is(hold.error(), pos::ErrSaleStatusTransition)) {
          return http::PlainError(w, l10n::T(locale, "pos.error.sale_status_transition").str(), 409);
        }
        return http::PlainError(w, l10n::T(locale, "pos.error.server").str(), 500);
      }
      held = true;
      // A till stopped here leaves its hold, which its next start settles.
      FaultPoint("void.after_hold");
    }
  }
  auto st = alone ? *alone
                  : pos::UpdateSaleStatus(r.context(), *deps.Db, *sale_id, *status, actor, blocked, *reason,
                                          follows_main);
  if (!st && held) main.ReleaseVoid(Context::Background(), *sale_id);
  if (!st) {
    if (answerIfNoSpace(w, r, st.error(), "pos-api")) return;
    logging::L().Warnf("[pos-api] sale {} status {}: {}", *sale_id, *status, st.error());
    const Error& err = st.error();
    if (Is(err, sales::ErrSaleNotFound)) return http::PlainError(w, l10n::T(locale, "pos.error.sale_not_found").str(), 404);
    if (Is(err, pos::ErrVoucherIssuedAlreadyRedeemed)) {
      return http::PlainError(w, l10n::T(locale, "pos.error.void_voucher_redeemed").str(), 409);
    }
    if (Is(err, pos::ErrSaleHasRefunds)) {
      return http::PlainError(w, l10n::T(locale, "pos.error.void_has_refunds").str(), 409);
    }
    if (Is(err, pos::ErrVoucherVoidOnAdditionalTill)) {
      return http::PlainError(w, l10n::T(locale, "pos.error.void_voucher_additional_till").str(), 409);
    }
    if (Is(err, pos::ErrSaleStatusTransition)) {
      return http::PlainError(w, l10n::T(locale, "pos.error.sale_status_transition").str(), 409);
    }
    return http::PlainError(w, l10n::T(locale, "pos.error.server").str(), 400);
  }
  w.WriteHeader(204);
}

}  // namespace cv::pages::tender
