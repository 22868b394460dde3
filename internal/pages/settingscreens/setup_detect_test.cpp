// The first run's country and language guess, from injected sources and a
// temporary folder standing in for the machine's zone files.
#include "internal/config/embedded_catalogue_test.h"
#include "internal/pages/settingscreens/setup_detect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/config/i18n.h"
#include "internal/l10n/translate.h"

namespace cv::pages::settingscreens {
namespace {

class SetupDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sources are globals, so a lambda left in them would feed later tests. They are saved
    // before the ASSERT below, because TearDown runs even when SetUp fails and would otherwise put
    // back empty functions.
    saved_locale_ = localeEnvSource;
    saved_zone_ = timezoneSource;
    auto cat = config::testing::EmbeddedCatalogue();
    ASSERT_TRUE(cat);
    l10n::InitI18n(*cat, "en");
  }
  void TearDown() override {
    localeEnvSource = saved_locale_;
    timezoneSource = saved_zone_;
    l10n::ResetI18nForTest();
  }
  void Sources(std::string zone, std::string locale) {
    // Captured by value: the parameters are gone by the time the source is called.
    timezoneSource = [zone] { return zone; };
    localeEnvSource = [locale] { return locale; };
  }
  std::function<std::string()> saved_locale_, saved_zone_;
};

TEST_F(SetupDetect, LocaleValues) {
  struct Case {
    std::string value;
    localeHint want;
  };
  const Case cases[] = {
      {" de_DE.UTF-8 ", {"de", "DE"}}, {"pt_PT@euro", {"pt", "PT"}}, {"en_GB", {"en", "GB"}},
      {"de", {"de", ""}},              {"en_us_posix", {"en", "US_POSIX"}}, {"C.UTF-8", {}},
      {"POSIX", {}},                   {"", {}},                          {".UTF-8", {".utf-8", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLocaleEnv(c.value), c.want) << c.value;
}

TEST_F(SetupDetect, CountryFromTheZoneFirstThenTheLocale) {
  const std::vector<std::string> offered = {"GB", "DE", "TR", "IN", "PT", "US"};
  struct Case {
    std::string zone, locale;
    std::vector<std::string> candidates;
    std::string want;
  };
  // Vienna is not in the zone table, so the region AT decides, and counts only where AT is
  // offered. Paris gives FR, which is not offered, so the locale's TR is taken. Madeira stops the
  // guess although PT is offered.
  const Case cases[] = {
      {"Europe/Berlin", "en_GB.UTF-8", offered, "DE"},
      {"", "en_GB", offered, "GB"},
      {"", "en_GB", {"DE", "TR"}, ""},
      {"Atlantic/Madeira", "pt_PT.UTF-8", offered, ""},
      {"Asia/Calcutta", "", offered, "IN"},
      {"Europe/Vienna", "de_AT.UTF-8", offered, ""},
      {"Europe/Vienna", "de_AT.UTF-8", {"AT", "DE"}, "AT"},
      {"Europe/Paris", "tr_TR", offered, "TR"},
      {"", "C.UTF-8", offered, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.locale);
    Sources(c.zone, c.locale);
    EXPECT_EQ(detectCountry(c.candidates), c.want);
  }
}

TEST_F(SetupDetect, Language) {
  struct Case {
    std::string locale, language;
    bool installed;
  };
  // A language is reported even when it is not installed, as with pt; the region plays no part.
  const Case cases[] = {
      {"tr_TR.UTF-8", "tr", true}, {"pt_BR.UTF-8", "pt", false}, {"POSIX", "", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    Sources("", c.locale);
    auto got = detectLanguage();
    EXPECT_EQ(got.Language, c.language) << c.locale;
    EXPECT_EQ(got.Installed, c.installed) << c.locale;
  }
}

TEST(SetupDetectSources, LocaleEnvironmentPrefersLCALL) {
  // Copied into strings at once, since setenv may invalidate what getenv returned. A variable that
  // was unset is put back as empty, which localeEnvSource treats alike.
  std::string all = getenv("LC_ALL") ? getenv("LC_ALL") : "", lang = getenv("LANG") ? getenv("LANG") : "";
  setenv("LC_ALL", "tr_TR.UTF-8", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(localeEnvSource(), "tr_TR.UTF-8");
  setenv("LC_ALL", "", 1);
  EXPECT_EQ(localeEnvSource(), "en_US.UTF-8");
  setenv("LC_ALL", all.c_str(), 1);
  setenv("LANG", lang.c_str(), 1);
}

TEST(SetupDetectSources, ZoneFiles) {
  // The process id keeps test runs side by side out of each other's folder.
  auto root = std::filesystem::temp_directory_path() / ("cv-zone-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "etc");
  // The slash is needed: the function appends "etc/..." directly to the root.
  std::string r = root.string() + "/";
  EXPECT_EQ(timezoneNameFromFiles(r), "") << "neither file";
  // The target need not exist on this machine, as the link is read and not followed.
  std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Istanbul", root / "etc/localtime");
  EXPECT_EQ(timezoneNameFromFiles(r), "Europe/Istanbul");
  // The unnamed stream closes at the end of the statement, so the text is on disk before the next
  // line reads it.
  std::ofstream(root / "etc/timezone") << "  \n";
  EXPECT_EQ(timezoneNameFromFiles(r), "Europe/Istanbul") << "a blank file gives way to the link";
  // Replaces the blank text; the link is still there, so this shows that the file comes first.
  std::ofstream(root / "etc/timezone") << " Asia/Tehran\n";
  EXPECT_EQ(timezoneNameFromFiles(r), "Asia/Tehran");
  std::filesystem::remove(root / "etc/timezone");
  std::filesystem::remove(root / "etc/localtime");
  std::filesystem::create_symlink("/somewhere/else", root / "etc/localtime");
  EXPECT_EQ(timezoneNameFromFiles(r), "");
  std::filesystem::remove_all(root);

  std::string tz = getenv("TZ") ? getenv("TZ") : "";
  setenv("TZ", ":Europe/Rome", 1);
  EXPECT_EQ(systemTimezoneName(), "Europe/Rome");
  // An empty TZ does not mean the same to the C library as an unset one, so the variable is
  // removed rather than set to "".
  if (tz.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", tz.c_str(), 1);
  }
}

}  // namespace
}  // namespace cv::pages::settingscreens
