#pragma once
// A customer's choice of variant and modifiers for an item, checked against
// the catalogue as it is when the choice arrives (it may have changed since
// the picker was shown): the code must resolve to the posted item, a
// sellable variant must be chosen when the item has any, each group's count
// must lie within its bounds and every option must belong to its group.
// Shared by the sale screen's picker and the self-order shop's.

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

// A variant a customer may pick: one with a barcode or a SKU.
bool sellableVariant(const catalog::VariantView& v);
// Those of the variants, in order.
std::vector<catalog::VariantView> sellableVariants(const std::vector<catalog::VariantView>& variants);

struct modifierChoice {
  std::vector<sales::SelectedModifier> Mods;
  // For the customer, in the locale; "" when the failure is not theirs to fix.
  std::string Message;
  std::optional<Error> Err;
  std::optional<pos::BasketLine> Line;  // the line to add, set when Err is not
};

// form holds "variantId" and one "mod_<group id>" value per chosen option.
modifierChoice resolveModifierChoice(const Context& ctx, db::Querier& q, pos::Service& basket,
                                     const catalog::CatalogRepo& catalog, const catalog::ModifierRepo& modifiers,
                                     std::string_view locale, std::string_view code, const http::Values& form,
                                     std::string_view item_id);

}  // namespace cv::pages
