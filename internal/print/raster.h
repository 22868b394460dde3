#pragma once
// Logos and QR codes as printable bitmaps: an image file turned into one
// ESC/POS raster command of at most 576 × 240 dots. Pure; safe from any thread.

#include <string>
#include <string_view>

namespace cv::print {

// The raster image command of a PNG, JPEG or GIF image of at most 6,000,000
// pixels, scaled down to fit, black where a pixel is at least half opaque and
// dark; "" when the image cannot be used.
std::string RasterLogo(std::string_view image);

}  // namespace cv::print
