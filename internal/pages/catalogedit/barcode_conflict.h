#pragma once
// The operator's text for a barcode that could not be attached to an item or
// a variant, in the screen's language.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}
namespace cv::catalog {
class CatalogRepo;
}

namespace cv::pages::catalogedit {

// A conflict names the item or variant that holds the code (its name, else
// its code); the other known refusals get their own texts; anything else the
// general one. The error itself goes to the log only.
std::string FriendlyBarcodeConflict(const Context& ctx, const catalog::CatalogRepo& repo, db::Querier& q,
                                    std::string_view locale, const Error& err);

}  // namespace cv::pages::catalogedit
