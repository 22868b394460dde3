/*
 * Checks or normalises single catalogue field values, keeping no state and answering a refused
 * value with one of the shared catalogue errors.
 */
#include "internal/catalog/catalog_internal.h"

#include "internal/base/text.h"

#include "catimport/catalogrules/catalogrules.h"
#include "internal/catalog/errors.h"

namespace cv::catalog {

// Both ends are allowed: 0 and 999999999 pass, -1 and 1000000000 do not.
Status validatePriceMinor(int64_t minor) {
  if (minor < 0 || minor > kMaxPriceMinor) return Fail(ErrPriceOutOfRange);
  return Ok();
}

// An absent price passes, while a present one gets the full range check.
Status validateOptionalPriceMinor(const std::optional<int64_t>& minor) {
  return minor ? validatePriceMinor(*minor) : Ok();
}

Status validateTaxRateBP(int64_t bp) {
  if (bp < 0 || bp > kMaxTaxRateBP) return Fail(ErrTaxRateOutOfRange);
  return Ok();
}

Status validateNetQuantity(const catalogtypes::ItemInput& item) {
  // The view borrows the item's own string, which outlives the call below.
  std::optional<std::string_view> unit;
  if (item.NetQuantityUnit) unit = *item.NetQuantityUnit;
  if (!catalogrules::ValidNetQuantity(item.NetQuantityValue, unit)) return Fail(ErrInvalidNetQuantity);
  return Ok();
}

Result<std::string> normalizeItemType(std::string_view type) {
  if (type.empty()) return std::string("standard");
  if (type == "standard" || type == "gift_voucher") return std::string(type);
  return Fail(ErrInvalidItemType);
}

// Only a truly empty text becomes NULL; a text of spaces is kept unless it was trimmed first.
std::optional<std::string> nullIfEmpty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::optional<std::string> nullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// A text of nothing but spaces ends up empty, not absent; nullIfEmpty turns that into NULL.
void trimIn(std::optional<std::string>& s) {
  if (s) *s = std::string(TrimUnicodeSpace(*s));
}

}  // namespace cv::catalog
