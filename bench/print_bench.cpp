// Cost of printing: the ESC/POS bytes of a 40-line receipt with a logo and a
// barcode in a code page, and the encoding of one line of accented text into
// code page 858 beside the paper cleaning that every encoding starts with.
#include <benchmark/benchmark.h>
#include <stb_image_write.h>

#include <string>
#include <vector>

#include "internal/print/charset.h"
#include "internal/print/paper_text.h"
#include "internal/print/raster.h"
#include "internal/print/render.h"

namespace {

namespace print = cv::print;

void append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// A 400 × 160 logo: a dark band on white.
std::string logoRaster() {
  const int w = 400, h = 160;
  std::vector<unsigned char> px(static_cast<size_t>(w * h * 4), 255);
  for (int y = 40; y < 120; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[static_cast<size_t>((y * w + x) * 4)];
      p[0] = p[1] = p[2] = 20;
    }
  }
  std::string png;
  stbi_write_png_to_func(append, &png, w, h, 4, px.data(), w * 4);
  return print::RasterLogo(png);
}

print::ReceiptDoc receipt() {
  print::ReceiptDoc doc{
      .StoreName = "Café Olive",
      .Header = {"12 Harbour Street", "Tel 0161 555 0100"},
      .Info = {"Receipt R-000123", "2026-03-14 10:05", "Served by Zoë"},
      .Totals = {{"Subtotal", "€131.20"}, {"VAT 19%", "€20.95"}, {"Total", "€131.20", true}},
      .Payments = {{"Card", "€131.20"}},
      .Footer = {"Danke für Ihren Einkauf!", "Thank you!"},
      .Barcode = "R-000123",
      .Charset = "cp858",
      .Logo = logoRaster(),
  };
  for (int i = 0; i < 40; ++i) {
    doc.Lines.push_back({.Name = "Crème brûlée à la maison " + std::to_string(i),
                         .Qty = i % 3 == 0 ? "2" : "1",
                         .Amount = "€3.28",
                         .Sub = i % 5 == 0 ? "Extra Sahne, ohne Zucker" : ""});
  }
  return doc;
}

void BM_RenderReceipt(benchmark::State& state) {
  const print::ReceiptDoc doc = receipt();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = print::Render(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderReceipt)->Unit(benchmark::kMicrosecond);

// 42 accented characters, every one a character of the page.
const std::string kAccented = "àáâäçèéêëìíîïñòóôöùúûüÀÁÂÄÇÈÉÊËÌÍÎÏÑÒÓÔÖÙÚ";

void BM_EncodeTextCP858(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(print::encodeText(kAccented, "cp858"));
}
BENCHMARK(BM_EncodeTextCP858);

void BM_PaperText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(print::paperText(kAccented));
}
BENCHMARK(BM_PaperText);

}  // namespace
