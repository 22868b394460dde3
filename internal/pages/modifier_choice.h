#pragma once
// The variant and modifier choice of an item as a basket adds it: checked
// against the catalogue as it is when the choice arrives, because the
// catalogue may change between a picker and its post. The register's picker,
// the self-order shop and the guest orders from the cloud share it, each with
// its own basket.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pos/basket_line.h"

namespace cv {
class Context;
}
namespace cv::db {
class Querier;
}
namespace cv::http {
class Values;
}
namespace cv::catalog {
class CatalogRepo;
class ModifierRepo;
struct VariantView;
}  // namespace cv::catalog
namespace cv::pos {
class Service;
}

namespace cv::pages {

// A variant can be sold only with a code to scan it by: a barcode or a SKU.
bool sellableVariant(const catalog::VariantView& v);

struct modifierChoice {
  std::vector<pos::SelectedModifier> Mods;  // in group order, then as posted
  // For the person choosing, in their locale; "" when the failure is not
  // theirs to fix (a read failed).
  std::string Message;
  std::optional<Error> Err;  // set on every refusal
  std::optional<pos::BasketLine> Line;  // the resolved line, the variant's when one was chosen
};

// Resolves code on basket and checks the posted choice ("variantId" and, per
// group, "mod_<group id>") of item_id: the code must resolve to the item
// ("Item not found"); a posted variant must be one of the item's variants
// with a barcode or a SKU and replaces the line ("modifiers.variant_unavailable"),
// and one is required when such variants exist ("modifiers.variant_required");
// per group the number of options lies between its minimum and maximum
// ("<group>: choose between <min> and <max>") and each is one of its options
// ("Invalid customization selected").
modifierChoice resolveModifierChoice(const Context& ctx, db::Querier& q, pos::Service& basket,
                                     const catalog::CatalogRepo& catalog, const catalog::ModifierRepo& modifiers,
                                     std::string_view locale, std::string_view code, const http::Values& form,
                                     std::string_view item_id);

}  // namespace cv::pages
