#include "internal/base/percent.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

// One text through every encoding the program writes: where they agree (the
// unreserved bytes, "%", "/", control and non-ASCII bytes) and where each
// keeps its own form (a space, "+", the sub-delimiters).
TEST(PercentEncode, EachEncodingKeepsItsOwnBytes) {
  const PercentEncoding kASCII = PercentEncoding::NonASCIIOnly();
  struct Case {
    std::string_view in;
    std::string_view component, form, segment, plain_segment, ascii;
  } cases[] = {
      {"", "", "", "", "", ""},
      {"Az09-._~", "Az09-._~", "Az09-._~", "Az09-._~", "Az09-._~", "Az09-._~"},
      {"a b", "a%20b", "a+b", "a%20b", "a%20b", "a b"},
      {"1+1", "1%2B1", "1%2B1", "1+1", "1+1", "1+1"},
      {"50%", "50%25", "50%25", "50%25", "50%25", "50%"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d", "a/b?c#d"},
      {"k=v&x;y,z", "k%3Dv%26x%3By%2Cz", "k%3Dv%26x%3By%2Cz", "k=v&x;y,z", "k=v&x%3By%2Cz", "k=v&x;y,z"},
      {"!'()*$:@", "%21%27%28%29%2A%24%3A%40", "%21%27%28%29%2A%24%3A%40", "!'()*$:@", "%21%27%28%29%2A$:@",
       "!'()*$:@"},
      {"Caf\xC3\xA9", "Caf%C3%A9", "Caf%C3%A9", "Caf%C3%A9", "Caf%C3%A9", "Caf%C3%A9"},
      {std::string_view("\x00\n\x7F\xFF", 4), "%00%0A%7F%FF", "%00%0A%7F%FF", "%00%0A%7F%FF", "%00%0A%7F%FF",
       std::string_view("\x00\n\x7F%FF", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(PercentEncode(c.in), c.component) << "the default is the component form";
    EXPECT_EQ(PercentEncode(c.in, kURLComponent), c.component);
    EXPECT_EQ(PercentEncode(c.in, kFormComponent), c.form);
    EXPECT_EQ(PercentEncode(c.in, kPathSegment), c.segment);
    EXPECT_EQ(PercentEncode(c.in, kPlainPathSegment), c.plain_segment);
    EXPECT_EQ(PercentEncode(c.in, kASCII), c.ascii);
  }
}

// Long texts are read eight bytes a step: an encoded byte first, last, on
// either side of a step's edge, or in every other place is still found.
TEST(PercentEncode, FindsEncodedBytesAnywhereInALongText) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"abcdefghijklmnopq", "abcdefghijklmnopq"},
      {"/abcdefghijklmnop", "%2Fabcdefghijklmnop"},
      {"abcdefg hijklmnop", "abcdefg%20hijklmnop"},
      {"abcdefgh ijklmnop", "abcdefgh%20ijklmnop"},
      {"abcdefghijklmno/", "abcdefghijklmno%2F"},
      {"abcdefghijklmnop/", "abcdefghijklmnop%2F"},
      {"a&b&c&d&e&f&g&h&i", "a%26b%26c%26d%26e%26f%26g%26h%26i"},
      {"\xC3\x87" "ay \xC3\xA7" "orbas\xC4\xB1", "%C3%87ay%20%C3%A7orbas%C4%B1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(PercentEncode(c.in, kURLComponent), c.want);
  }
}

TEST(PercentEncode, AppendsAfterWhatIsThere) {
  std::string out = "/find?q=";
  AppendPercentEncoded(out, "fish & chips", kFormComponent);
  EXPECT_EQ(out, "/find?q=fish+%26+chips");
}

}  // namespace
}  // namespace cv
