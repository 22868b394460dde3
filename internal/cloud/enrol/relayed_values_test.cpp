/*
 * Checks the relayed values in both directions: from a JSON block to settings, and from stored
 * settings through the accessors. The block tests need no database, while the accessor tests write
 * raw text into a fresh one to show which values are trimmed and which must match exactly. The
 * last test covers the time a main till hands to a replica.
 */
#include "internal/cloud/enrol/relayed_values.h"

#include <gtest/gtest.h>

#include "internal/dbtest/fresh_db.h"

namespace cv::enroll {
namespace {

// The 250 milliseconds show that the stored time keeps whole seconds only: 09:00:00.250 becomes
// 09:00:00Z.
const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 19)) + std::chrono::hours(9) +
                  std::chrono::milliseconds(250);

// Each key the block may carry, in its wrong forms as well: a value of the
// wrong type loses only itself.
TEST(RelayedValues, EachValueOfTheBlockIsDecodedOnItsOwn) {
  struct Case {
    const char* block;
    // Other keys in the result are not looked at, so a case names only what its block is about.
    std::map<std::string, std::string> want;  // the keys checked
  } cases[] = {
      {R"({"currency":"eur","currency_decimals":0})",
       {{"entitlement.shop_currency", "EUR"}, {"entitlement.shop_currency_decimals", "0"}}},
      {R"({"currency":"EURO","currency_decimals":4})",
       {{"entitlement.shop_currency", ""}, {"entitlement.shop_currency_decimals", "4"}}},
      {R"({"currency":"E1R","currency_decimals":5})",
       {{"entitlement.shop_currency", ""}, {"entitlement.shop_currency_decimals", ""}}},
      {R"({"currency":978,"currency_decimals":-1})",
       {{"entitlement.shop_currency", ""}, {"entitlement.shop_currency_decimals", ""}}},
      {R"({"currency_decimals":2.5})", {{"entitlement.shop_currency_decimals", ""}}},
      {R"({"currency_decimals":null})", {{"entitlement.shop_currency_decimals", ""}}},
      {R"({"currency_decimals":"2"})", {{"entitlement.shop_currency_decimals", ""}}},
      {R"({"catalog_master":"cloud"})", {{"entitlement.catalog_master", "cloud"}}},
      {R"({"catalog_master":"adopting"})", {{"entitlement.catalog_master", "adopting"}}},
      {R"({"catalog_master":"Cloud"})", {{"entitlement.catalog_master", "till"}}},
      {R"({"catalog_master":7})", {{"entitlement.catalog_master", "till"}}},
      {R"({"cloud_link":"realtime","cloud_link_mode":"on_demand"})",
       {{"cloud.link_tier", "realtime"}, {"cloud.link_mode", "on_demand"}}},
      {R"({"cloud_link":"realtime"})", {{"cloud.link_tier", "realtime"}, {"cloud.link_mode", "always"}}},
      {R"({"cloud_link":"Realtime","cloud_link_mode":"on_demand"})",
       {{"cloud.link_tier", "periodic"}, {"cloud.link_mode", ""}}},
      {R"({"claimed":false})", {{"entitlement.claimed", "false"}}},
      {R"({"claimed":true})", {{"entitlement.claimed", "true"}}},
      {"{}", {{"entitlement.last_confirmed_at", "2026-12-19T09:00:00Z"}}},
  };
  for (const auto& c : cases) {
    auto b = Block::Decode(c.block);
    ASSERT_TRUE(b) << c.block;
    auto values = b->Values(kNow);
    for (const auto& [k, v] : c.want) {
      // The key is asserted first because values[k] would insert an empty entry for a missing key,
      // and a wanted "" would then pass wrongly.
      ASSERT_TRUE(values.count(k)) << c.block << " " << k;
      EXPECT_EQ(values[k], v) << c.block << " " << k;
    }
  }
  // A claimed flag the cloud does not give leaves the cached one alone.
  for (const char* block : {R"({"claimed":null})", "{}", R"({"claimed":"yes"})"}) {
    // The key has to be absent, not empty: an empty value would overwrite the cached flag when the
    // map is stored.
    EXPECT_EQ(Block::Decode(block)->Values(kNow).count("entitlement.claimed"), 0u) << block;
  }
  // Valid JSON that is not an object is refused just like text that does not parse.
  EXPECT_FALSE(Block::Decode("[1]"));
  EXPECT_FALSE(Block::Decode("not json"));
}

// Each test gets its own database, so values put by one are not seen by another.
class RelayedAccessors : public ::testing::Test {
 protected:
  void Put(std::string_view k, std::string_view v) { ASSERT_TRUE(settings_.Set(ctx_, k, v)); }
  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  // Built from fx_, so it must stay declared after it; members are initialised in the order of
  // declaration.
  DBSettings settings_{fx_->db()};
};

TEST_F(RelayedAccessors, ANewTillAnswersTheDefaultsAndStoredValuesAreReadAsWritten) {
  EXPECT_EQ(StoreClaimed(ctx_, settings_), std::pair(false, false));
  EXPECT_EQ(ShopCurrency(ctx_, settings_), std::pair(std::string(), false));
  EXPECT_EQ(CatalogMaster(ctx_, settings_), "till");
  EXPECT_EQ(CloudLink(ctx_, settings_), std::pair(std::string("periodic"), std::string()));
  Put("entitlement.claimed", "true");
  // The claimed flag alone is not enough, since no confirmation time has been stored.
  EXPECT_FALSE(ReadCached(ctx_, settings_)) << "never took a block";

  Put("entitlement.claimed", "TRUE");
  // Only the exact lower-case text is known, so the second value drops back to false as well.
  EXPECT_EQ(StoreClaimed(ctx_, settings_), std::pair(false, false));
  Put("cloud.link_tier", " realtime ");
  Put("cloud.link_mode", "on_demand ");
  // Tier and mode are trimmed before they are compared, unlike the catalogue master below, where "
  // cloud " falls back to "till".
  EXPECT_EQ(CloudLink(ctx_, settings_), std::pair(std::string("realtime"), std::string("on_demand")));
  Put("entitlement.catalog_master", " cloud ");
  EXPECT_EQ(CatalogMaster(ctx_, settings_), "till");
  Put("entitlement.shop_currency", " chf");
  // The currency is trimmed and upper-cased on reading, so " chf" is found as CHF.
  EXPECT_EQ(ShopCurrency(ctx_, settings_), std::pair(std::string("CHF"), true));

  Put("entitlement.claimed", "false");
  Put("entitlement.last_confirmed_at", " 2026-12-19T09:00:00Z ");
  auto cached = ReadCached(ctx_, settings_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->LastConfirmedAt, "2026-12-19T09:00:00Z");
  // A known false must arrive as false and not as an empty optional, which would mean unknown.
  EXPECT_EQ(cached->Claimed, false);
}

// 11:00 at two hours ahead of UTC is stored as 09:00Z, the form a replica's own confirmation times
// have.
TEST(RelayedValues, AReplicaRewritesTheMainTillsTimeInUTC) {
  auto v = RelayValues({.LastConfirmedAt = "2026-12-19T11:00:00+02:00", .Claimed = true});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::map<std::string, std::string>{{"entitlement.last_confirmed_at", "2026-12-19T09:00:00Z"},
                                                    {"entitlement.claimed", "true"}}));
  // The error quotes the text it was given, so the log shows what the main till sent.
  auto bad = RelayValues({.LastConfirmedAt = "yesterday"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("entitlement: relayed last_confirmed_at \"yesterday\""), std::string::npos);
}

}  // namespace
}  // namespace cv::enroll
