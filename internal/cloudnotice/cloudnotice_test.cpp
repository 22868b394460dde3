#include "internal/cloudnotice/cloudnotice.h"

#include <gtest/gtest.h>

namespace cv::cloudnotice {
namespace {

TEST(Truthy, OnlyTheFourWordsInAnyCase) {
  for (std::string_view yes : {"1", "on", " YES ", "True"}) EXPECT_TRUE(Truthy(yes)) << yes;
  for (std::string_view no : {"", "0", "off", "false", "y", "enabled", "2"}) EXPECT_FALSE(Truthy(no)) << no;
}

TEST(ParseLink, KeepsOnlyLinksThatPassTheRules) {
  struct Case {
    std::string_view json;
    bool kept;
  } cases[] = {
      {R"({"kind":"route","target":"/settings"})", true},
      {R"({"kind":"route","target":"/settings/data"})", false},
      {R"({"kind":"route","target":"/notices","label":"Read all"})", true},
      {R"({"kind":"https","target":"https://corvane.com/news"})", true},
      {R"({"kind":"https","target":"HTTPS://Help.Corvane.com:443/a?b=c"})", true},
      {R"({"kind":"https","target":"https://evilcorvane.com/"})", false},
      {R"({"kind":"https","target":"https://corvane.com.evil.net/"})", false},
      {R"({"kind":"https","target":"https://user@corvane.com/"})", false},
      {R"({"kind":"https","target":"http://corvane.com/"})", false},
      {R"({"kind":"https","target":"https:corvane.com"})", false},
      {R"({"kind":"https","target":"https://corvane.com/a b"})", false},
      {R"({"kind":"mailto","target":"/"})", false},
      {R"({"kind":"route","target":"/","label":"0123456789012345678901234567890123456789"})", true},
      {R"({"kind":"route","target":"/","label":"01234567890123456789012345678901234567890"})", false},
      {R"({"kind":"route","target":"/","label":"a\u0007b"})", false},
      {R"({"kind":"route","target":"/","label":"a\u202eb"})", false},
      {R"({"kind":"route","target":"/","label":"\u0627\u200f\u0628"})", true},
      {R"({"kind":"route","target":7})", false},
      {"not json", false},
      {"  ", false},
  };
  for (const auto& c : cases) {
    auto link = ParseLink(c.json);
    EXPECT_EQ(link.has_value(), c.kept) << c.json;
  }
  auto link = ParseLink(R"({"kind":"route","target":"/help","label":"Help"})");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Kind, "route");
  EXPECT_EQ(link->Target, "/help");
  EXPECT_EQ(link->Label, "Help");
}

TEST(RenderBody, EscapesEverythingButItsOwnMarks) {
  struct Case {
    std::string_view body;
    bool links;
    std::string_view html;
  } cases[] = {
      {"<script>alert('x')</script> & \"q\"", true,
       "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;"},
      {"**Closed** on *Monday*", true, "<strong>Closed</strong> on <em>Monday</em>"},
      {"one\r\ntwo\nthree", true, "one<br>two<br>three"},
      {"See [the news](https://corvane.com/n?a=1&b=2).", true,
       "See <a href=\"https://corvane.com/n?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener noreferrer\">the news</a>."},
      {"See [the news](https://corvane.com/n).", false, "See the news."},
      {"See [a <b>](https://corvane.com/x)", true,
       "See <a href=\"https://corvane.com/x\" target=\"_blank\" rel=\"noopener noreferrer\">a &lt;b&gt;</a>"},
      {"Go [here](https://evil.example/x)", true, "Go [here](https://evil.example/x)"},
      {"Go [<i>](javascript:alert(1))", true, "Go [&lt;i&gt;](javascript:alert(1))"},
      {std::string_view("a\0b", 3), true, "ab"},
      // Decomposed e and acute accent come out composed.
      {"cafe\xCC\x81", true, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderBody(c.body, c.links), c.html) << c.body;
}

TEST(RenderBody, MarksInsideAnAnchorLabelStayEscapedText) {
  std::string html = RenderBody("[**x**](https://corvane.com/) and **y**", true);
  EXPECT_EQ(html,
            "<a href=\"https://corvane.com/\" target=\"_blank\" rel=\"noopener noreferrer\">**x**</a> and "
            "<strong>y</strong>");
}

}  // namespace
}  // namespace cv::cloudnotice
