/*
 * Tests the admin bundle against a test database: rows go in through plain SQL, and each test then
 * looks at the dump, its fingerprint or the generation counter. The generation only tells the
 * repository when its cached dump is stale, while the fingerprint follows the content, so the two
 * may move separately. One repository serves a whole test, so later reads in a test also exercise
 * its cache.
 */
#include "internal/syncstore/admin_bundle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/dbtest/store_test.h"

namespace cv::syncstore {
namespace {

using nlohmann::json;

class AdminBundleTest : public dbtest::StoreTest {
 protected:
  // A failed dump is reported here and gives a null json, so the caller's own checks fail rather
  // than the parse.
  json Tables() {
    auto d = repo_.DumpAdmin(ctx_);
    EXPECT_TRUE(d) << d.error();
    return d ? json::parse((*d)->tables_json) : json();
  }
  // An unreadable generation gives -1. Two such reads would compare equal, so a test also needs a
  // check that the number rises.
  int64_t Gen() { return repo_.adminGeneration(ctx_).value_or(-1); }
  SyncAdminRepo repo_{DB()};
};

TEST_F(AdminBundleTest, CarriesTheShopsDataAndNothingOfOneTill) {
  Exec("INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'http://x'), ('theme', 'dark'), "
       "('marketplace.token', 't'), ('tour.done.sale', '2026-01-01T00:00:00Z'), ('store.greeting', 'Hi')");
  Exec("INSERT INTO tills (id, name, bearer_hash, last_seen_at, role) VALUES ('t1', 'Bar', 'secret-hash', "
       "'2026-01-01T00:00:00Z', 'additional')");
  Exec("INSERT INTO kitchen_stations (id, name, printer_address) VALUES ('k1', 'Grill', "
       "'tcp://10.0.0.9:9100')");
  json t = Tables();
  // Counted before any lookup, because operator[] on a mutable json object adds a missing member
  // and would change the size.
  EXPECT_EQ(t.size(), 38u);
  EXPECT_TRUE(t["brands"].is_array());
  std::set<std::string> keys;
  for (const auto& row : t["settings"]) keys.insert(row["key"]);
  for (const char* gone : {"sync.primary_url", "theme", "marketplace.token"}) EXPECT_FALSE(keys.contains(gone)) << gone;
  EXPECT_TRUE(keys.contains("tour.done.sale"));
  EXPECT_TRUE(keys.contains("store.greeting"));
  // The inserts leave updated_at out, yet each value must end in Z, the UTC mark of an RFC 3339
  // time.
  for (const auto& row : t["settings"]) EXPECT_EQ(row["updated_at"].get<std::string>().back(), 'Z') << row.dump();
  ASSERT_EQ(t["tills"].size(), 1u);
  EXPECT_EQ(t["tills"][0]["name"], "Bar");
  EXPECT_FALSE(t["tills"][0].contains("bearer_hash"));
  EXPECT_FALSE(t["tills"][0].contains("last_seen_at"));
  EXPECT_FALSE(t["kitchen_stations"][0].contains("printer_address"));
  EXPECT_EQ(t["items"][0]["base_price"], 100);  // integers stay integers
}

TEST_F(AdminBundleTest, FingerprintFollowsTheGenerationOnly) {
  Exec("INSERT INTO tills (id, name, role) VALUES ('t1', 'Bar', 'additional')");
  const std::string first = repo_.AdminFingerprint(ctx_).value();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  const int64_t gen = Gen();
  // A till's contact moves nothing.
  Exec("UPDATE tills SET last_seen_at = '2026-03-01T00:00:00Z' WHERE id = 't1'");
  EXPECT_EQ(Gen(), gen);
  EXPECT_EQ(repo_.AdminFingerprint(ctx_).value(), first);
  // A till-local setting moves the generation, not the state.
  Exec("INSERT INTO settings (key, value) VALUES ('display.mode', 'register')");
  // The counter may move for a row the bundle leaves out. That costs a fresh dump, which must come
  // to the same fingerprint.
  EXPECT_GT(Gen(), gen);
  EXPECT_EQ(repo_.AdminFingerprint(ctx_).value(), first);
  // A new value of its own (and across a restart) names the same state.
  EXPECT_EQ(SyncAdminRepo(DB()).AdminFingerprint(ctx_).value(), first);
  Exec("UPDATE tills SET name = 'Back bar' WHERE id = 't1'");
  EXPECT_NE(repo_.AdminFingerprint(ctx_).value(), first);
  Exec("INSERT INTO brands (id, name) VALUES ('b1', 'Acme')");
  const std::string with_brand = repo_.AdminFingerprint(ctx_).value();
  // Without the generation row every call dumps afresh, and still right.
  Exec("DELETE FROM sync_admin_version");
  // The update follows the delete, so a cached dump served here would still say Acme and match
  // with_brand.
  Exec("UPDATE brands SET name = 'Acme Ltd' WHERE id = 'b1'");
  EXPECT_NE(repo_.AdminFingerprint(ctx_).value(), with_brand);
}

// The pulling till checks the fingerprint over the JSON library's compact
// encoding of what it received: the dump is written as that encoding exactly,
// whatever the values hold.
TEST_F(AdminBundleTest, DumpIsTheJsonLibrarysOwnEncoding) {
  // Covers quotes, a backslash, a newline, a tab, the control character 1, a two-byte letter and a
  // lone byte ff, which is not valid UTF-8.
  Exec(R"sql(INSERT INTO items (id, name, base_price, cost_price, description) VALUES ('i1', 'Tea "Earl" \ grey',
             100, 1.5, 'line' || char(10) || 'next' || char(9, 1) || ' café ' || CAST(x'ff' AS TEXT)))sql");
  Exec("INSERT INTO settings (key, value) VALUES ('store.logo', x'00ff10')");
  auto d = repo_.DumpAdmin(ctx_);
  ASSERT_TRUE(d) << d.error();
  const std::string& text = (*d)->tables_json;
  // The library keeps object members sorted, so parsing and dumping again also proves the member
  // order, not just the escapes and number formats.
  EXPECT_EQ(json::parse(text).dump(-1, ' ', false, json::error_handler_t::replace), text);
  const json tables = json::parse(text);
  json item;
  for (const json& row : tables["items"]) {
    if (row["id"] == "i1") item = row;
  }
  EXPECT_EQ(item["name"], R"(Tea "Earl" \ grey)");
  EXPECT_EQ(item["cost_price"], 1.5);
  // The invalid byte arrives as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(item["description"], "line\nnext\t\x01 café \xEF\xBF\xBD");
}

}  // namespace
}  // namespace cv::syncstore
