/*
 * Runs the admin sync between two databases and checks what the following till holds afterwards.
 * The fixture seeds both alike; a test then edits one or both with Run, calls Pull, which dumps
 * main_ and applies the JSON to till_, and reads the outcome back with Text. Nothing is reset
 * between the pulls of one test, so later steps build on the rows left by earlier ones. Two steps
 * bypass Pull and hand the apply a bundle written by hand: one with a setting shipped twice, one
 * that the main till must refuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/settings/replica.h"
#include "internal/syncstore/admin_bundle.h"

namespace cv::syncstore {
namespace {

// The main till's data, and a till that follows it.
class AdminApply : public ::testing::Test {
 public:
  void SetUp() override {
    // Both sides start from the same items and users, so a difference seen after a pull comes from
    // what the test changed.
    for (db::DB* d : {&main_->db(), &till_->db()}) {
      Run(*d, "INSERT INTO items (id, name, sku, base_price) VALUES ('a', 'Apple', 'S1', 100), ('b', 'Bean', 'S2', 200)");
      Run(*d, "INSERT INTO users (id, username, display_name, role) VALUES ('u1', 'ann', 'Ann', 'cashier'), "
              "('u2', 'bob', 'Bob', 'cashier')");
      Run(*d, "INSERT INTO settings (key, value) VALUES ('theme', 'own')");
    }
    Run(till_->db(), "INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'http://10.0.0.2:8080')");
    // The theme must differ between the two sides: were it equal, a pull that wrongly copied it
    // would go unnoticed.
    Run(main_->db(), "UPDATE settings SET value = 'main' WHERE key = 'theme'");
  }
  // ASSERT_TRUE returns from Run only, not from the test that called it. A failed statement marks
  // the test as failed and prints its SQL, but the lines after the call still run.
  static void Run(db::DB& d, std::string_view sql) {
    auto r = d.Exec(Context(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // Folds each outcome into one string to compare: a NULL column gives "(null)", and a query that
  // yields no row or fails gives "(no row)". Only the first column can be read, which is why the
  // queries glue several values together with || or group_concat.
  std::string Text(db::DB& d, std::string_view sql) {
    std::optional<std::string> v;
    auto st = d.QueryRow(ctx_, sql).Scan(v);
    return st ? v.value_or("(null)") : "(no row)";
  }
  // One full sync round. The apply gets only the JSON text, not the fingerprint, and its list of
  // ids is handed on; the customer test reads that list, while the others look just at success or
  // failure.
  Result<std::vector<std::string>> Pull() {
    auto dump = SyncAdminRepo(main_->db()).DumpAdmin(ctx_);
    if (!dump) return Fail(dump.error());
    return SyncAdminRepo(till_->db()).ApplyAdminWithResult(ctx_, (*dump)->tables_json);
  }
  Context ctx_;
  // GoogleTest builds a new fixture object for each TEST_F, so these initialisers give every test
  // two databases of its own, ready before SetUp runs.
  std::unique_ptr<dbtest::FreshDB> main_ = dbtest::FreshDB::MustMake();
  std::unique_ptr<dbtest::FreshDB> till_ = dbtest::FreshDB::MustMake();
};

// The cases run in order on one pair of databases with a pull after each, so moving or removing
// one can change what a later one finds. The closing checks rely on item h from the second case.
TEST_F(AdminApply, MakesTheTillsCopyEqualToTheMainTills) {
  struct Case {
    const char* name;
    std::function<void(AdminApply&)> change;  // on both tills' data before the pull
    std::string query;                        // on the till after it
    std::string want;
  };
  const Case cases[] = {
      {"a row only this till had is pruned",
       [](AdminApply& t) { t.Run(t.till_->db(), "INSERT INTO items (id, name, sku, base_price) VALUES ('x', 'X', 'SX', 1)"); },
       "SELECT COUNT(*) FROM items WHERE id = 'x'", "0"},
      {"a pruned row local history refers to is retired in place",
       [](AdminApply& t) {
         t.Run(t.till_->db(), "INSERT INTO items (id, name, sku, base_price) VALUES ('h', 'Hist', 'SH', 1)");
         t.Run(t.till_->db(), "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s1', 'R1', 1, 1)");
         // This line makes the difference from the first case: because l1 points at h, the item
         // can't just be deleted. It stays with is_active 0, and its SKU becomes the old one plus
         // "~" and the id, so SH turns into SH~h.
         t.Run(t.till_->db(), "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, "
                              "unit_price, tax_rate_bp, tax_amount, total_before_tax, total_after_tax) VALUES ('l1', "
                              "'s1', 1, 'h', 'Hist', 1, 1, 0, 0, 1, 1)");
       },
       "SELECT is_active || ' ' || sku FROM items WHERE id = 'h'", "0 SH~h"},
      {"swapped SKUs apply in one go",
       [](AdminApply& t) {
         // The detour over 'T' keeps a and b from holding the same SKU at any moment on the main
         // till. The till sees only the end state and must get from S1,S2 to S2,S1 within a single
         // apply.
         t.Run(t.main_->db(), "UPDATE items SET sku = 'T' WHERE id = 'a'");
         t.Run(t.main_->db(), "UPDATE items SET sku = 'S1' WHERE id = 'b'");
         t.Run(t.main_->db(), "UPDATE items SET sku = 'S2' WHERE id = 'a'");
       },
       "SELECT group_concat(id || '=' || sku, ',') FROM (SELECT id, sku FROM items WHERE id IN ('a', 'b') ORDER BY id)",
       "a=S2,b=S1"},
      {"swapped usernames apply in one go",
       [](AdminApply& t) {
         // Same detour for the usernames: u1 steps aside to 'tmp' so that u2 can take 'ann' before
         // u1 takes 'bob'.
         t.Run(t.main_->db(), "UPDATE users SET username = 'tmp' WHERE id = 'u1'");
         t.Run(t.main_->db(), "UPDATE users SET username = 'ann' WHERE id = 'u2'");
         t.Run(t.main_->db(), "UPDATE users SET username = 'bob' WHERE id = 'u1'");
       },
       "SELECT group_concat(username, ',') FROM (SELECT username FROM users WHERE id IN ('u1', 'u2') ORDER BY id)",
       "bob,ann"},
      {"a BLOB setting comes as bytes",
       [](AdminApply& t) { t.Run(t.main_->db(), "INSERT INTO settings (key, value) VALUES ('shop.logo', X'00FF10')"); },
       "SELECT typeof(value) || ' ' || hex(value) FROM settings WHERE key = 'shop.logo'", "blob 00FF10"},
      {"global settings of a plug-in not installed here are left out",
       [](AdminApply& t) {
         t.Run(t.main_->db(), "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
                              "min_pos_version, api_version, published_at) VALUES ('p1', '1', 'P', 'wasm', 'x', 'u', "
                              "'h', '0', '1', 'now')");
         // Only the main till gets p1 here. Its global setting ps1 does travel in the bundle, so
         // the count of 0 shows that the applying side leaves it out.
         t.Run(t.main_->db(), "INSERT INTO plugins (id, name, version, entrypoint) VALUES ('p1', 'P', '1', 'x')");
         t.Run(t.main_->db(), "INSERT INTO plugin_settings (id, plugin_id, scope, key, value_json) VALUES ('ps1', 'p1', "
                              "'global', 'k', 'v')");
       },
       "SELECT COUNT(*) FROM plugin_settings", "0"},
      {"a global setting this till made itself on install gives way to the main till's",
       [](AdminApply& t) {
         // p1 runs on the main till since the case before.
         t.Run(t.till_->db(), "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, "
                              "sha256, min_pos_version, api_version, published_at) VALUES ('p1', '1', 'P', 'wasm', "
                              "'x', 'u', 'h', '0', '1', 'now')");
         // From here on p1 is installed on both sides, which lets its global settings through. ps1
         // of the case before is in the bundle too, hence the query's filter on api_token.
         t.Run(t.till_->db(), "INSERT INTO plugins (id, name, version, entrypoint) VALUES ('p1', 'P', '1', 'x')");
         t.Run(t.main_->db(), "INSERT INTO plugin_settings (id, plugin_id, scope, key, value_json) VALUES ('m-ps', "
                              "'p1', 'global', 'api_token', 'sealed:v1:main')");
         // Same plug-in, scope and key as m-ps but another id. Matching by id alone would leave
         // two rows for one setting; the wanted result has just m-ps with the main till's value.
         t.Run(t.till_->db(), "INSERT INTO plugin_settings (id, plugin_id, scope, key, value_json) VALUES ('t-ps', "
                              "'p1', 'global', 'api_token', '')");
       },
       "SELECT group_concat(id || '=' || value_json, ',') FROM plugin_settings WHERE key = 'api_token'",
       "m-ps=sealed:v1:main"},
      {"till-local settings stay the till's own", [](AdminApply&) {},
       "SELECT value FROM settings WHERE key = 'theme'", "own"},
      {"the main till's address stays", [](AdminApply&) {},
       "SELECT value FROM settings WHERE key = 'sync.primary_url'", "http://10.0.0.2:8080"},
      {"a price follows",
       [](AdminApply& t) { t.Run(t.main_->db(), "UPDATE items SET base_price = 150 WHERE id = 'a'"); },
       "SELECT typeof(base_price) || ' ' || base_price FROM items WHERE id = 'a'", "integer 150"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The change comes before the pull and the query after it; SCOPED_TRACE adds the case's name
    // to a failure, as all cases share these lines.
    c.change(*this);
    auto r = Pull();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(Text(till_->db(), c.query), c.want);
  }
  // An unchanged bundle writes nothing: the till's generation stands.
  const std::string gen = Text(till_->db(), "SELECT generation FROM sync_admin_version");
  // No case has changed the main till since the last pull, so this one brings the same data again.
  // An apply that rewrote equal rows would move the generation and fail the comparison below.
  ASSERT_TRUE(Pull());
  EXPECT_EQ(Text(till_->db(), "SELECT generation FROM sync_admin_version"), gen);
  // Item h has been absent from every bundle since it was retired. Its SKU must still carry one
  // suffix; retiring it anew on each pull would give SH~h~h.
  EXPECT_EQ(Text(till_->db(), "SELECT is_active || ' ' || sku FROM items WHERE id = 'h'"), "0 SH~h");
}

// What a plug-in keeps beside the bundle: global settings and fiscal
// register entries the main till dropped go, this till's own scopes and
// other keys stay; a variant left without any code gets a SKU.
TEST_F(AdminApply, PlugInRowsFollowAndCodelessVariantsGetASKU) {
  // g1 and fiscal_register:1 exist on both sides and must survive, which tells a targeted prune
  // from one that empties the tables.
  for (db::DB* d : {&main_->db(), &till_->db()}) {
    Run(*d, "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
            "min_pos_version, api_version, published_at) VALUES ('p1', '1', 'P', 'wasm', 'x', 'u', 'h', '0', '1', "
            "'now')");
    Run(*d, "INSERT INTO plugins (id, name, version, entrypoint) VALUES ('p1', 'P', '1', 'x')");
    Run(*d, "INSERT INTO plugin_settings (id, plugin_id, scope, key, value_json) VALUES ('g1', 'p1', 'global', "
            "'kept', '1')");
    Run(*d, "INSERT INTO plugin_storage (plugin_id, key, value) VALUES ('com.corvane.tax-de', 'fiscal_register:1', "
            "'r1')");
  }
  // g2 has the global scope and isn't on the main till, so it must go. t1 has the scope 'till' and
  // must stay, although the bundle doesn't name it either.
  Run(till_->db(), "INSERT INTO plugin_settings (id, plugin_id, scope, scope_id, key, value_json) VALUES "
                   "('g2', 'p1', 'global', NULL, 'dropped', '1'), ('t1', 'p1', 'till', 'here', 'own', '1')");
  // Both keys belong to the same plug-in and exist only here. The prefix decides:
  // fiscal_register:old goes, state stays.
  Run(till_->db(), "INSERT INTO plugin_storage (plugin_id, key, value) VALUES ('com.corvane.tax-de', "
                   "'fiscal_register:old', 'r0'), ('com.corvane.tax-de', 'state', 's')");
  // Three ways to lack a usable SKU: v1 has NULL, v2 has the "~id" ending that retiring leaves
  // behind, and v3 has an empty text.
  Run(main_->db(), "INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('v1', 'a', NULL, 'Big', 150), "
                   "('v2', 'a', 'V2~v2', 'Old', 150), ('v3', 'a', '', 'Coded', 150)");
  // The barcode is what sets v3 apart: it can be sold by that code, so no SKU is made up for it.
  Run(main_->db(), "INSERT INTO variant_barcodes (barcode, variant_id) VALUES ('4006381333931', 'v3')");
  auto r = Pull();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Text(till_->db(), "SELECT group_concat(id, ',') FROM (SELECT id FROM plugin_settings ORDER BY id)"),
            "g1,t1");
  EXPECT_EQ(Text(till_->db(), "SELECT group_concat(key, ',') FROM (SELECT key FROM plugin_storage ORDER BY key)"),
            "fiscal_register:1,state");
  // GLOB is case-sensitive and matches the whole value, so the SKU must be VAR- and exactly eight
  // digits from 0-9 or A-F. The test checks the shape, not a fixed value.
  EXPECT_EQ(Text(till_->db(), "SELECT COUNT(*) FROM item_variants WHERE id IN ('v1', 'v2') AND sku GLOB "
                              "'VAR-[0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]'"),
            "2");
  EXPECT_EQ(Text(till_->db(), "SELECT COALESCE(sku, 'null') FROM item_variants WHERE id = 'v3'"),
            Text(main_->db(), "SELECT COALESCE(sku, 'null') FROM item_variants WHERE id = 'v3'"))
      << "a variant with a barcode keeps what it has";

  // A main till from before one row per key ships a setting twice: the newer wins.
  auto twice = SyncAdminRepo(till_->db())
                   .ApplyAdminWithResult(ctx_, R"({"plugin_settings":[
      {"id":"d1","plugin_id":"p1","scope":"global","key":"k","value_json":"1","updated_at":"2026-01-02"},
      {"id":"d2","plugin_id":"p1","scope":"global","key":"k","value_json":"2","updated_at":"2026-01-01"}]})");
  // d1 is the newer row yet stands first, so a rule that lets the last row win would end with d2
  // and fail below.
  ASSERT_TRUE(twice) << twice.error();
  // The query takes in all global rows, so the single d1 also shows that g1 went, as this bundle
  // doesn't list it.
  EXPECT_EQ(Text(till_->db(), "SELECT group_concat(id || '=' || value_json, ',') FROM (SELECT id, value_json FROM "
                              "plugin_settings WHERE scope = 'global' ORDER BY id)"),
            "d1=1");
}

TEST_F(AdminApply, ErasedCustomersAndTheMainTillItself) {
  // c1 exists only on the till, c2 on both sides with different names, and c3 only on the main
  // till: one customer each to erase, update and insert.
  Run(till_->db(), "INSERT INTO customers (id, name, email) VALUES ('c1', 'Cleo', 'c@x'), ('c2', 'Dan', 'd@x')");
  Run(main_->db(), "INSERT INTO customers (id, name, email, phone) VALUES ('c2', 'Daniel Ortega', 'd@x', NULL), "
                   "('c3', 'Dana Whitfield', NULL, '0113 496 0555')");
  // The sale ties c1 to local history, so its row has to remain while the personal fields are
  // emptied.
  Run(till_->db(), "INSERT INTO sales (id, receipt_no, subtotal, total, customer_id) VALUES ('s1', 'R1', 1, 1, 'c1')");
  auto erased = Pull();
  ASSERT_TRUE(erased) << erased.error();
  // The apply reports the ids it erased; c2 and c3, changed or added by the same pull, must not be
  // among them.
  EXPECT_EQ(*erased, (std::vector<std::string>{"c1"}));
  // The brackets make an emptied name visible: "[]none" means the row is there with name '' and
  // email NULL, while a deleted row would read "(no row)".
  EXPECT_EQ(Text(till_->db(), "SELECT '[' || name || ']' || COALESCE(email, 'none') FROM customers WHERE id = 'c1'"),
            "[]none");
  // The customers' search index follows the sync's writes in the same statements.
  EXPECT_EQ(Text(till_->db(), "SELECT group_concat(customer_id || ':' || body, '|') FROM (SELECT r.customer_id, "
                              "replace(s.body, char(10), '/') AS body FROM customer_search s JOIN customer_search_rows r "
                              "ON r.n = s.rowid ORDER BY r.customer_id)"),
            "c1://|c2:daniel ortega//d@x|c3:dana whitfield/0113 496 0555/");
  EXPECT_EQ(Text(till_->db(), "SELECT r.customer_id FROM customer_search s JOIN customer_search_rows r "
                              "ON r.n = s.rowid WHERE s.body GLOB '*ortega*'"),
            "c2");
  // On the main till the apply changes nothing.
  auto refused = SyncAdminRepo(main_->db()).ApplyAdminWithResult(ctx_, R"({"items":[]})");
  // The bundle's item list is empty, so an apply that went ahead would prune a and b. The count of
  // 2 below proves that the refusal came before any such write.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), settings::ErrNotReplica));
  EXPECT_EQ(Text(main_->db(), "SELECT COUNT(*) FROM items"), "2");
}

// Rows of the four kinds once made on any till say so when they go: deleted
// or retired in place, each once; other tables' prunes stay quiet.
TEST_F(AdminApply, TheTillsOwnRegistersLocationsAndModifiersAreNoticedWhenPruned) {
  Run(till_->db(), "INSERT INTO registers (id, name) VALUES ('reg-own', 'Own till')");
  Run(till_->db(), "INSERT INTO stock_locations (id, name) VALUES ('loc-own', 'Back room')");
  // The movement gives loc-own a history, so it is retired where the other three rows are deleted.
  Run(till_->db(), "INSERT INTO stock_movements (id, item_id, location_id, type, quantity) VALUES "
                   "('m1', 'a', 'loc-own', 'adjustment', 2)");
  Run(till_->db(), "INSERT INTO item_modifier_groups (id, name) VALUES ('g-own', 'Sauce')");
  Run(till_->db(), "INSERT INTO item_modifier_options (id, group_id, name) VALUES ('o-own', 'g-own', 'Hot')");
  // An item is pruned as well but belongs to none of the four kinds; it would show up as a fifth
  // notice if the log were too talkative.
  Run(till_->db(), "INSERT INTO items (id, name, sku, base_price) VALUES ('x', 'X', 'SX', 1)");
  std::vector<std::string> notices;
  {
    dbtest::LogCapture log;
    ASSERT_TRUE(Pull());
    // Copied out before the block ends, because the capture is gone after it and a second one
    // starts further down.
    notices = log.Matching("sync pull: pruned pre-existing satellite-local");
  }
  // Both parts must be in the same log line, so a row paired with the wrong outcome doesn't pass.
  const auto has = [&](std::string_view table_row, std::string_view how) {
    return std::ranges::any_of(notices, [&](const std::string& l) {
      return l.find(table_row) != std::string::npos && l.find(how) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("registers row [reg-own]", "(hard-deleted, no history)"));
  EXPECT_TRUE(has("stock_locations row [loc-own]", "(retired in place, has history)"));
  EXPECT_TRUE(has("item_modifier_groups row [g-own]", "(hard-deleted, no history)"));
  EXPECT_TRUE(has("item_modifier_options row [o-own]", "(hard-deleted, no history)"));
  EXPECT_EQ(notices.size(), 4u) << ::testing::PrintToString(notices);
  EXPECT_EQ(Text(till_->db(), "SELECT is_active || ' ' || name FROM stock_locations WHERE id = 'loc-own'"),
            "0 Back room~loc-own");
  dbtest::LogCapture again;
  ASSERT_TRUE(Pull());
  // loc-own is still on the till and still absent from the bundle, but it is already retired, so a
  // second pull has nothing to report.
  EXPECT_TRUE(again.Matching("satellite-local").empty());
}

}  // namespace
}  // namespace cv::syncstore
