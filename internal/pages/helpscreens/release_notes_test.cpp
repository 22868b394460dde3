/*
 * Checks how a new version of the program is recorded, announced and marked as seen, and how its
 * notes appear on the pages. State lives in two places: settings keys in the test database and the
 * notice version, a process-wide value that is empty when nothing is to be announced. The tests
 * move through start-up, the notice in the status bar, the route that dismisses it and the about
 * card.
 */
#include "internal/pages/release_notes.h"

#include "internal/assets/tree.h"
#include "internal/render/fake_page_rules_test.h"
#include "internal/render/rail.h"
#include "internal/pages/authz.h"
#include "internal/pages/helpscreens/help_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/settings_kv.h"
#include "internal/releasenotes/releasenotes.h"
#include "internal/settings/store.h"

namespace cv::pages::helpscreens {
namespace {

// The notice version is cleared before and after each test, because it would otherwise carry over
// to the next test in the same process.
class ReleaseNotesPages : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    releasenotes::SetNoticeVersion("");
  }
  void TearDown() override {
    releasenotes::SetNoticeVersion("");
    PagesTest::TearDown();
  }
  // The stored value, or "<unset>" for a missing key, which keeps it apart from an empty value. A
  // failed read gives the same text.
  std::string At(std::string_view key) {
    auto v = deps_.Settings->Get(ctx_, key);
    return v && *v ? **v : "<unset>";
  }
  // ASSERT returns from this helper alone: a failed write marks the test as failed, but the caller
  // runs on.
  void Put(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
  // A small library with English notes for two versions, so the start-up test does not depend on
  // the notes the program ships.
  releasenotes::Library Notes() {
    assets::MapTree tree({{"n/en/v0.36.3.md", "---\nversion: v0.36.3\ndate: 2025-06-02\n---\nNew things."},
                          {"n/en/v0.36.2.md", "---\nversion: v0.36.2\ndate: 2025-05-02\n---\nOlder things."}});
    return *releasenotes::Load(tree, "n");
  }
  // A fixed moment, so that the stored first-run time can be compared as exact text.
  Time now_ = Time(std::chrono::seconds(1'750'000'000));
};

TEST_F(ReleaseNotesPages, StartUpRecordsTheVersionAndRaisesTheNotice) {
  storeKV kv(*deps_.Settings);
  releasenotes::Library lib = Notes();
  // A new shop still in its setup: the version is recorded and counts as seen.
  recordRunningVersion(ctx_, kv, lib, "0.36.3", now_);
  EXPECT_EQ(At("app.version"), "0.36.3");
  EXPECT_EQ(At("app.version_first_run_at"), FormatRFC3339Local(now_));
  EXPECT_EQ(At("release_notes.seen_version"), "v0.36.3");
  EXPECT_EQ(releasenotes::NoticeVersion(), "");

  // An updated shop that finished its setup gets the notice once.
  Put("setup.completed", "true");
  Put("app.version", "0.36.2");
  Put("release_notes.seen_version", "v0.36.2");
  // Raises the notice but leaves the seen version at v0.36.2; that moves when markReleaseNotesSeen
  // runs. The running version comes without the "v" that the notice and the seen version carry.
  recordRunningVersion(ctx_, kv, lib, "0.36.3", now_ + std::chrono::hours(1));
  EXPECT_EQ(releasenotes::NoticeVersion(), "v0.36.3");
  EXPECT_EQ(At("release_notes.seen_version"), "v0.36.2");
  ASSERT_TRUE(markReleaseNotesSeen(ctx_, kv, "0.36.3"));
  EXPECT_EQ(releasenotes::NoticeVersion(), "");
  EXPECT_EQ(At("release_notes.seen_version"), "v0.36.3");
  // The same version again: nothing moves, nothing shows.
  std::string first_run = At("app.version_first_run_at");
  // Two hours later with an unchanged version: the first-run time must keep its old value.
  recordRunningVersion(ctx_, kv, lib, "0.36.3", now_ + std::chrono::hours(2));
  EXPECT_EQ(At("app.version_first_run_at"), first_run);
  EXPECT_EQ(releasenotes::NoticeVersion(), "");
  // Versions without an English note never raise one.
  for (const char* v : {"0.40.0", "dev"}) {
    // An old seen version makes sure that the missing note, and not an already seen version, keeps
    // the notice away.
    Put("release_notes.seen_version", "v0.1.0");
    recordRunningVersion(ctx_, kv, lib, v, now_);
    EXPECT_EQ(releasenotes::NoticeVersion(), "") << v;
  }
}

TEST_F(ReleaseNotesPages, TheSeenRoute) {
  registerReleaseNotes(router_, deps_);
  Serve();
  releasenotes::SetNoticeVersion("v0.36.3");
  auto cashier = PostForm("/api/release-notes/seen", cashier_token_, {});
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.body, "Manager or admin required\n");
  EXPECT_EQ(releasenotes::NoticeVersion(), "v0.36.3");

  // The notice is dismissed with other values of "open" too, but the redirect to the about
  // settings needs exactly "1".
  auto other = PostForm("/api/release-notes/seen?open=yes", manager_token_, {});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.Header("HX-Redirect"), "");
  EXPECT_EQ(releasenotes::NoticeVersion(), "");
  EXPECT_EQ(At("release_notes.seen_version"), "v0.36.3");
  // The notice is already gone here, and the redirect is still sent.
  auto open = PostForm("/api/release-notes/seen?open=1", manager_token_, {});
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.Header("HX-Redirect"), "/settings#settings-about");
  EXPECT_EQ(open.body, "");
}

