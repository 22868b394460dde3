// A shop photo as the item and category screens take it: a 3000×2000 JPEG
// decoded under the pixel limit and scaled to the thumbnail edge. Target
// under 150 ms.
#include <benchmark/benchmark.h>
#include <stb_image_write.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/imaging/imaging.h"

namespace cv {
namespace {

void appendTo(void* sink, void* data, int size) {
  static_cast<std::string*>(sink)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Gradients and a pattern, so the encoder has detail to keep as a photo has.
std::string photoJPEG(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>(((x / 7) ^ (y / 5)) & 0xff);
    }
  }
  std::string out;
  if (!stbi_write_jpg_to_func(appendTo, &out, w, h, 3, px.data(), 85)) out.clear();
  return out;
}

void BM_PrepareThumb(benchmark::State& state) {
  const std::string jpeg = photoJPEG(3000, 2000);
  if (jpeg.empty()) {
    state.SkipWithError("encode the photo");
    return;
  }
  for (auto _ : state) {
    auto thumb = imaging::PrepareThumb(jpeg);
    if (!thumb) {
      state.SkipWithError(thumb.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(thumb->Pix.data());
  }
  state.SetLabel(std::to_string(jpeg.size()) + " bytes");
}
BENCHMARK(BM_PrepareThumb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cv
