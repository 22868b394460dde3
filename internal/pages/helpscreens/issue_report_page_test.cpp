/*
 * Sends report uploads, the bug button and the report pages through the test server over HTTP,
 * then checks both the answers and what ended up on disk. The fixture points the pending directory
 * into a temporary directory, so a saved report shows up there as a subdirectory named by the id
 * in the JSON answer. Uploads are multipart bodies built by hand and sent with a session cookie; a
 * refused one must add no bundle. The source of delivered reports is shared by the whole process,
 * so tests that install one rely on the teardown to remove it.
 */
#include "internal/pages/helpscreens/issue_report_page.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/cloud/issue_reports_repo.h"
#include "internal/issuereport/bundle.h"
#include "internal/logging/logger.h"
#include "internal/pages/helpscreens/my_reports_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"
#include "tests/support/files.h"

namespace cv::pages::helpscreens {
namespace {

namespace fs = std::filesystem;

struct Part {
  std::string name;
  std::string data;
  std::string filename;  // a file part when not empty
};

// Part data is not escaped, so this text must not occur inside a part. The Content-Type header of
// a request has to name the same value as the body.
constexpr std::string_view kBoundary = "cvtestboundary7MA4YWxk";

// Encodes the parts in the given order as multipart/form-data. Without a filename a part is a
// plain form field; with one it also gets its own Content-Type line. An empty list yields the
// closing boundary alone.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    // The blank line ends the part's headers. The CRLF after the data belongs to the boundary that
    // follows, so it does not count as part of the data.
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

class IssueReportPages : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // Set before Serve() so that no request can save elsewhere; Bundles() reads the same path.
    issuereport::SetPendingDir(tmp_.path() + "/pending");
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerIssueReportPage(router_, deps_);
    registerMyReportsPage(router_, deps_);
    Serve();
  }
  void TearDown() override {
    // The source outlives a single test, and one made by SentReportsOf holds a share of the
    // database, so it is dropped before the base fixture is taken down.
    SetSentReportsSource({});
    PagesTest::TearDown();
  }
  http::testing::CurlResult Upload(const std::string& token, const std::string& body, const std::string& query = "") {
    return client_.Do("POST", URL("/api/issue-reports" + query), body,
                      {Cookie(token), "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary)});
  }
  // Names of the saved bundles, in no fixed order. Before the first save the directory may not
  // exist; with the error code the loop then has nothing to visit and the list is empty, where the
  // other overload would throw.
  std::vector<std::string> Bundles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_.path() + "/pending", ec)) out.push_back(e.path().filename());
    return out;
  }

  testsupport::TempDir tmp_{"issue-pages"};
};

