// The basket-wide routes of the sale screen: the sale discount, the order
// type and the table.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/elevation.h"
#include "internal/pages/permission_names.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pages/salescreen/pos_stores.h"
#include "internal/pages/sale_support.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/logging/logger.h"
#include "internal/tables/tables_repo.h"
#include "internal/money/amount_bound.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages::salescreen {

// Sets the whole-sale discount from the posted form. The typed amount is read first, then compared
// with what the basket holds now: raising it needs the price-override permission or an approval,
// while lowering, clearing or repeating it goes straight through.
void handleDiscount(const Deps& deps, const posStores&, http::ResponseWriter& w, http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  // Empty clears the discount; an amount that cannot be read, or lies beyond
  // what the till takes, changes nothing.
  int64_t want = 0;
  if (std::string typed(TrimSpace(r.FormValue("discount"))); !typed.empty()) {
    auto amount = money::ParseAmountMinor("discount", typed);
    if (!amount) return render::RefuseText(w, amount.error().message(), 400);
    want = *amount;
  }
  std::string locale = l10n::ResolveLocale(w, r);
  pos::Service& basket = *deps.Engine;
  int64_t current = basket.SaleDiscount().Minor();

  // Set ahead of the checks below, so the 409 basket and the final one both replace the whole
  // basket element. The branches that answer with something else must remove or overwrite both
  // headers.
  w.header().Set("HX-Retarget", "#basket");
  w.header().Set("HX-Reswap", "outerHTML");

  // The discount the sender last saw, in minor units. If it posts 200 while the basket now holds
  // 300, nothing is changed and the current basket goes back with 409. A blank field skips this
  // comparison.
  std::string from(TrimSpace(r.FormValue("from_discount")));
  if (!from.empty()) {
    auto seen = parseInt(from);
    if (!seen || *seen < 0) return render::RefuseText(w, "invalid from_discount", 400);
    if (*seen != current) {
      pos::Basket b = basket.Basket();
      b.LineChangedKey = "sale";
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      return writeBasket(w, r, b, 409);
    }
  }

  std::optional<elevationCheck> check;
  // With 200 in force, asking for 500 enters this block; asking for 100 or 0 does not, and check
  // then stays empty.
  if (want > current) {
    // A caller without the HX-Request header gets JSON instead of the approval prompt, so it is
    // turned away before the PIN field is read here, and the swap headers come off.
    if (r.header().Get("HX-Request").empty() && !canPerform(deps, r, kPriceOverride)) {
      w.header().Del("HX-Retarget");
      w.header().Del("HX-Reswap");
      return http::WriteJSONError(w, 403, "forbidden", l10n::T(locale, "pos.error.discount_not_permitted").str());
    }
    check = checkOrElevate(deps, r, kPriceOverride, r.FormValue(kOverridePINField));
    if (check->Outcome == elevationOutcome::kRefused) {
      w.header().Set("HX-Retarget", "#shrinkage-hint");
      w.header().Set("HX-Reswap", "innerHTML");
      std::string summary = l10n::Tf(locale, "elevation.summary.sale_discount",
                                      l10n::FormatMoneyDisplay(current, locale), l10n::FormatMoneyDisplay(want, locale));
      // The prompt posts back to this same route. Carrying from_discount along ties the approval
      // to the change shown in its summary: if the discount moves meanwhile, the comparison above
      // answers 409.
      std::vector<elevationHiddenField> hidden{{"discount", fmt::format("{}", want)},
                                               {"from_discount", fmt::format("{}", current)}};
      return renderElevationPrompt(w, r, "/api/pos/discount", "#shrinkage-hint", summary, hidden, *check);
    }
  }
  basket.SetDiscount(money::Money::FromMinor(want))
      .Ignore("the amount is never below zero here, the one thing it refuses");
  // Reposting the amount in force leaves no audit entry. A reduction is recorded too, with a null
  // check since no permission was asked for.
  if (want != current) {
    auditValueGate(r.context(), deps, r, "pos_discount", "sale", {{"from", current}, {"to", want}},
                   check ? &*check : nullptr, "sale_discount");
  }
  writeBasket(w, r, basket.Basket());
}

void handleOrderType(const Deps& deps, const posStores&, http::ResponseWriter& w, http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  // Any value other than takeaway, a missing field included, becomes the empty order type. The
  // switched-off refusal below therefore never stops a basket from leaving takeaway.
  std::string want = r.FormValue("order_type") == pos::kTakeaway ? std::string(pos::kTakeaway) : std::string();
  if (want == pos::kTakeaway && render::orderTypePromptModeVal() == "off") {
    std::string locale = l10n::ResolveLocale(w, r);
    return http::WriteJSONError(w, 409, "order_type_off", l10n::T(locale, "pos.error.order_type_off").str());
  }
  pos::Service& basket = *deps.Engine;
  // Read before the order type changes, because SetOrderType can drop the table and the old ID is
  // then needed to release its claim.
  std::string table = basket.TableID();
  pos::Basket b = basket.SetOrderType(want);
  if (!table.empty() && b.TableID.empty()) checkout::releaseTableClaimWriteThrough(r.context(), deps, table);
  writeBasket(w, r, b);
}

// Moves the basket to another table, or to none. The new table is claimed before the old claim is
// released, so a failed claim leaves the basket with the table it had.
void handleTable(const Deps& deps, const posStores&, http::ResponseWriter& w, http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string want(TrimSpace(r.FormValue("table_id")));
  pos::Service& basket = *deps.Engine;
  const Context& ctx = r.context();
  std::string current = basket.TableID();
  // Also covers blank to blank, so past this line a blank request means there is a table to give
  // up.
  if (want == current) return writeBasket(w, r, basket.Basket());
  if (want.empty()) {
    checkout::releaseTableClaimWriteThrough(ctx, deps, current);
    return writeBasket(w, r, basket.ClearTable());
  }
  tables::TablesRepo tables;
  auto table = tables.GetTable(ctx, *deps.Db, want);
  // An unknown table and a failed look-up end alike, with the basket losing its current table;
  // only the failure is logged.
  if (!table || !table->Found) {
    if (!table) logging::L().Errorf("table claim: {}: {}", want, table.error());
    checkout::releaseTableClaimWriteThrough(ctx, deps, current);
    return writeBasket(w, r, basket.ClearTable());
  }
  bool claimed = false;
  auto free = tables.IsTableFree(ctx, *deps.Db, want, "");
  if (!free) {
    logging::L().Errorf("table claim: {}: {}", want, free.error());
  } else if (*free) {
    // The claim's own result decides, not the free check before it. An error in either leaves
    // claimed false and is shown as an occupied table.
    auto c = checkout::claimTableWriteThrough(ctx, deps, want, false);
    if (!c) logging::L().Errorf("table claim: {}: {}", want, c.error());
    claimed = c.value_or(false);
  }
  if (!claimed) {
    std::string locale = l10n::ResolveLocale(w, r);
    return writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "basket.table.occupied").str(), "error");
  }
  // The basket returned tells which claim to drop. Moving from T1 to T2, a basket now on T2
  // releases T1; one that did not take T2 releases T2.
  pos::Basket b = basket.SetTable(table->T.ID, table->T.Label);
  // A takeaway basket takes no table: the claim just taken goes back.
  checkout::releaseTableClaimWriteThrough(ctx, deps, b.TableID == want ? current : want);
  writeBasket(w, r, b);
}

}  // namespace cv::pages::salescreen
