/*
 * Checks the link and outbox repositories against real SQLite databases, writing through the
 * repositories or plain SQL and reading back through the repositories or straight from the tables.
 * Marks in cloud_outbox come mostly from database triggers that fire on catalogue writes, so the
 * order of setup matters: rows inserted before entitlement.catalog_master is set to 'cloud' leave
 * no mark. Tests that follow one story use the fixture's DB(), while the table-driven ones make a
 * fresh database per case so that no row leaks into the next.
 */
#include <gtest/gtest.h>

#include "internal/cloud/link_repo.h"
#include "internal/cloud/outbox_repo.h"
#include "internal/db/db.h"
#include "internal/dbtest/store_test.h"

namespace cv::cloud {
namespace {

// The repositories get their context and querier on each call, so the same two members also serve
// the separate databases that the table-driven tests create.
class LinkTest : public dbtest::StoreTest {
 protected:
  CloudLinkRepo links_;
  CloudOutboxRepo outbox_;
};

TEST_F(LinkTest, UpsertMovesTheLinkButKeepsItsBaseAndEcho) {
  ASSERT_TRUE(links_.Upsert(ctx_, DB(), "item", "c1", "item-1", 3, 1));
  ASSERT_TRUE(links_.SetBase(ctx_, DB(), "item", "c1", R"({"name":"x"})"));
  ASSERT_TRUE(links_.SetEcho(ctx_, DB(), "item", "c1", 4));
  ASSERT_TRUE(links_.Upsert(ctx_, DB(), "item", "c1", "item-2", 5, 2));
  auto st = links_.State(ctx_, DB(), "item", "c1");
  ASSERT_TRUE(st && st->found);
  // The second Upsert hit the same entity and cloud id, so item-1/3/1 became item-2/5/2 in place.
  // The base and the echo version 4 were set between the two calls and must survive, because the
  // conflict clause does not list them.
  EXPECT_EQ(st->value.Link, (CloudLink{"item", "c1", "item-2", 5, 2}));
  EXPECT_EQ(st->value.Base, R"({"name":"x"})");
  EXPECT_EQ(st->value.EchoVersion, 4);

  auto missing = links_.LocalID(ctx_, DB(), "item", "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);

  // Each tuple leaves a different one of the three keys empty. The check runs before the
  // statement, so the count below still finds just the link made at the start.
  for (auto [e, c, l] : {std::tuple{"", "c", "l"}, {"item", "", "l"}, {"item", "c2", ""}}) {
    auto bad = links_.Upsert(ctx_, DB(), e, c, l, 1, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "cloud link: entity, cloud_id and local_id are required");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_links"), 1);
}

TEST_F(LinkTest, HeldByOtherStaleAndBarcodeLinks) {
  ASSERT_TRUE(links_.Upsert(ctx_, DB(), "item", "c1", "item-1", 1, 0));
  // The link c1 itself holds item-1, so asking on behalf of c1 finds no other holder. Asking for
  // c9 finds c1.
  EXPECT_FALSE(*links_.HeldByOther(ctx_, DB(), "item", "item-1", "c1"));
  EXPECT_TRUE(*links_.HeldByOther(ctx_, DB(), "item", "item-1", "c9"));

  // Generations 0 to 6 give links on both sides of the limit 5. The comparison is strict, so g0 to
  // g4 are stale and g5 and g6 are not; item/c1 has generation 0 and joins them. Sorting by entity
  // first puts the categories ahead of the item, although the item was linked earlier.
  for (int gen = 0; gen < 7; ++gen) {
    ASSERT_TRUE(links_.Upsert(ctx_, DB(), "category", "g" + std::to_string(gen), "x", 1, gen));
  }
  auto stale = links_.Stale(ctx_, DB(), 5, 100);
  ASSERT_TRUE(stale);
  std::vector<std::string> ids;
  for (auto& l : *stale) ids.push_back(l.Entity + "/" + l.CloudID);
  EXPECT_EQ(ids, (std::vector<std::string>{"category/g0", "category/g1", "category/g2", "category/g3", "category/g4",
                                           "item/c1"}));

  // The prefix searched for is "item:a1:". b2 differs from it at the eighth byte, '0' instead of
  // ':', and b3 starts with another word, so b1 alone matches.
  ASSERT_TRUE(links_.Upsert(ctx_, DB(), "item_barcode", "b1", "item:a1:123", 1, 0));
  ASSERT_TRUE(links_.Upsert(ctx_, DB(), "item_barcode", "b2", "item:a10:123", 1, 0));
  ASSERT_TRUE(links_.Upsert(ctx_, DB(), "item_barcode", "b3", "variant:a1:9", 1, 0));
  auto bl = links_.ItemBarcodeLinks(ctx_, DB(), "item_barcode", "a1");
  ASSERT_TRUE(bl);
  ASSERT_EQ(bl->size(), 1u);
  EXPECT_EQ((*bl)[0].LocalID, "item:a1:123");

  // An empty base is stored as NULL, which puts b1 back among the links without a base. b2 and b3
  // never got one, and all three have version 1, so the count is 3.
  ASSERT_TRUE(links_.SetBase(ctx_, DB(), "item_barcode", "b1", ""));
  EXPECT_EQ(Text("SELECT base FROM cloud_links WHERE cloud_id = 'b1'"), "(null)");
  auto without = links_.LinksWithoutBase(ctx_, DB(), "item_barcode", "", 10);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->size(), 3u);
}

TEST_F(LinkTest, RetiredAndFailuresKeepOneRowEach) {
  ASSERT_TRUE(links_.RecordRetired(ctx_, DB(), "option_set", "os1", "c1"));
  // The conflict key is entity and local id, so the second record replaces c1 with c2 instead of
  // adding a row.
  ASSERT_TRUE(links_.RecordRetired(ctx_, DB(), "option_set", "os1", "c2"));
  auto r = links_.Retired(ctx_, DB(), "option_set");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<CloudRetired>{{"os1", "c2"}}));

