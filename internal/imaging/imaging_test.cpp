/*
 * Checks the imaging functions against small pictures built in memory, so no picture file has to
 * be kept beside the tests. The helpers encode straight-alpha pixels with stb, and the results are
 * compared with premultiplied Image pixels, which is why half-transparent colours go in and come
 * out with different numbers. The decode tests work on bytes alone and the scaling and tile tests
 * on raw Image values. The file tests use the ThumbFiles fixture, which gives each test its own
 * temporary folder and lists it afterwards to catch leftovers.
 */
#include "internal/imaging/imaging.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace cv::imaging {
namespace {

// Write callback for stb: sink is the std::string passed as context. It appends rather than
// assigns, because stb may hand over one picture in several pieces.
void appendTo(void* sink, void* data, int size) {
  static_cast<std::string*>(sink)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Straight-alpha RGBA pixels from a per-pixel function.
std::vector<uint8_t> pixels(int w, int h, const std::function<std::array<uint8_t, 4>(int, int)>& at) {
  // Rows run top to bottom and pixels left to right, the order stb's writer expects. For w=4, h=3
  // that makes 48 bytes.
  std::vector<uint8_t> px;
  px.reserve(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto p = at(x, y);
      px.insert(px.end(), p.begin(), p.end());
    }
  }
  return px;
}

std::string png(int w, int h, const std::function<std::array<uint8_t, 4>(int, int)>& at) {
  auto px = pixels(w, h, at);
  std::string out;
  // The last argument is the length of a row in bytes, four per pixel with no padding.
  EXPECT_TRUE(stbi_write_png_to_func(appendTo, &out, w, h, 4, px.data(), w * 4));
  return out;
}

std::string jpeg(int w, int h) {
  // Uniform grey in three channels, since JPEG has no alpha. A flat colour keeps even the
  // 3000x2000 picture small once encoded.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3, 0x80);
  std::string out;
  EXPECT_TRUE(stbi_write_jpg_to_func(appendTo, &out, w, h, 3, px.data(), 80));
  return out;
}

std::array<uint8_t, 4> opaque(int, int) { return {200, 40, 40, 255}; }

// The IHDR of a PNG claims a size the pixel data never had.
std::string withClaimedSize(std::string bytes, uint32_t w, uint32_t h) {
  // A PNG starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type, so
  // width sits at offset 16 and height at 20, both big-endian. 3001 is written as 00 00 0B B9.
  // Needs at least 24 bytes of input. The chunk's checksum is left as it was, so the tests using
  // this rely on the size being judged without it.
  for (int i = 0; i < 4; ++i) {
    bytes[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    bytes[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  return bytes;
}

// The length is passed explicitly because the literal contains zero bytes: without it the
// constructor would stop at the first one, after seven characters.
const std::string kGIF(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// Zero in all four channels is fully transparent, so a test only has to paint the pixels it wants
// visible.
Image blank(int w, int h) {
  return Image{.Width = w, .Height = h, .Pix = std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0)};
}

// Alpha is the fourth byte of a pixel. The index is computed in size_t, and x and y must lie
// inside the image.
uint8_t alphaAt(const Image& img, int x, int y) { return img.Pix[(static_cast<size_t>(y) * img.Width + x) * 4 + 3]; }

TEST(Decode, HeaderDecidesBeforeAnyPixelIsRead) {
  const std::string small = png(4, 3, opaque);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: decodes
    // Tells the pixel limit apart from the other refusals: it is checked in both directions, so an
    // unrelated error that wrapped ErrTooManyPixels would fail too.
    bool too_many = false;
  } cases[] = {
      {"jpeg at the limit", jpeg(3000, 2000), ""},
      // The claimed size is refused on the header: its pixel data is only 4x3.
      {"png one column over", withClaimedSize(small, 3001, 2000),
       "image pixel count exceeds limit: 3001x2000 (6002000 px) exceed the 6000000 px limit", true},
      {"gif", kGIF, "unsupported image format \"gif\" (accepted: jpeg, png)"},
      {"no picture", "hello, world", "image: unknown format"},
      {"empty", "", "image: unknown format"},
      {"truncated header", small.substr(0, 12), "png:"},
      {"truncated pixels", small.substr(0, small.size() - 20), "png:"},
      {"jpeg marker only", std::string("\xFF\xD8\xFF\xE0", 4), "jpeg:"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto img = Decode(tc.bytes);
    if (tc.error.empty()) {
      ASSERT_TRUE(img) << img.error().message();
      // 3000 x 2000 is exactly 6,000,000, which shows that the limit itself is still accepted.
      EXPECT_EQ(img->Width * int64_t{img->Height}, MaxPixels);
      continue;
    }
    ASSERT_FALSE(img);
    // Compares only the beginning, since the text after "png:" or "jpeg:" comes from the decoder
    // and is not fixed here.
    EXPECT_TRUE(img.error().message().starts_with(tc.error)) << img.error().message();
    EXPECT_EQ(Is(img.error(), ErrTooManyPixels), tc.too_many);
  }
}

TEST(Decode, CallersChooseTheirFormatsAndLimit) {
  // The same GIF is refused by plain Decode in the test above; naming it in the set is what lets
  // it in.
  auto gif = DecodeBoundedFormats(kGIF, MaxPixels, {{"png", true}, {"gif", true}, {"jpeg", false}});
  ASSERT_TRUE(gif) << gif.error().message();
  EXPECT_EQ(gif->format, "gif");
  EXPECT_EQ(gif->image.Width, 1);

  // A name present with a false flag counts as absent: PNG is refused, and the message lists only
  // the formats whose flag is set.
  auto off = DecodeBoundedFormats(png(2, 2, opaque), MaxPixels, {{"png", false}, {"gif", true}});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "unsupported image format \"png\" (accepted: gif)");

  // 4 x 3 is 12 pixels: a limit of 12 passes and 11 refuses, so the caller's own limit is applied
  // inclusively too.
  const std::string twelve = png(4, 3, opaque);
  EXPECT_TRUE(DecodeBounded(twelve, 12));
  auto over = DecodeBounded(twelve, 11);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrTooManyPixels));
}

TEST(Decode, AlphaIsPremultiplied) {
  auto img = Decode(png(1, 1, [](int, int) -> std::array<uint8_t, 4> { return {255, 100, 0, 128}; }));
  ASSERT_TRUE(img);
  // Each colour is scaled by alpha/255: 255 gives 128, and 100 * 128 / 255 = 50.2 gives 50. Alpha
  // itself is unchanged.
  EXPECT_EQ(img->Pix, (std::vector<uint8_t>{128, 50, 0, 128}));
}

TEST(DownscaleMaxEdge, KeepsAspectAndNeverLosesASide) {
  struct Case {
    // The long side lands on edge and the other follows the ratio: 4000x1000 to 1600 gives 1000 *
    // 1600 / 4000 = 400. For 5000x1 the short side would be 0.32 and round to nothing, so it has
    // to be held at 1.
    int w, h, edge, want_w, want_h;
  } cases[] = {
      {800, 600, 1600, 800, 600}, {4000, 1000, 1600, 1600, 400}, {1000, 4000, 1600, 400, 1600},
      {5000, 1, 1600, 1600, 1},   {1, 5000, 1600, 1, 1600},      {3000, 3000, 1600, 1600, 1600},
      {3, 2, 2, 2, 1},  // 1.333 rounds down
      {5, 3, 2, 2, 1},  // 1.2
      {4, 3, 2, 2, 2},  // 1.5 rounds away from zero
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.w << "x" << tc.h << " to " << tc.edge);
    Image in = blank(tc.w, tc.h);
    // Moving a vector hands over its buffer, so an unchanged data pointer after the call proves
    // that the pixels were not copied.
    const uint8_t* before = in.Pix.data();
    Image out = DownscaleMaxEdge(std::move(in), tc.edge);
    EXPECT_EQ(out.Width, tc.want_w);
    EXPECT_EQ(out.Height, tc.want_h);
    EXPECT_EQ(out.Pix.size(), static_cast<size_t>(out.Width) * out.Height * 4);
    if (tc.w <= tc.edge && tc.h <= tc.edge) {
      EXPECT_EQ(out.Pix.data(), before) << "passed through, not copied";
    }
  }
}

