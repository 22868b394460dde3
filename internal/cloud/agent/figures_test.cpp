// The sales rollups and report archives against the fake cloud: each day
// goes once and again only when its figures change, the same data gives the
// same bytes, refusals skip one item while other failures end the run, and
// the numbers the body computes.
#include "internal/cloud/agent/pushes_fixture_test.h"
#include "internal/fleet/identity_repo.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"

namespace cv::cloudsync {
namespace {

using pushestest::At;
using pushestest::PushesTest;
using namespace std::chrono_literals;

class FiguresPushTest : public PushesTest {
 protected:
  void SetUp() override {
    PushesTest::SetUp();
    Exec("INSERT INTO users (id, username, display_name) VALUES ('u1', 'ann', 'Ann'), ('u2', 'bo', 'Bo')");
    Exec("INSERT INTO items (id, name, base_price) VALUES ('x', 'X', 100), ('y', 'Y', 100), ('z', 'Z', 100)");
  }
  // A sale by cashier of total at the instant, with (item, qty) lines.
  void Sale(const std::string& id, std::string_view at, int64_t total, const std::string& cashier,
            std::vector<std::pair<std::string, double>> lines = {}) {
    auto s = sales::salestest::Sale(id, "R-" + id, total);
    s.CreatedAt = std::string(at);
    s.CashierID = cashier;
    ASSERT_TRUE(sales::SalesRepo().InsertSale(ctx_, DB(), s));
    std::vector<sales::SaleLineRow> rows;
    int n = 0;
    for (const auto& [item, qty] : lines) {
      ++n;
      auto l = sales::salestest::Line(id + "-" + std::to_string(n), id, n, item);
      l.Qty = qty;
      rows.push_back(l);
    }
    if (!rows.empty()) {
      ASSERT_TRUE(sales::SalesRepo().InsertSaleLinesBatch(ctx_, DB(), rows));
    }
    ASSERT_TRUE(sales::SalesRepo().InsertPayment(ctx_, DB(), sales::salestest::Payment(id + "-p", id, "cash", total)));
  }
  std::string Self() { return enroll::Effective(cfg_).Marketplace.DeviceID; }
  // The cloud's key of this till's day.
  static std::pair<std::string, std::string> Key(std::string day) { return {std::move(day), "till-own"}; }
  void Run() { pushSalesAggregates(ctx_, cfg_, DB()); }
  std::vector<std::string> Days() {
    std::vector<std::string> out;
    for (const auto& b : Bodies("/v1/stores/sales-aggregates")) {
      out.push_back(b["business_date"].get<std::string>() + "/" + b["till_id"].get<std::string>());
    }
    return out;
  }
  dbtest::ScopedTZ tz_{"UTC"};
};

TEST_F(FiguresPushTest, EachDayGoesOnceAndAgainOnlyWhenItsFiguresChange) {
  clock::ScopedPin pin(At("2026-05-10T10:00:00Z"));
  Sale("old", "2026-04-26T09:00:00Z", 100, "u1");  // 14 days back: outside the window
  Sale("a", "2026-05-08T09:00:00Z", 400, "u1", {{"x", 1}});
  Sale("b", "2026-05-10T09:00:00Z", 300, "u2", {{"y", 2}});
  Run();
  EXPECT_EQ(Days(), (std::vector<std::string>{"2026-05-08/till-own", "2026-05-10/till-own"}));
  auto first = Bodies("/v1/stores/sales-aggregates");
  EXPECT_EQ(KeysOf(first[0]), (std::vector<std::string>{"store_id", "business_date", "till_id", "hourly",
                                                        "by_cashier", "by_item_category", "by_payment_method",
                                                        "by_vat_rate", "refund_count", "void_count", "no_sale_count",
                                                        "cleared_basket_count", "cleared_basket_total_minor",
                                                        "discount_count"}));
  EXPECT_EQ(first[0]["by_cashier"], ojson::array()) << "staff figures are off unless the shop allows them";
  EXPECT_EQ(first[0]["hourly"], ojson::parse(R"([{"hour":9,"net_sales_minor":400,"sales_count":1}])"));

  Run();  // within ten minutes
  pin.Advance(601s);
  Run();  // nothing changed: today is rebuilt and found the same, the past day is not even rebuilt
  EXPECT_EQ(Posts("/v1/stores/sales-aggregates").size(), 2u);

  Sale("late", "2026-05-08T11:00:00Z", 50, "u1");
  pin.Advance(601s);
  Run();
  EXPECT_EQ(Days().back(), "2026-05-08/till-own");
  EXPECT_EQ(Posts("/v1/stores/sales-aggregates").size(), 3u);

  // The same data gives the same bytes: with the ledger gone, each day goes
  // again byte for byte.
  std::vector<std::string> sent;
  for (const auto& r : Posts("/v1/stores/sales-aggregates")) sent.push_back(r.body);
  ASSERT_TRUE(reports::ReportsRepo().ResetSalesAggregateUploads(ctx_, DB()));
  pin.Advance(601s);
  Run();
  auto again = Posts("/v1/stores/sales-aggregates");
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[3].body, sent[2]);
  EXPECT_EQ(again[4].body, sent[1]);

