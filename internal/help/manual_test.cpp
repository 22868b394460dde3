/*
 * Checks the manual from end to end: how Load turns a tree of Markdown files into a Library, how
 * that Library answers by topic, route, section and search, and which files make the build fail.
 * The first tests run on the small in-memory tree of Fixture, some with files added, so their
 * expected strings depend on its exact text and order numbers. The later ones load the embedded
 * manual and hold it against the program's screen paths, help links and pictures. Each test loads
 * its own Library, so none depends on another having run.
 */
#include "internal/help/manual.h"

#include <gtest/gtest.h>

#include "internal/assets/tree.h"
#include "internal/base/text.h"

namespace cv::help {
namespace {

using Files = std::map<std::string, std::string, std::less<>>;

// The id goes first and front is pasted in as it stands, so a case can hand the parser a broken
// line. TopicFile("x", "title: X", "") gives an opening "---", the lines "id: x" and "title: X", a
// closing "---" and an empty body.
std::string TopicFile(std::string_view id, std::string_view front, std::string_view body) {
  return fmt::format("---\nid: {}\n{}\n---\n{}", id, front, body);
}

// A small manual: English sell, pay and vouchers, a German sell, and screenshots.
Files Fixture() {
  // The tests lean on small differences between these files. Lists are written in brackets, bare
  // and empty; plugins names no section; the German page refers to sell.png without the img/
  // folder; README.md and ignored.txt must not disturb the load. Changing an order number or a
  // word of a body changes what the tree and search tests expect.
  return {
      {"help/en/sell.md", TopicFile("sell", "title: \"Selling\"\nsection: Everyday\norder: 5\n"
                                            "routes: [\"/\", /refund/{receipt}]\nkeywords: basket, scan\n"
                                            "# a comment line\nsummary: Ring up a sale.",
                                    "# Sell\n\nScan items into the basket.\n\n![Tiles](img/sell-tiles.png)\n")},
      {"help/en/pay.md", TopicFile("pay", "title: Taking payment\nsection: Everyday\norder: 6\nroutes:",
                                   "# Pay\n\nCard or cash.\n")},
      {"help/en/vouchers.md", TopicFile("vouchers", "title: Vouchers\nsection: Money\norder: 1\n"
                                                    "routes: /vouchers/{id}, /plugins/store/{listing_id}",
                                        "Vouchers pay.\n")},
      {"help/en/plugins.md", TopicFile("plugins", "title: Plugins\norder: 300\nroutes: [/plugins/{section}/{listing_id}]",
                                       "Add-ons.\n")},
      {"help/de/sell.md", TopicFile("sell", "title: Verkaufen\nsection: Alltag\norder: 5\nroutes: [\"/\"]",
                                    "# Verkaufen\n\n![kaputt](sell.png)\n\nText.\n")},
      {"help/img/en/sell.png", "PNG"},
      {"help/img/en/sell-tiles.png", "PNG"},
      {"help/img/de/ignored.txt", "x"},
      {"help/README.md", "not a language"},
  };
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is recorded with
// EXPECT_TRUE and the test goes on with an empty Library. The tree is gone once this returns, so
// the tests also rely on the Library needing nothing from it afterwards.
Library MustLoad(const Files& files) {
  assets::MapTree tree(files);
  auto lib = Load(tree, "help");
  EXPECT_TRUE(lib) << lib.error().message();
  return lib ? std::move(*lib) : Library();
}

// A locale is tried with its region, then by its language, then in English: "de-AT" finds the
// German sell, while "pt" and the empty locale get the English one. Translated is false just when
// English stands in for another language, as for "de" with pay. An id is matched as a bare name,
// so a suffix, a path step or a backslash finds nothing.
TEST(Manual, LookUpByLanguage) {
  Library lib = MustLoad(Fixture());
  struct Case {
    const char* locale;
    const char* id;
    bool found;
    const char* title;
    bool translated;
  } cases[] = {
      {"de-AT", "sell", true, "Verkaufen", true},  {"de", "sell", true, "Verkaufen", true},
      {"pt", "sell", true, "Selling", false},      {"", "sell", true, "Selling", false},
      {"en", "sell", true, "Selling", true},       {"de", "pay", true, "Taking payment", false},
      {"en", "sell.md", false, "", false},         {"en", "../sell", false, "", false},
      {"en", "a\\b", false, "", false},            {"en", "nothing", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + "/" + c.id);
    auto t = lib.Topic(c.locale, c.id);
    // A mismatch ends the test here, before the dereference below could touch an empty result.
    ASSERT_EQ(t.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ((*t)->Title, c.title);
    EXPECT_EQ((*t)->Translated, c.translated);
  }
  // The stored English topic stays translated after a copy was handed out.
  EXPECT_TRUE((*lib.Topic("en", "sell"))->Translated);
}

// Follows one topic through the parser and the renderer. Its front matter holds a quoted title, a
// bracketed route list, a bare keyword list and a "#" line that must be skipped.
TEST(Manual, FrontMatterAndRendering) {
  Library lib = MustLoad(Fixture());
  auto sell = *lib.Topic("en", "sell");
  EXPECT_EQ(sell->Title, "Selling");  // quotes removed
  EXPECT_EQ(sell->Routes, (std::vector<std::string>{"/", "/refund/{receipt}"}));
  EXPECT_EQ(sell->Keywords, (std::vector<std::string>{"basket", "scan"}));
  EXPECT_EQ(sell->Summary, "Ring up a sale.");
  // The front matter of sell has no "public" line, and PublicSet tells that apart from a value
  // that was written.
  EXPECT_FALSE(sell->PublicSet);
  // The lead screenshot right after the heading, the inline one rewritten.
  EXPECT_NE(sell->HTML.find("<h1>Sell</h1><figure class=\"manual-shot\"><img src=\"/help/img/en/sell.png\" "
                            "alt=\"Selling\" loading=\"lazy\"></figure>"),
            std::string::npos)
      << sell->HTML;
  EXPECT_NE(sell->HTML.find("src=\"/help/img/en/sell-tiles.png\""), std::string::npos);
  // The searchable text joins the blocks with single spaces and leaves out the picture's alt text
  // "Tiles". Snippets are cut from this string, so its spacing matters.
  EXPECT_EQ(sell->plain, "Sell Scan items into the basket. ");
  EXPECT_TRUE((*lib.Topic("en", "pay"))->Routes.empty());
  // A translation's broken reference is dropped and listed; the German page
  // borrows the English lead screenshot.
  auto de = *lib.Topic("de", "sell");
  EXPECT_NE(de->HTML.find("/help/img/en/sell.png"), std::string::npos);
  // The list holds this one entry although pay, vouchers and plugins have no lead picture: a topic
  // without one is not reported, only a reference in a body that cannot be resolved.
  EXPECT_EQ(lib.MissingImages(), (std::vector<std::string>{"de/sell: sell.png (malformed reference)"}));
}

// Each case lays one file over the fixture and loads the result. The fixture itself claims "/" for
// sell in both English and German and still builds, so a route clash needs two different topic
// ids, whatever their languages. A malformed picture name is a fault in an English page, while a
// well-formed name with no file behind it is merely dropped.
TEST(Manual, BuildFaults) {
  struct Case {
    const char* name;
    std::string path;
    std::string file;
    const char* want;  // "" when the build succeeds
  } cases[] = {
      {"no front matter", "help/en/x.md", "# x", "manual: help/en/x.md: missing front matter"},
      {"front matter left open", "help/en/x.md", "---\nid: x\ntitle: X\n", "unterminated front matter"},
      {"a line without a colon", "help/en/x.md", TopicFile("x", "title: X\nnonsense", ""), "bad front-matter line"},
      {"an unknown key", "help/en/x.md", TopicFile("x", "title: X\nColour: red", ""), "unknown front-matter key \"Colour\""},
      {"an order that is no number", "help/en/x.md", TopicFile("x", "title: X\norder: 1.5", ""), "order \"1.5\" is not a number"},
      {"a signed order", "help/en/x.md", TopicFile("x", "title: X\norder: -3", ""), ""},
      {"public neither true nor false", "help/en/x.md", TopicFile("x", "title: X\npublic: yes", ""), "public \"yes\" must be true or false"},
      {"no title", "help/en/x.md", "---\nid: x\n---\n", "front matter has no title"},
      {"an id that is not the file name", "help/en/x.md", TopicFile("y", "title: Y", ""), "id \"y\" does not match the filename"},
      {"a route claimed twice", "help/en/x.md", TopicFile("x", "title: X\nroutes: [/]", ""),
       "manual: route \"/\" claimed by both \"sell\" (help/en/sell.md) and \"x\" (help/en/x.md)"},
      {"a translation claiming an English topic's route", "help/ar/x.md", TopicFile("x", "title: X\nroutes: [/]", ""),
       "claimed by both \"x\" (help/ar/x.md) and \"sell\" (help/de/sell.md)"},
      {"a malformed English image", "help/en/x.md", TopicFile("x", "title: X", "![a](img/other-shot.png)"),
       "inline image \"img/other-shot.png\": inline images must be img/<id>-<name>.png"},
      {"an English image with upper case", "help/en/x.md", TopicFile("x", "title: X", "![a](img/x-Shot.png)"),
       "inline images must be"},
      {"a missing English image is only dropped", "help/en/x.md", TopicFile("x", "title: X", "![a](img/x-none.png)"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps one case's broken file out of the next.
    Files files = Fixture();
    files[c.path] = c.file;
    assets::MapTree tree(files);
    auto lib = Load(tree, "help");
    // An empty want is recognised by its first character being the terminator.
    if (!*c.want) {
      EXPECT_TRUE(lib) << lib.error().message();
    } else {
      ASSERT_FALSE(lib);
      // Only a part of the message has to match, so a case can leave out the "manual: <path>:"
      // lead and still pin down the reason.
      EXPECT_NE(lib.error().message().find(c.want), std::string::npos) << lib.error().message();
    }
  }
  // Translations alone do not make a manual, since English is what the other languages fall back
  // to.
  assets::MapTree no_english(Files{{"help/de/sell.md", TopicFile("sell", "title: V", "")}});
  auto lib = Load(no_english, "help");
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().message(), "manual: no en topics found under help");
}

// A parameter stands for exactly one non-empty path segment: "/refund/" has nothing to fill
// {receipt}, and "/vouchers/42/more" has a segment too many. "/plugins/store/abc" fits a pattern
// of vouchers and one of plugins; "s" sorts before "{", so the pattern with the literal "store" is
// tried first and vouchers wins.
TEST(Manual, Routes) {
  Library lib = MustLoad(Fixture());
  struct Case {
    const char* path;
    const char* topic;  // "" for none
  } cases[] = {
      {"/", "sell"},
      {"/refund/R-1", "sell"},
      {"/refund/", ""},
      {"/vouchers/42", "vouchers"},
      {"/vouchers/42/more", ""},
      {"/plugins/store/abc", "vouchers"},  // the first pattern in byte order wins
      {"/plugins/themes/abc", "plugins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto id = lib.TopicForRoute(c.path);
    EXPECT_EQ(id.value_or(""), c.topic);
  }
  // Braces with no name between them are not a parameter, so "/a/{}" matches only itself.
  EXPECT_TRUE(RouteMatches("/a/{}", "/a/{}"));
  EXPECT_FALSE(RouteMatches("/a/{}", "/a/b"));
}

// Sections follow the order numbers of their topics: vouchers has 1, sell 5, pay 6 and plugins
// 300. Plugins names no section and is expected under a heading of its own.
TEST(Manual, TreeGroupsBySection) {
  Library lib = MustLoad(Fixture());
  auto tree = lib.Tree("de");
  std::vector<std::string> got;
  for (const auto& s : tree) {
    std::string line = s.Title + ":";
    for (const auto& t : s.Topics) line += " " + t->ID;
    got.push_back(line);
  }
  // German "sell" lives in its own section; the English fallbacks keep theirs.
  EXPECT_EQ(got, (std::vector<std::string>{"Money: vouchers", "Alltag: sell", "Everyday: pay", "Plugins: plugins"}));
}

TEST(Manual, SearchScoresAndSnippets) {
  Files files = Fixture();
  // Long enough to push the body well past the 160 bytes of a snippet, so that its end has to be
  // cut.
  std::string filler(450, 'x');
  files["help/en/long.md"] = TopicFile("long", "title: Long", "Hello pay " + filler + "\n");
  // The two "İ" ahead of "ödeme" take two bytes each and one when lowered, so a position found in
  // the lowered text lies two bytes short of the same word in the original.
  files["help/tr/sell.md"] = TopicFile(
      "sell", "title: Satış",
      "İstanbul İzmir Iğdır şubelerinde " + std::string(30, 'a') + " ödeme İŞLEMİ kasada yapılır ve fiş verilir.\n");
  files["help/ar/sell.md"] = TopicFile(
      "sell", "title: البيع", "امسح الأصناف ثم اضغط على زر الدفع لإتمام البيع بسرعة وسهولة في المتجر. " + std::string(60, 'z') +
                                  " الدفع\n");
  Library lib = MustLoad(files);

  // Puts ID and score in one string, so a single comparison checks the hits, their scores and
  // their order.
  auto titles = [](const std::vector<Result>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.Topic->ID + "=" + std::to_string(h.score));
    return out;
  };
  // The word is in the title of pay for 100 and only in the body of the other two for 10 each. The
  // tie is settled by title, "Long" before "Vouchers".
  EXPECT_EQ(titles(lib.SearchFor("en", "pay")), (std::vector<std::string>{"pay=100", "long=10", "vouchers=10"}));
  // Both words are in the title and each counts, giving 200. The other bodies hold "pay" but not
  // "payment", so they drop out.
  EXPECT_EQ(titles(lib.SearchFor("en", "taking PAYMENT")), (std::vector<std::string>{"pay=200"}));
  EXPECT_TRUE(lib.SearchFor("en", "   ").empty());
  // The word is a keyword and also stands in the body, but a term scores once, in the best field
  // that has it.
  EXPECT_EQ(titles(lib.SearchFor("en", "basket")), (std::vector<std::string>{"sell=50"}));

  // A term found only in the title gives the summary.
  auto sell = lib.SearchFor("en", "selling");
  ASSERT_EQ(sell.size(), 1u);
  EXPECT_EQ(sell[0].Snippet, "Ring up a sale.");
  // A match near the start: no leading ellipsis, a trailing one.
  auto long_hits = lib.SearchFor("en", "hello");
  ASSERT_EQ(long_hits.size(), 1u);
  EXPECT_FALSE(long_hits[0].Snippet.starts_with("\u2026"));
  EXPECT_TRUE(long_hits[0].Snippet.ends_with("\u2026"));

  // Turkish capitals change their byte length when lower-cased; the snippet
  // is still cut on whole characters of the original text.
  for (const char* q : {"işlemi", "ödeme", "kasada"}) {
    SCOPED_TRACE(q);
    auto tr = lib.SearchFor("tr", q);
    ASSERT_FALSE(tr.empty());
    EXPECT_TRUE(ValidUTF8(tr[0].Snippet)) << tr[0].Snippet;
    EXPECT_NE(tr[0].Snippet.find("İŞLEMİ"), std::string::npos) << tr[0].Snippet;
  }
  // The first match is 52 bytes into the text, so the window would start at byte 12, the second
  // half of a two-byte letter. It has to move on to 13 for the snippet to stay valid UTF-8.
  auto ar = lib.SearchFor("ar", "الدفع");
  ASSERT_FALSE(ar.empty());
  EXPECT_TRUE(ValidUTF8(ar[0].Snippet)) << ar[0].Snippet;
  EXPECT_TRUE(ar[0].Snippet.starts_with("\u2026")) << ar[0].Snippet;
}

TEST(Manual, ShippedManualBuilds) {
  // The build check of the manual in the program: no route claimed twice and
  // no malformed English image, and the topics the screens link to exist.
  auto lib = Load(assets::Embedded(), "help");
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_TRUE(lib->MissingImages().empty());
  for (const char* id : {"getting-started", "sign-in", "staff-and-permissions", "reporting-an-issue", "power-supply"}) {
    EXPECT_TRUE(lib->Topic("en", id)) << id;
  }
  // Paths as a user would open them, with parameters filled in, and the topic each must lead to.
  // Several screens share a page, as /shifts, /audit and /backoffice do with reports, so a renamed
  // topic or a dropped route shows up here.
  const std::pair<const char*, const char*> kScreens[] = {
      {"/login", "sign-in"},          {"/users", "staff-and-permissions"}, {"/report-issue", "reporting-an-issue"},
      {"/catalog", "catalog"},        {"/items", "catalog"},               {"/my-display", "my-display"},
      {"/shifts", "reports"},         {"/reports", "reports"},             {"/backoffice", "reports"},
      {"/audit", "reports"},          {"/journal", "sell"},                {"/journal/R-1", "sell"},
      {"/refund/R-1", "sell"},        {"/categories", "categories"},       {"/catalog/option-sets", "option-sets"}, {"/catalog/tax-codes", "tax-codes"},
      {"/modifiers", "catalog"},      {"/promotions", "promotions"},       {"/invoices", "invoices"},
      {"/invoice/INV-000001", "invoices"}, {"/vouchers", "vouchers"},     {"/vouchers/GV-1", "vouchers"},
      {"/locations", "multitill"},    {"/menu", "menu"},                   {"/settings/menu", "menu"},
      {"/designer", "designer"},      {"/inventory", "inventory"},
      {"/orders", "order-status"},    {"/orders/R-1", "order-status"},
      {"/receipt-designer", "receipt-designer"}, {"/kitchen-stations", "kitchen-stations"},
      {"/kitchen-display/st-1", "kitchen-stations"}, {"/fiscal-device", "fiscal-device"},
  };
  for (const auto& [route, topic] : kScreens) {
    // A path with no topic turns into "" and fails against the expected id, with the route named
    // in the message.
    EXPECT_EQ(lib->TopicForRoute(route).value_or(""), topic) << route;
  }
}

// A page's help link reads the manual's front matter alone: every topic and
// every route (a pattern's parameters filled in) answers as the rendered
// manual does, on the fixture and on the shipped manual.
TEST(Manual, FrontMatterIndexAnswersAsTheManual) {
  const Files fixture = Fixture();
  assets::MapTree tree(fixture);
  // The results are written as ::cv::Result because plain Result in this namespace is a search
  // hit. In each pair the same tree is loaded twice, rendered by Load and from front matter alone
  // by load with false.
  struct Pair {
    const char* name;
    ::cv::Result<Library> full, index;
  } pairs[] = {{"fixture", Load(tree, "help"), load(tree, "help", false)},
               {"shipped", Load(assets::Embedded(), "help"), load(assets::Embedded(), "help", false)}};
  ASSERT_NE(BuiltinIndex(), nullptr);
  for (auto& p : pairs) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(p.full) << p.full.error().message();
    ASSERT_TRUE(p.index) << p.index.error().message();
    for (const Section& section : p.full->Tree("en")) {
      for (const auto& topic : section.Topics) {
        EXPECT_TRUE(p.index->Topic("en", topic->ID)) << topic->ID;
        // Empty HTML shows that the index was built without rendering the page.
        EXPECT_TRUE((*p.index->Topic("en", topic->ID))->HTML.empty()) << topic->ID;
        for (const std::string& route : topic->Routes) {
          std::string path;  // the route with each "{name}" filled in
          // Copies the route and puts "x" for each parameter: "/plugins/{section}/{listing_id}"
          // becomes "/plugins/x/x". Moving i to the closing brace skips the name, and the loop's
          // own step then passes the brace.
          for (size_t i = 0; i < route.size(); ++i) {
            if (route[i] != '{') {
              path += route[i];
              continue;
            }
            path += 'x';
            i = route.find('}', i);
          }
          // Compared with the full manual's answer and not with topic->ID, since patterns may
          // overlap and the filled path may rightly belong to another topic.
          EXPECT_EQ(p.index->TopicForRoute(path), p.full->TopicForRoute(path)) << route;
        }
      }
    }
    EXPECT_FALSE(p.index->Topic("en", "no-such-topic"));
  }
}

// The files of the embedded folder dir and its sub-folders, by path.
void EmbeddedFiles(std::string_view dir, std::vector<std::string>& out) {
  auto entries = assets::Embedded().ReadDir(dir);
  ASSERT_TRUE(entries) << dir << ": " << entries.error().message();
  for (const auto& e : *entries) {
    std::string path = std::string(dir) + "/" + e.name;
    if (e.dir) {
      EmbeddedFiles(path, out);
    } else {
      out.push_back(path);
    }
  }
}

TEST(Manual, ShippedHelpLinksAndScreenshotsNameShippedTopics) {
  auto lib = Load(assets::Embedded(), "help");
  ASSERT_TRUE(lib) << lib.error().message();

  // A "?" that names a topic the manual lacks quietly leads to the landing
  // view instead of the screen's own page.
  std::vector<std::string> templates;
  EmbeddedFiles("ui", templates);
  for (const auto& path : templates) {
    auto text = assets::Embedded().ReadFile(path);
    ASSERT_TRUE(text) << path;
    // Only calls with a literal id are found. One that passes a variable has no quote after the
    // name and is not checked.
    static constexpr std::string_view kCall = "helpLink \"";
    for (size_t at = text->find(kCall); at != std::string::npos; at = text->find(kCall, at + 1)) {
      size_t start = at + kCall.size();
      // The id is what stands between the quotes: helpLink "sign-in" gives sign-in.
      std::string id = text->substr(start, text->find('"', start) - start);
      EXPECT_TRUE(lib->Topic("en", id)) << path << " links the help topic " << id;
    }
  }

  // A screenshot is a topic's lead picture ("<id>.png") or one of its inline
  // ones ("<id>-<part>.png"); one that belongs to no topic is a misspelt name
  // that the manual never shows.
  std::vector<std::string> shots;
  EmbeddedFiles("help/img", shots);
  for (const auto& path : shots) {
    // The language folder falls away here, so a German picture is also held against the English
    // topics, which are the full set of ids.
    std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    ASSERT_TRUE(name.ends_with(".png")) << path;
    name.remove_suffix(4);
    bool owned = false;
    // Shortens the name from the right, one "-" part at a time, until a topic fits, because ids
    // may hold dashes themselves. "sell-tiles" is tried whole and then as "sell"; with no dash
    // left the id becomes empty and the loop ends.
    for (std::string_view id = name; !id.empty() && !owned; id = id.substr(0, id.rfind('-') == std::string_view::npos
                                                                                 ? 0
                                                                                 : id.rfind('-'))) {
      owned = lib->Topic("en", id).has_value();
    }
    EXPECT_TRUE(owned) << path << " belongs to no topic";
  }
}

}  // namespace
}  // namespace cv::help
