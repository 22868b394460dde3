// The stock-level upload against the fake cloud: a refused batch split down
// to its one bad row, rows the till refuses itself, a stream the cloud holds
// newer marks for, answers that do not fit, stops, and who may upload.
#include "internal/cloud/agent/pushes_fixture_test.h"
#include "internal/cloud/stock_upload_repo.h"

namespace cv::cloudsync {
namespace {

using pushestest::At;
using pushestest::PushesTest;

// The cloud id of item n.
std::string CloudID(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

class StockUploadPushTest : public PushesTest {
 protected:
  void SetUp() override {
    PushesTest::SetUp();
    Put("entitlement.catalog_master", "cloud");
  }
  // n items, each linked to the cloud and stocked once at loc_main.
  void Stock(int n) {
    const std::string numbers = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) ", n);
    Exec(numbers + "INSERT INTO items (id, name, base_price) SELECT printf('it-%04d', i), 'Item', 100 FROM n");
    Exec(numbers + "INSERT INTO cloud_links (entity, cloud_id, local_id, version, updated_at) "
                   "SELECT 'item', printf('00000000-0000-4000-8000-%012d', i), printf('it-%04d', i), 1, 'x' FROM n");
    Exec(numbers + "INSERT INTO inventory (id, item_id, location_id, quantity) "
                   "SELECT printf('inv-it-%04d', i), printf('it-%04d', i), 'loc_main', i * 0.5 FROM n");
  }
  int64_t Outbox() { return Count("SELECT COUNT(*) FROM stock_upload_outbox"); }
  std::vector<json> Requests() {
    std::vector<json> out;
    for (const auto& r : Posts("/v1/stores/stock/levels")) out.push_back(json::parse(r.body));
    return out;
  }
  stockupload::Summary Run() {
    const auto& m = enroll::Effective(cfg_).Marketplace;
    return stockupload::Run(ctx_, DB(), stockupload::NewHTTPPoster(storeClient(), m.EndpointURL, m.StoreID, m.MerchantToken),
                            "9.9.9");
  }
  // Answers each request with answer(rows) unless it returns nothing.
  void Answer(std::function<std::optional<FakeCloud::Reply>(const json& rows)> answer) {
    cloud_.OnPush([answer](const FakeCloud::Seen& s) -> std::optional<FakeCloud::Reply> {
      if (s.path != "/v1/stores/stock/levels") return std::nullopt;
      return answer(json::parse(s.body)["rows"]);
    });
  }
  static FakeCloud::Reply Results(json results) { return {200, json{{"data", {{"results", results}}}}.dump()}; }
};

TEST_F(StockUploadPushTest, ABatchTheCloudRefusesIsSplitDownToItsOneBadRow) {
  Stock(501);
  const int64_t bad = Count("SELECT seq FROM stock_upload_outbox WHERE item_id = 'it-0321'");
  Answer([bad](const json& rows) -> std::optional<FakeCloud::Reply> {
    for (const auto& r : rows) {
      if (r["seq"] == bad) return FakeCloud::Refusal(400, "bad_row");
    }
    return std::nullopt;
  });
  auto s = Run();
  ASSERT_FALSE(s.Err) << s.Err->message();
  EXPECT_EQ(s.Sent, 500);
  EXPECT_EQ(s.Applied, 500);
  EXPECT_EQ(s.Dropped, 1);
  EXPECT_EQ(s.DroppedBy, (std::map<std::string, int64_t>{{"cloud_refused_row", 1}}));
  EXPECT_EQ(Outbox(), 0) << "the 501st row went in the second pass";
  auto reqs = Requests();
  ASSERT_GT(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["rows"].size(), 500u);
  EXPECT_EQ(reqs[1]["rows"].size(), 250u) << "halves";
  const json& row = reqs[0]["rows"][0];
  EXPECT_EQ(row.dump(), fmt::format(R"({{"item_id":"{}","location_id":"loc_main","on_hand_milli":500,"seq":{}}})",
                                    CloudID(1), row["seq"].get<int64_t>()));
  EXPECT_EQ(reqs[0]["till_version"], "9.9.9");
  EXPECT_EQ(reqs[0]["store_id"], "store-1");
  EXPECT_EQ(Posts("/v1/stores/stock/levels")[0].headers["authorization"], "Bearer tok-1");
}

TEST_F(StockUploadPushTest, RowsTheTillRefusesAndABatchRefusedWhole) {
  Stock(2);
  Exec("INSERT INTO stock_locations (id, name) VALUES ('a\tb', 'Tab')");
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-tab', 'it-0001', 'a\tb', 1)");
  Exec("INSERT INTO items (id, name, base_price) VALUES ('nil', 'Nil', 1)");
  Exec("INSERT INTO cloud_links (entity, cloud_id, local_id, version, updated_at) VALUES ('item', "
       "'00000000-0000-0000-0000-000000000000', 'nil', 1, 'x')");
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-nil', 'nil', 'loc_main', 1)");
  Answer([](const json&) { return FakeCloud::Refusal(400, "nope"); });
  auto s = Run();
  ASSERT_FALSE(s.Err);
  EXPECT_EQ(s.DroppedBy, (std::map<std::string, int64_t>{{"bad_cloud_id", 1}, {"bad_location", 1}}));
  EXPECT_EQ(s.StopStatus, 400) << "no row of the batch went: the request as a whole is refused";
  EXPECT_EQ(s.StopCode, "nope");
  EXPECT_EQ(Outbox(), 2) << "nothing of it is dropped";
  for (const auto& r : Requests()) {
    for (const auto& row : r["rows"]) EXPECT_NE(row["location_id"], "a\tb") << "never sent";
  }
  const std::pair<std::string, bool> locations[] = {
      {"", false}, {std::string(64, 'x'), true}, {std::string(65, 'x'), false}, {"caf\xc3\xa9", true},
      {"\xc2\x85", false}, {"\xff", false}};
  for (const auto& [loc, ok] : locations) EXPECT_EQ(stockupload::validLocation(loc), ok) << loc;
}

TEST_F(StockUploadPushTest, ANewerStreamAtTheCloudRotatesOnceAndThenWaits) {
  clock::ScopedPin pin(At("2026-06-01T12:00:00Z"));
  Stock(3);
  std::string first_stream = fx_->db().QueryRow(ctx_, "SELECT stream_id FROM stock_upload_state").Get<std::string>().value();
  int calls = 0;
  // The first answer says the cloud holds newer marks for the first row.
  Answer([&calls](const json& rows) -> std::optional<FakeCloud::Reply> {
    json results = json::array();
    for (const auto& r : rows) {
      bool stale = ++calls == 1 && results.empty();
      results.push_back(stale ? json{{"seq", r["seq"]}, {"status", "stale"}, {"stored_seq", 999999}}
                              : json{{"seq", r["seq"]}, {"status", "applied"}});
    }
    return Results(results);
  });
  auto s = Run();
  ASSERT_FALSE(s.Err) << s.Err->message();
  EXPECT_TRUE(s.Rotated);
  EXPECT_EQ(s.AlreadyKnown, 1);
  EXPECT_EQ(s.Applied, 5) << "two before the rotation, all three after";
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["stream_id"], first_stream);
  EXPECT_NE(reqs[1]["stream_id"], first_stream);
  EXPECT_EQ(Outbox(), 0);