  // Staff figures switched on change every day's fingerprint: each is rebuilt,
  // and sent where its body changed.
  Put("reports.cloud_staff_breakdown", "true");
  pin.Advance(601s);
  Run();
  auto staff = Bodies("/v1/stores/sales-aggregates");
  ASSERT_EQ(staff.size(), 7u);
  EXPECT_EQ(staff[6]["by_cashier"][0]["staff_id"], "u2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales_aggregate_uploads"), 2);
}

// A till that followed a main till and stands alone now: its own sales stay
// under the id that main till posted them under, another till's under its
// own. A day it posted under another id goes there once more, empty, so the
// cloud's day counts each sale once.
TEST_F(FiguresPushTest, AFormerAdditionalTillsOwnSalesStayUnderTheIdItsMainTillGaveIt) {
  clock::ScopedPin pin(At("2026-05-10T10:00:00Z"));
  Sale("a", "2026-05-09T09:00:00Z", 400, "u1");
  Sale("b", "2026-05-09T09:30:00Z", 250, "u2");
  Exec("UPDATE sales SET till_id = 'till-b' WHERE id = 'b'");
  Run();
  EXPECT_EQ(Days(), (std::vector<std::string>{"2026-05-09/till-b", "2026-05-09/till-own"}));

  Put("till_identity.cloud_id", " till-r ");
  pin.Advance(601s);
  Run();
  EXPECT_EQ(Days(), (std::vector<std::string>{"2026-05-09/till-b", "2026-05-09/till-own", "2026-05-09/till-own",
                                              "2026-05-09/till-r"}))
      << "another till's day is unchanged and not sent again";
  auto held = cloud_.SalesAggregates();
  auto hours = [&](const std::string& till) {
    return held[std::pair<std::string, std::string>("2026-05-09", till)]["hourly"].dump();
  };
  EXPECT_EQ(hours("till-own"), "[]");
  EXPECT_EQ(hours("till-r"), R"([{"hour":9,"net_sales_minor":400,"sales_count":1}])");
  EXPECT_EQ(hours("till-b"), R"([{"hour":9,"net_sales_minor":250,"sales_count":1}])");
}

// The cloud's takings of a day, by the till it holds them under; a till
// whose rollup is empty is left out.
std::map<std::string, int64_t> CloudTakings(testsupport::FakeCloud& cloud, const std::string& day) {
  std::map<std::string, int64_t> out;
  for (const auto& [key, body] : cloud.SalesAggregates()) {
    if (key.first != day) continue;
    for (const auto& h : body.value("hourly", ojson::array())) out[key.second] += h.value("net_sales_minor", int64_t{0});
  }
  return out;
}

