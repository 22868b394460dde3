// The real program with the real sync agent against a loopback cloud: a sale
// rung on the sale screen, a catalogue edit and an issue report made through
// the till's own routes reach the cloud as the after-sync pushes, and no
// credential or PIN travels in a body; and, on a wall clock the test moves a
// day on, each day the cloud holds is that day's Z after a void past a Z.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "tests/e2e/support/fleet_sales.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using testsupport::Eventually;
using testsupport::FakeCloud;
using testsupport::kHangLimit;

constexpr const char* kPIN = "73915846";

TEST(CloudPushesE2E, ASaleACatalogueEditAndAnIssueReportReachTheCloud) {
  testsupport::TempDir tmp("cv-e2e-cloudpushes");
  FakeCloud cloud;
  Till till(tmp.path() + "/till");
  // Made before the till knows the cloud, so the first check-in carries all three.
  till.Start();
  // Eight digits: the issue report travels as base64, where a four-digit PIN
  // turns up by chance in one run of about twenty.
  till.SetUp("Corner Shop", "Front counter", kPIN);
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
    EXPECT_EQ(s.body.find(kPIN), std::string::npos) << s.path << ": no PIN";
  }
  till.Stop();
  EXPECT_EQ(till.Output().find("tok-1"), std::string::npos) << "the credential is never logged";
}

// What a Z or a day at the cloud holds that the other holds too: its sales,
// its voids, each method's money and each tax band.
struct DayFigures {
  int64_t sales = 0, voids = 0;
  std::map<std::string, int64_t> money;
  std::map<int64_t, std::pair<int64_t, int64_t>> bands;  // rate: net, tax
  bool operator==(const DayFigures&) const = default;
};
void PrintTo(const DayFigures& d, std::ostream* os) {
  *os << "sales " << d.sales << ", voids " << d.voids << ", money";
  for (const auto& [m, v] : d.money) *os << " " << m << " " << v;
  *os << ", bands";
  for (const auto& [r, b] : d.bands) *os << " " << r << ": " << b.first << "/" << b.second;
}
DayFigures OfZ(const nlohmann::json& z) {
  DayFigures d{.sales = z.value("sales_count", int64_t{0}), .voids = z.value("cancel_count", int64_t{0})};
  for (const auto& m : z.value("methods", nlohmann::json::array())) {
    if (int64_t v = m.value("in", int64_t{0}) - m.value("out", int64_t{0})) d.money[m.value("method", "")] = v;
  }
  for (const auto& b : z.value("tax_bands", nlohmann::json::array())) {
    d.bands[b.value("rate_bp", int64_t{0})] = {b.value("net", int64_t{0}), b.value("tax", int64_t{0})};
  }
  return d;
}
DayFigures OfRollup(const nlohmann::json& day) {
  DayFigures d{.voids = day.value("void_count", int64_t{0})};
  for (const auto& h : day.value("hourly", nlohmann::json::array())) d.sales += h.value("sales_count", int64_t{0});
  for (const auto& m : day.value("by_payment_method", nlohmann::json::array())) {
    if (int64_t v = m.value("amount_minor", int64_t{0})) d.money[m.value("method", "")] = v;
  }
  for (const auto& b : day.value("by_vat_rate", nlohmann::json::array())) {
    d.bands[b.value("rate_basis_points", int64_t{0})] = {b.value("net_minor", int64_t{0}),
                                                         b.value("vat_minor", int64_t{0})};
  }
  return d;
}

// A scone sold and the day closed; the next day the scone voided and that
// day closed: the cloud's day of the sale still holds it, as Z 1 does, and
// its day of the void gives back its cash and its tax, as Z 2 does.
TEST(CloudPushesE2E, EachDayAtTheCloudIsThatDaysZAfterAVoidTheNextDay) {
  if (std::string why = testsupport::FakeClockUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::TempDir tmp("cv-e2e-cloudvoids");
  FakeCloud cloud;
  const std::string clock_file = tmp.path() + "/clock";
  auto step = [&](int seconds) { testsupport::SetFakeClock(clock_file, seconds); };
  step(0);
  Till till(tmp.path() + "/till");
  till.Env = {{"CV_TEST_CLOUDSYNC_TICK_MS", "200"},
              {"CV_MARKETPLACE_ENDPOINT_URL", cloud.Base()},
              {"CV_MARKETPLACE_STORE_ID", "store-1"},
              {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}};
  till.Env.merge(testsupport::FakeClockEnv(clock_file));
  till.Start();
  till.SetUp("Corner Shop", "Front counter", kPIN, {.country = "GB", .currency = "GBP", .rate = "20"});
  ASSERT_TRUE(till.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-scone', 'Scone', 'SCONE-1', 236, 1)"));
  const Sold scone = Sell(till, {"SCONE-1"});
  ASSERT_EQ(till.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"}).status, 200);

  step(24 * 3600);
  ASSERT_EQ(till.Do("POST", "/api/auth/login", Encode({{"pin", kPIN}})).status, 303);
  Reply voided = Void(till, scone);
  ASSERT_EQ(voided.status, 204) << voided.body;
  ASSERT_EQ(till.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"}).status, 200);
  const std::string sold_on = till.Value("SELECT local_date FROM sales WHERE id = '" + scone.id + "'");
  const std::string voided_on = till.Value("SELECT voided_local_date FROM sales WHERE id = '" + scone.id + "'");
  ASSERT_NE(sold_on, voided_on);
  std::map<std::string, DayFigures> zs;
  for (const auto& [z, day] : {std::pair{"1", sold_on}, std::pair{"2", voided_on}}) {
    zs[day] = OfZ(nlohmann::json::parse(
        till.Value(std::string("SELECT content_json FROM report_archive WHERE kind = 'eod' AND z_number = ") + z)));
  }
  ASSERT_EQ(zs[sold_on].money["cash"], 236) << "Z 1 took the scone's cash";
  ASSERT_EQ(zs[voided_on].money["cash"], -236) << "Z 2 gave it back";

  // The push runs at most every ten minutes of the till's clock.
  step(24 * 3600 + 601);
  std::map<std::string, DayFigures> cloud_days;
  ASSERT_TRUE(Eventually([&] {
    cloud_days.clear();
    for (const auto& [key, day] : cloud.SalesAggregates()) cloud_days[key.first] = OfRollup(day);
    return cloud_days == zs;
  }, kHangLimit)) << testing::PrintToString(cloud_days) << " against the Zs " << testing::PrintToString(zs)
                  << till.Output();
  EXPECT_EQ(cloud.SalesAggregates().size(), 2u) << "one till, two days";
}

}  // namespace
}  // namespace cv::e2e
