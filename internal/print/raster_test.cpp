#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cstring>
#include <vector>

#include "internal/print/bounded_image.h"
#include "internal/print/escpos.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/raster.h"

namespace cv::print {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct RGBA {
  unsigned char r, g, b, a;
};

void append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

std::string png(int w, int h, const std::vector<RGBA>& px) {
  std::string out;
  stbi_write_png_to_func(append, &out, w, h, 4, px.data(), w * 4);
  return out;
}

std::string solidPNG(int w, int h, RGBA c) { return png(w, h, std::vector<RGBA>(static_cast<size_t>(w * h), c)); }

std::string jpeg(int w, int h, unsigned char grey) {
  std::vector<unsigned char> px(static_cast<size_t>(w * h * 3), grey);
  std::string out;
  stbi_write_jpg_to_func(append, &out, w, h, 3, px.data(), 95);
  return out;
}

// One black pixel: the smallest GIF there is.
const std::string kGIF("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00"
                       "\x02\x02\x44\x01\x00\x3B",
                       35);

// The raster as printed: decoded from a document that holds only the image.
paper::PaperLine printed(const std::string& raster) {
  std::string doc(esc::kInit);
  doc += raster;
  doc += "\n";
  doc += esc::kFeedCut;
  auto p = paper::DecodeDoc(doc, "utf8");
  EXPECT_TRUE(p) << p.error().message();
  if (!p || p->lines.size() != 1) return {};
  return p->lines[0];
}

constexpr RGBA kBlack{0, 0, 0, 255};
constexpr RGBA kWhite{255, 255, 255, 255};

TEST(RasterLogo, ScalesIntoThePaper) {
  struct {
    const char* name;
    int w, h;
    int want_w, want_h;  // in dots; the width is whole bytes
  } cases[] = {
      {"square", 1000, 1000, 240, 240},
      {"wide", 600, 100, 576, 96},
      {"tall", 300, 480, 152, 240},  // 150 dots in 19 bytes
      {"small", 10, 3, 16, 3},
  };
  for (const auto& c : cases) {
    paper::PaperLine l = printed(RasterLogo(solidPNG(c.w, c.h, kBlack)));
    EXPECT_EQ(l.kind, paper::PaperLine::Kind::kImage) << c.name;
    EXPECT_EQ(l.width, c.want_w) << c.name;
    EXPECT_EQ(l.height, c.want_h) << c.name;
  }
  // Padding bits at the end of a row stay white.
  EXPECT_THAT(printed(RasterLogo(solidPNG(10, 3, kBlack))).rows, Each(std::string(10, '#') + "......"));
}

TEST(RasterLogo, ThresholdsStraightColourAndAlpha) {
  // White and black at half opacity, black just under half, grey on both sides of the luma cut.
  std::vector<RGBA> px = {{255, 255, 255, 128}, {0, 0, 0, 128}, {0, 0, 0, 127},
                          {158, 158, 158, 255}, {162, 162, 162, 255}, {0, 0, 0, 0}};
  EXPECT_THAT(printed(RasterLogo(png(6, 1, px))).rows, ElementsAre(".#.#...."));
  EXPECT_THAT(printed(RasterLogo(solidPNG(20, 10, {0, 0, 0, 0}))).rows, Each(std::string(24, '.')))
      << "a fully transparent logo is all white";
}

TEST(RasterLogo, FormatsAndRefusals) {
  EXPECT_THAT(printed(RasterLogo(kGIF)).rows, ElementsAre("#......."));
  EXPECT_THAT(printed(RasterLogo(jpeg(8, 2, 20))).rows, ElementsAre("########", "########"));
  EXPECT_THAT(printed(RasterLogo(jpeg(8, 2, 230))).rows, ElementsAre("........", "........"));

  std::string bmp;
  std::vector<RGBA> px(4, kBlack);
  stbi_write_bmp_to_func(append, &bmp, 2, 2, 4, px.data());
  struct {
    const char* name;
    std::string image;
  } refused[] = {
      {"too thin to scale", solidPNG(2000, 2, kBlack)},
      {"BMP", bmp},
      {"not an image", "hello"},
      {"empty", ""},
      {"truncated PNG", solidPNG(50, 50, kWhite).substr(0, 60)},
  };
  for (const auto& c : refused) EXPECT_EQ(RasterLogo(c.image), "") << c.name;
}

TEST(DecodeBoundedFormats, RefusesBeforeDecoding) {
  // A PNG whose header claims 3000 × 2001 pixels and whose data holds one: the
  // limit must be applied to the header, not to what a decoder would make of it.
  std::string huge = solidPNG(1, 1, kBlack);
  const unsigned char dims[8] = {0, 0, 0x0B, 0xB8, 0, 0, 0x07, 0xD1};
  std::memcpy(huge.data() + 16, dims, 8);
  auto r = DecodeBoundedFormats(huge, 6'000'000, {"png", "jpeg", "gif"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrImageTooLarge));
  EXPECT_THAT(r.error().message(), HasSubstr("3000x2001 (6003000 px) exceed the 6000000 px limit"));
  EXPECT_EQ(RasterLogo(huge), "");

  auto gif = DecodeBoundedFormats(kGIF, 10, {"png", "jpeg"});
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().message(), "unsupported image format \"gif\" (accepted: png, jpeg)");

  auto ok = DecodeBoundedFormats(solidPNG(3, 2, {10, 20, 30, 40}), 6, {"png"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Format, "png");
  EXPECT_EQ(ok->Width, 3);
  EXPECT_EQ(ok->Height, 2);
  EXPECT_THAT(std::vector<uint16_t>(ok->RGBA.begin(), ok->RGBA.begin() + 4), ElementsAre(2570, 5140, 7710, 10280));
}

}  // namespace
}  // namespace cv::print
