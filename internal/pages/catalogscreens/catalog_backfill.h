#pragma once
// The catalogue's bulk fill-ins: a barcode for every active item whose SKU
// reads as one of the shop's enabled barcode types, and a SKU for every item
// without one. Previews write nothing; applying plans again and runs only on a
// main or single till.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::auth {
class Router;
}
namespace cv::catalog {
class CatalogRepo;
}
namespace cv::db {
class Querier;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


// One barcode to assign: the code as the catalogue stores it and the type it matched.
struct backfillRow {
  std::string ItemID, Name, SKU, Barcode, BarcodeType;
};
// One item left out, with the translated reason.
struct backfillSkip {
  std::string Name, SKU, Reason;
};
struct barcodeBackfillPlan {
  std::vector<backfillRow> Rows;
  std::vector<backfillSkip> NoSymbology;
  std::vector<backfillSkip> AlreadyUsed;
};

// The candidates by name; a code two candidates derive goes to the first,
// and a code some item or variant holds already is a skip naming it.
Result<barcodeBackfillPlan> computeBarcodeBackfillPlan(const Context& ctx, const catalog::CatalogRepo& repo,
                                                       db::Querier& q, std::span<const std::string> enabled,
                                                       std::string_view locale,
                                                       const std::function<std::string(std::string_view)>& t);

// "GET/POST /api/catalog/barcode-backfill" and "/api/catalog/sku-backfill".
void registerCatalogBackfills(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::catalogscreens
