// The icon picker's groups in every shipped language: each library picture
// once, under a heading the language translates.
#include "internal/pages/icon_picker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/config/i18n.h"
#include "internal/httpx/translate.h"
#include "internal/iconid/icon_library.h"

namespace cv::pages {
namespace {

std::string field(const tmpl::Value& v, std::string_view key) {
  tmpl::Value out;
  EXPECT_TRUE(v.Find(key, &out)) << key;
  return std::string(out.string_value());
}

class IconPicker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
    ASSERT_TRUE(cat) << cat.error().message();
    httpx::InitI18n(*cat, "en");
  }
};

TEST_F(IconPicker, EveryIconOnceUnderATranslatedHeading) {
  for (const char* lang : {"en", "ar", "fa", "tr"}) {
    SCOPED_TRACE(lang);
    tmpl::Value groups = pickerGroupsValue(lang);
    std::map<std::string, int> seen;
    for (size_t g = 0; g < groups.list_size(); ++g) {
      tmpl::Value group = groups.at(g);
      const std::string heading = field(group, "I18nKey");
      EXPECT_TRUE(httpx::TExact(lang, heading)) << "no heading " << heading;
      tmpl::Value icons;
      ASSERT_TRUE(group.Find("Icons", &icons));
      EXPECT_GT(icons.list_size(), 0u) << heading;
      for (size_t i = 0; i < icons.list_size(); ++i) {
        tmpl::Value icon = icons.at(i);
        const std::string key = field(icon, "Key");
        ++seen[key];
        EXPECT_EQ(iconid::ByKey(key)->Group, field(group, "Key")) << key;
        EXPECT_EQ(field(icon, "Path"), std::string(iconid::kLibraryAssetPrefix) + key + ".svg");
        EXPECT_FALSE(field(icon, "Label").empty()) << key;
      }
    }
    EXPECT_EQ(seen.size(), iconid::Library().size());
    for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;
  }
}

TEST_F(IconPicker, SearchWordsHoldTheLibraryKeywords) {
  tmpl::Value groups = pickerGroupsValue("en");
  for (size_t g = 0; g < groups.list_size(); ++g) {
    tmpl::Value icons;
    ASSERT_TRUE(groups.at(g).Find("Icons", &icons));
    for (size_t i = 0; i < icons.list_size(); ++i) {
      const std::string key = field(icons.at(i), "Key");
      const std::string words = " " + field(icons.at(i), "Words") + " ";
      for (const auto& w : iconid::ByKey(key)->Keywords) {
        EXPECT_NE(words.find(" " + w + " "), std::string::npos) << key << " lacks " << w;
      }
    }
  }
}

}  // namespace
}  // namespace cv::pages
