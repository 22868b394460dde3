#pragma once
// A text as a black-on-white QR code in a square PNG picture, with the quiet
// border scanners need. Encoding holds no state and is safe from any thread.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::qrpng {

// The PNG bytes of text at error-correction level M, side pixels wide and
// high (at least the code's modules and border); fails for a text too long
// for any QR code.
Result<std::string> EncodePNG(std::string_view text, int side);
// The same with module_px pixels a module: as large as the code needs.
Result<std::string> EncodePNGModules(std::string_view text, int module_px);

}  // namespace cv::qrpng
