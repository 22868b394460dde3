/*
 * Turns an encoded image into one raster command: decode within limits, shrink, write the header,
 * then set one bit for each dark dot. Unusable images give "".
 */
#include "internal/print/raster.h"

#include <cstdint>

#include "internal/print/bounded_image.h"

namespace cv::print {

namespace {

constexpr int kMaxDots = 576;
constexpr int kMaxRows = 240;
constexpr int64_t kMaxPixels = 6'000'000;

}  // namespace

std::string RasterLogo(std::string_view image) {
  auto img = DecodeBoundedFormats(image, kMaxPixels, {"png", "jpeg", "gif"});
  if (!img) return {};
  const int64_t src_w = img->Width, src_h = img->Height;
  int64_t w = src_w, h = src_h;
  if (w == 0 || h == 0) return {};
  if (w > kMaxDots) {
    // Width first, then height: 1000 × 1000 becomes 576 × 576, then 240 × 240.
    h = h * kMaxDots / w;
    w = kMaxDots;
  }
  if (h > kMaxRows) {
    w = w * kMaxRows / h;
    h = kMaxRows;
  }
  // Rounding down can leave nothing: 2000 × 2 gives 0 rows.
  if (w == 0 || h == 0) return {};

  // Rows are whole bytes: 150 dots take 19, with the spare bits left white.
  const int64_t row_bytes = (w + 7) / 8;
  std::string out = {'\x1D', '\x76', '\x30', '\x00'};
  out += static_cast<char>(row_bytes & 0xFF);
  out += static_cast<char>(row_bytes >> 8);
  out += static_cast<char>(h & 0xFF);
  out += static_cast<char>(h >> 8);
  const size_t bitmap_at = out.size();
  out.append(static_cast<size_t>(row_bytes * h), '\0');
  for (int64_t y = 0; y < h; ++y) {
    const int64_t sy = y * src_h / h;
    for (int64_t x = 0; x < w; ++x) {
      const int64_t sx = x * src_w / w;
      const uint16_t* px = &img->RGBA[static_cast<size_t>((sy * src_w + sx) * 4)];
      // Straight colour: a half-transparent white pixel is still white.
      uint32_t luma = (299u * px[0] + 587u * px[1] + 114u * px[2]) / 1000u;
      // Channels have 16 bits: grey 158 prints, 162 does not.
      if (px[3] >= 32768 && luma / 256 < 160) {
        out[bitmap_at + static_cast<size_t>(y * row_bytes + x / 8)] |= static_cast<char>(0x80 >> (x % 8));
      }
    }
  }
  return out;
}

}  // namespace cv::print
