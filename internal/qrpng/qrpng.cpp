/*
 * Encodes a text as a QR code and scales its modules into a one-channel PNG held in memory. Both
 * public functions share one encode, passing 0 for the measure they leave open.
 */
#include "internal/qrpng/qrpng.h"

#include <qrencode.h>
#include <stb/stb_image_write.h>

#include <memory>
#include <vector>

namespace cv::qrpng {

namespace {

constexpr int kQuietModules = 4;

Result<std::string> encode(std::string_view text, int side, int module_px);

struct QRFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

}  // namespace

Result<std::string> EncodePNG(std::string_view text, int side) { return encode(text, side, 0); }

Result<std::string> EncodePNGModules(std::string_view text, int module_px) { return encode(text, 0, module_px); }

namespace {

// side 0: module_px pixels a module, the picture as large as that makes it.
Result<std::string> encode(std::string_view text, int side, int module_px) {
  // A string_view need not end in a NUL, which the library's C string needs.
  std::string owned(text);
  std::unique_ptr<QRcode, QRFree> code(QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_M));
  if (!code) return Fail(Error("qr code: the text does not fit a QR code"));
  const int modules = code->width + 2 * kQuietModules;
  if (side == 0) side = modules * module_px;
  if (side < modules) return Fail(Error("qr code: picture too small for the code"));
  std::vector<unsigned char> pixels(static_cast<size_t>(side) * side, 0xFF);
  for (int y = 0; y < side; ++y) {
    // Integer division picks the module under the pixel. With 29 modules on 58 pixels, y = 7 gives
    // 3 - 4 = -1, still border, and y = 8 gives 4 - 4 = 0, the first row.
    int my = y * modules / side - kQuietModules;
    if (my < 0 || my >= code->width) continue;
    for (int x = 0; x < side; ++x) {
      int mx = x * modules / side - kQuietModules;
      if (mx < 0 || mx >= code->width) continue;
      // The low bit is the colour; the library keeps other flags in the higher ones.
      if (code->data[my * code->width + mx] & 1) pixels[static_cast<size_t>(y) * side + x] = 0;
    }
  }
  std::string out;
  auto append = [](void* sink, void* data, int size) {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  };
  if (!stbi_write_png_to_func(append, &out, side, side, 1, pixels.data(), side)) {
    return Fail(Error("qr code: PNG encoding failed"));
  }
  return out;
}

}  // namespace

}  // namespace cv::qrpng
