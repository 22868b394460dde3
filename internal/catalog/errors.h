#pragma once
// The conditions the catalogue store's callers test for, by identity through
// any wrapping (cv::Is), or by type where they carry a value (cv::As).

#include <cstdint>

#include "internal/base/error.h"

namespace cv::catalog {

extern const Error ErrItemNotFound;            // "item not found"
extern const Error ErrVariantNotFound;         // "variant not found"
extern const Error ErrSKUInUse;                // "SKU already in use"
extern const Error ErrInvalidNetQuantity;      // "invalid net quantity"
extern const Error ErrInvalidItemType;         // "invalid item type"
extern const Error ErrCategoryNotFound;        // "category not found"
extern const Error ErrCategoryNameRequired;    // "category name is required"
extern const Error ErrModifierGroupNotFound;   // "modifier group not found"
extern const Error ErrModifierOptionNotFound;  // "modifier option not found"
extern const Error ErrKitchenStationNotFound;  // "kitchen station not found"
extern const Error ErrTaxCodeNotFound;         // "tax code not found"
extern const Error ErrTaxCodeNameExists;       // "tax code name already exists"
extern const Error ErrLookupNotFound;          // "lookup not found"
extern const Error ErrNoEnabledSymbology;      // "barcode matches no enabled symbology"
extern const Error ErrInvalidEAN13;            // "invalid EAN-13 barcode"
extern const Error ErrVariantInactive;         // "variant inactive"
extern const Error ErrItemInactive;            // "item inactive": it takes no barcode
// The one range of every price and cost the catalogue stores.
extern const Error ErrPriceOutOfRange;  // "a price must be between 0 and 999999999 minor units"
// The one range of every tax rate.
extern const Error ErrTaxRateOutOfRange;  // "a tax rate must be between 0 and 10000 basis points"

// The detail of the refusal to retire a category that still holds active
// items: "category has <n> active item(s)".
struct ErrCategoryHasItems {
  int64_t Count = 0;
};

}  // namespace cv::catalog
