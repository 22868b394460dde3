#pragma once
// Test support: pictures encoded in memory, as an upload carries them.

#include <stb_image_write.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv::pages::testing {

using Pixel = std::array<uint8_t, 4>;  // red, green, blue, alpha

// stb's write callback: appends the encoded bytes to the std::string at sink.
inline void appendEncoded(void* sink, void* data, int size) {
  static_cast<std::string*>(sink)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// A w×h PNG whose pixel at (x, y) is at(x, y).
inline std::string PNG(int w, int h, const std::function<Pixel(int, int)>& at) {
  std::vector<uint8_t> px;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto p = at(x, y);
      px.insert(px.end(), p.begin(), p.end());
    }
  }
  std::string out;
  stbi_write_png_to_func(appendEncoded, &out, w, h, 4, px.data(), w * 4);
  return out;
}

// A w×h JPEG of one grey.
inline std::string JPEG(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3, 0x60);
  std::string out;
  stbi_write_jpg_to_func(appendEncoded, &out, w, h, 3, px.data(), 80);
  return out;
}

}  // namespace cv::pages::testing