TEST(DownscaleMaxEdge, BlendsNeighbours) {
  // Black, white, white down to two pixels: the first samples a quarter of the way into the white.
  Image in = blank(3, 1);
  // Opaque pixels keep premultiplication out of the sums. With pixel centres aligned, output 0
  // samples at 0.5 * 1.5 - 0.5 = 0.25, giving 255 / 4 = 64 rounded; output 1 samples at 1.75,
  // between two whites, and stays 255.
  for (int x = 0; x < 3; ++x) {
    std::fill_n(&in.Pix[static_cast<size_t>(x) * 4], 3, x == 0 ? 0 : 255);
    in.Pix[static_cast<size_t>(x) * 4 + 3] = 255;
  }
  Image out = DownscaleMaxEdge(std::move(in), 2);
  ASSERT_EQ(out.Width, 2);
  ASSERT_EQ(out.Height, 1);
  EXPECT_EQ(out.Pix, (std::vector<uint8_t>{64, 64, 64, 255, 255, 255, 255, 255}));
}

TEST(SquareTile, FramesTheVisibleSubject) {
  // 0 and 1601 are the nearest values outside the accepted range. With a valid edge the same blank
  // picture fails for a different reason: it has nothing visible.
  EXPECT_TRUE(Is(SquareTile(blank(4, 4), {}, 0).error(), ErrTileSize));
  EXPECT_TRUE(Is(SquareTile(blank(4, 4), {}, 1601).error(), ErrTileSize));
  EXPECT_TRUE(Is(SquareTile(blank(4, 4), {}, 64).error(), ErrNoSubject));

  // Alpha 15 and 16 are the two sides of the visibility threshold, tried on a single pixel at
  // (2,1) of an otherwise empty picture.
  for (uint8_t alpha : {15, 16}) {
    SCOPED_TRACE(static_cast<int>(alpha));
    Image faint = blank(4, 4);
    faint.Pix[(1 * 4 + 2) * 4 + 3] = alpha;
    auto tile = SquareTile(faint, {}, 64);
    EXPECT_EQ(static_cast<bool>(tile), alpha == 16);
    if (!tile) {
      EXPECT_TRUE(Is(tile.error(), ErrNoSubject));
    }
  }

  // A 200x100 subject in a larger transparent picture: drawn 430x215 at (41,148) on 512.
  Image photo = blank(300, 260);
  for (int y = 60; y < 160; ++y) {
    for (int x = 50; x < 250; ++x) {
      uint8_t* p = &photo.Pix[(static_cast<size_t>(y) * 300 + x) * 4];
      p[0] = 200, p[1] = 40, p[2] = 40, p[3] = 255;
    }
  }
  // 84 % of 512 is 430, and half of that is 215 for the 2:1 subject. The margins are (512 - 430) /
  // 2 = 41 and (512 - 215) / 2 = 148 rounded down, so the subject covers x 41 to 470 and y 148 to
  // 362.
  auto tile = SquareTile(photo, {}, 512);
  ASSERT_TRUE(tile) << tile.error().message();
  EXPECT_EQ(tile->Width, 512);
  EXPECT_EQ(tile->Height, 512);
  EXPECT_EQ(alphaAt(*tile, 0, 0), 0) << "no background: the corners stay transparent";
  EXPECT_EQ(alphaAt(*tile, 511, 511), 0);
  // The next four points lie one pixel outside the subject on the left, right, top and bottom, so
  // a drawing shifted or enlarged by a pixel shows up.
  EXPECT_EQ(alphaAt(*tile, 40, 250), 0);
  EXPECT_EQ(alphaAt(*tile, 471, 250), 0);
  EXPECT_EQ(alphaAt(*tile, 256, 147), 0);
  EXPECT_EQ(alphaAt(*tile, 256, 363), 0);
  EXPECT_EQ(alphaAt(*tile, 256, 255), 255);
  // Points just inside two opposite corners. Only a lower bound is asked for, since scaling may
  // blend the outermost pixels with the transparent surroundings.
  EXPECT_GT(alphaAt(*tile, 42, 150), 200);
  EXPECT_GT(alphaAt(*tile, 469, 361), 200);

  auto filled = SquareTile(photo, Colour{255, 255, 255, 255}, 512);
  ASSERT_TRUE(filled);
  EXPECT_EQ(std::vector<uint8_t>(filled->Pix.begin(), filled->Pix.begin() + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
  // Pixel (256,255) is well inside the subject, where the white background must not tint the
  // opaque colour.
  const uint8_t* mid = &filled->Pix[(static_cast<size_t>(255) * 512 + 256) * 4];
  EXPECT_EQ(std::vector<uint8_t>(mid, mid + 4), (std::vector<uint8_t>{200, 40, 40, 255}));
}

// Gives each test a new empty folder and removes it with its contents afterwards, so leftovers of
// one test cannot be seen by another.
class ThumbFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/cv-imaging-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Names of the direct entries only. They are sorted because directory iteration has no defined
  // order, and a forgotten temporary file appears as an extra name.
  std::vector<std::string> Names(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Read(const std::filesystem::path& p) {
    // Binary mode and stream-buffer iterators keep each byte as stored, whitespace included.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path dir_;
};

TEST_F(ThumbFiles, WritesIntoNewFoldersAndReplacesInOneStep) {
  auto target = dir_ / "categories" / "c1" / "thumb.png";
  auto first = Decode(png(6, 4, opaque));
  ASSERT_TRUE(first);
  ASSERT_TRUE(WriteThumbPNG(*first, target));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "categories" / "c1")) << "missing folders made";

  // Half transparent pixels survive the round trip as their straight colour.
  auto second = Decode(png(3, 5, [](int, int) -> std::array<uint8_t, 4> { return {255, 0, 0, 128}; }));
  ASSERT_TRUE(second);
  ASSERT_TRUE(WriteThumbPNG(*second, target));
  // One name after two writes shows both that the second replaced the first and that neither left
  // a temporary file.
  EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"thumb.png"});
  auto back = DecodeBounded(Read(target), MaxPixels);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->image.Width, 3);
  EXPECT_EQ(back->image.Height, 5);
  // The file holds straight red 255, which decoding premultiplies to 128 again. Had the
  // premultiplied 128 been stored as it was, it would come back as 64.
  EXPECT_EQ(std::vector<uint8_t>(back->image.Pix.begin(), back->image.Pix.begin() + 4),
            (std::vector<uint8_t>{128, 0, 0, 128}));
}

