/*
 * Checks a submitted variant and modifier choice against the catalogue and yields either a basket
 * line with its modifiers or a refusal. The checks run in a fixed order: code and item, then
 * variant, then each modifier group, and the first failure ends the work. The line starts as the
 * item's own and is replaced when a variant is chosen. Modifiers are returned beside the line and
 * are not applied to it here.
 */
#include "internal/pages/modifier_choice.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/variants.h"
#include "internal/l10n/translate.h"
#include "internal/pos/service.h"
#include "platform/http/values.h"

namespace cv::pages {

namespace {

// A refusal carries no modifiers and no line, so a caller that looks at Err first cannot pick up a
// half-checked choice. An empty message marks a failure the customer cannot mend.
modifierChoice refuse(std::string message, Error err) { return {{}, std::move(message), std::move(err), std::nullopt}; }

}  // namespace

bool sellableVariant(const catalog::VariantView& v) { return !v.Barcode.empty() || !v.SKU.empty(); }

std::vector<catalog::VariantView> sellableVariants(const std::vector<catalog::VariantView>& variants) {
  std::vector<catalog::VariantView> out;
  std::copy_if(variants.begin(), variants.end(), std::back_inserter(out), sellableVariant);
  return out;
}

modifierChoice resolveModifierChoice(const Context& ctx, db::Querier& q, pos::Service& basket,
                                     const catalog::CatalogRepo& catalog, const catalog::ModifierRepo& modifiers,
                                     std::string_view locale, std::string_view code, const http::Values& form,
                                     std::string_view item_id) {
  auto base = basket.ResolveBase(code);
  if (!base) return refuse("Item not found", Error("resolve base: not found"));
  // The item id arrives separately from the code, so both must name the same item; otherwise the
  // variants and groups of one item would be checked against the line of another.
  if (item_id.empty() || item_id != base->ItemID) return refuse("Item not found", Error("code/itemId mismatch"));
  auto variants = catalog.ItemVariantsFor(ctx, q, item_id);
  if (!variants) return refuse("", Wrap(variants.error(), "load item variants"));
  std::vector<catalog::VariantView> offered = sellableVariants(*variants);
  std::string variant_id(TrimSpace(form.Get("variantId")));
  // An item without sellable variants keeps this base line to the end.
  std::optional<pos::BasketLine> line = base;
  if (offered.empty() && !variant_id.empty()) {
    return refuse(l10n::T(locale, "modifiers.variant_unavailable").str(),
                  Error("variantId submitted but item has no sellable variants (deactivated mid-pick?)"));
  }
  if (!offered.empty()) {
    if (variant_id.empty()) {
      return refuse(l10n::T(locale, "modifiers.variant_required").str(), Error("variant required, none submitted"));
    }
    auto it = std::find_if(offered.begin(), offered.end(), [&](const auto& v) { return v.ID == variant_id; });
    if (it == offered.end()) {
      return refuse(l10n::T(locale, "modifiers.variant_unavailable").str(),
                    Error("variant id not a member of item's sellable variants"));
    }
    // Only the presence of the label counts here; its text is not used.
    auto label = catalog.GetVariantLabel(ctx, q, variant_id);
    if (!label) return refuse("", Wrap(label.error(), fmt::format("load variant label {}", variant_id)));
    // The barcode is preferred and the SKU serves when there is none; sellableVariant guarantees
    // that at least one is filled.
    std::string vcode = !it->Barcode.empty() ? it->Barcode : it->SKU;
    if (!*label || vcode.empty()) {
      return refuse("", Error(fmt::format("resolve variant {}: no resolvable code (ok={})", variant_id,
                                          label->has_value())));
    }
    line = basket.ResolveBase(vcode);
    if (!line) return refuse("", Error(fmt::format("resolve variant {} by code \"{}\": not found", variant_id, vcode)));
    // The line was found by code, not by variant id, so a code that leads to another variant or to
    // the plain item is caught here before the wrong line is sold.
    if (line->VariantID != variant_id) {
      return refuse("", Error(fmt::format("resolved variant line carries VariantID \"{}\", want \"{}\"",
                                          line->VariantID, variant_id)));
    }
  }
  auto groups = modifiers.ResolveGroupsForItem(ctx, q, item_id);
  if (!groups) return refuse("", Wrap(groups.error(), "load customization options"));
  std::vector<sales::SelectedModifier> mods;
  for (const auto& g : *groups) {
    // A group with nothing ticked may have no form field at all, which counts as zero choices.
    const std::vector<std::string>* sent = form.All("mod_" + g.ID);
    size_t n = sent ? sent->size() : 0;
    // A required group takes at least one option whatever its stored minimum.
    const int least = g.Required ? std::max(g.MinSelect, 1) : g.MinSelect;
    // For a required group with a stored minimum of 0 and a maximum of 2, least becomes 1: no
    // choice is refused, one or two pass and three are refused. An optional group with the same
    // bounds also accepts none.
    if (static_cast<int>(n) < least || static_cast<int>(n) > g.MaxSelect) {
      return refuse(fmt::format("{}: choose between {} and {}", g.Name, least, g.MaxSelect),
                    Error("selection count out of bounds"));
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string& id = (*sent)[i];
      auto opt = std::find_if(g.Options.begin(), g.Options.end(), [&](const auto& o) { return o.ID == id; });
      if (opt == g.Options.end()) return refuse("Invalid customization selected", Error("unknown option id"));
      // The form supplies only the option id; names and the price difference come from the
      // catalogue just read, so a stale or altered page cannot set them.
      mods.push_back({g.ID, opt->ID, g.Name, opt->Name, opt->PriceDeltaMinor});
    }
  }
  return {std::move(mods), {}, std::nullopt, std::move(line)};
}

}  // namespace cv::pages