  ASSERT_TRUE(links_.RecordFailure(ctx_, DB(), "item", "c1", 1, "bad price"));
  // Backdating the first refusal proves that a repeated one renews the time: if it did not, c1
  // would stay in 2020 and sort after c2. Should c1 and c2 then get equal times, the cloud id
  // breaks the tie and c1 still comes first.
  Exec("UPDATE cloud_apply_failures SET at = '2020-01-01T00:00:00Z'");
  ASSERT_TRUE(links_.RecordFailure(ctx_, DB(), "item", "c2", 1, "x"));
  ASSERT_TRUE(links_.RecordFailure(ctx_, DB(), "item", "c1", 2, "no tax code"));
  auto f = links_.ListFailures(ctx_, DB(), 10);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[0].CloudID, "c1");  // its newer refusal makes it the newest
  EXPECT_EQ((*f)[0].Version, 2);
  EXPECT_EQ((*f)[0].Reason, "no tax code");
}

TEST_F(LinkTest, AdoptableSeedTaxCode) {
  // Each of the last three cases fails one condition of the lookup: the exact name, the absence of
  // a link to the local id, or membership in the fixed list of seeded ids.
  struct Case {
    const char* name;
    const char* setup;
    const char* ask;
    const char* want;  // "" for not found
  } cases[] = {
      {"the seeded standard rate", "", "Standard VAT", "tax_std"},
      {"letter case differs", "", "standard vat", ""},
      {"already linked", "INSERT INTO cloud_links (entity, cloud_id, local_id, version, updated_at) "
                         "VALUES ('tax_code', 'x', 'tax_std', 1, 'now')",
       "Standard VAT", ""},
      {"not a seeded id", "INSERT INTO tax_codes (id, name, rate_basis_points) VALUES ('t9', 'Special', 100)",
       "Special", ""},
  };
  // A database per case matters here, since the link inserted by "already linked" would make
  // tax_std unavailable to a later case.
  for (const Case& c : cases) {
    auto fx = dbtest::FreshDB::MustMake();
    if (*c.setup) {
      ASSERT_TRUE(fx->db().Exec(ctx_, c.setup));
    }
    auto got = links_.AdoptableSeedTaxCode(ctx_, fx->db(), "tax_code", c.ask);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->found ? got->value : "", c.want) << c.name;
  }
}

