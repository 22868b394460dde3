#pragma once
// Counter orders recorded before every kiosk order was parked at once hold
// only names, quantities and modifier names. Opening one prices it from the
// catalogue as it stands now and builds the held sale that takes its place;
// a line that cannot be matched with certainty is never guessed but travels
// as a line to add by hand.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/sales/sale_rows.h"

namespace cv {
class Context;
}
namespace cv::catalog {
class ModifierRepo;
}
namespace cv::counterorders {
struct KioskCounterOrder;
}
namespace cv::db {
class Querier;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}

namespace cv::pages::salescreen {

struct counterModifierMatch {
  std::vector<sales::SelectedModifier> Chosen;  // in the order of the names
  bool Matched = false;
};

// Each name must find exactly one option of the item's groups (folded:
// trimmed, lower-cased), and every group must then be satisfied by its
// count. Errors: those of the group read.
Result<counterModifierMatch> matchCounterModifiers(const Context& ctx, db::Querier& q,
                                                   const catalog::ModifierRepo& modifiers, std::string_view item_id,
                                                   const std::vector<std::string>& names);

// The held sale of the order's id, priced from the current catalogue on a
// scratch basket with the till basket's configuration. Errors only from the
// catalogue and modifier reads; unmatched lines go by hand.
Result<heldsales::HeldSale> legacyCounterOrderHeldSale(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                                       const counterorders::KioskCounterOrder& order);

}  // namespace cv::pages::salescreen
