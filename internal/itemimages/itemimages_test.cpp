/*
 * Runs the item picture functions against real files in a temporary data folder. Helpers build
 * solid-colour pictures, write them where the path functions point and decode the JPEG that comes
 * back, so that a colour tells which source file was chosen. The tests go from id checks and paths
 * through choosing a picture by role to storing, pruning and publishing under a taken name, and
 * end with the change stamps. Expected file names are compared as whole sorted lists, which also
 * catches files left behind by mistake.
 */
#include "internal/itemimages/itemimages.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/imaging/imaging.h"
#include "internal/paths/paths.h"
#include "tests/support/files.h"

namespace cv::itemimages {
namespace {

namespace fs = std::filesystem;

// stb_image_write hands its output to this callback with the context pointer given at the call,
// here a std::string. It appends rather than assigns because the writer may deliver one picture in
// several pieces.
void appendTo(void* sink, void* data, int size) {
  static_cast<std::string*>(sink)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// A solid picture with four bytes a pixel, hence the row stride of w * 4. The writer returns zero
// on failure, which fails the calling test without stopping it.
std::string pngOf(int w, int h, std::array<uint8_t, 4> px) {
  std::vector<uint8_t> pix;
  for (int i = 0; i < w * h; ++i) pix.insert(pix.end(), px.begin(), px.end());
  std::string out;
  EXPECT_TRUE(stbi_write_png_to_func(appendTo, &out, w, h, 4, pix.data(), w * 4));
  return out;
}

imaging::Image imageOf(int w, int h, std::array<uint8_t, 4> px) {
  imaging::Image img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.Pix.insert(img.Pix.end(), px.begin(), px.end());
  return img;
}

// The stream is a temporary, so it is flushed and closed at the end of its statement and the bytes
// are on file before the caller reads them.
void writeFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The red channel of a JPEG's first pixel and its longest edge.
std::pair<int, int> redAndEdge(const std::string& jpeg) {
  int w = 0, h = 0, n = 0;
  // Asking for 3 channels makes the decoder return RGB whatever the file holds, so the first byte
  // is the red one. The buffer is stb's and is freed only after that byte has been copied out.
  unsigned char* px =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()), static_cast<int>(jpeg.size()), &w, &h, &n, 3);
  if (!px) return {-1, -1};
  int red = px[0];
  stbi_image_free(px);
  return {red, std::max(w, h)};
}

// Directory iteration has no fixed order, so the names are sorted to be comparable with a whole
// list. Names starting with a dot are included, which lets a test see temporary files.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Points the data folder at a directory of the test's own. TearDown runs before the fixture is
// destroyed, so the setting is replaced while dir_ still exists.
class ItemImagesTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::SetDataDir(dir_.path()); }
  void TearDown() override { paths::SetDataDir(""); }
  testsupport::TempDir dir_{"itemimages"};
};

TEST(ValidID, PathSafeIdentifiers) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The lengths 128 and 129 sit on either side of the limit, and "com10" passes because only a
  // single digit after "com" is reserved. The id with a zero byte is built with its length of 3,
  // since a plain literal would end at the zero and become the valid "a".
  const Case cases[] = {
      {"a1b2-c3", true},
      {std::string(128, 'a'), true},
      {"com10", true},
      {"console", true},
      {"lptx", true},
      {"caf\xC3\xA9", true},  // UTF-8 letters pass
      {"", false},
      {std::string(129, 'a'), false},
      {"x.y", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"..", false},
      {"tail ", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"CON", false},
      {"Lpt1", false},
      {"com0", false},
      {"nul", false},
      {"AUX", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.id), c.ok) << '"' << c.id << '"';
}

// The file paths start with the data folder, while the URL starts at "/public" because browsers
// know nothing of where the data lies.
TEST_F(ItemImagesTest, PathsStayBelowTheItemFolder) {
  EXPECT_EQ(ItemThumbFile("tea"), dir_.path() + "/public/assets/items/tea/thumb.png");
  EXPECT_EQ(VariantThumbFile("tea", "v1"), dir_.path() + "/public/assets/items/tea/variants/v1/thumb.png");
  EXPECT_EQ(AIRefDir("tea"), dir_.path() + "/public/assets/items/tea/ai_ref");
  EXPECT_EQ(ItemThumbURL("tea"), "/public/assets/items/tea/thumb.png");
}

