// The apply-failure report and the three routes' answers: what is reported,
// once per set and scope, and how each failing status reads.
#include <gtest/gtest.h>

#include "internal/cloud/catalogsync/catalogsync_fixture_test.h"

namespace cv::catalogpull {
namespace {

using testsupport::FakeCloud;

// Runs the report and the HTTP routes against a fake cloud and the fixture's database. Most report
// tests feed a row that must be refused, pull it so that the failure is stored, send the report
// and read back what the fake cloud received. Scripted replies stand for the cloud's refusals,
// while reportable is also called directly with hand-made rows. The steps within a test build on
// each other through the stored settings and the cloud's high water mark, so their order matters.
class ReportTest : public CatalogSyncTest {
 protected:
  Reporter reporter() {
    return NewHTTPReporter(netaccess::NewClient(std::chrono::seconds(30)), cloud_.Base(), "store-1", "tok-1");
  }
  // The scope reaches only the fingerprint; the reporter goes on sending as store-1 whatever scope
  // is given.
  Result<bool> Report(std::string_view scope = "store-1\nhttp://cloud") {
    return ReportFailures(ctx_, DB(), scope, reporter());
  }
  // The version lies one past the high water mark, so the next pull sees the row as new. A new n
  // gives a new cloud id, which changes the set and with it the fingerprint.
  void Refuse(int n) {
    Feed(R("item", U(n), cloud_.CatalogHighWater() + 1, {{"name", "No price"}}));
    Pull();
  }
};

TEST_F(ReportTest, RefusedRowsAreReportedOncePerSetAndNotAgainAfterARefusal) {
  EXPECT_FALSE(*Report()) << "nothing stored, nothing reported before: nothing sent";
  Refuse(1);
  ASSERT_TRUE(*Report());
  ASSERT_EQ(cloud_.FailureReports().size(), 1u);
  json body = cloud_.FailureReports()[0];
  EXPECT_EQ(body["store_id"], "store-1");
  ASSERT_EQ(body["failures"].size(), 1u);
  json f = body["failures"][0];
  EXPECT_EQ(f["kind"], "item");
  EXPECT_EQ(f["cloud_id"], U(1));
  EXPECT_EQ(f["version"], 1);
  EXPECT_EQ(f["reason"], "a new item needs a price");
  EXPECT_TRUE(ParseRFC3339(f["at"].get<std::string>()));
  EXPECT_TRUE(Setting("cloudsync.catalog.failures_reported").starts_with("v2:"));
  EXPECT_FALSE(*Report()) << "the same set is not sent again";
  // This also replaces the stored fingerprint with the one for store-2, since there is one setting
  // for all scopes.
  EXPECT_TRUE(*Report("store-2\nhttp://cloud")) << "another scope is another report";

  Refuse(2);
  // The scripted reply serves one request: the report after Refuse(3) succeeds with no further
  // script.
  cloud_.Script("POST", "/v1/stores/catalog/apply-failures", FakeCloud::Refusal(400, "too_many"));
  auto rejected = Report();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "catalogpull: apply-failures report answered 400 too_many");
  EXPECT_TRUE(As<ReportRejectedError>(rejected.error()));
  // The answer is false and not an error, because the fingerprint matches the refused one before
  // the reporter is called.
  EXPECT_FALSE(*Report()) << "a refused set waits for a change";
  Refuse(3);
  EXPECT_TRUE(*Report());
  EXPECT_EQ(Setting("cloudsync.catalog.failures_rejected"), "");

