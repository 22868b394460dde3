/*
 * Checks how a request's locale is chosen and how the shop's language lists are built. Tests on
 * the Locale fixture publish a small in-memory catalogue and then change process-wide state: the
 * catalogue, the default locale and the generation. That state is reset before and after each of
 * them, so a test may alter it without restoring it. The LocaleLists tests pass their inputs as
 * arguments and set up no catalogue.
 */
#include <gtest/gtest.h>

#include "internal/config/i18n.h"
#include "internal/l10n/catalogue_fixture_test.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"

namespace cv::l10n {
namespace {

using testing::MapFS;

// A shop whose default locale is "en", generation 0, with ar, en, fa and tr installed.
class Locale : public ::testing::Test {
 protected:
  // The reset runs before the catalogue is published, so state left by an earlier test cannot leak
  // in. Cookies such as "fa|en|0" below are valid only while the default is "en" and the
  // generation 0.
  void SetUp() override {
    ResetI18nForTest();
    auto cat = config::NewI18nFS(MapFS({{"ar.json", R"({"k": "ar"})"},
                                        {"en.json", R"({"k": "en"})"},
                                        {"fa.json", R"({"k": "fa"})"},
                                        {"tr.json", R"({"k": "tr"})"}}),
                                 "en");
    ASSERT_TRUE(cat);
    InitI18n(*cat, "en");
  }
  void TearDown() override { ResetI18nForTest(); }
};

TEST_F(Locale, QueryThenCookieThenDefault) {
  ResolvedLocale chosen = ResolveLocale({.path = "/settings", .lang = "fa"});
  EXPECT_EQ(chosen.locale, "fa");
  EXPECT_EQ(chosen.cookie_value, "fa|en|0");
  EXPECT_EQ(LocaleCookieHeader(chosen.cookie_value), "cv_lang=fa|en|0; Path=/; Max-Age=31536000");
  // The next request has no "lang" but the cookie.
  ResolvedLocale next = ResolveLocale({.path = "/", .cv_lang = chosen.cookie_value});
  EXPECT_EQ(next.locale, "fa");
  EXPECT_EQ(next.cookie_value, "");
  // A language the catalogue lacks is taken all the same; the catalogue falls back.
  EXPECT_EQ(ResolveLocale({.lang = "xx-YY"}).locale, "xx-YY");
  // No choice at all: the default.
  EXPECT_EQ(RequestLocale({.path = "/"}), "en");
  SetDefaultLocale("");
  EXPECT_EQ(RequestLocale({.path = "/"}), "en");
}

TEST_F(Locale, InvalidLangValuesAreIgnored) {
  // "|" separates the fields of the cookie, and ";" or a line break would end the value inside a
  // header, so none may arrive through "lang". The last entry is 26 letters and 10 digits, one
  // over the limit.
  const char* bad[] = {"", "fa;x", "fa\r\nSet-Cookie: a=b", "a b", "fa|en|0", "\u0641\u0627",
                       "abcdefghijklmnopqrstuvwxyz0123456789"};  // 36 characters
  for (const char* v : bad) {
    ResolvedLocale r = ResolveLocale({.path = "/", .lang = v, .cv_lang = "tr|en|0"});
    EXPECT_EQ(r.locale, "tr") << v;  // the cookie still decides
    EXPECT_EQ(r.cookie_value, "") << v;
  }
  EXPECT_TRUE(validLangValue("zh-Hant_TW"));
  EXPECT_TRUE(validLangValue("abcdefghijklmnopqrstuvwxyz012345678"));  // 35 characters
}

TEST_F(Locale, CookieLapsesWithTheShopLanguageAndGeneration) {
  std::string cookie = LocaleOverrideValue("fa");
  EXPECT_EQ(RequestLocale({.cv_lang = cookie}), "fa");
  // The cookie reads "fa|en|0", so its second field no longer equals the default and the request
  // gets "tr".
  SetDefaultLocale("tr");
  EXPECT_EQ(RequestLocale({.cv_lang = cookie}), "tr");
  SetDefaultLocale("en");
  SetLocaleGeneration(1);  // the shop's language was changed and changed back
  EXPECT_EQ(RequestLocale({.cv_lang = cookie}), "en");
  EXPECT_EQ(LocaleOverrideValue("fa"), "fa|en|1");
  EXPECT_EQ(RequestLocale({.cv_lang = "fa|en|1"}), "fa");
  // The generation is compared as a number, not as text, so "+1" equals 1.
  EXPECT_EQ(RequestLocale({.cv_lang = "fa|en|+1"}), "fa");
}

TEST_F(Locale, MalformedCookiesAreIgnored) {
  // In turn: four fields, an empty field in each position, too few fields, a generation that is no
  // number, and one too large for int64_t.
  const char* bad[] = {"fa|en|0|x", "fa||0", "|en|0", "fa|en|", "fa|en", "fa", "", "fa|en|zero",
                       "fa|en|99999999999999999999"};
  for (const char* v : bad) EXPECT_FALSE(LocaleOverride(std::string_view(v))) << v;
  EXPECT_EQ(*LocaleOverride(std::string_view("fa|en|0")), "fa");
  EXPECT_FALSE(LocaleOverride(std::nullopt));
}

TEST_F(Locale, SelfOrderGuests) {
  EXPECT_EQ(RequestLocale({.path = "/self-order/shop", .cv_lang = "fa|en|0", .self_order_lang = "ar"}), "ar");
  EXPECT_EQ(RequestLocale({.path = "/self-order", .self_order_lang = "ar"}), "ar");
  EXPECT_EQ(RequestLocale({.path = "/api/self-order/basket", .self_order_lang = "tr"}), "tr");
  EXPECT_EQ(RequestLocale({.path = "/settings", .cv_lang = "fa|en|0", .self_order_lang = "ar"}), "fa");
  // The path must match up to a segment boundary; a shared prefix alone does not make it a
  // self-order page.
  EXPECT_EQ(RequestLocale({.path = "/self-orderx", .self_order_lang = "ar"}), "en");
  // Not installed: falls through to the staff cookie.
  EXPECT_EQ(RequestLocale({.path = "/self-order/shop", .cv_lang = "fa|en|0", .self_order_lang = "de"}), "fa");
  // The address still beats the guest's cookie.
  EXPECT_EQ(RequestLocale({.path = "/self-order", .lang = "tr", .self_order_lang = "ar"}), "tr");
}

TEST_F(Locale, InstalledLanguages) {
  EXPECT_EQ(AvailableLocales(), (std::vector<std::string>{"ar", "en", "fa", "tr"}));
  EXPECT_TRUE(InstalledLocale("fa"));
  // The installed check is exact in case, unlike MatchLocale, which ignores it.
  EXPECT_FALSE(InstalledLocale("FA"));
  EXPECT_FALSE(InstalledLocale(""));
  InitI18n(nullptr, "en");
  EXPECT_TRUE(AvailableLocales().empty());
  EXPECT_FALSE(InstalledLocale("fa"));
}

TEST(LocaleLists, IsRTL) {
  for (const char* l : {"fa-IR", "AR", "ckb", "ckb-IQ", "he", "ur_PK", "yi", "dv", "ps"}) EXPECT_TRUE(IsRTL(l)) << l;
  // A leading separator is not cut off, so "-ar" has no base "ar", and "arz" is a different
  // language, not a longer spelling of "ar".
  for (const char* l : {"en", "tr", "-ar", "", "arz", "ar!"}) EXPECT_FALSE(IsRTL(l)) << l;
}

TEST(LocaleLists, NativeLanguageName) {
  EXPECT_EQ(NativeLanguageName("fa"), "فارسی");
  EXPECT_EQ(NativeLanguageName("ar"), "العربية");
  EXPECT_EQ(NativeLanguageName("tr"), "Türkçe");
  EXPECT_EQ(NativeLanguageName("en"), "English");
  EXPECT_EQ(NativeLanguageName("pt-BR"), "português (Brasil)");
  EXPECT_EQ(NativeLanguageName("pt_BR"), "português (Brasil)");
  EXPECT_EQ(NativeLanguageName("not a tag"), "not a tag");
  EXPECT_EQ(NativeLanguageName("qq"), "qq");  // a valid tag with no known name
  EXPECT_EQ(NativeLanguageName(""), "");
}

TEST(LocaleLists, MatchAndStaffLanguages) {
  std::vector<std::string> list = {"ar", "en"};
  EXPECT_EQ(MatchLocale("  AR-eg ", list), "ar");
  EXPECT_EQ(MatchLocale("EN", list), "en");
  EXPECT_EQ(MatchLocale("", list), "");
  std::vector<std::string> gb = {"en-GB"};
  // Matching goes from a region to its base language, not the other way: "en" does not find
  // "en-GB".
  EXPECT_EQ(MatchLocale("en", gb), "");
  EXPECT_EQ(ParseStaffLocales(" fa, ,TR ,"), (std::vector<std::string>{"fa", "TR"}));
  std::vector<std::string> all = {"ar", "en", "fa", "tr"};
  EXPECT_EQ(StaffLocalesFor("", "tr", all), (std::vector<std::string>{"en", "tr"}));
  EXPECT_EQ(ShopLanguagesFor("", "tr", all), (std::vector<std::string>{"tr", "en"}));
  // "en-US" matches "en", "FA" matches "fa", "ar-EG" matches "ar", and "de" is dropped as
  // unavailable. The result follows the available list, not the setting.
  EXPECT_EQ(StaffLocalesFor("FA, ar-EG, de", "en-US", all), (std::vector<std::string>{"ar", "en", "fa"}));
  // A default that is not available adds nothing, so no entry is put in front.
  EXPECT_EQ(ShopLanguagesFor("fa", "de", all), (std::vector<std::string>{"fa"}));
}

TEST_F(Locale, StaffLanguagesOfTheShop) {
  SetDefaultLocale("tr-TR");
  EXPECT_EQ(StaffLocales(""), (std::vector<std::string>{"en", "tr"}));
  // The default "tr-TR" is matched to the installed "tr" before it is placed first.
  EXPECT_EQ(ShopLanguages("ar"), (std::vector<std::string>{"tr", "ar"}));
  EXPECT_EQ(DefaultStaffLocale(), "tr");
  SetDefaultLocale("de");
  EXPECT_EQ(DefaultStaffLocale(), "");
}

}  // namespace
}  // namespace cv::l10n