// The triggers mark only on a main till whose catalogue the cloud masters,
// and not while the cloud's own rows are applied.
TEST_F(LinkTest, TriggersMarkOnlyWhenTheCloudMastersAMainTill) {
  // A wanted count of 1 also shows that the insert and the two updates below share one mark. The
  // "adopting" mode marks just as "cloud" does, and a primary URL of a single blank counts as no
  // primary at all.
  struct Case {
    const char* mode;     // nullptr: no setting
    const char* primary;  // nullptr: no setting
    bool suppressed;
    int64_t want;
  } cases[] = {
      {nullptr, nullptr, false, 0}, {"till", nullptr, false, 0},    {"cloud", nullptr, false, 1},
      {"adopting", " ", false, 1},  {"cloud", "https://main", false, 0}, {"cloud", nullptr, true, 0},
  };
  for (const Case& c : cases) {
    auto fx = dbtest::FreshDB::MustMake();
    auto& d = fx->db();
    if (c.mode) {
      ASSERT_TRUE(d.Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('entitlement.catalog_master', ?)", c.mode));
    }
    if (c.primary) {
      ASSERT_TRUE(d.Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('sync.primary_url', ?)", c.primary));
    }
    auto tx = d.Begin(ctx_);
    ASSERT_TRUE(tx);
    // Suppression is switched on and off inside the same transaction as the writes it covers, so
    // the commit leaves no suppress row behind to silence later edits.
    if (c.suppressed) {
      ASSERT_TRUE(outbox_.Suppress(ctx_, *tx));
    }
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO items (id, name, base_price) VALUES ('a', 'A', 1)"));
    ASSERT_TRUE(tx->Exec(ctx_, "UPDATE items SET name = 'B' WHERE id = 'a'"));
    ASSERT_TRUE(tx->Exec(ctx_, "UPDATE items SET icon = 'cup' WHERE id = 'a'"));
    if (c.suppressed) {
      ASSERT_TRUE(outbox_.Unsuppress(ctx_, *tx));
    }
    ASSERT_TRUE(tx->Commit());
    auto counts = outbox_.Counts(ctx_, d);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->open, c.want) << (c.mode ? c.mode : "-") << " " << (c.primary ? c.primary : "-");
  }
}

// Each watched write leaves one open mark of its row; repeated edits share it
// and keep the time of the first.
TEST_F(LinkTest, EveryWatchedWriteMarksItsRow) {
  // The table pairs watched columns with unwatched ones: a changed color leaves no mark on items
  // or categories, while a changed icon does. Deletes mark too, so a mark can name a row that no
  // longer exists. A new barcode marks the item it belongs to, not itself.
  struct Case {
    const char* write;
    const char* want;  // entity/local id of the marks, in id order; "" for none
  } cases[] = {
      {"UPDATE items SET is_weighed = 1 WHERE id = 'item-1'", "item/item-1"},
      {"UPDATE items SET age_restricted = 1 WHERE id = 'item-1'", "item/item-1"},
      {"UPDATE items SET net_quantity_unit = 'g' WHERE id = 'item-1'", "item/item-1"},
      {"UPDATE items SET color = 'red' WHERE id = 'item-1'", ""},
      {"DELETE FROM items WHERE id = 'item-1'", "item/item-1"},
      {"INSERT INTO categories (id, name) VALUES ('cat-9', 'Nine')", "category/cat-9"},
      {"UPDATE categories SET sort_order = 4 WHERE id = 'cat-1'", "category/cat-1"},
      {"UPDATE categories SET icon = 'cup' WHERE id = 'cat-1'", "category/cat-1"},
      {"UPDATE categories SET color = 'red' WHERE id = 'cat-1'", ""},
      {"DELETE FROM categories WHERE id = 'cat-1'", "category/cat-1"},
      {"INSERT INTO tax_codes (id, name, rate_basis_points) VALUES ('t9', 'Nine', 900)", "tax_code/t9"},
      {"UPDATE tax_codes SET takeaway_rate_basis_points = 500 WHERE id = 'tax_std'", "tax_code/tax_std"},
      {"DELETE FROM tax_codes WHERE id = 'tax_zero'", "tax_code/tax_zero"},
      {"INSERT INTO item_barcodes (barcode, item_id) VALUES ('77', 'item-1')", "item/item-1"},
  };
  for (const Case& c : cases) {
    auto fx = dbtest::FreshDB::MustMake();
    auto& d = fx->db();
    // The item and the category go in before the setting, while the triggers are still idle. With
    // the setting first, their own inserts would leave marks and spoil the comparison.
    ASSERT_TRUE(d.Exec(ctx_, "INSERT INTO items (id, name, base_price) VALUES ('item-1', 'One', 1)"));
    ASSERT_TRUE(d.Exec(ctx_, "INSERT INTO categories (id, name) VALUES ('cat-1', 'One')"));
    ASSERT_TRUE(d.Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('entitlement.catalog_master', 'cloud')"));
    ASSERT_TRUE(d.Exec(ctx_, c.write)) << c.write;
    std::string got;
    // The inner query fixes the order of the marks before they are joined. group_concat gives NULL
    // over no rows, hence the COALESCE to the empty string that the cases use for none.
    ASSERT_TRUE(d.QueryRow(ctx_, "SELECT COALESCE(group_concat(entity || '/' || local_id, ','), '') "
                                 "FROM (SELECT entity, local_id FROM cloud_outbox ORDER BY id)")
                    .Scan(got));
    EXPECT_EQ(got, c.want) << c.write;
  }

  Exec("INSERT INTO settings (key, value) VALUES ('entitlement.catalog_master', 'cloud')");
  Exec("UPDATE items SET name = 'A' WHERE id = 'item-1'");
  // The old time makes a refresh visible: had either of the next two edits replaced the mark or
  // its created_at, the result would not be one row from 2020.
  Exec("UPDATE cloud_outbox SET created_at = '2020-01-01T00:00:00Z'");
  Exec("UPDATE items SET name = 'B' WHERE id = 'item-1'");
  Exec("UPDATE items SET base_price = 5 WHERE id = 'item-1'");
  EXPECT_EQ(Text("SELECT COUNT(*) || ' ' || MIN(created_at) FROM cloud_outbox"), "1 2020-01-01T00:00:00Z");
}

TEST_F(LinkTest, BarcodeMovesMarkBothItemsAndSymbologyAloneNothing) {
  Exec("INSERT INTO items (id, name, base_price) VALUES ('item-2', 'Two', 1)");
  Exec("INSERT INTO item_barcodes (barcode, item_id) VALUES ('123', 'item-1')");
  Exec("INSERT INTO settings (key, value) VALUES ('entitlement.catalog_master', 'cloud')");
  // The barcode was inserted before the setting, so the outbox is still empty here, and changing
  // barcode_type by itself must keep it so.
  Exec("UPDATE item_barcodes SET barcode_type = 'UPCA'");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_outbox"), 0);
  // Moving the barcode changes the barcode list of two items, so both the old owner and the new
  // one need a mark.
  Exec("UPDATE item_barcodes SET item_id = 'item-2'");
  EXPECT_EQ(Text("SELECT group_concat(local_id, ',') FROM (SELECT local_id FROM cloud_outbox ORDER BY local_id)"),
            "item-1,item-2");
}

TEST_F(LinkTest, SealingNumbersMarksInTurnAndNeverReopens) {
  Exec("INSERT INTO settings (key, value) VALUES ('entitlement.catalog_master', 'cloud')");
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(outbox_.EnsureOpenMark(ctx_, DB(), "item", id, "2026-01-01T00:00:00Z"));
  }
  auto open = outbox_.OpenMarks(ctx_, DB(), 0, 10);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 3u);
  // Sealing runs from the last mark to the first, so that numbering by sealing order differs from
  // id order: c gets 1, b gets 2 and a gets 3. SealedMarks must follow those numbers.
  for (auto it = open->rbegin(); it != open->rend(); ++it) {
    auto sealed = outbox_.Seal(ctx_, DB(), it->ID, "ch-" + it->LocalID, "{}", "2026-01-01T00:00:01Z");
    ASSERT_TRUE(sealed && *sealed);
  }
  // Sealing a mark a second time is not an error; it reports false, and the change id stays
  // "ch-a", as the order below shows.
  EXPECT_FALSE(*outbox_.Seal(ctx_, DB(), (*open)[0].ID, "again", "{}", "x"));
  auto sealed = outbox_.SealedMarks(ctx_, DB(), 10);
  ASSERT_TRUE(sealed);
  std::vector<std::string> order;
  for (auto& m : *sealed) order.push_back(m.ChangeID);
  EXPECT_EQ(order, (std::vector<std::string>{"ch-c", "ch-b", "ch-a"}));
  EXPECT_EQ(Text("SELECT group_concat(seal_seq) FROM (SELECT seal_seq FROM cloud_outbox ORDER BY seal_seq)"), "1,2,3");

  // An edit of a row whose mark is in flight opens a second mark beside it.
  Exec("INSERT INTO items (id, name, base_price) VALUES ('c', 'C', 1)");
  // The mark for c was sealed above, so the insert cannot reuse it and opens a new one. Both now
  // exist for the same row: the open mark has an empty SealedAt, and HasSealedMark still finds the
  // earlier one.
  auto mark = outbox_.OpenMarkFor(ctx_, DB(), "item", "c");
  ASSERT_TRUE(mark && mark->found);
  EXPECT_TRUE(mark->value.SealedAt.empty());
  EXPECT_TRUE(*outbox_.HasSealedMark(ctx_, DB(), "item", "c"));
  EXPECT_FALSE(*outbox_.HasMark(ctx_, DB(), "item", "zzz"));
}

