#include "internal/pages/selforder/kiosk_item_code.h"

#include "catimport/barcode/barcode.h"

namespace cv::pages::selforder {

std::string kioskItemCode(std::string_view sku, const std::vector<std::string>& barcodes,
                          const std::vector<std::string>& symbologies) {
  if (!barcodes.empty() && barcode::Shared().Match(symbologies, barcodes.front())) return barcodes.front();
  return std::string(sku);
}

}  // namespace cv::pages::selforder