// A till that joined the main till again (till-r2, proving it was till-r1,
// itself once till-r0) is one till at the cloud: every sale it made under
// any of its ids goes under the first. The days an older build posted under
// a later id go there once more, empty, before the first id's.
TEST_F(FiguresPushTest, ATillThatJoinedAgainIsOneTillAtTheCloud) {
  clock::ScopedPin pin(At("2026-05-10T10:00:00Z"));
  Sale("own", "2026-05-09T08:00:00Z", 730, "u1");
  Sale("r0", "2026-05-09T08:30:00Z", 100, "u1");
  Sale("r1", "2026-05-09T09:00:00Z", 500, "u1");
  Sale("r2", "2026-05-09T09:30:00Z", 250, "u2");
  Sale("r2b", "2026-05-10T09:00:00Z", 320, "u2");
  for (const auto& [sale, till] : std::vector<std::pair<std::string, std::string>>{
           {"r0", "till-r0"}, {"r1", "till-r1"}, {"r2", "till-r2"}, {"r2b", "till-r2"}}) {
    Exec("UPDATE sales SET till_id = ? WHERE id = ?", till, sale);
  }
  // As an older build posted them: each id a till of its own.
  Run();
  ASSERT_EQ(CloudTakings(cloud_, "2026-05-09"),
            (std::map<std::string, int64_t>{{"till-own", 730}, {"till-r0", 100}, {"till-r1", 500}, {"till-r2", 250}}));

  Exec("INSERT INTO tills (id, name) VALUES ('till-r2', 'Bar')");
  Exec("INSERT INTO retired_tills (id, name, retired_at, why) VALUES ('till-r0', 'Bar', '2026-05-01T00:00:00Z', "
       "'rejoined'), ('till-r1', 'Bar', '2026-05-09T09:10:00Z', 'rejoined')");
  Exec("INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-r1', 'till-r0'), ('till-r2', 'till-r1'), "
       "('till-r2', 'till-r0')");
  const size_t before = Days().size();
  pin.Advance(601s);
  Run();
  EXPECT_EQ(CloudTakings(cloud_, "2026-05-09"), (std::map<std::string, int64_t>{{"till-own", 730}, {"till-r0", 850}}));
  EXPECT_EQ(CloudTakings(cloud_, "2026-05-10"), (std::map<std::string, int64_t>{{"till-r0", 320}}));
  const auto days = Days();
  EXPECT_EQ(std::vector<std::string>(days.begin() + static_cast<std::ptrdiff_t>(before), days.end()),
            (std::vector<std::string>{"2026-05-09/till-r1", "2026-05-09/till-r2", "2026-05-10/till-r2",
                                      "2026-05-09/till-r0", "2026-05-10/till-r0"}))
      << "the ids the till's rows left are emptied first";

  pin.Advance(601s);
  Run();
  EXPECT_EQ(Days().size(), days.size()) << "nothing more to send";
}

// The till promoted in its main till's place posts its own sales under the
// id that main till posted them under: the first of its re-joins, not the
// one it joined under last.
TEST_F(FiguresPushTest, APromotedTillThatJoinedTwiceStaysUnderItsFirstId) {
  clock::ScopedPin pin(At("2026-05-10T10:00:00Z"));
  Sale("r1", "2026-05-09T09:00:00Z", 500, "u1");
  Sale("r2", "2026-05-09T09:30:00Z", 250, "u2");
  // The main till's roster and rollups as its copy of the main till's books
  // holds them: this till under till-r2, which proved it was till-r1.
  Exec("INSERT INTO tills (id, name) VALUES ('till-r2', 'Bar')");
  Exec("INSERT INTO retired_tills (id, name, retired_at, why) VALUES ('till-r1', 'Bar', '2026-05-09T09:10:00Z', "
       "'rejoined')");
  Exec("INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-r2', 'till-r1')");
  Put("sync.primary_url", "https://main.local");
  Put("sync.till_id", "till-r2");
  Put("sync.former_till_ids", R"(["till-r1"])");
  ASSERT_TRUE(fleet::IdentityRepo(DB()).ClearReplicaIdentity(ctx_, DB()));
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT value FROM settings WHERE key = 'till_identity.cloud_id'").Get<std::string>(),
            "till-r1");
  Run();
  EXPECT_EQ(CloudTakings(cloud_, "2026-05-09"), (std::map<std::string, int64_t>{{"till-r1", 750}}));
}

