/*
 * Pins down the notice rules with tables of literal inputs and exact expected results. The first
 * group works on single strings: the switch reading, a link's JSON and a body turned into HTML.
 * The second group works on whole notices: Notice() builds one that breaks no rule at the fixed
 * time kNow, and the tests for validation and link removal change a field or two of it, so that a
 * result can be put down to that change. The vendor domain is not set here, so the link cases rest
 * on its default.
 */
#include "internal/cloudnotice/cloudnotice.h"

#include <gtest/gtest.h>

#include <functional>

namespace cv::cloudnotice {
namespace {

// The match is on whole words: "y" and "enabled" are refused, and "2" shows that a number does not
// count as on just for being non-zero. An empty value reads as off.
TEST(Truthy, OnlyTheFourWordsInAnyCase) {
  for (std::string_view yes : {"1", "on", " YES ", "True"}) EXPECT_TRUE(Truthy(yes)) << yes;
  for (std::string_view no : {"", "0", "off", "false", "y", "enabled", "2"}) EXPECT_FALSE(Truthy(no)) << no;
}

// The vendor's domain must be the host itself or follow a dot in it: a longer name that merely
// ends in the same letters is refused, and so is a host that carries the domain in front of
// another one. Upper case and an explicit port 443 are accepted.
TEST(ParseLink, KeepsOnlyLinksThatPassTheRules) {
  struct Case {
    std::string_view json;
    // A label of 40 characters is kept and one of 41 loses the whole link. The right-to-left mark
    // U+200F may stand in a label, while the override U+202E and the control character U+0007 may
    // not.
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
  // The table only tells whether a link comes back; this part checks that each JSON key lands in
  // its own field.
  auto link = ParseLink(R"({"kind":"route","target":"/help","label":"Help"})");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Kind, "route");
  EXPECT_EQ(link->Target, "/help");
  EXPECT_EQ(link->Label, "Help");
}

// Both quote characters are escaped as well, so the same escaping also holds inside an attribute
// value. CR LF gives one line break, not two.
TEST(RenderBody, EscapesEverythingButItsOwnMarks) {
  struct Case {
    std::string_view body;
    // With false, an accepted link shrinks to its label. A link to a refused address behaves
    // differently even with true: its whole source stays visible as escaped text, brackets and
    // address included.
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
  // The NUL case passes its length of 3 explicitly, because a view made from the bare literal
  // would end at the NUL and test only "a".
  for (const auto& c : cases) EXPECT_EQ(RenderBody(c.body, c.links), c.html) << c.body;
}

// The stars around x stay as typed because they are inside a link label, while the same marks
// after the anchor still become strong.
TEST(RenderBody, MarksInsideAnAnchorLabelStayEscapedText) {
  std::string html = RenderBody("[**x**](https://corvane.com/) and **y**", true);
  EXPECT_EQ(html,
            "<a href=\"https://corvane.com/\" target=\"_blank\" rel=\"noopener noreferrer\">**x**</a> and "
            "<strong>y</strong>");
}

}  // namespace
}  // namespace cv::cloudnotice

namespace cv::cloudnotice {
namespace {

Time At(std::string_view t) { return ParseRFC3339(t).value().time; }
// A fixed present lets the cases sit exactly on a limit, whatever day the tests run.
const Time kNow = At("2026-06-10T10:00:00Z");

// The body deliberately holds bold, emphasis, a line feed and a "<" followed by a space, so the
// unchanged notice also proves that a less-than sign alone is not taken for HTML. It carries no
// link and lives for seven days.
Item Notice() {
  return {.ID = "n-1",
          .Rev = 2,
          .SenderKind = "platform",
          .SenderName = "Corvane",
          .Severity = "important",
          .Texts = {{"en-gb", {"New reports", "Read **more** in *help*.\n< 3 steps"}}},
          .StartsAt = kNow,
          .ExpiresAt = kNow + std::chrono::hours(24 * 7),
          .CreatedAt = kNow};
}

// Messages are compared in full, so rewording one in the validator means changing it here too.
TEST(Validate, TheFirstBrokenRuleIsTheAnswer) {
  using std::chrono::hours;
  // Each call starts from a fresh notice, so no change leaks from one case into the next.
  auto with = [](std::function<void(Item&)> f) {
    Item it = Notice();
    f(it);
    return it;
  };
  // Replaces the en-gb body only; the inner function holds its own copy of the text.
  auto body = [&](std::string b) { return with([b](Item& it) { it.Texts["en-gb"].Body = b; }); };
  struct Case {
    const char* name;
    Item item;
    // Empty means the notice must pass. The lifetime limit is inclusive: 90 days pass and one
    // nanosecond more is "bad lifetime". The case that starts 31 days ahead moves the expiry along
    // with the start; otherwise the notice would expire before it starts and break a second rule.
    std::string error;
  } cases[] = {
      {"valid, with bold, emphasis and a less-than sign", Notice(), ""},
      {"id with a dot", with([](Item& it) { it.ID = "n.1"; }), "bad id"},
      {"negative rev", with([](Item& it) { it.Rev = -1; }), "bad rev"},
      {"severity", with([](Item& it) { it.Severity = "urgent"; }), "bad severity"},
      {"partner critical", with([](Item& it) { it.SenderKind = "partner", it.Severity = "critical"; }), "partner critical"},
      {"sender name with a line feed", with([](Item& it) { it.SenderName = "a\nb"; }), "control characters in sender name"},
      {"90 days exactly", with([](Item& it) { it.ExpiresAt = it.StartsAt + hours(24 * 90); }), ""},
      {"90 days and a nanosecond", with([](Item& it) { it.ExpiresAt = it.StartsAt + hours(24 * 90) + std::chrono::nanoseconds(1); }), "bad lifetime"},
      {"starts 31 days ahead", with([](Item& it) { it.StartsAt = kNow + hours(24 * 31), it.ExpiresAt = it.StartsAt + hours(1); }), "starts too far ahead"},
      {"no en-gb text", with([](Item& it) { it.Texts = {{"fr", {"Titre", ""}}}; }), "no en-gb text"},
      {"title of 81 characters", with([](Item& it) { it.Texts["en-gb"].Title = std::string(81, 'a'); }), "bad title length"},
      {"html", body("see <b>this</b>"), "html not allowed"},
      {"markdown image", body("![x](https://corvane.com/a.png)"), "markdown not allowed"},
      {"heading", body("intro\n## Heading"), "markdown not allowed"},
      {"table row", body("| a | b |"), "markdown not allowed"},
      {"safe inline link", body("[help](https://help.corvane.com/x)"), ""},
      {"inline http link", body("[help](http://corvane.com/x)"), "unsafe link in body"},
      {"inline link elsewhere", body("[help](https://example.org/x)"), "unsafe link in body"},
      {"partner inline link", with([](Item& it) { it.SenderKind = "partner", it.Texts["en-gb"].Body = "[a](https://corvane.com/)"; }), "partner link"},
      {"route link", with([](Item& it) { it.Link = Link{"route", "/settings", ""}; }), ""},
      {"deeper route", with([](Item& it) { it.Link = Link{"route", "/settings/data", ""}; }), "route not allowed"},
      {"link elsewhere", with([](Item& it) { it.Link = Link{"https", "https://example.org/", ""}; }), "unsafe link"},
  };
  for (const auto& c : cases) {
    auto st = Validate(kNow, c.item);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
  }
}

TEST(Clean, ANoticeWhoseOnlyFaultIsItsLinkIsKeptWithoutIt) {
  Item it = Notice();
  it.Link = Link{"https", "https://example.org/", "More"};
  bool dropped = false;
  auto kept = Clean(kNow, it, &dropped);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(kept->Link);
  // Clean took its argument by value, so this notice still carries the refused link. With a bad
  // body as well, dropping the link is no longer enough and the whole notice is refused.
  it.Texts["en-gb"].Body = "<script>";
  EXPECT_FALSE(Clean(kNow, it, &dropped));
}

TEST(DecodeItem, TheCloudsItemAndItsBadTimes) {
  auto it = DecodeItem(R"({"id":"n-1","rev":3,"sender":{"kind":"partner","name":"Shop"},"severity":"info",
      "texts":{"en-gb":{"title":"T","body":"B"}},"link":{"kind":"route","target":"/help"},
      "starts_at":"2026-06-10T10:00:00Z","expires_at":"2026-06-11T10:00:00Z","created_at":"2026-06-09T10:00:00Z"})");
  ASSERT_TRUE(it) << it.error().message();
  EXPECT_EQ(it->Rev, 3);
  EXPECT_EQ(it->SenderKind, "partner");
  EXPECT_EQ(it->Texts.at("en-gb").Body, "B");
  EXPECT_EQ(it->Link->Target, "/help");
  EXPECT_EQ(it->ExpiresAt, At("2026-06-11T10:00:00Z"));
  // The other keys are absent here too, yet the answer names starts_at: a time that is present but
  // malformed is what gets reported.
  EXPECT_EQ(DecodeItem(R"({"id":"n","starts_at":"tomorrow"})").error().message(), "starts_at: not an RFC 3339 time");
  EXPECT_FALSE(DecodeItem("[1]"));
}

// "pt_PT" becomes "pt-pt", has no exact match and takes "pt-br" through the shared base "pt". "-x"
// has an empty base, which must match nothing, so it ends at "en-gb".
TEST(PickText, ExactThenBaseLanguageThenEnglish) {
  std::map<std::string, Text> texts = {{"en-gb", {"E", ""}}, {"fr", {"F", ""}}, {"pt-br", {"P", ""}}};
  struct Case {
    std::string lang, tag;
  } cases[] = {{"fr-CA", "fr"}, {"FR", "fr"}, {"pt_PT", "pt-br"}, {"de", "en-gb"}, {"", "en-gb"}, {"-x", "en-gb"}};
  for (const auto& c : cases) EXPECT_EQ(PickText(texts, c.lang).Tag, c.tag) << c.lang;
  // The map orders its keys, so "ar" comes before "tr" although it is written second.
  EXPECT_EQ(PickText({{"tr", {"T", ""}}, {"ar", {"A", ""}}}, "de").Tag, "ar") << "the first tag in byte order";
  EXPECT_FALSE(PickText({}, "en").Found);
  EXPECT_EQ(WireLang(" EN "), "en-gb");
  EXPECT_EQ(WireLang("pt_BR"), "pt-br");
}

TEST(Have, TheDigestOfTheSortedPairs) {
  EXPECT_EQ(Have({}), "");
  // SHA-256 of "abc:2".
  EXPECT_EQ(Have({{"abc", 2}}), "16455f08fd29eae045c508f686723995d31f572deaa2eae371b3d38438131d79");
  // Callers may list what they hold in any order and still get the same digest.
  EXPECT_EQ(Have({{"b", 1}, {"a", 7}}), Have({{"a", 7}, {"b", 1}}));
}

TEST(SortForCap, MostSevereThenNewestThenByID) {
  auto item = [](std::string id, std::string sev, std::string_view at) {
    Item it = Notice();
    it.ID = id, it.Severity = sev, it.CreatedAt = At(at);
    return it;
  };
  // The critical "b" leads although it is the oldest, and the info "a" comes last although it is
  // the newest. "c" and "d" tie on severity and time; "d" is put in first, so only the comparison
  // by id can bring "c" ahead of it.
  std::vector<Item> items = {item("a", "info", "2026-06-09T00:00:00Z"), item("b", "critical", "2026-06-01T00:00:00Z"),
                             item("d", "important", "2026-06-05T00:00:00Z"), item("c", "important", "2026-06-05T00:00:00Z"),
                             item("e", "important", "2026-06-08T00:00:00Z")};
  SortForCap(items);
  std::string order;
  for (const auto& it : items) order += it.ID;
  EXPECT_EQ(order, "becda");
}

}  // namespace
}  // namespace cv::cloudnotice
