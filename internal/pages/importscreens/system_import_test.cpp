/*
 * Renders hand-made outcomes straight through the result renderer and inspects the HTML, so no
 * plug-in has to run. One table pairs each kind of failure with its text and the actions offered
 * beside it, a second test covers counts and sample rows, and the last walks the issue codes
 * through the languages. The checks look for data attributes and visible text and not for the
 * whole markup, which leaves the layout free to change.
 */
#include "internal/pages/importscreens/system_import.h"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "internal/dbtest/log_capture.h"
#include "internal/l10n/translate.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/recording_writer_test.h"
#include "platform/http/http.h"

namespace cv::pages::importscreens {
namespace {

pluginimport::apiImportError failure(int status, std::string key, std::string detail = "", int64_t applied = 0) {
  return {.status = status, .key = std::move(key), .detail = std::move(detail), .applied = applied};
}

// The English text as the fragment writes it.
std::string text(std::string_view key) {
  // Only the apostrophe is rewritten, to the entity the template writes; the other characters are
  // expected in the page as they stand.
  std::string out;
  for (char c : l10n::T("en", key).str()) out += c == '\'' ? std::string("&#39;") : std::string(1, c);
  return out;
}

class ImportSystemResult : public pages::testing::PagesTest {
 protected:
  // Goes around the route, so neither the permission nor the form is involved and the view can
  // hold combinations chosen by the test.
  pages::testing::RecordingWriter Render(const importSystemView& view) {
    auto req = http::Request::New("POST", "/api/import/from-system", "");
    EXPECT_TRUE(req);
    pages::testing::RecordingWriter w;
    renderImportSystemResult(w, **req, view);
    return w;
  }
};

TEST_F(ImportSystemResult, FailuresTheirTextsAndWhetherToRunAgain) {
  // The expected flags default to false, so a row names only what should appear. The last row
  // spells out retry and partial to reach upload_again, the third flag.
  struct Case {
    const char* name;
    std::string mode;
    bool file;
    pluginimport::apiImportError err;
    std::string text;
    bool retry, partial = false, upload_again = false;
  } cases[] = {
      {"a failed commit", "commit", false, failure(500, "import.system.error.failed"),
       text("import.system.error.failed"), true},
      {"a failed preview", "preview", false, failure(500, "import.system.error.preview_failed"),
       text("import.system.error.preview_failed"), false},
      {"on a following till", "commit", false, failure(409, "import.error.replica_use_primary"),
       text("import.error.replica_use_primary"), false},
      {"nothing importable", "commit", false, failure(400, "import.system.error.no_entities"),
       text("import.system.error.no_entities"), false},
      {"an importer gone", "commit", false, failure(404, "import.system.error.not_found"),
       text("import.system.error.not_found"), false},
      {"a busy entry", "commit", false, failure(409, "import.error.already_in_progress"),
       text("import.error.already_in_progress"), true},
      {"declined with a reason", "commit", false, failure(400, "import.system.error.declined", "key revoked"),
       "The importer stopped: key revoked", true},
      {"declined without one", "commit", false, failure(400, "import.system.error.declined"),
       text("import.system.error.declined_silent"), true},
      {"stopped part-way", "commit", false, failure(500, "import.system.error.partial", "", 120),
       "The import stopped part-way after saving 120 products.", true, true},
      {"a file's failed commit", "commit", true, failure(500, "import.system.error.failed"),
       text("import.system.error.failed"), false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Render({.PluginID = "acme", .EntryKey = "shop", .Mode = c.mode, .Err = c.err, .File = c.file});
    EXPECT_EQ(w.status(), c.err.status);
    EXPECT_NE(w.body().find("data-import-system-error"), std::string::npos);
    EXPECT_NE(w.body().find(c.text), std::string::npos) << w.body();
    // Compares presence with the expected flag, so a button that shows up where it should not
    // fails the test as well as a missing one.
    EXPECT_EQ(w.body().find("data-import-system-retry") != std::string::npos, c.retry);
    EXPECT_EQ(w.body().find("data-import-system-partial") != std::string::npos, c.partial);
    // Only a file's failed commit asks for the file again, in place of the Run again button that
    // an account import gets.
    EXPECT_EQ(w.body().find(text("import.file_plugin.upload_again")) != std::string::npos, c.upload_again);
  }
}

TEST_F(ImportSystemResult, CountsSamplesAndTheirLabels) {
  // The counts are given on their own and not derived from the samples, as the fragment prints
  // them unchanged.
  pluginimport::rowSyncResult res{.New = 70, .Updated = 0, .Unchanged = 9, .Issues = 1};
  // 80 samples are more than the table shows, so the count of 50 rows below proves the cut.
  for (int i = 1; i <= 80; ++i) res.Samples.push_back({.Row = i, .Name = fmt::format("Item {}", i), .Action = "new"});
  // The special rows replace the first four, which keeps them within the 50 shown. This one has no
  // name and one change without a label.
  res.Samples[0] = {.Row = 1, .ExternalID = "X1", .Action = "updated", .Changes = {"price", "colour"}};
  res.Samples[1] = {.Row = 2, .Name = "Odd", .Action = "retired"};
  res.Samples[2] = {.Row = 3, .Name = "Cola", .Action = "issue", .Issue = "barcode B1 belongs to another item",
                    .IssueCode = "barcode_taken", .IssueArgs = {"B1"}};
  // A code without a catalogue text, along with an issue text that must not reach the page.
  res.Samples[3] = {.Row = 4, .Name = "Tea", .Action = "issue", .Issue = "whatever", .IssueCode = "from_the_future"};
  // Has to exist before the rendering, which is when the warning about the unknown code is logged.
  dbtest::LogCapture logs;
  auto w = Render({.PluginID = "acme", .EntryKey = "shop", .Mode = "commit", .Counts = res});
  EXPECT_EQ(w.status(), 200);
  const std::string& body = w.body();
  std::regex row("<tr data-sample-action=");
  EXPECT_EQ(std::distance(std::sregex_iterator(body.begin(), body.end(), row), std::sregex_iterator()), 50);
  // No name: the external id, muted; changes by their labels, unknown ones as they came.
  EXPECT_NE(body.find("<span class=\"muted\">X1</span>"), std::string::npos);
  EXPECT_NE(body.find("changes: price, colour"), std::string::npos);
  EXPECT_NE(body.find("<td>retired</td>"), std::string::npos) << "an action without a label shows itself";
  EXPECT_NE(body.find("Barcode B1 already belongs to another item."), std::string::npos);
  EXPECT_EQ(body.find("whatever"), std::string::npos) << "the English issue text is never shown";
  EXPECT_NE(body.find("<td>" + text("import.status.unknown_issue") + "</td>"), std::string::npos);
  EXPECT_EQ(logs.Matching("unrecognised row issue code \"from_the_future\"").size(), 1u);
  EXPECT_NE(body.find("notice-block-warn"), std::string::npos) << "a commit with issues is a warning";

  // The same result without its issue now counts as a success when committed, but still as a
  // warning when previewed: the mode and the issue count decide together.
  res.Issues = 0;
  auto clean = Render({.PluginID = "acme", .EntryKey = "shop", .Mode = "commit", .Counts = res});
  EXPECT_NE(clean.body().find("notice-block-success"), std::string::npos);
  auto preview = Render({.PluginID = "acme", .EntryKey = "shop", .Mode = "preview", .Counts = res});
  EXPECT_NE(preview.body().find("notice-block-warn"), std::string::npos) << "a preview is a warning";
  // A preview has to carry the button that starts the real import.
  EXPECT_NE(preview.body().find("data-import-system-commit"), std::string::npos);
}

// Takes the codes from the importer's own list, so a newly added code fails here until each of
// these languages has a text for it.
TEST_F(ImportSystemResult, EveryIssueCodeHasItsTextInEveryLanguage) {
  for (const auto& code : catsync::IssueCodes()) {
    for (const char* locale : {"en", "ar", "fa", "tr"}) {
      SCOPED_TRACE(code + " " + locale);
      // T answers a missing key with the key itself, which would pass a check for non-empty text;
      // TExact makes the gap visible.
      auto text = l10n::TExact(locale, "import.issue." + code);
      EXPECT_TRUE(text && !text->str().empty());
    }
  }
}

}  // namespace
}  // namespace cv::pages::importscreens
