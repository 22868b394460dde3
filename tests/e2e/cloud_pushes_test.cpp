// The real program with the real sync agent against a loopback cloud: a sale
// rung on the sale screen, a catalogue edit and an issue report made through
// the till's own routes reach the cloud as the after-sync pushes, and no
// credential or PIN travels in a body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using testsupport::Eventually;
using testsupport::FakeCloud;
using testsupport::kHangLimit;

TEST(CloudPushesE2E, ASaleACatalogueEditAndAnIssueReportReachTheCloud) {
  testsupport::TempDir tmp("cv-e2e-cloudpushes");
  FakeCloud cloud;
  Till till(tmp.path() + "/till");
  // Made before the till knows the cloud, so the first check-in carries all three.
  till.Start();
  till.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(till.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  Reply scan = till.Do("POST", "/api/pos/scan", "code=TEA-1", {"HX-Request: true"});
  ASSERT_EQ(scan.status, 200) << scan.body;
  Reply paid = till.Do("POST", "/api/pos/tender", "{}", {"HX-Request: true", "Content-Type: application/json"});
  ASSERT_EQ(paid.status, 200) << paid.body;
  Reply renamed = till.Do("POST", "/api/catalog/item/update", "id=item-tea&name=Chai&price=250&isActive=1");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  const std::string boundary = "cvboundary42";
  std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" +
                     "The drawer sticks\r\n--" + boundary + "--\r\n";
  Reply report = till.Do("POST", "/api/issue-reports", form,
                         {"Content-Type: multipart/form-data; boundary=" + boundary});
  ASSERT_LT(report.status, 300) << report.body;
  till.Stop();

  till.Env = {{"CV_TEST_CLOUDSYNC_TICK_MS", "200"},
              {"CV_MARKETPLACE_ENDPOINT_URL", cloud.Base()},
              {"CV_MARKETPLACE_STORE_ID", "store-1"},
              {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}};
  till.Start();
  auto posted = [&](const char* path) { return cloud.Requests("POST", path); };
  ASSERT_TRUE(Eventually([&] { return !posted("/v1/stores/sales-aggregates").empty(); }, kHangLimit))
      << till.Output();
  ASSERT_TRUE(Eventually([&] { return !posted("/v1/stores/catalog-snapshot").empty(); }, kHangLimit))
      << till.Output();
  ASSERT_TRUE(Eventually([&] { return !posted("/v1/stores/issue-reports").empty(); }, kHangLimit))
      << till.Output();

  auto day = nlohmann::json::parse(posted("/v1/stores/sales-aggregates")[0].body, nullptr, false);
  ASSERT_FALSE(day.is_discarded());
  EXPECT_NE(day.dump().find(R"("sales_count":1)"), std::string::npos) << day.dump();
  EXPECT_NE(day.dump().find(R"("net_sales_minor":250)"), std::string::npos) << day.dump();
  const std::string snapshot = posted("/v1/stores/catalog-snapshot")[0].body;
  EXPECT_NE(snapshot.find(R"("name":"Chai")"), std::string::npos) << snapshot.substr(0, 2000);
  EXPECT_EQ(snapshot.find(R"("name":"Tea")"), std::string::npos) << "the edit, not the old name";
  const std::string issue = posted("/v1/stores/issue-reports")[0].body;
  EXPECT_NE(issue.find("The drawer sticks"), std::string::npos) << issue.substr(0, 2000);

  for (auto& s : cloud.Requests()) {
    if (s.path.starts_with("/v1/")) {
      EXPECT_EQ(s.headers["authorization"], "Bearer tok-1") << s.path;
    }
    EXPECT_EQ(s.body.find("tok-1"), std::string::npos) << s.path << ": the credential travels only in its header";
    EXPECT_EQ(s.body.find("2468"), std::string::npos) << s.path << ": no PIN";
  }
  till.Stop();
  EXPECT_EQ(till.Output().find("tok-1"), std::string::npos) << "the credential is never logged";
}

}  // namespace
}  // namespace cv::e2e
