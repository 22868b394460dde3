// The new-sale button's route: a resumed order goes back on hold, any other
// sale is cleared, with a manager's approval when a priced line would go and
// the cashier may not void, and a record of the cleared basket.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/db/uuid.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/heldsales/kept_basket_repo.h"
#include "internal/l10n/currency.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/elevation.h"
#include "internal/pages/salescreen/hold_api.h"
#include "internal/pages/permission_names.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pages/salescreen/pos_stores.h"
#include "internal/pages/checkout/sale_events.h"
#include "internal/pages/sale_support.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pos/service.h"
#include "internal/pos/till_register.h"
#include "internal/tills/registers_repo.h"
#include "platform/http/http.h"

namespace cv::pages::salescreen {

namespace {

void writeChanged(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  pos::Basket b = deps.Engine->Basket();
  b.LineChangedKey = "reset";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  writeBasket(w, r, b, 409);
}

// Records a basket cleared before payment (its lines and add-by-hand lines,
// and its total), under this till's register and the signed-in user; an
// empty basket records nothing. A basket kept on disk (kept) is settled as
// of its change in the record's own transaction, as a stored sale settles
// it in its own: a till killed right after the clear never parks the
// basket it also counts as cleared. Its failure refuses the clear.
Status recordClearedBasket(const Deps& deps, const posStores& stores, http::Request& r,
                           const pos::BasketSnapshot& snap, bool kept, uint64_t change) {
  const int64_t lines = static_cast<int64_t>(snap.Lines.size() + snap.AddByHand.size());
  if (lines == 0) return Ok();
  // The record outlives a client that hung up.
  Context detached;
  std::string register_id;
  if (auto id = pos::ResolveTillRegisterID(detached, *deps.Db, stores.Settings)) {
    register_id = *id;
  } else if (auto fallback = tills::RegistersRepo().EnsureRegister(detached, *deps.Db)) {
    register_id = *fallback;
  }
  std::string actor;
  if (auto u = auth::FromContext(r)) actor = u->ID;
  auto tx = db::TxScope::Begin(detached, *deps.Db);
  if (!tx) return Fail(tx.error());
  auto st = stores.Reports.InsertClearedBasket(detached, *tx,
                                               reports::ClearedBasket{
                                                   .RegisterID = register_id,
                                                   .ActorID = actor,
                                                   .LineCount = lines,
                                                   .Total = snap.Total,
                                               });
  if (!st) return Fail(st.error());
  // As a sale's own records: a failure is only logged, the clear never
  // fails for it (the keeper's next write clears the kept copy then).
  if (kept) {
    if (auto settled = heldsales::KeptBasketRepo().Settle(detached, *tx, static_cast<int64_t>(change)); !settled) {
      logging::L().Warnf("new sale: {}", settled.error());
    }
  }
  return tx->Commit();
}

}  // namespace

void handleReset(const Deps& deps, const SaleServices& sale, const posStores& stores, http::ResponseWriter& w,
                 http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string locale = l10n::ResolveLocale(w, r);
  pos::Service& basket = *deps.Engine;
  const Context& ctx = r.context();

  pos::HeldOrigin origin = basket.HeldOrigin();
  // A resumed order held on a card payment of open outcome is not put back
  // on hold without that payment: it is cleared as any sale is.
  if (!origin.ID.empty() && basket.HasItemsOrByHand() && !basket.HeldOnOpenPayment()) {
    if (auto st = parkCurrentBasket(ctx, deps, sale, heldsales::HeldSalesRepo(), "", locale, false, false); !st) {
      if (answerIfNoSpace(w, r, st.error(), "new sale")) return;
      logging::L().Errorf("new sale: re-park resumed order {}: {}", origin.ID, st.error());
      return writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "hold.error.failed").str(), "error");
    }
    w.header().Set("HX-Trigger", "held-changed");
    if (auto abandoned = takeAbandonToast(deps, locale)) {
      return writeBasketToast(w, r, basket.Basket(), *abandoned, "error");
    }
    return writeBasketToast(w, r, basket.Basket(), l10n::Tf(locale, "hold.toast.reparked", origin.Label), "success");
  }

  pos::BasketSnapshot snap = basket.Snapshot();
  const int64_t lines = static_cast<int64_t>(snap.Lines.size() + snap.AddByHand.size());
  const int64_t total = snap.Total.Minor();
  std::string pin = r.FormValue(kOverridePINField);
  std::string from_lines(TrimSpace(r.FormValue("from_lines")));
  std::string from_total(TrimSpace(r.FormValue("from_total")));
  if (!pin.empty() || !from_lines.empty() || !from_total.empty()) {
    w.header().Set("HX-Retarget", "#basket");
    w.header().Set("HX-Reswap", "outerHTML");
  }
  if (!from_lines.empty() || !from_total.empty()) {
    auto fl = parseInt(from_lines);
    auto ft = parseInt(from_total);
    if (!fl || !ft) return render::RefuseText(w, "invalid from_lines/from_total", 400);
    if (*fl != lines || *ft != total) return writeChanged(deps, w, r);
  }

  bool priced = false;
  for (const auto& l : snap.Lines) priced = priced || !l.PriceCents.IsZero();
  std::optional<elevationCheck> check;
  if (priced) {
    check = checkOrElevate(deps, r, kVoidCompWaste, pin);
    if (check->Outcome == elevationOutcome::kRefused) {
      w.header().Set("HX-Retarget", "#shrinkage-hint");
      w.header().Set("HX-Reswap", "innerHTML");
      std::string summary = l10n::Tf(locale, "elevation.summary.clear_sale", fmt::format("{}", lines),
                                      l10n::FormatMoneyDisplay(total, locale));
      std::vector<elevationHiddenField> hidden{{"from_lines", fmt::format("{}", lines)},
                                               {"from_total", fmt::format("{}", total)}};
      return renderElevationPrompt(w, r, "/api/pos/reset", "#shrinkage-hint", summary, hidden, *check);
    }
  }

  std::string table = basket.TableID();
  const bool kept = basket.Keeper() != nullptr;
  // Recorded as it is cleared: on a full disk nothing is cleared and the
  // basket stays, as every other write of the day is refused there. Any other
  // failure of the record is logged and the clear goes on.
  auto cleared = basket.ResetAndSnapshotIf(static_cast<size_t>(lines), snap.Total,
                                           [&](const pos::BasketSnapshot& now, uint64_t change) -> Status {
                                             auto st = recordClearedBasket(deps, stores, r, now, kept, change);
                                             if (!st && db::IsNoSpace(st.error())) return st;
                                             if (!st) logging::L().Errorf("new sale: record cleared basket: {}", st.error());
                                             return Ok();
                                           });
  if (!cleared && answerIfNoSpace(w, r, cleared.error(), "new sale")) return;
  if (!cleared) return writeChanged(deps, w, r);
  if (priced) {
    auditValueGate(ctx, deps, r, "pos_reset", "basket", {{"line_count", lines}, {"total", total}}, &*check,
                   "clear_sale");
  }
  checkout::releaseTableClaimWriteThrough(ctx, deps, table);
  pos::Basket b = basket.Basket();
  if (auto abandoned = takeAbandonToast(deps, locale)) {
    b.ToastMessage = std::move(*abandoned);
    b.ToastLevel = "error";
  }
  writeBasket(w, r, b);
}

}  // namespace cv::pages::salescreen
