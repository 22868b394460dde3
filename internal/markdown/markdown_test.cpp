/*
 * Renders short Markdown sources through ToHTML and looks for fragments of the HTML, not whole
 * documents. One table of cases runs with default options, so what is removed there falls to the
 * renderer alone. The other two tests each set a single option, the heading shift or the image
 * function.
 */
#include "internal/markdown/markdown.h"

#include <gtest/gtest.h>

namespace cv::markdown {
namespace {

TEST(Markdown, UntrustedSourceRendersSafe) {
  struct Case {
    const char* name;
    const char* source;
    const char* want;     // must appear
    const char* refused;  // must not appear ("" for no check)
  } cases[] = {
      {"a table", "| a | b |\n|---|---|\n| 1 | 2 |\n", "<td>1</td>", ""},
      {"strikethrough", "~~gone~~", "<del>gone</del>", ""},
      {"an autolinked address", "see www.example.com now", "href=\"http://www.example.com\"", ""},
      {"a task list", "- [x] done\n", "checked", ""},
      {"raw block HTML is dropped", "<div onclick=\"x()\">hi</div>\n\ntext", "<p>text</p>", "onclick"},
      {"raw inline HTML is dropped", "a <b onmouseover=x>b</b> c", "a b c", "<b"},
      {"no omitted-HTML marker is left", "<script>alert(1)</script>", "", "omitted"},
      {"a javascript: link keeps its text only", "[tap](javascript:alert(1))", "<p>tap</p>", "javascript"},
      {"a scheme in upper case is caught too", "[tap](JaVaScRiPt:alert(1))", "<p>tap</p>", "alert"},
      {"a data: image is removed", "![x](data:image/png;base64,AAAA)", "", "<img"},
      {"a vbscript: autolink keeps its text only", "<vbscript:msgbox(1)>", "vbscript:msgbox(1)", "href"},
      {"an https link stays", "[a](https://example.com/x?y=1)", "href=\"https://example.com/x?y=1\"", ""},
      {"a mailto link stays", "[mail](mailto:help@example.com)", "href=\"mailto:help@example.com\"", ""},
      {"a relative link stays", "[a](/help/sell)", "href=\"/help/sell\"", ""},
      {"a colon after a slash is no scheme", "[a](/x:y)", "href=\"/x:y\"", ""},
      {"headings carry no id", "# Title", "<h1>Title</h1>", "id="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto html = ToHTML(c.source);
    ASSERT_TRUE(html) << html.error().message();
    EXPECT_NE(html->find(c.want), std::string::npos) << *html;
    // An empty `refused` has to skip this search, because find("") succeeds in every string and
    // the check would then fail. An empty `want` needs no such guard: for the same reason it is
    // found in any output.
    if (*c.refused) {
      EXPECT_EQ(html->find(c.refused), std::string::npos) << *html;
    }
  }
}

// With a shift of 3, level 2 becomes 5 and level 3 lands exactly on 6, while level 5 would reach 8
// and is held at 6.
TEST(Markdown, HeadingShiftStopsAtSix) {
  auto html = ToHTML("# One\n\n## Two\n\n### Three\n\n##### Five\n", {.heading_shift = 3});
  ASSERT_TRUE(html);
  for (const char* want : {"<h4>One</h4>", "<h5>Two</h5>", "<h6>Three</h6>", "<h6>Five</h6>"}) {
    EXPECT_NE(html->find(want), std::string::npos) << want << "\n" << *html;
  }
}

TEST(Markdown, ImagesAreRewrittenOrRemoved) {
  std::vector<std::string> asked;
  Options opts{.image = [&](std::string_view dest) -> std::optional<std::string> {
    asked.emplace_back(dest);
    if (dest == "img/keep.png") return std::string("/help/img/en/keep.png");
    return std::nullopt;
  }};
  auto html = ToHTML("![Kept \"one\"](img/keep.png) and ![gone](img/gone.png)", opts);
  ASSERT_TRUE(html);
  // The quotes in the alt text must come out as entities, since a bare one would end the attribute
  // early.
  EXPECT_NE(html->find(R"(<img src="/help/img/en/keep.png" alt="Kept &#34;one&#34;" loading="lazy" />)"),
            std::string::npos)
      << *html;
  // "gone" is both the alt text and part of the address, so one search catches a leftover of
  // either.
  EXPECT_EQ(html->find("gone"), std::string::npos) << *html;
  EXPECT_EQ(asked, (std::vector<std::string>{"img/keep.png", "img/gone.png"}));
}

}  // namespace
}  // namespace cv::markdown
