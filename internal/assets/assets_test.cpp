#include "internal/assets/assets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/resident_page.h"

namespace cv::assets {
namespace {

bool Resident(const void* p) { return testsupport::PageResident(p); }

// The sum of every byte, which makes every page of data mapped.
uint64_t Touch(std::string_view data) {
  uint64_t sum = 0;
  for (unsigned char c : data) sum += c;
  return sum;
}

TEST(Assets, ReleasedPagesLeaveTheProcessAndReadBackTheSame) {
  // A catalogue the start reads whole, several pages long: its middle page
  // lies wholly inside the embedded files.
  auto en = Read("locales/en.json");
  ASSERT_TRUE(en.has_value());
  ASSERT_GT(en->size(), 3u * 4096u);
  const std::string before(*en);
  const char* middle = en->data() + en->size() / 2;
  Touch(*en);
  ASSERT_TRUE(Resident(middle));

  ReleaseResident();
  EXPECT_FALSE(Resident(middle));

  // Read again, the same bytes at the same place.
  auto again = Read("locales/en.json");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data(), en->data());
  EXPECT_EQ(*again, before);
  EXPECT_TRUE(Resident(middle));
  // Every file still reads whole after a release, the first and the last.
  auto all = List("");
  ASSERT_FALSE(all.empty());
  ReleaseResident();
  for (const File& f : {all.front(), all.back()}) {
    auto r = Read(f.path);
    ASSERT_TRUE(r.has_value()) << f.path;
    EXPECT_EQ(Touch(*r), Touch(f.data)) << f.path;
    EXPECT_EQ(r->size(), f.data.size()) << f.path;
  }
}

}  // namespace
}  // namespace cv::assets
