/*
 * Runs ValidFormat over accepted and refused ids, covering letter case, colons, hyphens, length,
 * markup and a URL.
 */
#include "internal/iconid/iconid.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::iconid {
namespace {

TEST(IconID, ValidFormat) {
  // 2 + 62 makes 64 bytes, the longest length accepted. The table also tries it with one more "b",
  // 65 bytes, so both sides of the limit are covered.
  std::string longest = "a:" + std::string(62, 'b');
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"lucide:tag", true},          {"cv:barber-chair", true},    {"tabler:glass-gin", true},
      {"a1:b2-c3", true},            {longest, true},              {longest + "b", false},
      {"Lucide:tag", false},         {"lucide", false},            {"lucide:tag:x", false},
      {"cv:barber--chair", false},   {"cv:-chair", false},         {"cv:chair-", false},
      {":tag", false},               {"lucide:", false},           {"lucide:t ag", false},
      {"lucide:tag<script>", false}, {"https://x/y.svg", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidFormat(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace cv::iconid
