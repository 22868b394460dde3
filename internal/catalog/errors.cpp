/*
 * Defines the error values that the catalogue code returns and its callers match by identity, and
 * builds the one error here that carries a number.
 */
#include "internal/catalog/errors.h"

#include "internal/catalog/catalog_internal.h"

namespace cv::catalog {

const Error ErrItemNotFound("item not found");
const Error ErrVariantNotFound("variant not found");
const Error ErrSKUInUse("SKU already in use");
const Error ErrInvalidNetQuantity("invalid net quantity");
const Error ErrInvalidItemType("invalid item type");
const Error ErrCategoryNotFound("category not found");
const Error ErrCategoryNameRequired("category name is required");
const Error ErrModifierGroupNotFound("modifier group not found");
const Error ErrModifierOptionNotFound("modifier option not found");
const Error ErrKitchenStationNotFound("kitchen station not found");
const Error ErrTaxCodeNotFound("tax code not found");
const Error ErrTaxCodeNameExists("tax code name already exists");
const Error ErrLookupNotFound("lookup not found");
const Error ErrNoEnabledSymbology("barcode matches no enabled symbology");
const Error ErrInvalidEAN13("invalid EAN-13 barcode");
const Error ErrVariantInactive("variant inactive");
const Error ErrItemInactive("item inactive");
// The bounds are repeated here as plain text, so this message and kMaxPriceMinor have to change
// together.
const Error ErrPriceOutOfRange("a price must be between 0 and 999999999 minor units");
// Tied in the same way to kMaxTaxRateBP; 10000 basis points is 100 %.
const Error ErrTaxRateOutOfRange("a tax rate must be between 0 and 10000 basis points");

// The count goes both into the text and into the detail, so a caller can read it with As instead
// of parsing the message: 3 gives "category has 3 active item(s)" and Count 3.
Error categoryHasItems(int64_t count) {
  return Error(fmt::format("category has {} active item(s)", count)).WithDetail(ErrCategoryHasItems{count});
}

}  // namespace cv::catalog