TEST_F(LinkTest, SuppressNeedsATransactionAndAStaleRowIsCleared) {
  // DB() is not a transaction, so Suppress refuses it. The row inserted by hand below plays one
  // that was left committed; ClearStaleSuppress answers true when it had something to remove and
  // false when it did not.
  EXPECT_FALSE(outbox_.Suppress(ctx_, DB()));
  EXPECT_FALSE(*outbox_.ClearStaleSuppress(ctx_, DB()));
  Exec("INSERT INTO cloud_outbox_suppress (one) VALUES (1)");
  EXPECT_TRUE(*outbox_.ClearStaleSuppress(ctx_, DB()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_outbox_suppress"), 0);
}

TEST_F(LinkTest, PromotedIconsAreMarkedOnceAndSeededIntoBases) {
  Exec("INSERT INTO settings (key, value) VALUES ('entitlement.catalog_master', 'cloud')");
  Exec("INSERT INTO items (id, name, base_price, icon) VALUES ('iconic', 'I', 1, 'cup'), ('same', 'S', 1, 'tea')");
  // The setting is already on, so inserting the two items left marks. They are removed to let the
  // count show just what MarkUnsentPromotedFields adds.
  Exec("DELETE FROM cloud_outbox");
  Exec("INSERT INTO cloud_links (entity, cloud_id, local_id, version, updated_at, base) VALUES "
       "('item', 'c1', 'iconic', 1, 'x', '{\"name\":\"I\"}'), ('item', 'c2', 'same', 1, 'x', '{\"icon\":\"tea\"}'), "
       "('item', 'c3', 'item-1', 1, 'x', 'not json')");
  auto first = outbox_.MarkUnsentPromotedFields(ctx_, DB(), "2026-01-01T00:00:00Z");
  EXPECT_FALSE(first.err);
  // The base of iconic lacks an icon although the item has 'cup', so it is marked. The base of
  // same already holds 'tea', and the base of item-1 is not JSON and is left as it was.
  EXPECT_EQ(first.marks, 1);
  EXPECT_EQ(Text("SELECT local_id FROM cloud_outbox"), "iconic");
  EXPECT_EQ(Text("SELECT json_extract(base, '$.icon') FROM cloud_links WHERE cloud_id = 'c1'"), "");
  EXPECT_EQ(Text("SELECT base FROM cloud_links WHERE cloud_id = 'c3'"), "not json");
  // The first run put an icon key into the base of c1. The presence of that key, not its value,
  // stops a second mark, since 'cup' still differs from the seeded value.
  auto again = outbox_.MarkUnsentPromotedFields(ctx_, DB(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(again.marks, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_outbox"), 1);

  // In "till" mode nothing is marked, but the bases are still seeded.
  Exec("UPDATE settings SET value = 'till' WHERE key = 'entitlement.catalog_master'");
  Exec("DELETE FROM cloud_outbox");
  Exec("UPDATE cloud_links SET base = '{}' WHERE cloud_id = 'c1'");
  auto till = outbox_.MarkUnsentPromotedFields(ctx_, DB(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(till.marks, 0);
  EXPECT_EQ(Text("SELECT base FROM cloud_links WHERE cloud_id = 'c1'"), R"({"icon":""})");
}

TEST_F(LinkTest, PromoteReplicaWhoseSeedFailsKeepsTheSyncSettings) {
  Exec("INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'https://main.local')");
  // A link table the seeding cannot write makes the hook fail.
  Exec("CREATE TRIGGER block_links BEFORE UPDATE ON cloud_links BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  // The trigger blocks updates but not inserts, so this row goes in. Its base '{}' has no icon
  // key, which forces the seeding to update the link and run into the trigger.
  Exec("INSERT INTO cloud_links (entity, cloud_id, local_id, version, updated_at, base) "
       "VALUES ('item', 'c1', 'item-1', 1, 'x', '{}')");
  auto st = PromoteReplica(ctx_, DB());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("mark unsent promoted fields"), std::string::npos) << st.error();
  // A failed promotion must leave the primary URL in place. Once the trigger is gone the same call
  // succeeds, removes the setting and seeds the base.
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'sync.primary_url'"), "https://main.local");
  Exec("DROP TRIGGER block_links");
  ASSERT_TRUE(PromoteReplica(ctx_, DB()));
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'sync.primary_url'"), "(no row)");
  EXPECT_EQ(Text("SELECT base FROM cloud_links"), R"({"icon":""})");
}

TEST_F(LinkTest, OutboxValuesReadTheWatchedColumns) {
  Exec("UPDATE items SET net_quantity_value = 250, net_quantity_unit = 'g', icon = 'cup' WHERE id = 'item-1'");
  // The barcodes are inserted as 9, 5, 1 so that the expected 5, 1, 9 cannot be insertion order:
  // the primary one comes first, then the others by barcode.
  Exec("INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES ('9', 'item-1', 0), ('5', 'item-1', 1), "
       "('1', 'item-1', 0)");
  auto v = outbox_.OutboxItemValues(ctx_, DB(), "item-1");
  ASSERT_TRUE(v && v->found);
  EXPECT_EQ(v->value.item.NetQuantityValue, 250);
  EXPECT_EQ(v->value.item.NetQuantityUnit, "g");
  EXPECT_EQ(v->value.item.Icon, "cup");
  std::vector<std::string> keys;
  for (auto& b : v->value.barcodes) keys.push_back(b.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"5", "1", "9"}));
  auto tax = outbox_.OutboxTaxCodeValues(ctx_, DB(), "tax_red");
  ASSERT_TRUE(tax && tax->found);
  // No setup touches tax_red, so these are its seeded values: 500 basis points and no takeaway
  // rate, which reads as an empty optional and not as 0.
  EXPECT_EQ(tax->value.RateBP, 500);
  EXPECT_FALSE(tax->value.TakeawayBP);
  EXPECT_FALSE(outbox_.OutboxCategoryValues(ctx_, DB(), "none")->found);
}

}  // namespace
}  // namespace cv::cloud
