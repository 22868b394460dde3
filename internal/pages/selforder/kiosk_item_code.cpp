/*
 * Picks the one code an item is ordered by: the list form reduces the barcodes to the first, or
 * none, and the other form decides between that and the SKU.
 */
#include "internal/pages/selforder/kiosk_item_code.h"

#include "catimport/barcode/barcode.h"

namespace cv::pages::selforder {

std::string kioskItemCode(std::string_view sku, const std::vector<std::string>& barcodes,
                          const std::vector<std::string>& symbologies) {
  return kioskItemCode(sku, barcodes.empty() ? std::nullopt : std::optional<std::string_view>(barcodes.front()),
                       symbologies);
}

std::string kioskItemCode(std::string_view sku, std::optional<std::string_view> first_barcode,
                          const std::vector<std::string>& symbologies) {
  // Later barcodes are never tried.
  if (first_barcode && barcode::Shared().Match(symbologies, *first_barcode)) return std::string(*first_barcode);
  return std::string(sku);
}

}  // namespace cv::pages::selforder
