// The variant and modifier picker: an item with variants or modifier groups
// is added only after the cashier chose, and the choice is checked again
// against the catalogue as it is when the choice arrives, because the
// catalogue may change between the picker and the post.

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/modifier_choice.h"
#include "internal/pages/salescreen/gift_voucher_sale.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pages/salescreen/pos_stores.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::salescreen {

namespace {

// Content-Type has to be set before WriteHeader, which sends the headers. The text goes out
// unlocalised with a newline added.
void plain(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n").Ignore("the client hung up; there is no one left to answer");
}

// Answered with a 500 by both handlers below when the groups or variants cannot be read; the
// underlying error is not passed on to the client.
constexpr std::string_view kLoadFailed = "failed to load customization options";

}  // namespace

void renderModifierPicker(http::ResponseWriter& w, http::Request& r, std::string_view item_id, std::string_view code,
                          std::string_view item_name, double qty, const std::vector<catalog::ModifierGroup>& groups,
                          const std::vector<catalog::VariantView>& variants) {
  std::vector<catalog::VariantView> offered = sellableVariants(variants);
  tmpl::Map data{{"ItemID", tmpl::Value(std::string(item_id))},
                 {"Code", tmpl::Value(std::string(code))},
                 {"ItemName", tmpl::Value(std::string(item_name))},
                 {"Qty", tmpl::Value(plainQty(qty))},
                 {"Groups", tmpl::Value(groups)},
                 {"Variants", tmpl::Value(std::move(offered))}};
  // Rendered to a string before any header or status is written, so a template failure can still
  // be answered with a 500 instead of a half-sent 200 page.
  auto html = renderPartialText(w, r, "ui/partials/modifier_picker.html", "modifier_picker", tmpl::Value(std::move(data)));
  if (!html) return plain(w, 500, html.error().message());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

void handleModifierPicker(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r) {
  const http::Values& q = r.query();
  std::string item(TrimSpace(q.Get("item")));
  std::string code(TrimSpace(q.Get("code")));
  // A blank qty counts as 1. The refusal code is dropped here in favour of one fixed text, while
  // handleScanWithModifiers turns it into a localised toast.
  auto exact = askedScanQty(q.Get("qty"));
  if (!exact) return plain(w, 400, "invalid qty");
  const double qty = *exact;
  bool tile = q.Get("src") == "tile";
  if (!deps.Engine) return plain(w, 404, "item not found");
  pos::Service& basket = *deps.Engine;
  auto line = basket.ResolveBase(code);
  // A tile can outlive the code it carries. When the code no longer resolves, the answer replaces
  // the basket with a toast and raises "buttons-changed", rather than putting an error where the
  // picker would have opened.
  if (!line && !item.empty() && tile) {
    std::string locale = l10n::ResolveLocale(w, r);
    w.header().Set("HX-Retarget", "#basket");
    w.header().Set("HX-Reswap", "outerHTML");
    w.header().Set("HX-Trigger", "buttons-changed");
    return writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "pos.toast.tile_stale_refreshed").str(), "info");
  }
  // Also catches a tile request without an item: src=tile with a blank item skips the branch above
  // and ends here as a 404.
  if (!line || item.empty()) return plain(w, 404, "item not found");
  // A gift-voucher item has no options: its popup asks for the voucher.
  if (line->IsGiftVoucherItem()) return renderGiftVoucherPopup(w, r, firstGiftVoucherPopup(code, q.Get("src"), *line));
  const Context& ctx = r.context();
  auto groups = stores.Modifiers.ResolveGroupsForItem(ctx, *deps.Db, item);
  auto variants = stores.Catalog.ItemVariantsForSale(ctx, *deps.Db, item);
  // Only a failed read stops here; an item with an empty list of groups or variants still goes on
  // to the picker.
  if (!groups || !variants) return plain(w, 500, kLoadFailed);
  renderModifierPicker(w, r, item, code, line->Name, qty, *groups, *variants);
}

void handleScanWithModifiers(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string code(TrimSpace(r.FormValue("code")));
  std::string item(TrimSpace(r.FormValue("itemId")));
  std::string locale = l10n::ResolveLocale(w, r);
  modifierChoice v = resolveModifierChoice(r.context(), *deps.Db, *deps.Engine, stores.Catalog, stores.Modifiers,
                                           locale, code, r.form(), item);
  if (v.Err) {
    // An Err without a message is a failed load and answers 500; one with a message is a choice
    // the cashier can correct, shown as a toast on the unchanged basket with a 400.
    if (v.Message.empty()) return plain(w, 500, kLoadFailed);
    pos::Basket b = deps.Engine->Basket();
    b.ToastMessage = v.Message;
    b.ToastLevel = "error";
    return writeBasket(w, r, b, 400);
  }
  // Read after the choice is checked, so a post with both a bad choice and a bad quantity reports
  // the choice. Nothing has been added yet on either path.
  auto qty = askedScanQty(r.FormValue("qty"));
  if (!qty) {
    pos::Basket b = deps.Engine->Basket();
    b.ToastMessage = l10n::T(locale, scanQtyRefusalKey(qty.error())).str();
    b.ToastLevel = "error";
    return writeBasket(w, r, b, 400);
  }
  // Must be taken before the add below, or the comparison would find nothing new and a shortage
  // would go unmentioned.
  const std::vector<pos::BasketLine> before = linesBeforeAdd(r.context(), deps);
  // The add runs while the arguments are evaluated, so it is finished before the basket is
  // written. Mods and Line are moved out of v, which must not be read afterwards, and v.Line has
  // to be set whenever Err is false.
  writeBasketAfterAdd(deps, w, r, before, deps.Engine->AddLineWithModifiers(std::move(v.Mods), *qty, std::move(*v.Line)));
}

}  // namespace cv::pages::salescreen