// A sale voided the day after it was sold: the day it was sold keeps it, as
// its close did, and is not sent again; the day of the void gives its money
// back, as the close of that day does.
TEST_F(FiguresPushTest, ASaleVoidedAfterItsDayStaysThereAndComesOffTheDayOfTheVoid) {
  using nlohmann::json;
  clock::ScopedPin pin(At("2026-05-08T10:00:00Z"));
  Sale("a", "2026-05-08T09:00:00Z", 236, "u1", {{"x", 1}});
  Run();
  ASSERT_EQ(Days(), (std::vector<std::string>{"2026-05-08/till-own"}));
  const json sold_day = json::parse(Posts("/v1/stores/sales-aggregates")[0].body);

  pin.Set(At("2026-05-09T10:00:00Z"));
  ASSERT_TRUE(sales::SalesRepo().UpdateSaleStatus(ctx_, DB(), "a", "completed", "voided"));
  Run();
  EXPECT_EQ(Days(), (std::vector<std::string>{"2026-05-08/till-own", "2026-05-09/till-own"}))
      << "the day it was sold is not sent again";
  auto held = cloud_.SalesAggregates();
  EXPECT_EQ(held[Key("2026-05-08")], sold_day);
  const json& voided = held[Key("2026-05-09")];
  EXPECT_EQ(voided["by_payment_method"],
            json::parse(R"([{"method":"cash","amount_minor":-236,"tips_minor":0,"expected_cash_minor":-236}])"));
  EXPECT_EQ(voided["void_count"], 1);
  EXPECT_EQ(voided["refund_count"], 0);
  EXPECT_EQ(voided["hourly"], json::array()) << "no sale was made that day";
  json back = json::array();
  for (const auto& b : sold_day["by_vat_rate"]) {
    back.push_back({{"rate_basis_points", b["rate_basis_points"]},
                    {"net_minor", -b["net_minor"].get<int64_t>()},
                    {"vat_minor", -b["vat_minor"].get<int64_t>()}});
  }
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(voided["by_vat_rate"], back) << "each band given back";
}

// The days an older build sent, which left a sale voided after its day out
// of that day and nowhere on the day of its void: both are sent once more,
// under their keys, whatever the program's version, and then no more; a day
// without such a sale is not sent again.
TEST_F(FiguresPushTest, DaysAnOlderBuildSentWithoutALateVoidAreSentOnceMore) {
  clock::ScopedPin pin(At("2026-05-07T10:00:00Z"));
  Sale("plain", "2026-05-07T09:00:00Z", 300, "u1");
  Run();
  Sale("a", "2026-05-08T09:00:00Z", 236, "u1");
  Sale("b", "2026-05-08T09:30:00Z", 400, "u1");
  pin.Set(At("2026-05-09T10:00:00Z"));
  ASSERT_TRUE(sales::SalesRepo().UpdateSaleStatus(ctx_, DB(), "a", "completed", "voided"));
  const std::string voided_at =
      DB().QueryRow(ctx_, "SELECT voided_at FROM sales WHERE id = 'a'").Get<std::string>().value_or("");
  // What the older build's ledger held of those days, with the texts it
  // took them from: the 8th without the voided sale, the 9th with the void
  // alone; the cloud holds other bytes than this build's.
  pin.Set(At("2026-05-10T10:00:00Z"));
  const std::pair<std::string, std::string> older[] = {{"2026-05-08", "c:1:400:2026-05-08T09:30:00Z:0;"},
                                                        {"2026-05-09", "v:1:0:" + voided_at + ":0;"}};
  for (const auto& [day, text] : older) {
    const std::string fp = salesAggregateFingerprint("store-1", "till-own", false, "2026-05-10", text);
    ASSERT_TRUE(
        reports::ReportsRepo().RecordSalesAggregateUpload(ctx_, DB(), day, "till-own", "older", fp, clock::Now()));
  }
  pin.Advance(601s);
  Run();
  EXPECT_EQ(Days(), (std::vector<std::string>{"2026-05-07/till-own", "2026-05-08/till-own", "2026-05-09/till-own"}));
  auto held = cloud_.SalesAggregates();
  EXPECT_EQ(held[Key("2026-05-08")]["by_payment_method"][0]["amount_minor"], 636) << "both its sales";
  EXPECT_EQ(held[Key("2026-05-09")]["by_payment_method"][0]["amount_minor"], -236);
  pin.Advance(601s);
  Run();
  EXPECT_EQ(Posts("/v1/stores/sales-aggregates").size(), 3u) << "each day once";
}

