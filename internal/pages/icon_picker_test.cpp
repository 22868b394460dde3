// The icon picker's groups: each library picture once, in its own group,
// findable by the library's words.
#include "internal/pages/icon_picker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/iconid/icon_library.h"

namespace cv::pages {
namespace {

std::string field(const tmpl::Value& v, std::string_view key) {
  tmpl::Value out;
  EXPECT_TRUE(v.Find(key, &out)) << key;
  return std::string(out.string_value());
}

TEST(IconPicker, EveryIconOnceInItsGroupWithItsSearchWords) {
  tmpl::Value groups = pickerGroupsValue();
  std::map<std::string, int> seen;
  for (size_t g = 0; g < groups.list_size(); ++g) {
    tmpl::Value group = groups.at(g);
    EXPECT_EQ(field(group, "I18nKey"), "catalog.builtin_icon.group." + field(group, "Key"));
    tmpl::Value icons;
    ASSERT_TRUE(group.Find("Icons", &icons));
    EXPECT_GT(icons.list_size(), 0u) << field(group, "Key");
    for (size_t i = 0; i < icons.list_size(); ++i) {
      tmpl::Value icon = icons.at(i);
      const std::string key = field(icon, "Key");
      ++seen[key];
      const auto* lib = iconid::ByKey(key);
      ASSERT_NE(lib, nullptr) << key;
      EXPECT_EQ(lib->Group, field(group, "Key")) << key;
      EXPECT_EQ(field(icon, "ID"), lib->ID) << key;
      EXPECT_EQ(field(icon, "Path"), std::string(iconid::kLibraryAssetPrefix) + key + ".svg");
      // The picker's search box matches the words at the start of a word.
      const std::string words = " " + field(icon, "Keywords") + " ";
      for (const auto& w : lib->Keywords) EXPECT_NE(words.find(" " + w + " "), std::string::npos) << key << " lacks " << w;
    }
  }
  EXPECT_EQ(seen.size(), iconid::Library().size());
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;
}

}  // namespace
}  // namespace cv::pages
