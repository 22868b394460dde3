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
#include "internal/pages/salescreen/gift_voucher_sale.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pages/salescreen/pos_stores.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::salescreen {

namespace {

bool sellable(const catalog::VariantView& v) { return !v.Barcode.empty() || !v.SKU.empty(); }

void plain(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

constexpr std::string_view kLoadFailed = "failed to load customization options";

struct validated {
  std::vector<sales::SelectedModifier> mods;
  std::string message;  // for the cashier; "" when the failure is not theirs to fix
  std::optional<Error> err;
  std::optional<pos::BasketLine> line;
};

validated fail(std::string message, Error err) { return {{}, std::move(message), std::move(err), std::nullopt}; }

validated resolveAndValidateModifiers(const Context& ctx, const Deps& deps, const posStores& stores,
                                      std::string_view locale, std::string_view code, const http::Values& form,
                                      std::string_view item_id) {
  pos::Service& basket = *deps.Engine;
  auto base = basket.ResolveBase(code);
  if (!base) return fail("Item not found", Error("resolve base: not found"));
  if (item_id.empty() || item_id != base->ItemID) return fail("Item not found", Error("code/itemId mismatch"));
  auto variants = stores.Catalog.ItemVariantsFor(ctx, *deps.Db, item_id);
  if (!variants) return fail("", Wrap(variants.error(), "load item variants"));
  std::vector<catalog::VariantView> offered;
  for (const auto& v : *variants) {
    if (sellable(v)) offered.push_back(v);
  }
  std::string variant_id(TrimSpace(form.Get("variantId")));
  std::optional<pos::BasketLine> line = base;
  if (offered.empty() && !variant_id.empty()) {
    return fail(l10n::T(locale, "modifiers.variant_unavailable").str(),
                Error("variantId submitted but item has no sellable variants (deactivated mid-pick?)"));
  }
  if (!offered.empty()) {
    if (variant_id.empty()) {
      return fail(l10n::T(locale, "modifiers.variant_required").str(), Error("variant required, none submitted"));
    }
    auto it = std::find_if(offered.begin(), offered.end(), [&](const auto& v) { return v.ID == variant_id; });
    if (it == offered.end()) {
      return fail(l10n::T(locale, "modifiers.variant_unavailable").str(),
                  Error("variant id not a member of item's sellable variants"));
    }
    auto label = stores.Catalog.GetVariantLabel(ctx, *deps.Db, variant_id);
    if (!label) return fail("", Wrap(label.error(), fmt::format("load variant label {}", variant_id)));
    std::string vcode = !it->Barcode.empty() ? it->Barcode : it->SKU;
    if (!*label || vcode.empty()) {
      return fail("", Error(fmt::format("resolve variant {}: no resolvable code (ok={})", variant_id, label->has_value())));
    }
    line = basket.ResolveBase(vcode);
    if (!line) return fail("", Error(fmt::format("resolve variant {} by code \"{}\": not found", variant_id, vcode)));
    if (line->VariantID != variant_id) {
      return fail("", Error(fmt::format("resolved variant line carries VariantID \"{}\", want \"{}\"", line->VariantID,
                                        variant_id)));
    }
  }
  auto groups = stores.Modifiers.ResolveGroupsForItem(ctx, *deps.Db, item_id);
  if (!groups) return fail("", Wrap(groups.error(), "load customization options"));
  std::vector<sales::SelectedModifier> mods;
  for (const auto& g : *groups) {
    const std::vector<std::string>* sent = form.All("mod_" + g.ID);
    size_t n = sent ? sent->size() : 0;
    if (static_cast<int>(n) < g.MinSelect || static_cast<int>(n) > g.MaxSelect) {
      return fail(fmt::format("{}: choose between {} and {}", g.Name, g.MinSelect, g.MaxSelect),
                  Error("selection count out of bounds"));
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string& id = (*sent)[i];
      auto opt = std::find_if(g.Options.begin(), g.Options.end(), [&](const auto& o) { return o.ID == id; });
      if (opt == g.Options.end()) return fail("Invalid customization selected", Error("unknown option id"));
      mods.push_back({g.ID, opt->ID, g.Name, opt->Name, opt->PriceDeltaMinor});
    }
  }
  return {std::move(mods), {}, std::nullopt, std::move(line)};
}

}  // namespace

void renderModifierPicker(http::ResponseWriter& w, http::Request& r, std::string_view item_id, std::string_view code,
                          std::string_view item_name, double qty, const std::vector<catalog::ModifierGroup>& groups,
                          const std::vector<catalog::VariantView>& variants) {
  std::vector<catalog::VariantView> offered;
  for (const auto& v : variants) {
    if (sellable(v)) offered.push_back(v);
  }
  tmpl::Map data{{"ItemID", tmpl::Value(std::string(item_id))},
                 {"Code", tmpl::Value(std::string(code))},
                 {"ItemName", tmpl::Value(std::string(item_name))},
                 {"Qty", tmpl::Value(plainQty(qty))},
                 {"Groups", tmpl::Value(groups)},
                 {"Variants", tmpl::Value(std::move(offered))}};
  auto html = renderPartialText(w, r, "ui/partials/modifier_picker.html", "modifier_picker", tmpl::Value(std::move(data)));
  if (!html) return plain(w, 500, html.error().message());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(*html);
}

void handleModifierPicker(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r) {
  const http::Values& q = r.query();
  std::string item(TrimSpace(q.Get("item")));
  std::string code(TrimSpace(q.Get("code")));
  double qty = positiveQtyOr1(q.Get("qty"));
  bool tile = q.Get("src") == "tile";
  if (!deps.Engine) return plain(w, 404, "item not found");
  pos::Service& basket = *deps.Engine;
  auto line = basket.ResolveBase(code);
  if (!line && !item.empty() && tile) {
    std::string locale = l10n::ResolveLocale(w, r);
    w.header().Set("HX-Retarget", "#basket");
    w.header().Set("HX-Reswap", "outerHTML");
    w.header().Set("HX-Trigger", "buttons-changed");
    return writeBasketToast(w, r, basket.Basket(), l10n::T(locale, "pos.toast.tile_stale_refreshed").str(), "info");
  }
  if (!line || item.empty()) return plain(w, 404, "item not found");
  // A gift-voucher item has no options: its popup asks for the voucher.
  if (line->IsGiftVoucherItem()) return renderGiftVoucherPopup(w, r, firstGiftVoucherPopup(code, q.Get("src"), *line));
  const Context& ctx = r.context();
  auto groups = stores.Modifiers.ResolveGroupsForItem(ctx, *deps.Db, item);
  auto variants = stores.Catalog.ItemVariantsForSale(ctx, *deps.Db, item);
  if (!groups || !variants) return plain(w, 500, kLoadFailed);
  renderModifierPicker(w, r, item, code, line->Name, qty, *groups, *variants);
}

void handleScanWithModifiers(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r) {
  (void)r.ParseForm();
  std::string code(TrimSpace(r.FormValue("code")));
  std::string item(TrimSpace(r.FormValue("itemId")));
  std::string locale = l10n::ResolveLocale(w, r);
  validated v = resolveAndValidateModifiers(r.context(), deps, stores, locale, code, r.form(), item);
  if (v.err) {
    if (v.message.empty()) return plain(w, 500, kLoadFailed);
    pos::Basket b = deps.Engine->Basket();
    b.ToastMessage = v.message;
    b.ToastLevel = "error";
    return writeBasket(w, r, b, 400);
  }
  double qty = positiveQtyOr1(r.FormValue("qty"));
  const std::vector<pos::BasketLine> before = deps.Engine->Lines();
  writeBasketAfterAdd(deps, w, r, before, deps.Engine->AddLineWithModifiers(std::move(v.mods), qty, std::move(*v.line)));
}

}  // namespace cv::pages::salescreen