TEST_F(ReleaseNotesPages, TheNoticeInTheStatusBar) {
  registerHelp(router_, deps_);
  Serve();
  // Lets the page ask the real permission check, so that manager and cashier differ as they would
  // on the till. The cast is needed because canPerform takes a request that is not const.
  render::testing::PageRulesWith([&](render::testing::FakePageRules& f) {
    f.allowed = [this](const http::Request& r, std::string_view key) {
      return canPerform(deps_, const_cast<http::Request&>(r), key);
    };
  });
  releasenotes::SetNoticeVersion("v0.36.3");
  auto manager = Get("/help?lang=ar", manager_token_);
  EXPECT_NE(manager.body.find("data-testid=\"release-notice\""), std::string::npos);
  // The version stands between Unicode isolate marks, which keep it from being reordered inside
  // the right-to-left text.
  EXPECT_NE(manager.body.find("تم التحديث إلى \u2068v0.36.3\u2069"), std::string::npos) << manager.body.substr(0, 200);
  EXPECT_NE(manager.body.find("hx-post=\"/api/release-notes/seen?open=1\""), std::string::npos);
  // Staff who may not open the settings never see it.
  EXPECT_EQ(Get("/help", cashier_token_).body.find("release-notice"), std::string::npos);
  releasenotes::SetNoticeVersion("");
  EXPECT_EQ(Get("/help", manager_token_).body.find("release-notice"), std::string::npos);
  // The installed rules refer to this fixture, so they are removed before it goes away.
  render::UsePageRules(nullptr);
}

TEST_F(ReleaseNotesPages, TheAboutCardFallsBackToEnglish) {
  storeKV kv(*deps_.Settings);
  // The card must hand this text on as stored, with its offset, and not convert it.
  Put("app.version_first_run_at", "2025-06-02T10:00:00+01:00");
  tmpl::Value view = aboutView(ctx_, kv, "de");
  tmpl::Value first, notes;
  ASSERT_TRUE(view.Find("FirstRunAt", &first));
  EXPECT_EQ(first.string_value(), "2025-06-02T10:00:00+01:00");
  ASSERT_TRUE(view.Find("Notes", &notes));
  // Guards the at(0) below against an empty list.
  ASSERT_GE(notes.list_size(), 1u);
  tmpl::Value translated;
  ASSERT_TRUE(notes.at(0).Find("Translated", &translated));
  EXPECT_FALSE(translated.bool_value());  // no German notes are shipped
  tmpl::Value ar = aboutView(ctx_, kv, "ar");
  // Find overwrites the values left from the German card; the ASSERTs keep those from being
  // checked again if a key is missing.
  ASSERT_TRUE(ar.Find("Notes", &notes));
  ASSERT_TRUE(notes.at(0).Find("Translated", &translated));
  EXPECT_TRUE(translated.bool_value());
}

}  // namespace
}  // namespace cv::pages::helpscreens
