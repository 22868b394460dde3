#pragma once
// Image decoding with a size bound decided before any pixel is decoded: the
// header is read first, so an image that claims too many pixels costs nothing.
// Safe from any thread.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::print {

// "image too large"; wrapped by the refusal of an image over the pixel limit.
extern const Error ErrImageTooLarge;

// A decoded image: straight (not premultiplied) 16-bit RGBA, row by row.
struct DecodedImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint16_t> RGBA;  // 4 values per pixel
  std::string Format;          // "png", "jpeg" or "gif"
};

// Decodes data when its format is one of formats ("png", "jpeg", "gif") and its
// width × height is at most max_pixels. Refusals: "unsupported image format %q
// (accepted: %s)", "invalid image dimensions %dx%d", "%w: %dx%d (%d px) exceed
// the %d px limit" (wrapping ErrImageTooLarge), or the decoder's error. A GIF
// gives its first frame.
Result<DecodedImage> DecodeBoundedFormats(std::string_view data, int64_t max_pixels,
                                          std::initializer_list<std::string_view> formats);

}  // namespace cv::print
