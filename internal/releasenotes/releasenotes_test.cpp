/*
 * Checks the release notes from version parsing to the notes shipped with the program. Most tests
 * start from Fixture, a small in-memory tree that loads without error, and either query the
 * Library made by MustLoad or add one faulty file and look for the expected message. Bundles are
 * tested with JSON put together in the test, and the shipped notes are read from the embedded
 * assets. The last test changes the process-wide notice version and puts it back to empty.
 */
#include "internal/releasenotes/releasenotes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/assets/tree.h"

namespace cv::releasenotes {
namespace {

using Files = std::map<std::string, std::string, std::less<>>;

// Does not check its arguments, so the tests can also build notes with a wrong version, an
// impossible date or a blank body.
std::string NoteFile(std::string_view version, std::string_view body, std::string_view date = "2025-01-02") {
  return fmt::format("---\nversion: {}\ndate: {}\n---\n{}", version, date, body);
}

Files Fixture() {
  Files f;
  // v0.35.10 is in the set because it sorts after v0.35.3 by number but before it as text.
  for (const char* v : {"v0.35.3", "v0.36.0", "v0.36.1", "v0.36.2", "v0.36.3", "v0.35.10"}) {
    f[std::string("release-notes/en/") + v + ".md"] = NoteFile(v, "## New\n\n- Things.\n");
  }
  f["release-notes/de/v0.36.3.md"] = NoteFile("v0.36.3", "## Neu\n\n- Dinge.\n");
  // Lies directly in the root, not in a language folder, so Load must skip it.
  f["release-notes/README.md"] = "ignored";
  return f;
}

Library MustLoad(const Files& files) {
  assets::MapTree tree(files);
  auto lib = Load(tree, "release-notes");
  EXPECT_TRUE(lib) << lib.error().message();
  // A failed load is reported above, and the empty Library lets the calling test go on without
  // dereferencing an error. The tree ends with this function; the Library keeps its own strings.
  return lib ? std::move(*lib) : Library();
}

std::vector<std::string> Versions(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.Version);
  return out;
}

// Covers trimming, the optional "v", and input that must give an empty tag, including a 20-digit
// number that does not fit in int64_t.
TEST(ReleaseNotes, Tags) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"0.36.3", "v0.36.3"}, {" v0.36.3 ", "v0.36.3"}, {"v0.036.3", ""}, {"0.36", ""},
               {"0.36.3-rc1", ""},    {"dev", ""},               {"v0.0.0", "v0.0.0"}, {"99999999999999999999.0.0", ""}};
  for (const auto& c : cases) EXPECT_EQ(Tag(c.in), c.want) << c.in;
}