  // Within 30 minutes of that rotation a conflict ends the run; the rows
  // answered with it still leave.
  Exec("UPDATE inventory SET quantity = quantity + 1");
  calls = 0;
  pin.Advance(std::chrono::minutes(10));
  s = Run();
  ASSERT_TRUE(s.Err);
  EXPECT_TRUE(Is(*s.Err, stockupload::ErrStreamConflict));
  EXPECT_EQ(Outbox(), 1) << "only the conflicting row waits";
}

TEST_F(StockUploadPushTest, AnswersThatDoNotFitSettleNothing) {
  Stock(2);
  struct Case {
    std::string name;
    std::function<json(const json& rows)> results;
    std::string want;
  };
  const Case cases[] = {
      {"fewer", [](const json& rows) { return json::array({{{"seq", rows[0]["seq"]}, {"status", "applied"}}}); },
       "stockupload: the cloud answered 1 rows for 2"},
      {"reordered",
       [](const json& rows) {
         return json::array({{{"seq", rows[1]["seq"]}, {"status", "applied"}}, {{"seq", rows[0]["seq"]}, {"status", "applied"}}});
       },
       "stockupload: the cloud's answer does not match the request"},
      {"unknown status",
       [](const json& rows) {
         return json::array({{{"seq", rows[0]["seq"]}, {"status", "applied"}}, {{"seq", rows[1]["seq"]}, {"status", "maybe"}}});
       },
       "stockupload: the cloud answered an unknown row status"},
  };
  for (const Case& c : cases) {
    Answer([&](const json& rows) { return Results(c.results(rows)); });
    auto s = Run();
    ASSERT_TRUE(s.Err) << c.name;
    EXPECT_EQ(s.Err->message(), c.want) << c.name;
    EXPECT_EQ(Outbox(), 2) << c.name;
  }
  // A conflict answered with no error body stops with the status as its code.
  Answer([](const json&) { return FakeCloud::Reply{409, ""}; });
  auto s = Run();
  EXPECT_FALSE(s.Err);
  EXPECT_EQ(s.StopCode, "http_409");
  // An unknown item waits 15 minutes for the cloud to learn it.
  Answer([](const json& rows) {
    json out = json::array();
    for (const auto& r : rows) out.push_back({{"seq", r["seq"]}, {"status", "rejected"}, {"code", "unknown_item"}});
    return Results(out);
  });
  clock::ScopedPin pin(At("2026-06-01T12:00:00Z"));
  s = Run();
  EXPECT_EQ(s.Deferred, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_upload_outbox WHERE retry_after = '2026-06-01T12:15:00Z'"), 2);
}

TEST_F(StockUploadPushTest, OnlyTheMainTillOfACloudMasteredCatalogueUploads) {
  Stock(1);
  EXPECT_EQ(stockUploadGate(ctx_, cfg_, settings_), "");
  for (const char* master : {"till", "adopting"}) {
    Put("entitlement.catalog_master", master);
    EXPECT_EQ(stockUploadGate(ctx_, cfg_, settings_), "not_cloud_master") << master;
    EXPECT_FALSE(uploadCloudStock(ctx_, cfg_, DB()));
  }
  Put("entitlement.catalog_master", "cloud");
  Put("sync.primary_url", "https://10.0.0.2:8080");
  EXPECT_EQ(stockUploadGate(ctx_, cfg_, settings_), "replica");
  EXPECT_FALSE(uploadCloudStock(ctx_, cfg_, DB()));
  EXPECT_TRUE(Posts("/v1/stores/stock/levels").empty());

  Put("sync.primary_url", "");
  dbtest::LogCapture log;
  cloud_.Script("POST", "/v1/stores/stock/levels", {503, "{}"}, 2);
  EXPECT_TRUE(uploadCloudStock(ctx_, cfg_, DB()));
  EXPECT_TRUE(uploadCloudStock(ctx_, cfg_, DB()));
  EXPECT_EQ(log.Matching("[WARN] cloudsync: stock upload failed (the changes are kept").size(), 1u);
  EXPECT_EQ(log.Matching("[INFO] cloudsync: stock upload still failing: stock upload answered 503").size(), 1u);
  EXPECT_FALSE(uploadCloudStock(ctx_, cfg_, DB()));
  EXPECT_EQ(log.Matching("cloudsync: stock upload: 1 sent (1 applied").size(), 1u);
  EXPECT_EQ(Outbox(), 0);
}

}  // namespace
}  // namespace cv::cloudsync