  // A set that became empty is reported as such.
  Exec("DELETE FROM cloud_apply_failures");
  // The stored fingerprint is not empty here, so the empty list is not taken for a first run with
  // nothing to say.
  EXPECT_TRUE(*Report());
  EXPECT_EQ(cloud_.FailureReports().back()["failures"], json::array());
}

// Twelve rows go in and six come out. Dropped are the two older duplicates, the customer, version
// 0, the reason with nothing visible in it and the time that does not parse.
TEST_F(ReportTest, OnlyReportableFailuresGoAndReasonsAreCleaned) {
  std::string at = "2026-12-19T10:00:00+01:00";
  std::vector<cloud::CloudApplyFailure> stored = {
      {"item", "0A1B2C3D-0000-4000-8000-00000000000F", 4, "newer", at},
      {"item", "0a1b2c3d-0000-4000-8000-00000000000f", 3, "older, same record", at},
      {"customer", U(2), 1, "not a catalogue kind", at},
      {"item", U(3), 0, "version 0", at},
      {"item", U(4), 1, "\x01\x02\u200b", at},
      {"item", U(5), 1, "bad time", "yesterday"},
      {"category", U(6), 1, "  zero\u200bwidth  " + std::string(600, 'x'), at},
      // Ids that are no UUID go as they came, escaped where they cannot be seen and bounded.
      {"item", "00000000-0000-0000-0000-000000000000", 1, "nil", at},
      {"item", "row-7", 2, "not a uuid", at},
      {"item", "row-7", 1, "older, same id", at},
      {"tax_code", "a\x01" "b\xff" "c\\d\u202e", 1, "hidden", at},
      {"layout", std::string(30 << 20, 'L'), 1, "huge", at},
  };
  auto list = reportable(stored);
  ASSERT_EQ(list.size(), 6u);
  // Upper and lower case spellings of one UUID meet in the same key, so the row with version 3 is
  // a duplicate of version 4.
  EXPECT_EQ(list[0].CloudID, "0a1b2c3d-0000-4000-8000-00000000000f");
  EXPECT_EQ(list[0].Reason, "newer");
  // 10:00 at +01:00 is 09:00 in UTC.
  EXPECT_EQ(list[0].At, "2026-12-19T09:00:00Z");
  // The zero-width space and the outer blanks go, which leaves "zerowidth" and two spaces, 11
  // runes; 489 of the 600 x's fill the rest of the 500.
  EXPECT_EQ(list[1].Reason, "zerowidth  " + std::string(489, 'x'));
  // The nil UUID fails the UUID check and passes through receivedID, which has nothing to escape
  // in it.
  EXPECT_EQ(list[2].CloudID, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(list[3].CloudID, "row-7");
  EXPECT_EQ(list[3].Reason, "not a uuid");
  // Byte 01 and the direction mark 202e are valid but unseen, so they are written as code points;
  // ff is not UTF-8 and is written as a byte; the backslash is doubled.
  EXPECT_EQ(list[4].CloudID, "a\\u{0001}b\\xffc\\\\d\\u{202e}");
  EXPECT_EQ(list[5].CloudID, std::string(64, 'L') + "…");
  EXPECT_EQ(cleanReason("bad \xff byte"), "bad ? byte");
}

// A row whose cloud id is no UUID is refused and reported by the id it came with.
TEST_F(ReportTest, ARefusedRowWithAnIdThatIsNoUUIDIsReported) {
  // The id does not stop the whole page: the row alone is refused, and its failure keeps the id as
  // received.
  Feed(R("item", "legacy-42", cloud_.CatalogHighWater() + 1, {{"name", "No price"}}));
  Pull();
  ASSERT_TRUE(*Report());
  ASSERT_EQ(cloud_.FailureReports().size(), 1u);
  json f = cloud_.FailureReports()[0]["failures"];
  ASSERT_EQ(f.size(), 1u) << f.dump();
  EXPECT_EQ(f[0]["kind"], "item");
  EXPECT_EQ(f[0]["cloud_id"], "legacy-42");
  EXPECT_FALSE(f[0]["reason"].get<std::string>().empty());
}

TEST_F(ReportTest, EachRouteReadsItsFailingStatus) {
  auto client = netaccess::NewClient(std::chrono::seconds(30));
  // The extra slashes and the space in the store id check how the address is built: requests must
  // still reach the scripted path, with the space encoded as %20.
  Fetcher fetch = NewHTTPFetcher(client, cloud_.Base() + "//", "store 1", "tok-1");
  // The wanted text is a prefix, because a decode error goes on with details of the parser. A 403
  // whose body holds no code reads as http_403, while a 500 is given by its number alone.
  struct Case {
    FakeCloud::Reply reply;
    std::string want;
  } cases[] = {
      {FakeCloud::Refusal(409, "catalog_locked"), "catalogpull: feed answered 409 catalog_locked"},
      {{403, "<html>forbidden</html>"}, "catalogpull: feed answered 403 http_403"},
      {{500, ""}, "catalogpull: feed answered 500"},
      {{410, "{\"data\":{\"rows\":[]}}"}, "catalogpull: the cloud asked for a resync from since=0"},
      {{200, "{\"data\":null}"}, "catalogpull: feed page without data"},
      {{200, "<html>hello</html>"}, "catalogpull: decode feed page: "},
      {{200, R"({"data":{"rows":[{"cloud_id":"x","version":1}],"next":1,"high_water":1}})"},
       "catalogpull: malformed page: row 1 lacks its kind, cloud_id or version"},
      {{200, "{\"data\":{\"rows\":[],\"next\":0,\"high_water\":0}}" + std::string((16u << 20) - 40, ' ')},
       "catalogpull: decode feed page: the page is over 16777216 bytes"},
  };
  // The last body is 44 bytes of JSON and 16777216 - 40 spaces, 16777220 in all and four over the
  // limit. Padding with blanks keeps the JSON valid, so only the size can fail it.
  for (const auto& c : cases) {
    cloud_.Script("GET", "/v1/stores/catalog", c.reply);
    auto page = fetch(ctx_, 7, 500);
    ASSERT_FALSE(page) << c.want;
    EXPECT_TRUE(page.error().message().starts_with(c.want)) << page.error().message();
  }
  // The first request is the one to look at, as the later fetch asks from since 0.
  auto seen = cloud_.Requests("GET", "/v1/stores/catalog").front();
  EXPECT_EQ(seen.query, "limit=500&since=7&store_id=store%201");
  EXPECT_EQ(seen.headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(seen.headers["accept"], "application/json");
  cloud_.Script("GET", "/v1/stores/catalog", FakeCloud::Refusal(409, "catalog_locked"));
  auto stop = fetch(ctx_, 0, 500);
  ASSERT_TRUE(AsStop(stop.error()));
  EXPECT_EQ(AsStop(stop.error())->Code, "catalog_locked");

  Poster post = poster();
  for (auto [reply, want] : {std::pair{FakeCloud::Refusal(403, "revoked"), "catalogpull: changes answered 403 revoked"},
                             {FakeCloud::Reply{403, ""}, "catalogpull: changes answered 403 http_403"},
                             {FakeCloud::Reply{500, ""}, "catalogpull: changes answered 500"},
                             {FakeCloud::Reply{200, "{\"data\":null}"}, "catalogpull: change answers without data"}}) {
    cloud_.Script("POST", "/v1/stores/catalog/changes", reply);
    auto answers = post(ctx_, {});
    ASSERT_FALSE(answers) << want;
    EXPECT_EQ(answers.error().message(), want);
  }
  // An object without answers is a valid empty result, unlike the null data above.
  cloud_.Script("POST", "/v1/stores/catalog/changes", {200, "{\"data\":{}}"});
  auto none = post(ctx_, {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  Reporter report = reporter();
  // These statuses give ReportStopError, whereas the 400 in the first test gave
  // ReportRejectedError, the one ReportFailures remembers as a refused set.
  for (int status : {401, 403, 409}) {
    cloud_.Script("POST", "/v1/stores/catalog/apply-failures", {status, ""});
    Status st = report(ctx_, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("catalogpull: apply-failures report answered {} http_{}", status, status));
    EXPECT_TRUE(As<ReportStopError>(st.error()));
  }
  // Counted just before the call, so that reports received earlier in the test do not matter.
  size_t before = cloud_.FailureReports().size();
  // Built by hand, since reportable would cut the reason to 500 runes and never let an entry of
  // this size through.
  catalogpull::Failure big{"item", U(1), 1, std::string(262144, 'r'), "2026-12-19T09:00:00Z"};
  Status over = report(ctx_, {big});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().message().starts_with("catalogpull: apply-failures report is ")) << over.error().message();
  EXPECT_EQ(cloud_.FailureReports().size(), before) << "refused before sending";
}

}  // namespace
}  // namespace cv::catalogpull
