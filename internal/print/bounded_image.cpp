/*
 * Decodes PNG, JPEG and GIF data into 16-bit RGBA through stb_image, refusing as early as it can.
 * The signature picks the format, the header gives the dimensions, and only when their product is
 * within the caller's limit is the pixel buffer allocated and the image decoded. 8-bit and 16-bit
 * sources take separate branches but fill the same buffer. No state is kept between calls.
 */
#include "internal/print/bounded_image.h"

#include <stb_image.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace cv::print {

const Error ErrImageTooLarge("image too large");

namespace {

// The format by its signature; "" when it is none of those the till decodes.
std::string_view sniff(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (data.starts_with("\xFF\xD8\xFF")) return "jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "gif";
  return "";
}

const stbi_uc* bytesOf(std::string_view data) { return reinterpret_cast<const stbi_uc*>(data.data()); }

}  // namespace

Result<DecodedImage> DecodeBoundedFormats(std::string_view data, int64_t max_pixels,
                                          std::initializer_list<std::string_view> formats) {
  std::string_view format = sniff(data);
  // Checked before stb_image sees the data, because that library also reads formats not offered
  // here, such as BMP.
  if (format.empty() || std::find(formats.begin(), formats.end(), format) == formats.end()) {
    std::string accepted;
    for (auto f : formats) accepted += (accepted.empty() ? "" : ", ") + std::string(f);
    return Fail(Errorf("unsupported image format {} (accepted: {})", Quote(format.empty() ? "unknown" : format),
                       accepted));
  }
  // stb_image takes the length as an int, so a larger size must be stopped before the cast below.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return Fail(Errorf("decode {}: file too large", format));
  const int len = static_cast<int>(data.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytesOf(data), len, &w, &h, &channels)) {
    return Fail(Errorf("decode {}: {}", format, stbi_failure_reason()));
  }
  if (w <= 0 || h <= 0) return Fail(Errorf("invalid image dimensions {}x{}", w, h));
  // Widened before multiplying: 50000x50000 is 2,500,000,000, beyond a 32-bit int.
  int64_t pixels = int64_t{w} * h;
  if (pixels > max_pixels) {
    return Fail(Errorw(fmt::format("{}: {}x{} ({} px) exceed the {} px limit", ErrImageTooLarge.message(), w, h,
                                   pixels, max_pixels),
                       {ErrImageTooLarge}));
  }

  DecodedImage img{.Width = w, .Height = h, .Format = std::string(format)};
  // Four values per pixel, so 100x50 takes 20,000.
  img.RGBA.resize(static_cast<size_t>(pixels) * 4);
  int dw = 0, dh = 0;
  if (stbi_is_16_bit_from_memory(bytesOf(data), len)) {
    std::unique_ptr<stbi_us, decltype(&stbi_image_free)> px(
        stbi_load_16_from_memory(bytesOf(data), len, &dw, &dh, &channels, 4), stbi_image_free);
    // The copy below reads as many values as the header promised, so the decoded size must equal
    // it. The unique_ptr frees stb_image's buffer on every way out.
    if (!px || dw != w || dh != h) return Fail(Errorf("decode {}: {}", format, stbi_failure_reason()));
    std::copy(px.get(), px.get() + img.RGBA.size(), img.RGBA.begin());
  } else {
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> px(
        stbi_load_from_memory(bytesOf(data), len, &dw, &dh, &channels, 4), stbi_image_free);
    if (!px || dw != w || dh != h) return Fail(Errorf("decode {}: {}", format, stbi_failure_reason()));
    // 8-bit values widened the usual way: 0xAB becomes 0xABAB.
    std::transform(px.get(), px.get() + img.RGBA.size(), img.RGBA.begin(),
                   [](stbi_uc v) { return static_cast<uint16_t>(v * 257); });
  }
  return img;
}

}  // namespace cv::print