TEST(ReleaseNotes, RecentIncomingGet) {
  Library lib = MustLoad(Fixture());
  using V = std::vector<std::string>;
  // Five of the six English notes fit; the oldest, v0.35.3, is cut off by the limit.
  EXPECT_EQ(Versions(lib.Recent("en", "0.36.3", 5)), (V{"v0.36.3", "v0.36.2", "v0.36.1", "v0.36.0", "v0.35.10"}));
  EXPECT_EQ(Versions(lib.Recent("en", "0.36.1", 3)), (V{"v0.36.1", "v0.36.0", "v0.35.10"}));
  // A running version above all notes and one that is no version both start from the newest note.
  EXPECT_EQ(Versions(lib.Recent("en", "9.0.0", 2)), (V{"v0.36.3", "v0.36.2"}));
  EXPECT_EQ(Versions(lib.Recent("en", "dev", 2)), (V{"v0.36.3", "v0.36.2"}));
  EXPECT_EQ(Versions(lib.Incoming("en", "0.36.1", "0.36.3")), (V{"v0.36.3", "v0.36.2"}));
  // The running version itself is excluded, so an equal target gives nothing, and neither does a
  // lower one.
  EXPECT_TRUE(lib.Incoming("en", "0.36.3", "0.36.3").empty());
  EXPECT_TRUE(lib.Incoming("en", "0.36.3", "0.36.1").empty());
  EXPECT_EQ(Versions(lib.Incoming("en", "dev", "v0.36.2")), (V{"v0.36.2"}));
  EXPECT_TRUE(lib.Incoming("en", "0.36.1", "not").empty());

  struct Case {
    const char* locale;
    const char* locale_want;
    bool translated;
  } cases[] = {{"de-AT", "de", true}, {"DE_at", "de", true}, {"pt", "en", false}, {"", "en", true}};
  // "de-AT" and "DE_at" both reach the "de" folder through their base language. "pt" has no folder
  // and gets the English note marked as untranslated, while an empty locale counts as asking for
  // English and keeps the flag true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    auto n = lib.Get(c.locale, "0.36.3");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Locale, c.locale_want);
    EXPECT_EQ(n->Translated, c.translated);
  }
  // A well-formed version without a note, as opposed to "dev" below, which is no version at all.
  EXPECT_FALSE(lib.Get("en", "0.1.0"));
  EXPECT_TRUE(lib.Has("0.36.3"));
  EXPECT_FALSE(lib.Has("dev"));
  // Headings nest under the page's own.
  auto n = lib.Get("en", "v0.36.3");
  // "##" is level 2, and the shift of 3 makes it h5.
  EXPECT_NE(n->HTML.find("<h5>New</h5>"), std::string::npos) << n->HTML;
}