TEST_F(ThumbFiles, FailedRenameLeavesNoTemporaryAndTheOldFile) {
  // A folder in the target's place cannot be replaced by a file.
  auto target = dir_ / "thumb.png";
  // The folder is not empty and has the target's own name, so writing beside it works and the
  // failure comes at the rename, when a temporary file already exists to be cleaned up.
  std::filesystem::create_directories(target / "keep");
  auto img = Decode(png(2, 2, opaque));
  ASSERT_TRUE(img);
  auto st = WriteThumbPNG(*img, target);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("thumb rename: ")) << st.error().message();
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"thumb.png"});
  EXPECT_TRUE(std::filesystem::is_directory(target / "keep"));

  // A file where a folder must go.
  std::ofstream(dir_ / "plain") << "x";
  // Here the failure comes earlier, while the parent folder is being made, because "plain" is a
  // regular file.
  auto blocked = WriteThumbPNG(*img, dir_ / "plain" / "thumb.png");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("thumb dir: ")) << blocked.error().message();
}

// A staged picture is the old file's until it is placed; one dropped
// unplaced (its database change refused) leaves the old file alone.
TEST_F(ThumbFiles, AStagedFileReplacesTheOldOneOnlyWhenPlaced) {
  auto target = dir_ / "c1" / "thumb.png";
  auto old_img = Decode(png(6, 4, opaque));
  auto new_img = Decode(png(3, 5, opaque));
  ASSERT_TRUE(old_img && new_img);
  ASSERT_TRUE(WriteThumbPNG(*old_img, target));
  // The exact bytes are kept, so a later comparison notices a rewrite even if the picture would
  // look the same.
  const std::string before = Read(target);
  {
    // The inner block ends the staged file's life without Place, so its destructor has to remove
    // the temporary before the listing below it.
    auto dropped = StageThumbPNG(*new_img, target);
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(Read(target), before);
    EXPECT_EQ(Names(target.parent_path()).size(), 2u) << "the staged file waits beside the old one";
  }
  EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"thumb.png"});
  EXPECT_EQ(Read(target), before);

  auto placed = StageThumbPNG(*new_img, target);
  ASSERT_TRUE(placed);
  ASSERT_TRUE(placed->Place());
  // The temporary name is gone after the first call, so a second rename would fail; success shows
  // that it is not tried again.
  EXPECT_TRUE(placed->Place()) << "a second call does nothing";
  EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"thumb.png"});
  auto back = DecodeBounded(Read(target), MaxPixels);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->image.Width, 3);
}