TEST_F(ItemImagesTest, RefByRole) {
  // The red channel identifies the source: 250 for a photo, 10 for the newest reference picture.
  // The older reference picture of "both" has 250 too, so picking it by mistake fails the check
  // for a dark result.
  const std::array<uint8_t, 4> kThumbRed{250, 0, 0, 255}, kRefDark{10, 10, 10, 255};
  writeFile(ItemThumbFile("photo"), pngOf(400, 200, kThumbRed));
  writeFile(ItemThumbFile("both"), pngOf(40, 40, kThumbRed));
  writeFile(AIRefDir("both") + "/1700000000000000000.png", pngOf(40, 40, {250, 250, 250, 255}));
  writeFile(AIRefDir("both") + "/1700000000000000001.png", pngOf(40, 40, kRefDark));  // the newest
  writeFile(ItemThumbFile("huge"), pngOf(40, 40, kThumbRed));
  // 20,000,000 bytes is above kMaxFileBytes (16,777,216), while the photo beside it stays usable
  // for the "ref" role.
  writeFile(AIRefDir("huge") + "/1700000000000000000.png", std::string(20'000'000, 'x'));
  writeFile(ItemThumbFile("broken"), pngOf(40, 40, kThumbRed));
  writeFile(AIRefDir("broken") + "/1700000000000000000.png", "not a picture");

  enum class Want { kThumb, kRef, kNoSuch, kInvalid };
  struct Case {
    std::string name, id, role;
    Want want;
  };
  // "huge" and "broken" appear once for each role on purpose: "ai_ref" must fail when the newest
  // reference picture is unusable, while "ref" must go on to the photo.
  const Case cases[] = {
      {"an unknown role", "photo", "preview", Want::kInvalid},
      {"an unusable id", "../photo", "thumb", Want::kInvalid},
      {"thumb", "photo", "thumb", Want::kThumb},
      {"ref without reference pictures falls back", "photo", "ref", Want::kThumb},
      {"ai_ref without reference pictures", "photo", "ai_ref", Want::kNoSuch},
      {"nothing at all", "ghost", "ref", Want::kNoSuch},
      {"ai_ref takes the newest", "both", "ai_ref", Want::kRef},
      {"ref prefers the reference picture", "both", "ref", Want::kRef},
      {"an oversized reference picture", "huge", "ai_ref", Want::kNoSuch},
      {"ref passes an oversized one by", "huge", "ref", Want::kThumb},
      {"a damaged reference picture", "broken", "ai_ref", Want::kNoSuch},
      {"ref passes a damaged one by", "broken", "ref", Want::kThumb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Ref(c.id, c.role);
    switch (c.want) {
      case Want::kInvalid:
        ASSERT_FALSE(got);
        EXPECT_TRUE(Is(got.error(), ErrInvalidRef));
        break;
      case Want::kNoSuch:
        ASSERT_FALSE(got);
        EXPECT_TRUE(Is(got.error(), ErrNoSuchImage)) << got.error().message();
        break;
      case Want::kThumb:
      case Want::kRef: {
        ASSERT_TRUE(got) << got.error().message();
        auto [red, edge] = redAndEdge(*got);
        EXPECT_LE(edge, imaging::kRefEdge);
        // JPEG is lossy, so the colours are checked against wide bounds instead of exact values:
        // 250 has to stay above 200 and 10 below 50.
        if (c.want == Want::kThumb) {
          EXPECT_GT(red, 200);
        } else {
          EXPECT_LT(red, 50);
        }
        break;
      }
    }
  }
  // The loop only bounds the edge from above. The 400 by 200 photo must come back with its longer
  // side at exactly kRefEdge.
  EXPECT_EQ(redAndEdge(*Ref("photo", "thumb")).second, imaging::kRefEdge);
}

TEST_F(ItemImagesTest, StoringKeepsTheNewestFive) {
  const std::string folder = AIRefDir("tea");
  // Another writer's temporary file must neither be pruned nor count towards the five.
  writeFile(folder + "/.1-abc.png.tmp", "someone else's write in progress");
  std::vector<std::string> stored;
  for (int i = 0; i < 7; ++i) {
    // Each picture has its own red value, 0 for the first and 6 * 30 = 180 for the seventh, so the
    // last check can tell that the newest one is read back.
    auto p = StoreAIRef("tea", imageOf(8, 8, {static_cast<uint8_t>(i * 30), 0, 0, 255}));
    ASSERT_TRUE(p) << p.error().message();
    stored.push_back(fs::path(*p).filename().string());
  }
  // Of seven stored names the last five remain, those of i = 2 to 6. They are listed in storing
  // order and compared with a sorted list, so the test also requires each new name to sort after
  // the one before. The dot sorts before digits, which puts the temporary file first.
  std::vector<std::string> want(stored.end() - 5, stored.end());
  want.insert(want.begin(), ".1-abc.png.tmp");
  EXPECT_EQ(namesIn(folder), want);  // no temporary file of its own left either
  auto latest = LatestAIRef(folder);
  ASSERT_TRUE(latest);
  EXPECT_EQ(fs::path(latest->Path).filename(), stored.back());
  EXPECT_EQ(latest->ContentType, "image/png");
  // The stored file is the picture, readable back.
  auto jpeg = Ref("tea", "ai_ref");
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  // The tolerance of 12 allows for JPEG loss and is still less than half the step of 30 between
  // neighbouring pictures.
  EXPECT_NEAR(redAndEdge(*jpeg).first, 180, 12);
}

TEST_F(ItemImagesTest, StoreRefusesAnUnusableIdBeforeTouchingDisk) {
  auto p = StoreAIRef("a.b", imageOf(2, 2, {1, 2, 3, 255}));
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrInvalidRef));
  // Even the assets folder is missing, so the id was refused before any directory was made.
  EXPECT_FALSE(fs::exists(AssetDir()));
}

