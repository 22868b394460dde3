// Acting on a held order without opening it in the basket: moving it to
// another table (or taking its table away) and cancelling it for good. Neither
// takes the basket guard: they read the basket's held origin and table but
// never change the basket.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/counterorders/kiosk_counter_orders_repo.h"
#include "internal/pages/salescreen/hold_api.h"
#include "internal/pages/salescreen/open_orders.h"
#include "internal/pages/permission_names.h"
#include "internal/pages/checkout/held_sale_proxy.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pages/checkout/tender_errors.h"
#include "internal/pages/till_role.h"
#include "internal/pos/hold.h"
#include "internal/pos/service.h"
#include "internal/tables/tables_repo.h"
#include "platform/http/http.h"

namespace cv::pages::salescreen {

namespace {

// Tests for the form "2024-05-01 12:30:00" by shape alone, not for real months or hours. The
// length comes first so that the indexing stays in range.
bool storeTimeForm(std::string_view t) {
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
  // These are the fourteen digit places; 4, 7, 10, 13 and 16 hold the separators checked above.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!IsDigit(t[i])) return false;
  }
  return true;
}

// The parked-orders popup body with the notice in the request's language.
void answerPopup(const Deps& deps, const heldsales::HeldSalesRepo& held, http::ResponseWriter& w, http::Request& r,
                 std::string_view key, std::string_view level) {
  // An empty key means the popup is redrawn without a notice.
  std::string notice = key.empty() ? std::string() : l10n::T(l10n::ResolveLocale(w, r), key).str();
  renderParkedOrdersPopup(w, r, deps, held, counterorders::KioskCounterOrdersRepo(), notice, level);
}

// Moves a held order in a fixed order: claim the new table, save the order, then release the old
// table. A failure part way therefore leaves the order on its old table, and the new claim is
// given back.
void handleMove(const Deps& deps, const heldsales::HeldSalesRepo& held, http::ResponseWriter& w,
                http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  const Context& ctx = r.context();
  std::string id(TrimSpace(r.FormValue("id")));
  std::string wanted(TrimSpace(r.FormValue("table_id")));
  // The popup asks with "view" "parked-orders"; the strip's buttons get the strip back.
  const bool popup = r.FormValue("view") == "parked-orders";
  auto answer = [&](std::string_view key = {}, std::string_view level = {}) {
    if (popup) return answerPopup(deps, held, w, r, key, level);
    std::string notice = key.empty() ? std::string() : l10n::T(l10n::ResolveLocale(w, r), key).str();
    renderHeldStrip(deps, w, r, notice, level);
  };
  // A missing id, or an order that is gone, is not reported as an error; the current list is
  // simply shown again.
  if (id.empty()) return answer();
  auto got = held.Get(ctx, *deps.Db, id);
  if (!got) logging::L().Errorf("held table move {}: {}", id, got.error());
  if (!got || !got->Found) return answer();
  heldsales::HeldSale h = got->Sale;
  // A takeaway order can only lose its table.
  std::string target = heldSaleTableEligibility(h.Payload).may_have_table ? wanted : std::string();
  // Nothing needs saving, but the event still goes out so that listeners on the page refresh.
  if (target == h.TableID) {
    w.header().Set("HX-Trigger", "held-changed");
    return answer();
  }
  if (!target.empty()) {
    auto free = tables::TablesRepo().IsTableFree(ctx, *deps.Db, target, id);
    // A failed lookup counts as occupied, so a table is never given out on a guess.
    if (!free || !*free) return answer("basket.table.occupied", "error");
    // The table looked free a moment ago, but another till may take it meanwhile, so the claim
    // decides. A failed claim is logged and shown as occupied too, unless the store is out of
    // space, which has its own answer.
    auto claimed = checkout::claimTableWriteThrough(ctx, deps, target, false);
    if (!claimed && answerIfNoSpace(w, r, claimed.error(), "held table move")) return;
    if (!claimed) logging::L().Errorf("held table move {}: claim {} failed: {}", id, target, claimed.error());
    if (!claimed || !*claimed) return answer("basket.table.occupied", "error");
  }
  // Kept because the next line overwrites the only record of which table to release.
  const std::string old = h.TableID;
  h.TableID = target;
  h.UpdatedAt.clear();
  if (auto st = checkout::heldSaleWriteThrough(ctx, deps, held, false, h); !st) {
    // Without this the new table would stay claimed with no order on it. An empty target has no
    // claim to give back.
    if (!target.empty()) checkout::releaseTableClaimWriteThrough(ctx, deps, target);
    if (answerIfNoSpace(w, r, st.error(), "held table move")) return;
    logging::L().Errorf("held table move {}: {}", id, st.error());
    return answer();
  }
  heldSalesChanged(deps);
  // Released only after the order is saved elsewhere, so its old table cannot be taken while the
  // order still stands on it.
  if (!old.empty()) {
    bool confirmed = checkout::releaseTableClaimWriteThrough(ctx, deps, old);
    // A till with no role of its own gets no warning, as the message is about what other tills
    // will see.
    if (!confirmed && !ownTillRole(ctx, deps).empty()) {
      logging::L().Warnf(
          "held table move {}: table {} claim NOT released on the primary -- it will read occupied on other tills "
          "until a manager frees it",
          id, old);
    }
  }
  w.header().Set("HX-Trigger", "held-changed");
  answer();
}

// Checks the permission, cancels through cancelHeldSale, then answers in the form the caller
// needs: a redirect for the full page, a fresh popup body otherwise.
void handleCancel(const Deps& deps, const SaleServices& sale, const heldsales::HeldSalesRepo& held,
                  http::ResponseWriter& w, http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string locale = l10n::ResolveLocale(w, r);
  std::string id(TrimSpace(r.FormValue("id")));
  const bool page = r.FormValue("view") == "page";
  // Any value but "counter" becomes "hold", so the tab put into the redirect address below is one
  // of two fixed words.
  const std::string tab = r.FormValue("tab") == "counter" ? "counter" : "hold";
  const std::string offline_field = r.FormValue("offline");
  const bool offline = checkout::formFlagTruthy(offline_field) || checkout::formFlagTruthy(r.FormValue("offline_override"));

  // A PIN in the form lets someone with the permission approve the cancel for the signed-in user.
  // A refusal shows a prompt that posts back to this same route.
  elevationCheck check = checkOrElevate(deps, r, kVoidCompWaste, r.FormValue(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    std::string label = id;
    // The prompt names the order by its label, and falls back to the id when the order cannot be
    // read or has no label.
    if (auto got = held.Get(r.context(), *deps.Db, id); got && got->Found && !got->Sale.Label.empty()) {
      label = heldLabelShown(got->Sale.Label, locale);
    }
    // The prompt replays these fields with the PIN, so the second post still knows which order,
    // view and tab it came from.
    std::vector<elevationHiddenField> hidden{{"id", id},
                                             {"view", page ? "page" : "parked-orders"},
                                             {"tab", tab},
                                             {"offline", offline_field}};
    return renderElevationPrompt(w, r, "/api/pos/held/cancel", page ? "#open-orders-hint" : "#parked-orders-hint",
                                 l10n::Tf(locale, "elevation.summary.cancel_order", label), hidden, check);
  }
  auto cancelled = cancelHeldSale(r.context(), deps, sale, held, id, offline, check);
  if (!cancelled) {
    if (answerIfNoSpace(w, r, cancelled.error(), "held order cancel")) return;
    logging::L().Errorf("{}", cancelled.error());
    return LocalizedError(w, r, 500, writeErrorKey(cancelled.error(), "common.error.server"));
  }
  const int outcome = *cancelled;
  if (page) {
    // Indexed by the outcome, so the entries must stay in the order of the kHeldCancel values.
    static constexpr std::string_view kParam[] = {"&msg=open_orders.cancel.done", "&err=hold.error.not_found",
                                                  "&err=open_orders.cancel.error.live",
                                                  "&err=open_orders.cancel.error.main_till_unreachable"};
    // The page is reached by a header that htmx follows in the browser, which is why the status is
    // 200 and not a redirect code.
    w.header().Set("HX-Redirect", fmt::format("/open-orders?tab={}{}", tab, kParam[outcome]));
    w.WriteHeader(200);
    return;
  }
  // The popup body replaces itself wherever the request came from.
  w.header().Set("HX-Retarget", "#parked-orders-body");
  w.header().Set("HX-Reswap", "innerHTML");
  switch (outcome) {
    case kHeldCancelDone:
      w.header().Set("HX-Trigger", "held-changed");
      return answerPopup(deps, held, w, r, "open_orders.cancel.done", "success");
    // The order was already gone, so the lists on screen are out of date and are told to refresh
    // as after a real cancel.
    case kHeldCancelNotFound:
      w.header().Set("HX-Trigger", "held-changed");
      return answerPopup(deps, held, w, r, "hold.error.not_found", "error");
    case kHeldCancelLive: return answerPopup(deps, held, w, r, "open_orders.cancel.error.live", "error");
    default: return answerPopup(deps, held, w, r, "open_orders.cancel.error.main_till_unreachable", "error");
  }
}

}  // namespace

// Builds the details stored with an audit row. A time of "2024-05-01 12:30:00" is written as
// "2024-05-01T12:30:00Z"; text in any other form is kept as it came.
nlohmann::json heldOrderAuditPayload(std::string_view label, std::string_view created_at, int64_t total_minor,
                                     int64_t line_count, std::string_view table_id, const pos::BasketSnapshot& snap) {
  std::string first(created_at);
  if (storeTimeForm(created_at)) first = fmt::format("{}T{}Z", created_at.substr(0, 10), created_at.substr(11));
  return {
      {"label", label},
      {"total_minor", total_minor},
      {"line_count", line_count},
      {"by_hand_count", snap.AddByHand.size()},
      {"table_id", table_id},
      {"display_no", snap.DisplayNo},
      {"first_parked_at", first},
  };
}

// Takes the order out of the held store first, and only then tells the listeners, frees the table
// and sends the fiscal cancel. An order that was not found, or is open in the basket, returns
// before any of those steps.
Result<int> cancelHeldSale(const Context& ctx, const Deps& deps, const SaleServices& sale,
                           const heldsales::HeldSalesRepo& held, std::string_view id, bool offline,
                           const elevationCheck& check) {
  if (id.empty()) return kHeldCancelNotFound;
  // The basket was opened from this order and still works on it, so it cannot be cancelled from
  // the list.
  if (deps.Engine && deps.Engine->HeldOrigin().ID == id) return kHeldCancelLive;
  const bool approved = check.Outcome == elevationOutcome::kApproved;
  const std::string& u = check.ActorID;
  // Shared by both branches below, with the querier passed in so that the row can be written
  // inside a transaction or outside one.
  auto audit = [&](db::Querier& q, const heldsales::HeldSale& row) {
    pos::BasketSnapshot snap;
    // A payload that cannot be decoded does not block the cancel; the row is written from an empty
    // snapshot, with a by_hand_count of 0.
    if (auto decoded = pos::UnmarshalSnapshot(row.Payload)) {
      snap = std::move(*decoded);
    } else {
      logging::L().Errorf("cancel held order {}: decode payload for audit: {}", id, decoded.error());
    }
    nlohmann::json details =
        heldOrderAuditPayload(row.Label, row.CreatedAt, row.TotalMinor, row.LineCount, row.TableID, snap);
    // With an approval the approver is recorded as the one acting and the signed-in user comes
    // second. Without one the user stands alone and the second name is empty.
    return writeAudit(ctx, q, approved ? check.ApproverID : u, approved ? u : "", "held_sale", id, "cancel", details);
  };
  heldsales::HeldSale row;
  if (!deps.SyncTarget(ctx)) {
    // Here the order and its audit row go together: a store that cannot
    // take the one keeps the order held.
    bool found = false;
    auto st = db::InTx(ctx, *deps.Db, [&](db::Querier& tx) -> Status {
      auto claim = held.ClaimAndTombstone(ctx, tx, id, "");
      if (!claim) return Fail(claim.error());
      // Not claimed is no failure: the transaction ends normally and found stays false, which
      // becomes the not-found answer below.
      if (!claim->Claimed) return Ok();
      found = true;
      row = claim->Sale;
      // Returning the audit's status makes a failed audit fail the transaction, which undoes the
      // claim.
      return audit(tx, row);
    });
    if (!st) return Fail(Wrap(st.error(), fmt::format("cancel held order {}", id)));
    if (!found) return kHeldCancelNotFound;
  } else {
    // With a sync target the order is claimed through it first. Once that has succeeded the order
    // is taken, so a failed local delete or audit row is only logged and the cancel carries on.
    checkout::heldClaim claim = checkout::heldSaleClaimForResume(ctx, deps, held, id);
    if (claim.error) return Fail(Wrap(*claim.error, fmt::format("cancel held order {}: take it", id)));
    if (!claim.ok) return kHeldCancelNotFound;
    row = claim.sale;
    if (auto st = held.Delete(ctx, *deps.Db, id); !st) {
      logging::L().Errorf("cancel held order {}: drop local copy: {}", id, st.error());
    }
    if (auto st = audit(*deps.Db, row); !st) logging::L().Errorf("record cancel of held order {}: {}", id, st.error());
  }
  heldSalesChanged(deps);
  // The table is kept when the open basket stands at the same one, since releasing it would free a
  // table still in use.
  if (!row.TableID.empty() && (!deps.Engine || row.TableID != deps.Engine->TableID())) {
    checkout::releaseTableClaimWriteThrough(ctx, deps, row.TableID);
  }
  signing::dispatchFiscalOrderCancel(ctx, deps, sale, id, offline);
  return kHeldCancelDone;
}

void registerHeldOrderActions(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  // Both handlers share this repo and keep it alive. They hold deps and sale by reference, so
  // those must outlive the router.
  auto held = std::make_shared<heldsales::HeldSalesRepo>();
  router.Handle(
      "POST /api/pos/held/table",
      [&deps, held](http::ResponseWriter& w, http::Request& r) { handleMove(deps, *held, w, r); },
      auth::kSignedInRoute);
  // The route asks only for a signed-in user because handleCancel checks the permission itself,
  // which lets it offer the PIN prompt.
  router.Handle(
      "POST /api/pos/held/cancel",
      [&deps, &sale, held](http::ResponseWriter& w, http::Request& r) { handleCancel(deps, sale, *held, w, r); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::salescreen
