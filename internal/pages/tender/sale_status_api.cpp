// "/api/pos/sale/status": a stored sale parked, reopened or voided from the
// sale screen. A void gives the customer's money back on paper, so it needs
// the refund right or a manager's PIN, and on a till that follows a main
// till the main till's word that no till refunded the sale, unless the sale
// never left this till.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/checkout/main_till_link.h"
#include "internal/pages/errors.h"
#include "internal/pages/refund_hold.h"
#include "internal/pages/checkout/journal_wake.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/tender.h"
#include "internal/pos/void_sale.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/sales/sales_repo.h"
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
  if (*status != "voided") {
    auto st = pos::UpdateSaleStatus(r.context(), *deps.Db, *sale_id, *status, actor, blocked, *reason);
    if (!st) {
      if (answerIfNoSpace(w, r, st.error(), "pos-api")) return;
      logging::L().Warnf("[pos-api] sale {} status {}: {}", *sale_id, *status, st.error());
      if (Is(st.error(), sales::ErrSaleNotFound)) {
        return http::PlainError(w, l10n::T(locale, "pos.error.sale_not_found").str(), 404);
      }
      if (Is(st.error(), pos::ErrSaleStatusTransition)) {
        return http::PlainError(w, l10n::T(locale, "pos.error.sale_status_transition").str(), 409);
      }
      return http::PlainError(w, l10n::T(locale, "pos.error.server").str(), 400);
    }
    return w.WriteHeader(204);
  }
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
  const bool follows_main = deps.FollowsMainTill(r.context());
  checkout::MainTillLink main(deps);
  auto st = pos::VoidSale(r.context(), *deps.Db,
                          {.SaleID = *sale_id, .FollowsMain = follows_main, .ActorID = actor,
                           .BlockedActorID = blocked, .Reason = *reason},
                          &main);
  if (!st) {
    if (answerIfNoSpace(w, r, st.error(), "pos-api")) return;
    logging::L().Warnf("[pos-api] sale {} void refused: {}", *sale_id, st.error());
    const Error& err = st.error();
    auto refuse = [&](std::string_view key, int code) {
      return http::PlainError(w, l10n::T(locale, key).str(), code);
    };
    if (std::string waits = catchUpRefusalText(locale, err); !waits.empty()) {
      return http::PlainError(w, waits, 409);
    }
    if (Is(err, sales::ErrSaleNotFound)) return refuse("pos.error.sale_not_found", 404);
    // The customer's card money would stay taken for a sale the books no
    // longer hold: it goes back through a refund.
    if (Is(err, pos::ErrVoidOfCardPayment)) return refuse("pos.error.void_paid_by_card", 409);
    if (Is(err, pos::ErrVoidOfVoucherPayment)) return refuse("pos.error.void_paid_by_voucher", 409);
    // The till by its name, never by an id nobody at the till knows it by.
    if (const auto* other = As<pos::VoidOfAnotherTillsSale>(err)) {
      if (other->TillName.empty()) return refuse("pos.error.void_made_on_another_till_unnamed", 409);
      return http::PlainError(
          w, l10n::TM(locale, "pos.error.void_made_on_another_till", {{"till", "\u2068" + other->TillName + "\u2069"}}),
          409);
    }
    if (Is(err, pos::ErrVoidUnconfirmed)) return refuse("pos.error.void_main_till_unreachable", 503);
    if (Is(err, pos::ErrMainTillRefusesTill)) return refuse("pos.error.void_main_till_refuses_till", 409);
    if (Is(err, pos::ErrMainTillTakesTillForSatellite)) return refuse("pos.error.void_main_till_takes_satellite", 409);
    if (Is(err, pos::ErrMainTillRefusedHold)) return refuse("pos.error.void_main_till_refused", 409);
    if (Is(err, pos::ErrHoldOfAnotherTillsSale)) return refuse("pos.error.void_not_own_sale", 403);
    if (Is(err, pos::ErrVoucherIssuedAlreadyRedeemed)) return refuse("pos.error.void_voucher_redeemed", 409);
    if (Is(err, pos::ErrSaleHasRefunds)) return refuse("pos.error.void_has_refunds", 409);
    if (Is(err, pos::ErrSaleBeingVoided)) return refuse("pos.error.void_being_voided", 409);
    if (Is(err, pos::ErrVoucherVoidOnAdditionalTill)) return refuse("pos.error.void_voucher_additional_till", 409);
    if (Is(err, pos::ErrSaleStatusTransition)) return refuse("pos.error.sale_status_transition", 409);
    return refuse("pos.error.server", 400);
  }
  // The void leaves for the main till at once, as a sale does: until it
  // arrives there the main till counts the sale's money as taken.
  if (follows_main) checkout::wakeJournalPush();
  w.WriteHeader(204);
}

}  // namespace cv::pages::tender
