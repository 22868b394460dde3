// What a posted file's name and disposition become before the plug-in sees
// them, and the status a refused post answers.
#include "internal/pages/pluginscreens/plugin_uploads.h"

#include <gtest/gtest.h>

namespace cv::pages::pluginscreens {
namespace {

TEST(UploadNames, AreTheLastNameInCleanUTF8UnderTheCap) {
  const std::string e_acute = "\xc3\xa9";
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += e_acute;
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"C:\\Users\\ana\\photo.png", "photo.png"},
      {"a/b/c.txt", "c.txt"},
      {"tab\tand\x7f" "del\xc2\x85.txt", "tabanddel.txt"},                 // control characters
      {"ph\xe2\x80\xae" "oto\xe2\x80\x8b.png\xef\xbb\xbf", "photo.png"},  // format characters
      {"bad\xff\xfe.png", "bad.png"},                                     // not UTF-8
      {"dir/", ""},
      {long_name, long_name.substr(0, 254)},  // 127 whole characters, none cut
  };
  for (const Case& c : cases) EXPECT_EQ(uploadFilename(c.raw), c.want) << c.raw;
}

TEST(UploadNames, DispositionsAndRefusals) {
  EXPECT_EQ(partFileName("form-data; name=\"f\"; filename=\"\""), std::optional<std::string>(""));
  EXPECT_EQ(partFileName("form-data; name=\"f\"; filename=\"a b.png\""), std::optional<std::string>("a b.png"));
  EXPECT_EQ(partFileName("form-data; name=\"f\""), std::nullopt);
  EXPECT_EQ(partFileName("form-data; name=\"f\"; name=\"g\""), std::nullopt) << "a malformed disposition";
  EXPECT_EQ(pluginViewFormFailStatus(ErrUploadsFull), 429);
  EXPECT_EQ(pluginViewFormFailStatus(Wrap(ErrUploadNotStaged, "stage")), 503);
  EXPECT_EQ(pluginViewFormFailStatus(Error("file field \"a\" posted twice")), 400);
}

}  // namespace
}  // namespace cv::pages::pluginscreens
