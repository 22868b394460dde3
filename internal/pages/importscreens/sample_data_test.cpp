// The sample shop's one button: it loads once, whatever the presses, only
// on a till that keeps its own catalogue, and finishes a load that stopped
// half-way.
#include "internal/pages/importscreens/sample_data.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/pages/importscreens/import_test_fixture_test.h"

namespace cv::pages::importscreens {
namespace {

using testing::ImportTest;

// Presses the button over HTTP and compares row counts taken before and after, so each test sees
// both the answer and what reached the database.
class SampleDataTest : public ImportTest {
 protected:
  // The rows the sample shop touches, and its audit rows.
  struct Rows {
    // Categories are counted without a sample flag, so this number covers every category in the
    // database; the other shop counts take only flagged rows.
    int64_t items, customers, promotions, categories, audits;
    // Compares all five counts at once, which lets a test state "nothing was written" in one line.
    bool operator==(const Rows&) const = default;
  };
  Rows Now() {
    return {Count("SELECT COUNT(*) FROM items WHERE is_sample_data = 1"),
            Count("SELECT COUNT(*) FROM customers WHERE is_sample_data = 1"),
            Count("SELECT COUNT(*) FROM promotions WHERE is_sample_data = 1"), Count("SELECT COUNT(*) FROM categories"),
            Count("SELECT COUNT(*) FROM audit_log WHERE action = 'sample_data_loaded'")};
  }
  // Sends the headers of a post from the till's own page; the refusal test builds its own headers
  // instead.
  http::testing::CurlResult Press(const std::string& token) {
    return PostForm("/api/import/sample-data", token, {}, SameOrigin());
  }
};

TEST_F(SampleDataTest, APressLoadsTheShopAndSaysSo) {
  auto res = Press(manager_token_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  Rows rows = Now();
  // A lower bound, so the catalogue can gain items without breaking the test, while customers and
  // promotions are exact.
  EXPECT_GT(rows.items, 40);
  EXPECT_EQ(rows.customers, 3);
  EXPECT_EQ(rows.promotions, 3);
  EXPECT_NE(res.body.find("data-sample-loaded=\"1\""), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(l10n::Tf("en", "import.sample.success", rows.items)), std::string::npos) << res.body;
  EXPECT_TRUE(pages::testing::AppearInOrder(res.body, {"class=\"notice-block-success\" role=\"status\"",
                                                       "class=\"import-sample-actions\"", "href=\"/items\"",
                                                       "href=\"/\""}));
  auto audits = AuditRows("sample_data_loaded");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].ActorID, manager_);
  EXPECT_EQ(audits[0].EntityType, "demo_data");
  EXPECT_EQ(audits[0].EntityID, "-");
  // Compared as text, so the audit data must hold this one key and no spaces: 50 items give
  // {"items":50}.
  EXPECT_EQ(audits[0].DataJSON, "{\"items\":" + std::to_string(rows.items) + "}");
}

TEST_F(SampleDataTest, AnActiveTaxPluginTakesTheSampleCafesTakeawayRate) {
  // Both plug-in rows must exist before the press, because the overrides are reconciled during the
  // load and only for an active plug-in.
  Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) VALUES ('com.corvane.tax-de', '1', 'DE', 'wasm', 'e', '', '', '', '1.0.0', '')");
  Exec("INSERT INTO plugins (id, name, version, entrypoint, is_active) VALUES ('com.corvane.tax-de', 'DE', '1', 'e', 1)");
  ASSERT_EQ(Press(manager_token_).status, 200);
  auto stored = fx_->db()
                    .QueryRow(ctx_, "SELECT value_json FROM plugin_settings WHERE plugin_id = 'com.corvane.tax-de' "
                                    "AND key = 'takeaway_rate_overrides'")
                    .Get<std::string>();
  ASSERT_TRUE(stored) << "the load left the plug-in's overrides alone";
  // Parsed twice because the setting is stored as a JSON string whose content is JSON again: the
  // first parse yields the string, the second the object.
  auto overrides = nlohmann::json::parse(nlohmann::json::parse(*stored).get<std::string>());
  EXPECT_EQ(overrides, (nlohmann::json{{"tax_demo_cafe", 500}}));
}

TEST_F(SampleDataTest, ASecondPressWritesNothing) {
  ASSERT_EQ(Press(manager_token_).status, 200);
  Rows loaded = Now();
  // Pressed by another user on purpose: whether the data is loaded depends on the shop and not on
  // who loaded it.
  auto again = Press(admin_token_);
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("data-sample-already=\"1\""), std::string::npos) << again.body;
  EXPECT_NE(again.body.find("Sample data is already loaded — nothing was added twice. Remove it any time in "
                            "Settings → Data management."),
            std::string::npos)
      << again.body;
  // The audit count is part of the comparison, so an "already loaded" answer must leave no audit
  // row either.
  EXPECT_EQ(Now(), loaded);
}

