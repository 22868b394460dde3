// The issue-report status pull against the fake cloud: paging to the total,
// the page cap, the records updated, and a repeated failure logged once.
#include "internal/cloud/issue_reports_repo.h"
#include "internal/cloud/agent/pushes_fixture_test.h"

namespace cv::cloudsync {
namespace {

using pushestest::At;
using pushestest::PushesTest;

// Runs whole pulls and checks them from three sides: the query strings the fake cloud recorded,
// the record the repository holds, and the captured log lines. The remembered failure text
// outlives a single test, so SetUp clears it once the base fixture is ready; otherwise the outcome
// would depend on which test ran before.
class IssueReportStatusesTest : public PushesTest {
 protected:
  void SetUp() override {
    PushesTest::SetUp();
    clearIssueReportPullFailure();
  }
  // n statuses; the one at index `at` is the report the till holds.
  static std::vector<json> Statuses(int n, int at) {
    // Every entry except the one at `at` gets an id the till has no record of; with -1 no entry
    // matches.
    std::vector<json> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({{"id", i == at ? "rep-1" : "other-" + std::to_string(i)}, {"status", "triaged"},
                     {"github_issue_url", "https://github.com/o/r/issues/" + std::to_string(i)},
                     {"github_issue_state", "open"}});
    }
    return out;
  }
  std::vector<std::string> Offsets() {
    std::vector<std::string> out;
    for (const auto& r : cloud_.Requests("GET", "/v1/stores/issue-reports")) out.push_back(r.query);
    return out;
  }
  // Expects a record to have been saved first, since at(0) throws on an empty list.
  cloud::SentReport Held() { return cloud::IssueReportsRepo(DB()).ListSent(ctx_, 10).value().at(0); }
};

TEST_F(IssueReportStatusesTest, PagesUpToTheTotalUpdateTheReportsTheTillHolds) {
  ASSERT_TRUE(cloud::IssueReportsRepo(DB()).SaveSent(ctx_, {.ID = "rep-1", .Note = "drawer", .CapturedAt = At("2026-06-01T09:00:00Z")}));
  // Index 420 lies on the third page (400 to 449), so the held report changes only if paging goes
  // all the way to the total.
  cloud_.SetIssueReportStatuses(Statuses(450, 420));
  pullIssueReportStatuses(ctx_, cfg_, DB());
  EXPECT_EQ(Offsets(), (std::vector<std::string>{"store_id=store-1&limit=200&offset=0",
                                                 "store_id=store-1&limit=200&offset=200",
                                                 "store_id=store-1&limit=200&offset=400"}));
  auto held = Held();
  EXPECT_EQ(held.Status, "triaged");
  EXPECT_EQ(held.GithubIssueURL, "https://github.com/o/r/issues/420");
  EXPECT_EQ(held.GithubIssueState, "open");

  cloud_.SetIssueReportStatuses(Statuses(2500, -1));
  dbtest::LogCapture log;
  pullIssueReportStatuses(ctx_, cfg_, DB());
  // The fake cloud still has the first pull's three requests; the second adds ten, and 10 pages of
  // 200 give the 2000 in the log line below.
  EXPECT_EQ(Offsets().size(), 3u + 10u);
  EXPECT_EQ(log.Matching("hit the 10-page safety cap (2000/2500 reports applied this tick)").size(), 1u);
}

TEST_F(IssueReportStatusesTest, AFailureThatRepeatsIsWarnedOnceUntilAPullSucceeds) {
  dbtest::LogCapture log;
  auto warned = [&] {
    size_t n = 0;
    // A repeat carries the same text at debug level, so only lines marked WARN are counted.
    for (const auto& l : log.Matching("issue-report status pull returned 503")) n += l.find("[WARN]") != std::string::npos;
    return n;
  };
  // Both of the next two pulls get a 503: the first is warned about, the second matches the
  // remembered text.
  cloud_.Script("GET", "/v1/stores/issue-reports", {503, "{}"}, 2);
  pullIssueReportStatuses(ctx_, cfg_, DB());
  pullIssueReportStatuses(ctx_, cfg_, DB());
  EXPECT_EQ(warned(), 1u);
  pullIssueReportStatuses(ctx_, cfg_, DB());  // the empty list answers
  cloud_.Script("GET", "/v1/stores/issue-reports", {503, "{}"});
  pullIssueReportStatuses(ctx_, cfg_, DB());
  EXPECT_EQ(warned(), 2u) << "a success forgets the last failure";
  // The status is 200 but `reports` is a string and `total` is absent, so the failure comes from
  // decoding, not from the request.
  cloud_.Script("GET", "/v1/stores/issue-reports", {200, R"({"data":{"reports":"none"}})"});
  pullIssueReportStatuses(ctx_, cfg_, DB());
  EXPECT_EQ(log.Matching("decode issue-report statuses").size(), 1u);
}

}  // namespace
}  // namespace cv::cloudsync