// The wanted texts also fix the order of the checks: the case with both a bad version and a bad
// date must name the version.
TEST(ReleaseNotes, TreeFaults) {
  struct Case {
    const char* name;
    std::string path;
    std::string file;
    const char* want;
  } cases[] = {
      {"a leading zero in the file name", "release-notes/en/v0.036.3.md", NoteFile("v0.36.3", "x"),
       "releasenotes: en/v0.036.3.md: filename must be v<MAJOR>.<MINOR>.<PATCH>.md"},
      {"a version that is not the file's", "release-notes/en/v0.40.0.md", NoteFile("v0.40.1", "x"),
       "releasenotes: en/v0.40.0.md: version \"v0.40.1\" does not match the filename"},
      {"a translation without English", "release-notes/de/v0.40.0.md", NoteFile("v0.40.0", "x"),
       "releasenotes: de/v0.40.0.md has no English (en) original"},
      {"a bad locale folder", "release-notes/deutsch/v0.36.3.md", NoteFile("v0.36.3", "x"),
       "locale \"deutsch\" is not a language tag"},
      {"no front matter", "release-notes/en/v0.40.0.md", "## New", "missing front-matter (--- version/date ---)"},
      {"front matter left open", "release-notes/en/v0.40.0.md", "---\nversion: v0.40.0\n", "unterminated front-matter"},
      {"a version checked before the date", "release-notes/en/v0.40.0.md", "---\nversion: 0.40.0\ndate: x\n---\nb",
       "front-matter version \"0.40.0\" must be v<MAJOR>.<MINOR>.<PATCH>"},
      {"an impossible date", "release-notes/en/v0.40.0.md", NoteFile("v0.40.0", "x", "2025-02-30"),
       "front-matter date \"2025-02-30\" must be YYYY-MM-DD"},
      {"an empty body", "release-notes/en/v0.40.0.md", NoteFile("v0.40.0", " \n "), "empty note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files files = Fixture();
    // None of the paths exists in the fixture, so the added file is the sole possible cause of the
    // failure.
    files[c.path] = c.file;
    assets::MapTree tree(files);
    auto lib = Load(tree, "release-notes");
    ASSERT_FALSE(lib);
    EXPECT_NE(lib.error().message().find(c.want), std::string::npos) << lib.error().message();
  }
}

TEST(ReleaseNotes, Bundles) {
  // dump() adds the quotes and escapes the newlines, so the note can be spliced into the bundle
  // texts as a JSON string.
  std::string note = nlohmann::json(NoteFile("v0.37.0", "## New\n\n- More.")).dump();
  struct Case {
    const char* name;
    std::string bundle;
    const char* want;  // "" when it loads
  } cases[] = {
      {"a good bundle with trailing blanks", R"({"format":1,"files":{"en/v0.37.0.md":)" + note + "}} \n\t", ""},
      {"no files", R"({"format":1,"files":{}})", "releasenotes: bundle: no notes"},
      {"format 2", R"({"format":2,"files":{"en/v0.37.0.md":)" + note + "}}", "releasenotes: bundle: format 2, want 1"},
      {"a third member", R"({"format":1,"files":{},"extra":true})", "releasenotes: bundle: unknown field \"extra\""},
      {"a second document", R"({"format":1,"files":{"en/v0.37.0.md":)" + note + "}} {}",
       "releasenotes: bundle: trailing data after the document"},
      {"not JSON", "{", "releasenotes: bundle: "},
      {"German without English", R"({"format":1,"files":{"de/v0.37.0.md":)" + note + "}}",
       "releasenotes: de/v0.37.0.md has no English (en) original"},
      {"a climbing language passes the name check, not the language check",
       R"({"format":1,"files":{"../v0.37.0.md":)" + note + "}}", "locale \"..\" is not a language tag"},
      {"a further slash", R"({"format":1,"files":{"en/x/v0.37.0.md":)" + note + "}}",
       "entry \"en/x/v0.37.0.md\" must be <locale>/v<MAJOR>.<MINOR>.<PATCH>.md"},
      {"not .md", R"({"format":1,"files":{"en/v0.37.0.txt":)" + note + "}}", "must be <locale>/v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lib = LoadBundle(c.bundle);
    // An empty want marks the bundle that must load; the others are matched by part of the
    // message, for "not JSON" just the prefix, because the parser's own wording follows it.
    if (!*c.want) {
      ASSERT_TRUE(lib) << lib.error().message();
      EXPECT_EQ(Versions(lib->Incoming("en", "0.36.3", "0.37.0")), std::vector<std::string>{"v0.37.0"});
    } else {
      ASSERT_FALSE(lib);
      EXPECT_NE(lib.error().message().find(c.want), std::string::npos) << lib.error().message();
    }
  }
  std::string many = R"({"format":1,"files":{)";
  // Names run from v0.0.0 to v0.0.5000, all different, so the object really has 5001 members. The
  // body "x" is not a valid note, so getting the limit message also shows that the count is
  // checked before any note is parsed.
  for (int i = 0; i < 5001; ++i) many += fmt::format("{}\"en/v0.0.{}.md\":\"x\"", i ? "," : "", i);
  many += "}}";
  auto lib = LoadBundle(many);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().message(), "releasenotes: bundle: 5001 entries, more than 5000");
}

TEST(ReleaseNotes, ShippedNotesStartAtTheRunningVersion) {
  // Calls Load rather than Builtin, which would log a fault and return an empty library, so that
  // the message appears in the test result.
  auto lib = Load(assets::Embedded(), "release-notes");
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_TRUE(lib->Has("0.36.3"));
  for (const char* l : {"ar", "fa", "tr"}) {
    auto n = lib->Get(l, "0.36.3");
    ASSERT_TRUE(n);
    // The note must come from the language itself; a fallback to English would also be found but
    // has the flag false.
    EXPECT_TRUE(n->Translated) << l;
  }
}

TEST(ReleaseNotes, NoticeVersion) {
  // Holds only while nothing earlier in the same process has left a notice set, which is why the
  // test ends by clearing it.
  EXPECT_EQ(NoticeVersion(), "");
  SetNoticeVersion("v0.36.3");
  EXPECT_EQ(NoticeVersion(), "v0.36.3");
  SetNoticeVersion("");
}

}  // namespace
}  // namespace cv::releasenotes