TEST_F(FiguresPushTest, ARejectedDayIsSkippedAndAnUnavailableCloudEndsTheRun) {
  clock::ScopedPin pin(At("2026-05-10T10:00:00Z"));
  dbtest::LogCapture log;
  Sale("a", "2026-05-07T09:00:00Z", 100, "u1");
  Sale("b", "2026-05-08T09:00:00Z", 100, "u1");
  Sale("c", "2026-05-09T09:00:00Z", 100, "u1");
  cloud_.Script("POST", "/v1/stores/sales-aggregates", FakeCloud::Refusal(422, "bad_day"));
  cloud_.Script("POST", "/v1/stores/sales-aggregates", FakeCloud::Refusal(503, "busy"));
  Run();
  EXPECT_EQ(Posts("/v1/stores/sales-aggregates").size(), 2u) << "the third day waits for the next run";
  EXPECT_EQ(log.Matching("sales aggregate 2026-05-07/till-own rejected (422), skipping").size(), 1u);
  EXPECT_EQ(log.Matching("sales aggregate 2026-05-08/till-own upload failed (will retry)").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales_aggregate_uploads"), 0);
  pin.Advance(601s);
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales_aggregate_uploads"), 3) << "the rejected day is offered again";

  // A day that lost its figures goes once more, empty.
  Exec("DELETE FROM payments WHERE sale_id = 'b'");
  Exec("DELETE FROM sales WHERE id = 'b'");
  pin.Advance(601s);
  Run();
  auto last = Bodies("/v1/stores/sales-aggregates").back();
  EXPECT_EQ(last["business_date"], "2026-05-08");
  EXPECT_EQ(last["hourly"], ojson::array());
  EXPECT_EQ(last["by_payment_method"], ojson::array());
}

TEST_F(FiguresPushTest, TheBodysComputedFigures) {
  Put("reports.cloud_staff_breakdown", "true");
  // 1000 over 3 sales with 5 items; 1001 over 2 without lines.
  Sale("a1", "2026-05-01T09:00:00Z", 400, "u1", {{"x", 1}});
  Sale("a2", "2026-05-01T09:10:00Z", 300, "u1", {{"x", 2}});
  Sale("a3", "2026-05-01T09:20:00Z", 300, "u1", {{"y", 2}});
  Sale("b1", "2026-05-01T10:00:00Z", 500, "u2");
  Sale("b2", "2026-05-01T10:10:00Z", 501, "u2");
  auto body = buildSalesAggregate(ctx_, DB(), "store-1", "2026-05-01", Self(), reports::OwnTill(Self()), true);
  ASSERT_TRUE(body) << body.error();
  ojson day = ojson::parse(*body);
  EXPECT_EQ(day["by_cashier"], ojson::parse(R"([
    {"staff_id":"u1","net_sales_minor":1000,"sales_count":3,"avg_sale_minor":333,"items_per_sale":1.67,
     "refunds":0,"voids":0,"no_sale_opens":0,"discounts":0,"hours_on_till":0},
    {"staff_id":"u2","net_sales_minor":1001,"sales_count":2,"avg_sale_minor":501,"items_per_sale":0.0,
     "refunds":0,"voids":0,"no_sale_opens":0,"discounts":0,"hours_on_till":0}])"));
  EXPECT_EQ(day["by_item_category"], ojson::parse(R"([
    {"item_or_category_id":"x","qty":3,"share_basis_points":6000,"top_modifier_id":""},
    {"item_or_category_id":"y","qty":2,"share_basis_points":4000,"top_modifier_id":""}])"));
  EXPECT_EQ(day["by_vat_rate"][0]["rate_basis_points"], 2000);

  struct Case {
    std::vector<std::pair<std::string, double>> lines;
    std::string want;
  };
  const Case cases[] = {
      {{{"x", 1}, {"y", 2}}, R"([{"item_or_category_id":"x","qty":1,"share_basis_points":3333,"top_modifier_id":""},)"
                             R"({"item_or_category_id":"y","qty":2,"share_basis_points":6667,"top_modifier_id":""}])"},
      {{{"z", 2.5}}, R"([{"item_or_category_id":"z","qty":3,"share_basis_points":10000,"top_modifier_id":""}])"},
  };
  int day_no = 2;
  for (const Case& c : cases) {
    std::string date = fmt::format("2026-05-0{}", day_no++);
    Sale("s" + date, date + "T09:00:00Z", 100, "u1", c.lines);
    auto b = buildSalesAggregate(ctx_, DB(), "store-1", date, Self(), reports::OwnTill(Self()), false);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(ojson::parse(*b)["by_item_category"].dump(), c.want) << date;
  }
}

TEST_F(FiguresPushTest, ReportArchivesWhenTheShopKeepsThemInTheCloud) {
  clock::ScopedPin pin(At("2026-05-10T10:00:00Z"));
  dbtest::LogCapture log;
  Exec("INSERT INTO report_archive (id, kind, period, content_json, created_at) VALUES "
       "('r1', 'eod', '2025-06-01T23:00:00+02:00', '{\"z\":1,\"a\":[2]}', '2026-05-01 10:00:00'), "
       "('r2', 'eod', 'a day', '{}', '2026-05-02 10:00:00'), "
       "('r3', 'eod', '2026-05-03', 'not ojson', '2026-05-03 10:00:00'), "
       "('r4', 'eod', '2026-05-04', '{}', '2026-05-04 10:00:00'), "
       "('r5', 'eod', '2026-05-05', '{}', '2026-05-05 10:00:00')");
  pushReportArchives(ctx_, cfg_, DB());
  EXPECT_TRUE(Posts("/v1/stores/report-archives").empty()) << "kept on the till unless the cloud keeps them";

  Put("store.report_retention_mode", " cloud ");
  archives_last_run = 0;
  cloud_.Script("POST", "/v1/stores/report-archives", FakeCloud::Refusal(422, "bad"), 1);
  pushReportArchives(ctx_, cfg_, DB());
  auto sent = Posts("/v1/stores/report-archives");
  ASSERT_EQ(sent.size(), 3u) << "r1 (refused), r4, r5";
  EXPECT_EQ(sent[0].body,
            R"({"store_id":"store-1","kind":"eod","period":"2025-06-01T23-00-00p02-00","content":{"z":1,"a":[2]}})");
  EXPECT_EQ(log.Matching("report archive eod/\"a day\" has no valid wire period, kept local").size(), 1u);
  EXPECT_EQ(log.Matching("report archive eod/2026-05-03: encode").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM report_archive WHERE cloud_acked_at IS NOT NULL"), 2);

  // An additional till sends under its roster id, and only once it has one;
  // what its main till archived before the join came with the copy of its
  // books and is that till's to send.
  Exec("INSERT INTO report_archive (id, kind, period, content_json, created_at) VALUES "
       "('m1', 'eod', '2026-04-30', '{}', '2026-04-30 21:00:00')");
  Put("reports.eod_window_floor", "2026-05-01 08:00:00");
  Put("sync.primary_url", "https://10.0.0.1:8080");
  archives_last_run = 0;
  pushReportArchives(ctx_, cfg_, DB());
  EXPECT_EQ(Posts("/v1/stores/report-archives").size(), 3u);
  EXPECT_EQ(log.Matching("joined till has no roster id yet, kept local").size(), 1u);
  Put("sync.till_id", "till-7");
  pin.Advance(601s);
  pushReportArchives(ctx_, cfg_, DB());
  auto again = Bodies("/v1/stores/report-archives");
  ASSERT_EQ(again.size(), 4u) << "the refused one once more, nothing of the main till's";
  EXPECT_EQ(again[3]["till_id"], "till-7");
  EXPECT_EQ(again[3]["period"], "2025-06-01T23-00-00p02-00");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM report_archive WHERE cloud_acked_at IS NOT NULL"), 3);
}

TEST(ReportArchiveWirePeriod, Forms) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2025-06-01T23:00:00+02:00", "2025-06-01T23-00-00p02-00"},
      {"2025-06-01T23:00:00.5Z", "2025-06-01T23-00-00_5Z"},
      {"2025-06-01", "2025-06-01"},
      {"with space", std::nullopt},
      {"", std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(reportArchiveWirePeriod(in), want) << in;
}

}  // namespace
}  // namespace cv::cloudsync
