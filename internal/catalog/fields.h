#pragma once
// One rule per catalogue field, shared by every writer of that field, so a
// value accepted by one screen, import or directive is accepted by all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/catalogtypes/catalogtypes.h"

namespace cv::catalog {

inline constexpr int64_t kMaxPriceMinor = 999'999'999;
inline constexpr int64_t kMaxTaxRateBP = 10'000;

// Prices and costs: 0 to kMaxPriceMinor; ErrPriceOutOfRange otherwise.
Status validatePriceMinor(int64_t minor);
Status validateOptionalPriceMinor(const std::optional<int64_t>& minor);
// Tax rates: 0 to kMaxTaxRateBP; ErrTaxRateOutOfRange otherwise.
Status validateTaxRateBP(int64_t bp);

// Both parts of the net quantity absent, or a value above 0 with the unit "g",
// "ml" or "ea"; ErrInvalidNetQuantity otherwise.
Status validateNetQuantity(const catalogtypes::ItemInput& item);

// Empty reads as "standard"; only "standard" and "gift_voucher" (exactly)
// pass, anything else is ErrInvalidItemType.
Result<std::string> normalizeItemType(std::string_view type);

// NULL for an absent or empty text.
std::optional<std::string> nullIfEmpty(const std::optional<std::string>& s);
std::optional<std::string> nullIfEmpty(std::string_view s);
inline std::optional<std::string> nullIfEmpty(const std::string& s) { return nullIfEmpty(std::string_view(s)); }

}  // namespace cv::catalog
