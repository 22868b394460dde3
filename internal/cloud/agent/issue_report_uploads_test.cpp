// Issue reports against the fake cloud: a bundle with a large video goes up
// on its own task while check-ins carry on, the multipart fields it carries,
// and the back-off and discard of a bundle the cloud keeps refusing.
#include <future>
#include <thread>

#include "internal/cloud/issue_reports_repo.h"
#include "internal/cloud/agent/pushes_fixture_test.h"
#include "internal/issuereport/bundle.h"

namespace cv::cloudsync {
namespace {

using pushestest::At;
using pushestest::PushesTest;
using namespace std::chrono_literals;

// Drives the issue-report uploader in two ways: one test runs runIssueReportUploads on its own
// thread beside a check-in, the other calls uploadPendingIssueReports pass by pass under a pinned
// clock. SetUp resets the uploader's state and points the pending directory into the fixture's
// own, so Waiting counts just the bundles this test saved. A bundle leaves that directory when it
// is sent or given up, and Sent then shows the row kept for it.
class IssueReportUploadsTest : public PushesTest {
 protected:
  void SetUp() override {
    PushesTest::SetUp();
    resetIssueReportUploadsForTest();
    issuereport::SetPendingDir(fx_->dir() + "/issue-reports");
  }
  std::string Save(std::string_view video) {
    auto id = issuereport::Save("the drawer sticks", "en", "", video, {"png-bytes"});
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
  size_t Waiting() { return issuereport::Pending().value().size(); }
  std::vector<cloud::SentReport> Sent() { return cloud::IssueReportsRepo(DB()).ListSent(ctx_, 10).value(); }
};

TEST_F(IssueReportUploadsTest, ABundleWithALargeVideoGoesUpWithoutHoldingACheckIn) {
  std::string video(20 << 20, 'v');
  std::string id = Save(video);
  std::promise<void> release;
  // A shared_future can be copied, so the handler lambda that holds it can be copied too.
  std::shared_future<void> released = release.get_future().share();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  cloud_.OnPush([released, entered](const FakeCloud::Seen& s) -> std::optional<FakeCloud::Reply> {
    if (s.path == "/v1/stores/issue-reports" && s.method == "POST") {
      *entered = true;
      // Holds the reply open until the test releases it. The limit of 120 seconds ends the wait if
      // no release comes.
      released.wait_for(std::chrono::seconds(120));
      return FakeCloud::Reply{200, "{}"};
    }
    return std::nullopt;
  });
  auto [run_ctx, cancel] = WithCancel(ctx_);
  std::thread task([&, c = run_ctx] { runIssueReportUploads(c, cfg_, DB()); });
  ASSERT_FALSE(Tick().err);
  // Passes when at least one of the two requests was seen, a check-in GET or a sync POST.
  EXPECT_FALSE(cloud_.Requests("GET", "/v1/stores/checkin").empty() && Posts("/v1/stores/sync").empty())
      << "the exchange went on";
  for (int i = 0; i < 1200 && !*entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(*entered);
  EXPECT_EQ(Waiting(), 1u) << "the check-in ended while the report is still in flight";
  release.set_value();
  // Waits for the bundle to go before cancelling, so that the cancel can't cut the upload short.
  // The join then ends the thread before Sent reads its row.
  for (int i = 0; i < 1200 && Waiting() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel();
  task.join();
  ASSERT_EQ(Waiting(), 0u);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ID, id);
  EXPECT_TRUE(sent[0].HadVideo);
  EXPECT_EQ(sent[0].ImageCount, 1);

  auto post = Posts("/v1/stores/issue-reports").at(0);
  EXPECT_TRUE(post.headers["content-type"].starts_with("multipart/form-data; boundary=")) << post.headers["content-type"];
  EXPECT_NE(post.body.find(video), std::string::npos) << "the video's bytes unchanged";
  // Each search starts where the last name was found, which checks the order of the fields as well
  // as their presence.
  size_t at = 0;
  for (std::string name : {"store_id", "device_id", "report_id", "note", "locale", "created_at", "video", "image"}) {
    size_t next = post.body.find("name=\"" + name + "\"", at);
    EXPECT_NE(next, std::string::npos) << name << " in its place";
    at = next == std::string::npos ? at : next;
  }
  EXPECT_NE(post.body.find("the drawer sticks"), std::string::npos);
  EXPECT_EQ(post.body.find("tok-1"), std::string::npos) << "the bearer goes only in its header";
}

TEST_F(IssueReportUploadsTest, ARefusedBundleWaitsLongerEachTimeAndIsDiscardedAfterFiveFailures) {
  clock::ScopedPin pin(At("2026-06-10T10:00:00Z"));
  Save("");
  cloud_.Script("POST", "/v1/stores/issue-reports", {500, "{}"}, 10);
  auto posts = [&] { return Posts("/v1/stores/issue-reports").size(); };
  dbtest::LogCapture log;
  uploadPendingIssueReports(ctx_, cfg_, DB());
  EXPECT_EQ(posts(), 1u);
  // The pinned clock has not moved since the first failure, so this pass must post nothing.
  uploadPendingIssueReports(ctx_, cfg_, DB());
  EXPECT_EQ(posts(), 1u) << "held for a minute";
  // Each step is one second past a wait of 1, 5 and 30 minutes, so each pass posts once: 1 + 3 =
  // 4.
  for (auto wait : {61s, 301s, 1801s}) {
    pin.Advance(wait);
    uploadPendingIssueReports(ctx_, cfg_, DB());
  }
  EXPECT_EQ(posts(), 4u);
  EXPECT_EQ(Waiting(), 1u);
  pin.Advance(3599s);
  uploadPendingIssueReports(ctx_, cfg_, DB());
  EXPECT_EQ(posts(), 4u) << "the fourth failure holds it two hours";
  // 3599 + 3602 = 7201 seconds since the fourth failure, one second past two hours.
  pin.Advance(3602s);
  uploadPendingIssueReports(ctx_, cfg_, DB());
  EXPECT_EQ(posts(), 5u);
  EXPECT_EQ(Waiting(), 0u) << "not kept forever";
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Status, "failed");
  EXPECT_EQ(log.Matching("failed to upload 5 times — discarding it: issue-reports upload returned 500").size(), 1u);
}

}  // namespace
}  // namespace cv::cloudsync
