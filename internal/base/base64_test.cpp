#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

constexpr Base64Form kOptionalURL{.url = true, .pad = Base64Form::Pad::kOptional};

TEST(Base64, EachFormRoundTripsItsOwnText) {
  struct Case {
    Base64Form form;
    std::string_view raw, text;
  } cases[] = {
      {kBase64Std, "", ""},
      {kBase64Std, "f", "Zg=="},
      {kBase64Std, "fo", "Zm8="},
      {kBase64Std, "foo", "Zm9v"},
      {kBase64Std, "\xfb\xff", "+/8="},
      {kBase64Raw, "f", "Zg"},
      {kBase64Raw, "fo", "Zm8"},
      {kBase64Raw, "\xfb\xff\xbf", "+/+/"},
      {kBase64URL, "\xfb\xff", "-_8"},
      {kBase64URL, "foob", "Zm9vYg"},
      {kOptionalURL, "fo", "Zm8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw, c.form), c.text) << c.text;
    auto back = Base64Decode(c.text, c.form);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.raw) << c.text;
  }
  // A form that allows padding reads the text without it too.
  EXPECT_EQ(Base64Decode("Zm8", kOptionalURL), "fo");
}

TEST(Base64, RefusesWhatIsNotTheFormsOwnText) {
  struct Case {
    Base64Form form;
    std::string_view text;
  } cases[] = {
      {kBase64Std, "Zg"},        // padding missing
      {kBase64Std, "Zg="},       // padding short
      {kBase64Std, "Z==="},      // one character cannot make a byte
      {kBase64Std, "Zm8=="},     // padding for what is not missing
      {kBase64Std, "Zm 9"},      // a blank
      {kBase64Std, "Zm-_"},      // the URL alphabet
      {kBase64Std, "Zg==Zg=="},  // padding inside
      {kBase64Std, "=Zg="},
      {kBase64Std, "Zh=="},      // stray bits below the last byte
      {kBase64Raw, "Zg=="},      // padding where the form has none
      {kBase64Raw, "Z"},
      {kBase64URL, "+/8"},       // the standard alphabet
      {kBase64URL, "Zm8="},
      {kBase64URL, "-_9"},       // stray bits
      {kOptionalURL, "Zm8=="},
      {kOptionalURL, "Zg="},
  };
  for (const auto& c : cases) EXPECT_FALSE(Base64Decode(c.text, c.form)) << c.text;
  // Texts of other programs may carry stray bits where a form lets them.
  EXPECT_EQ(Base64Decode("Zh==", Base64Form{.canonical = false}), "f");
}

TEST(Base64, DecodingIntoAKeyBufferLeavesNothingOfABadText) {
  std::vector<unsigned char> out = {1, 2, 3};
  ASSERT_TRUE(Base64DecodeInto("Zm9v", out));
  EXPECT_EQ(out, (std::vector<unsigned char>{'f', 'o', 'o'}));
  EXPECT_FALSE(Base64DecodeInto("Zm9vZm9v*", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace cv