TEST_F(ItemImagesTest, CoincidingStampsBothSurvive) {
  const std::string folder = AIRefDir("tea");
  fs::create_directories(folder);
  writeFile(folder + "/.a.png.tmp", "first");
  writeFile(folder + "/.b.png.tmp", "second");
  // Both calls get the same stamp. The first takes the name as it is; the second finds it taken
  // and moves on to stamp + 1. Reading both contents back shows that the first file was not
  // replaced.
  auto first = detail::publishAIRef(folder, folder + "/.a.png.tmp", 1'700'000'000'000'000'000);
  auto second = detail::publishAIRef(folder, folder + "/.b.png.tmp", 1'700'000'000'000'000'000);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(fs::path(*first).filename(), "1700000000000000000.png");
  EXPECT_EQ(fs::path(*second).filename(), "1700000000000000001.png");
  EXPECT_EQ(testsupport::ReadFile(*first), "first");
  EXPECT_EQ(testsupport::ReadFile(*second), "second");
}

// Names are compared across both extensions: the one ending in 5 wins over the one ending in 0
// although it is a ".jpg". The directory would sort last of the three, so only its being a
// directory keeps it out.
TEST_F(ItemImagesTest, LatestReadsJpegNamesToo) {
  const std::string folder = AIRefDir("tea");
  writeFile(folder + "/1700000000000000000.png", "a");
  writeFile(folder + "/1700000000000000005.jpg", "b");
  fs::create_directories(folder + "/1800000000000000000.png");  // a folder never counts
  auto latest = LatestAIRef(folder);
  ASSERT_TRUE(latest);
  EXPECT_EQ(fs::path(latest->Path).filename(), "1700000000000000005.jpg");
  EXPECT_EQ(latest->ContentType, "image/jpeg");
  EXPECT_FALSE(LatestAIRef(AIRefDir("ghost")));
}

TEST_F(ItemImagesTest, PhotoStampKinds) {
  fs::create_directories(AIRefDir("thumbonly"));  // empty reference folder
  writeFile(ItemThumbFile("thumbonly"), "png");
  // A fixed time in whole seconds lets the stamp be compared for equality below.
  fs::last_write_time(ItemThumbFile("thumbonly"), fs::file_time_type(std::chrono::seconds(1'000'000'000)));
  writeFile(ItemThumbFile("both"), "png");
  writeFile(AIRefDir("both") + "/1700000000000000000.png", "ref");
  // This item has something at the photo's path, but not a regular file, so it must get no stamp.
  fs::create_directories(ItemThumbFile("folder"));  // a folder named thumb.png

  auto thumb = PhotoStamp("thumbonly");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->Kind, "thumb");
  EXPECT_EQ(thumb->ModTime, fs::file_time_type(std::chrono::seconds(1'000'000'000)));
  ASSERT_TRUE(PhotoStamp("both"));
  EXPECT_EQ(PhotoStamp("both")->Kind, "ai_ref");
  EXPECT_FALSE(PhotoStamp("folder"));
  EXPECT_FALSE(PhotoStamp("ghost"));
  // The item "both" does have pictures; it is the form of the id that is refused here.
  EXPECT_FALSE(PhotoStamp("../both"));
}

}  // namespace
}  // namespace cv::itemimages
