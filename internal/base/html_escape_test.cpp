/*
 * Compares whole outputs with a table of inputs: empty text, markup that already holds an entity,
 * non-ASCII text, and NUL bytes kept by an explicit length.
 */
#include "internal/base/html_escape.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(EscapeHTML, EscapesMarkupAndKeepsEverythingElse) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {R"(<a href="x" title='y'>&amp;</a>)", "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;"},
      {"كوب قهوة ☕", "كوب قهوة ☕"},
      {std::string("a\0L0\0b", 6), std::string("a\0L0\0b", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHTML(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace cv