TEST_F(SampleDataTest, TwoPressesAtOnceLoadOnce) {
  // Each thread writes only its own slot and both are joined before the slots are read, so the
  // array needs no lock.
  http::testing::CurlResult answers[2];
  auto press = [&](int i) {
    // A client per thread lets the two posts be under way at the same time.
    http::testing::CurlClient own;
    std::vector<std::string> headers = SameOrigin();
    headers.push_back(Cookie(i == 0 ? manager_token_ : admin_token_));
    headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
    answers[i] = own.Do("POST", URL("/api/import/sample-data"), "", headers);
  };
  std::thread a(press, 0), b(press, 1);
  a.join();
  b.join();
  // Either press may win the lock, so the test counts the two kinds of answer instead of expecting
  // one from a given thread.
  int loaded = 0, already = 0;
  for (const auto& res : answers) {
    EXPECT_EQ(res.status, 200) << res.body;
    // The comparison adds 1 when the marker is present and 0 otherwise.
    loaded += res.body.find("data-sample-loaded=\"1\"") != std::string::npos;
    already += res.body.find("data-sample-already=\"1\"") != std::string::npos;
  }
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(already, 1);
  EXPECT_EQ(AuditRows("sample_data_loaded").size(), 1u);
}

TEST_F(SampleDataTest, RefusedWithoutWriting) {
  // An empty "says" skips the text check and leaves only the status and the row counts to compare.
  struct Case {
    std::string name;
    std::string token;
    std::vector<std::string> headers;
    bool replica;
    int status;
    std::string says;
  } cases[] = {
      {"a till that follows a main till", manager_token_, SameOrigin(), true, 409,
       Msg("import.error.replica_use_primary")},
      {"a cashier", cashier_token_, SameOrigin(), false, 403, Msg("common.error.manager_or_admin_required")},
      {"a post from another site", manager_token_, {"Origin: http://shop.example", "Sec-Fetch-Site: cross-site"},
       false, 403, ""},
  };
  const Rows none = Now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, also to empty, so that the first case's main till does not stay in force
    // and turn the later 403s into something else.
    Set("sync.primary_url", c.replica ? "https://main.local:8080" : "");
    auto res = PostForm("/api/import/sample-data", c.token, {}, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.says.empty()) {
      EXPECT_NE(res.body.find(c.says), std::string::npos) << res.body;
    }
    // Checked after each case, so a write is reported under the name of the case that caused it.
    EXPECT_EQ(Now(), none);
  }
}

// Builds the half-way state by deleting from a full load. The later checks compare single fields
// and not whole Rows, because the second load adds an audit row of its own and the audit counts
// differ.
TEST_F(SampleDataTest, AHalfFinishedLoadIsCompleted) {
  ASSERT_EQ(Press(manager_token_).status, 200);
  Rows full = Now();
  // The items stayed, the customers and promotions went.
  Exec("DELETE FROM promotions WHERE is_sample_data = 1");
  Exec("DELETE FROM customers WHERE is_sample_data = 1");
  auto state = sampleDataState(ctx_, fx_->db());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Items, full.items);
  // Items alone do not count as loaded; this is what lets the next press past the "already"
  // answer.
  EXPECT_FALSE(state->Loaded) << "partial: the button is offered again";
  auto res = Press(manager_token_);
  EXPECT_NE(res.body.find("data-sample-loaded=\"1\""), std::string::npos) << res.body;
  Rows again = Now();
  EXPECT_EQ(again.items, full.items) << "no item twice";
  EXPECT_EQ(again.categories, full.categories);
  EXPECT_EQ(again.customers, 3);
  EXPECT_EQ(again.promotions, 3);
}

// With writes to the items failing, the catalogue half breaks while the other half must still
// land.
TEST_F(SampleDataTest, AFailedCatalogueStillSeedsTheCustomersAndOffersARetry) {
  FillTheDiskFor("items");
  auto res = Press(manager_token_);
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("class=\"notice-block-warn\" role=\"alert\""), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(Msg("import.sample.error")), std::string::npos);
  EXPECT_NE(res.body.find("hx-post=\"/api/import/sample-data\" hx-target=\"#sample-data-msg\""), std::string::npos);
  EXPECT_NE(res.body.find("data-testid=\"sample-data-load\""), std::string::npos);
  Rows rows = Now();
  // No items makes the state read as absent despite the three customers, so the offered retry
  // seeds again instead of answering "already loaded".
  EXPECT_EQ(rows.items, 0);
  EXPECT_EQ(rows.customers, 3);
  // The handler returns on the failed load before it reaches the audit write.
  EXPECT_EQ(rows.audits, 0);
}

}  // namespace
}  // namespace cv::pages::importscreens
