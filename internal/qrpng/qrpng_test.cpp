/*
 * Reads the PNG back into pixels and compares it with a code made directly by the QR library, then
 * checks the two refusals.
 */
#include "internal/qrpng/qrpng.h"

#include <gtest/gtest.h>
#include <qrencode.h>
#include <stb/stb_image.h>

#include <memory>
#include <string>

namespace cv::qrpng {
namespace {

struct Decoded {
  int w = 0, h = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> px{nullptr, stbi_image_free};
  bool dark(int x, int y) const { return px.get()[y * w + x] < 128; }
};

Decoded decode(const std::string& png) {
  Decoded d;
  int channels = 0;
  // The last argument forces one channel, so that dark() can index a pixel as y * w + x.
  d.px.reset(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()), &d.w,
                                   &d.h, &channels, 1));
  return d;
}

TEST(QRPNG, PictureHoldsTheCodeWithItsBorder) {
  const std::string text = "https://translate.corvane.com/translate/corvane/sale/ar/?q=key%3A%3D%22pos.title%22";
  auto png = EncodePNG(text, 200);
  ASSERT_TRUE(png) << png.error().message();
  Decoded d = decode(*png);
  ASSERT_TRUE(d.px);
  ASSERT_EQ(d.w, 200);
  ASSERT_EQ(d.h, 200);
  // The same code as the library makes, module for module, on a white border.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M),
                                                  QRcode_free);
  ASSERT_TRUE(code);
  const int modules = code->width + 8;
  int mismatches = 0;
  // Starts at -4 to take in the border. For a code 37 modules wide, 45 with its border, mx = 0
  // samples x = (4 * 200 + 100) / 45 = 20, which the encoder maps back to 20 * 45 / 200 - 4 = 0.
  for (int my = -4; my < code->width + 4; ++my) {
    for (int mx = -4; mx < code->width + 4; ++mx) {
      // The pixel in the middle of the module.
      int x = ((mx + 4) * 200 + 100) / modules, y = ((my + 4) * 200 + 100) / modules;
      bool want = mx >= 0 && my >= 0 && mx < code->width && my < code->width && (code->data[my * code->width + mx] & 1);
      if (d.dark(x, y) != want) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_FALSE(d.dark(0, 0));
  EXPECT_FALSE(d.dark(199, 199));
}

TEST(QRPNG, RefusesWhatCannotBeDrawn) {
  EXPECT_FALSE(EncodePNG(std::string(4000, 'x'), 200));  // beyond the largest code at level M
  // The smallest QR code has 21 modules a side, 29 with the border.
  EXPECT_FALSE(EncodePNG("https://example.test/", 10));  // fewer pixels than modules
}

}  // namespace
}  // namespace cv::qrpng