TEST_F(IssueReportPages, UploadsByFormAndPermission) {
  // The length is given because the text starts with NUL bytes: 4 bytes plus the 13 of "ftypM4A
  // voice" make 17. The literal is split after \x18 because the f behind it would otherwise be
  // read as one more hex digit.
  const std::string m4a = std::string("\0\0\0\x18" "ftypM4A voice", 17);
  // In the voice cases the stored name does not follow the uploaded one: "ftyp" data sent as
  // voice.webm is saved as audio.m4a, and "OggS" data sent as a.ogg as audio.webm.
  struct Case {
    const char* name;
    bool manager;
    std::string body;
    long status;
    std::string text;     // the body, or a piece of the JSON answer
    const char* written;  // a file of the new bundle; "" when none is saved
  } cases[] = {
      {"a typed note", true, Multipart({{"note", "  Drawer did not open  "}}), 200, R"({"data":{"id":")", "meta.json"},
      {"a voice note alone", true, Multipart({{"note", ""}, {"audio", m4a, "voice.webm"}}), 200, "\"error\":null",
       "audio.m4a"},
      {"a voice note in another container", true, Multipart({{"audio", "OggS-voice", "a.ogg"}}), 200, "\"data\"",
       "audio.webm"},
      {"neither note nor voice, even with screenshots", true,
       Multipart({{"note", " \t "}, {"image", "png", "s.png"}, {"video", "webm", "v.webm"}}), 400,
       "a description (typed or spoken) is required\n", ""},
      {"a cashier without the permission", false, Multipart({{"note", "x"}}), 403, "Manager or admin required\n", ""},
      {"a body that is not multipart", true, "note=x", 400, "Invalid upload\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Bundles();
    std::string body = c.body;
    // The case that is not multipart goes out as an ordinary form post, because Upload() would
    // label it multipart.
    auto got = c.body == "note=x" ? PostForm("/api/issue-reports", manager_token_, {{"note", "x"}})
                                  : Upload(c.manager ? manager_token_ : cashier_token_, body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_NE(got.body.find(c.text), std::string::npos) << got.body;
    auto after = Bundles();
    // A refused upload has no id to look up, so the number of bundles before and after is compared
    // instead.
    if (!*c.written) {
      EXPECT_EQ(after.size(), before.size());
      continue;
    }
    // Stops the test when no bundle appeared, since parsing an error text as JSON below would
    // throw.
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    auto doc = nlohmann::json::parse(got.body);
    std::string id = doc["data"]["id"];
    EXPECT_TRUE(got.body.ends_with("\n"));
    EXPECT_TRUE(fs::exists(tmp_.path() + "/pending/" + id + "/" + c.written));
  }
}

TEST_F(IssueReportPages, ScreenshotsInOrderLocaleAndRedactedLogs) {
  logging::ResetProblemsForTest();
  // Logged warnings travel in the report's meta.json, so this plants a secret there that has to
  // come out redacted.
  logging::L().Warnf("card reader refused pin=739104 for the refund");
  auto got = Upload(manager_token_,
                    Multipart({{"note", "Refund stuck"},
                               {"image", "first", "image-0.png"},
                               {"image", "second", "image-1.png"},
                               {"image", "third", "image-2.png"}}),
                    "?lang=xx");
  ASSERT_EQ(got.status, 200) << got.body;
  std::string id = nlohmann::json::parse(got.body)["data"]["id"];
  std::string dir = tmp_.path() + "/pending/" + id;
  EXPECT_EQ(testsupport::ReadFile(dir + "/image-0.png"), "first");
  EXPECT_EQ(testsupport::ReadFile(dir + "/image-2.png"), "third");
  std::string meta = testsupport::ReadFile(dir + "/meta.json");
  // Look for the secret where it stood: its digits alone can turn up in a
  // timestamp of the report.
  EXPECT_EQ(meta.find("pin=739104"), std::string::npos) << meta;
  EXPECT_EQ(meta.find("739104 for"), std::string::npos) << meta;
  // Shows that the warning did reach the report; the two absence checks above would also pass on a
  // report without logs.
  EXPECT_NE(meta.find("pin=[REDACTED]"), std::string::npos) << meta;
  auto doc = nlohmann::json::parse(meta);
  EXPECT_EQ(doc["locale"], "");  // not a catalogue locale
  EXPECT_EQ(doc["note"], "Refund stuck");

  // The counterpart to "xx": a catalogue locale is kept as given.
  auto tr = Upload(manager_token_, Multipart({{"note", "Fiş"}}), "?lang=tr");
  ASSERT_EQ(tr.status, 200);
  std::string tr_id = nlohmann::json::parse(tr.body)["data"]["id"];
  EXPECT_EQ(nlohmann::json::parse(testsupport::ReadFile(tmp_.path() + "/pending/" + tr_id + "/meta.json"))["locale"],
            "tr");
  logging::ResetProblemsForTest();
}

TEST_F(IssueReportPages, AnotherSiteCannotPostAReport) {
  for (const char* header : {"Origin: http://shop.example", "Sec-Fetch-Site: cross-site"}) {
    SCOPED_TRACE(header);
    // The manager's cookie and a well-formed body go along, so that the refusal comes from the
    // added header and not from a missing permission.
    auto got = client_.Do("POST", URL("/api/issue-reports"), Multipart({{"note", "x"}}),
                          {Cookie(manager_token_), header,
                           "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary)});
    EXPECT_EQ(got.status, 403);
  }
  EXPECT_TRUE(Bundles().empty());
}

TEST_F(IssueReportPages, TheUploadLimit) {
  // One byte more than 33,554,432, so this part alone is over the limit.
  std::string big(kIssueReportUploadLimit + 1, 'x');
  auto got = Upload(manager_token_, Multipart({{"note", "big"}, {"video", big, "v.webm"}}));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "Invalid upload\n");
  // Parts each within the limit that add up to more than it.
  std::string half(kIssueReportUploadLimit / 2 + 1024, 'y');
  // Each half is 16,777,216 + 1,024 bytes; together they are 2,048 bytes over the limit.
  auto sum = Upload(manager_token_, Multipart({{"note", "two"}, {"image", half, "a.png"}, {"image", half, "b.png"}}));
  EXPECT_EQ(sum.status, 400);
  EXPECT_EQ(sum.body, "Invalid upload\n");
  EXPECT_TRUE(Bundles().empty());
}

TEST_F(IssueReportPages, PageChipAndMyReports) {
  auto chip = Get("/ui/bugreport-chip", manager_token_);
  EXPECT_NE(chip.body.find("id=\"bugreport-toggle\""), std::string::npos) << chip.body;
  auto none = Get("/ui/bugreport-chip", cashier_token_);
  // Without the permission the chip is an empty 200 answer, while the page itself refuses with
  // 403.
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(Get("/report-issue", cashier_token_).status, 403);
  auto page = Get("/report-issue", manager_token_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("class=\"bugreport-panel open\""), std::string::npos);
  EXPECT_EQ(Get("/my-reports", cashier_token_).status, 403);

  auto saved = issuereport::Save("Waiting here", "en", "", "", {});
  ASSERT_TRUE(saved);
  auto list = Get("/my-reports", manager_token_);
  EXPECT_NE(list.body.find("Waiting here"), std::string::npos);
  EXPECT_NE(list.body.find("Saved here, waiting to send"), std::string::npos);

  // Delivered reports come first in their own order; past 100 the rest is counted.
  SetSentReportsSource({.List =
                            [](const Context&, int limit) -> Result<std::vector<SentReport>> {
                              // Fills the whole limit of 100, each report one second older than
                              // the one before. The waiting report, captured just now, takes one
                              // of the 100 places, so sent-0 to sent-98 stay and sent-99, the
                              // oldest, drops out. The first two carry the states that read
                              // "Received" and "Fixed"; the count of 130 less 100 gives the 30 in
                              // the text.
                              std::vector<SentReport> out;
                              for (int i = 0; i < limit; ++i) {
                                out.push_back({.ID = "sent-" + std::to_string(i),
                                               .CapturedAt = Time(std::chrono::seconds(1'600'000'000 - i)),
                                               .Status = i == 0 ? "received" : "",
                                               .GithubIssueState = i == 1 ? "closed_completed" : ""});
                              }
                              return out;
                            },
                        .Count = [](const Context&) -> Result<int64_t> { return 130; }});
  auto delivered = Get("/my-reports", manager_token_);
  EXPECT_NE(delivered.body.find("More reports not shown: 30."), std::string::npos) << delivered.body.substr(0, 3000);
  EXPECT_NE(delivered.body.find("Fixed"), std::string::npos);
  EXPECT_NE(delivered.body.find("Received"), std::string::npos);
  EXPECT_NE(delivered.body.find("Waiting here"), std::string::npos);  // the waiting one keeps its place
  EXPECT_EQ(delivered.body.find("sent-99\""), std::string::npos);     // 99 delivered fill up to 100
}

TEST_F(IssueReportPages, DeliveredReportsComeFromTheSentReportsStore) {
  cloud::IssueReportsRepo repo(fx_->db());
  ASSERT_TRUE(repo.SaveSent(ctx_, {.ID = "r-1", .Note = "Scale shows zero", .CapturedAt = clock::Now()}));
  // The ticket state outranks the status "filed", which is why the page reads "Fixed".
  ASSERT_TRUE(repo.UpdateStatus(ctx_, "r-1", "filed", "https://github.com/acme/pos/issues/7", "closed_completed"));
  SetSentReportsSource(SentReportsOf(deps_.Db));
  auto page = Get("/my-reports", manager_token_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Scale shows zero"), std::string::npos);
  EXPECT_NE(page.body.find("Fixed"), std::string::npos) << page.body.substr(0, 3000);
}

// A known ticket state wins over the status, even over "discarded"; an unknown or empty one is
// ignored. A status outside the known list gets the "unknown" key.
TEST(IssueReportStatus, DisplayKeys) {
  struct Case {
    const char* status;
    const char* ticket;
    const char* key;
  } cases[] = {
      {"sent", "closed_completed", "issuereport.ticket.closed_completed"},
      {"discarded", "open", "issuereport.ticket.open"},
      {"filed", "closed_not_planned", "issuereport.ticket.closed_not_planned"},
      {"ready", "weird", "issuereport.status.ready"},
      {"sent", "", "issuereport.status.sent"},
      {"mystery", "", "issuereport.status.unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(issueReportDisplayStatusKey(c.status, c.ticket), c.key);
}

}  // namespace
}  // namespace cv::pages::helpscreens