TEST(RefJPEG, SmallOpaqueAndBounded) {
  // Left half transparent: it comes out black.
  auto ref = RefJPEG(png(400, 200, [](int x, int) -> std::array<uint8_t, 4> {
    return x < 200 ? std::array<uint8_t, 4>{255, 255, 255, 0} : std::array<uint8_t, 4>{255, 255, 255, 255};
  }));
  ASSERT_TRUE(ref) << ref.error().message();
  int w = 0, h = 0, n = 0;
  // stb allocates the pixels and they must go back through stbi_image_free. The 3 asks for RGB
  // whatever the file holds, which the index arithmetic below relies on.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> px(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(ref->data()), static_cast<int>(ref->size()), &w, &h, &n,
                            3),
      stbi_image_free);
  ASSERT_TRUE(px);
  // 400x200 shrinks by 160 / 400, so the height becomes 80.
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 80);
  // Row 40, at x = 10 and x = 150, well away from the black and white border at x = 80. JPEG is
  // lossy, so the values are bounded instead of compared exactly. The white of the left half
  // vanished because alpha 0 premultiplies it to 0.
  EXPECT_LT(px.get()[(40 * 160 + 10) * 3], 20);
  EXPECT_GT(px.get()[(40 * 160 + 150) * 3], 235);

  // The pixel limit reaches callers of RefJPEG unchanged, still recognisable as ErrTooManyPixels.
  auto big = RefJPEG(withClaimedSize(png(4, 3, opaque), 3001, 2000));
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrTooManyPixels));
}

}  // namespace
}  // namespace cv::imaging
