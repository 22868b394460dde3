// The push of the till's edits against the fake cloud: sealing against the
// bases, each kind of answer, echoes, edits on both sides, the bound on
// changes the cloud never settles, and the resync with its prune.
#include <gtest/gtest.h>

#include "internal/cloud/catalogsync/catalogsync_fixture_test.h"

namespace cv::catalogpull {
namespace {

// Starts from rows that came through a real pull, so each has a link and the category and item
// have bases for later edits to be compared with.
class PushTest : public CatalogSyncTest {
 protected:
  // A pulled item U(5) "Tea" (300) in category U(3) with barcode A.
  void SetUp() override {
    CatalogSyncTest::SetUp();
    // Fed in order of reference: the category, the item that names it, then the barcode that names
    // the item. Versions 1 to 3 are used up here.
    Feed(R("category", U(3), 1, {{"name", "Drinks"}, {"active", true}}));
    Feed(R("item", U(5), 2, {{"name", "Tea"}, {"price_minor", 300}, {"category_cloud_id", U(3)}}));
    Feed(R("item_barcode", U(8), 3, {{"barcode", "AAA1"}, {"item_cloud_id", U(5)}, {"is_primary", true}}));
    Pull();
    // Pulled rows must leave no marks, or the counts in the tests would include them.
    ASSERT_EQ(Marks(), 0);
  }
  // Counts from the first change the fake cloud received in the test, over all pushes. An index
  // past the end throws.
  json Change(size_t i) { return cloud_.CatalogChanges().at(i); }
  // Needs a base that is set: a NULL reads as "(null)", which does not parse as JSON.
  json Base(std::string_view kind, std::string_view cloud_id) {
    return json::parse(Text("SELECT base FROM cloud_links WHERE entity = ? AND cloud_id = ?", kind, cloud_id));
  }
  static json Reject(const json& c, const std::string& code) {
    return {{"change_id", c["change_id"]}, {"status", "rejected"}, {"code", code}};
  }
};

TEST_F(PushTest, AnAcceptedEditMovesTheBaseAndItsEchoIsPassedOver) {
  Exec("UPDATE items SET name = 'Chai' WHERE id = ?", U(5));
  ASSERT_EQ(Marks(), 1);
  PushResult r = PushNow();
  EXPECT_EQ(r.Sent, 1);
  EXPECT_EQ(r.Accepted, 1);
  EXPECT_EQ(r.Waiting, 0);
  json c = Change(0);
  EXPECT_EQ(c["op"], "update");
  EXPECT_EQ(c["cloud_id"], U(5));
  EXPECT_EQ(c["changed_fields"], json::array({"name"}));
  // The price stayed at 300, so it appears in neither before nor after.
  EXPECT_EQ(c["before"], json({{"name", "Tea"}}));
  EXPECT_EQ(c["after"], json({{"name", "Chai"}}));
  EXPECT_EQ(c["stale"], false);
  EXPECT_EQ(c["staff_id"], "");
  EXPECT_EQ(Base("item", U(5))["name"], "Chai");
  // The feed stood at version 3, so the accepted change became row 4. The pull below meets that
  // row and passes it over.
  EXPECT_EQ(Text("SELECT echo_version FROM cloud_links WHERE cloud_id = ?", U(5)), "4");
  EXPECT_EQ(Marks(), 0) << "the answer's own row left no mark";

  PullResult p = Pull();
  EXPECT_EQ(p.Echoes, 1);
  EXPECT_EQ(p.Applied, 0);
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = ?", U(5)), "Chai");
  EXPECT_EQ(PushNow().Sent, 0) << "nothing left to send";
}

TEST_F(PushTest, ANewItemInANewCategorySendsTheCategoryFirstInOneBatch) {
  Exec("INSERT INTO categories (id, name) VALUES ('cat-l', 'Local')");
  Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('item-l', 'Cake', 450, 'cat-l')");
  // The category's edit is marked after the item's.
  Exec("DELETE FROM cloud_outbox WHERE local_id = 'cat-l'");
  // With the category's mark now behind the item's, sealOpen reaches the item first. The category
  // can lead the batch just because the item's unresolved reference seals it.
  Exec("UPDATE categories SET name = 'Bakery' WHERE id = 'cat-l'");
  PushResult r = PushNow();
  EXPECT_EQ(r.Sent, 2);
  EXPECT_EQ(r.Accepted, 2);
  ASSERT_EQ(cloud_.Requests("POST", "/v1/stores/catalog/changes").size(), 1u);
  json cat = Change(0), item = Change(1);
  EXPECT_EQ(cat["kind"], "category");
  EXPECT_EQ(cat["op"], "create");
  EXPECT_EQ(cat["after"]["name"], "Bakery");
  EXPECT_EQ(item["op"], "create");
  // The category had no cloud ID before this push. The item got it from the link written while the
  // category was being sealed.
  EXPECT_EQ(item["after"]["category_cloud_id"], cat["cloud_id"]);
  EXPECT_FALSE(item["after"].contains("barcodes")) << "an item without barcodes sends none";
  EXPECT_TRUE(canonicalID(item["cloud_id"].get<std::string>())) << "a fresh UUID for an unlinked create";
  EXPECT_EQ(Text("SELECT local_id FROM cloud_links WHERE cloud_id = ?", item["cloud_id"].get<std::string>()), "item-l");
  EXPECT_EQ(Pull().Echoes, 2);
}

TEST_F(PushTest, AConflictWritesTheCloudsRowWholeAndDropsTheTillsBarcode) {
  Exec("UPDATE items SET name = 'Till name' WHERE id = ?", U(5));
  // Barcodes are uploaded as a field of their item, so this is part of the same change as the new
  // name.
  Exec("INSERT INTO item_barcodes (item_id, barcode, barcode_type) VALUES (?, 'BBB2', 'CODE128')", U(5));
  cloud_.SetCatalogAnswerer([&](const json& c) -> json {
    // A conflict answer carries the cloud's current rows, here the item and its one barcode, both
    // at version 9.
    json item = {{"kind", "item"}, {"cloud_id", U(5)}, {"version", 9}, {"deleted", false},
                 {"data", {{"name", "Cloud name"}, {"price_minor", 310}}}};
    json code = {{"kind", "item_barcode"}, {"cloud_id", U(8)}, {"version", 9}, {"deleted", false},
                 {"data", {{"barcode", "AAA1"}, {"item_cloud_id", U(5)}, {"is_primary", true}}}};
    return {{"change_id", c["change_id"]}, {"status", "conflict"}, {"conflict", "edited in the back office"},
            {"code", "conflict"}, {"current", {item, code}}};
  });
  PushResult r = PushNow();
  EXPECT_EQ(r.Replaced, 1);
  EXPECT_TRUE(r.Changed);
  // The price becomes 310 although the till had not edited it: the whole row is taken, not just
  // the field in conflict.
  EXPECT_EQ(Text("SELECT name || '/' || base_price FROM items WHERE id = ?", U(5)), "Cloud name/310");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM item_barcodes WHERE barcode = 'BBB2'"), 0);
  // The base follows the cloud's rows too, so the next push finds no difference to send.
  EXPECT_EQ(Base("item", U(5))["barcodes"], json::parse(R"([{"code":"AAA1","key":"AAA1"}])"));
  EXPECT_EQ(Marks(), 0);
}

TEST_F(PushTest, ARejectedCreateIsSentAgainUnderAFreshCloudID) {
  Exec("INSERT INTO items (id, name, base_price) VALUES ('item-l', 'Cake', 450)");
  // Kept for comparison: the new mark must carry the time of the edit, from which staleness is
  // measured.
  std::string created = Text("SELECT created_at FROM cloud_outbox WHERE local_id = 'item-l'");
  cloud_.SetCatalogAnswerer([](const json& c) { return Reject(c, "duplicate"); });
  PushResult r = PushNow();
  EXPECT_EQ(r.Reminted, 1);
  std::string first = Change(0)["cloud_id"];
  // The link with the refused cloud ID has to go, or the next create would use that ID again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_links WHERE local_id = 'item-l'"), 0);
  // The trailing 1 says that sealed_at is NULL, so the mark is open and can be sealed afresh.
  EXPECT_EQ(Text("SELECT created_at || '/' || (sealed_at IS NULL) FROM cloud_outbox WHERE local_id = 'item-l'"),
            created + "/1");
  cloud_.SetCatalogAnswerer(nullptr);
  PushNow();
  // Two in all, one per push: the first push did not send the row again under its new ID.
  ASSERT_EQ(cloud_.CatalogChanges().size(), 2u);
  EXPECT_EQ(Change(1)["op"], "create");
  EXPECT_NE(Change(1)["cloud_id"], first);
}

TEST_F(PushTest, AChangeTheCloudNeverSettlesIsSetAsideAfterTenPostsWithoutBlockingOthers) {
  Exec("UPDATE items SET name = 'Stuck' WHERE id = ?", U(5));
  // The item is refused with a code that leaves its change sealed, while other rows are accepted
  // as usual.
  cloud_.SetCatalogAnswerer([&](const json& c) -> json {
    if (c["cloud_id"] == U(5)) return Reject(c, "stale_base");
    return cloud_.AcceptIntoFeed(c);
  });
  PushNow();
  std::string id = Change(0)["change_id"];
  // An edit of another row goes up beside the stuck one.
  Exec("UPDATE categories SET name = 'Hot drinks' WHERE id = ?", U(3));
  PushResult r = PushNow();
  // The one accepted is the category. The item's change was posted a second time in this push.
  EXPECT_EQ(r.Accepted, 1);
  EXPECT_EQ(Text("SELECT name FROM categories WHERE id = ?", U(3)), "Hot drinks");
  // One post from the first push, one from the second and eight here make ten, the limit on tries.
  for (int i = 0; i < 8; ++i) PushNow();
  std::vector<json> posts;
  for (const auto& c : cloud_.CatalogChanges()) {
    if (c["cloud_id"] == U(5)) posts.push_back(c);
  }
  ASSERT_EQ(posts.size(), 10u);
  for (const auto& c : posts) EXPECT_EQ(c["change_id"], id) << "the same sealed change each time";
  EXPECT_EQ(Marks(), 0) << "given up after the tenth post";
  EXPECT_EQ(Failure("item", U(5)), "not accepted by the cloud after 10 tries (last code: stale_base)");
  EXPECT_EQ(Text("SELECT base FROM cloud_links WHERE entity = 'item'"), "(null)")
      << "the cloud's row sets the base again";
  PushNow();
  // Ten posts of the item and one of the category make eleven, so this last push added none.
  EXPECT_EQ(cloud_.CatalogChanges().size(), 11u) << "not sent again";

  // The cloud's next row is applied whole and gives the base back.
  Feed(R("item", U(5), cloud_.CatalogHighWater() + 1, {{"name", "Tea"}, {"price_minor", 300}}));
  Pull();
  // The till's name Stuck is lost here: its mark is gone and there is no base to show which field
  // was edited.
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = ?", U(5)), "Tea");
  EXPECT_EQ(Base("item", U(5))["name"], "Tea");
}

TEST_F(PushTest, ASealedChangeIsSetAsideWhenItCannotBeReadOrIsAWeekOld) {
  cloud_.SetCatalogAnswerer([](const json&) { return json(); });  // no answer: the marks stay sealed
  Exec("UPDATE items SET name = 'Chai' WHERE id = ?", U(5));
  PushNow();
  Exec("UPDATE cloud_outbox SET body = '{not json' WHERE sealed_at IS NOT NULL");
  // The body gives no cloud ID any more, so the failure can be found under U(5) just because the
  // link supplies it.
  PushResult r = PushNow();
  EXPECT_EQ(r.SetAside, 1);
  EXPECT_EQ(Marks(), 0);
  // The message goes on with the mark's ID and the parser's own words, so the test compares the
  // start alone.
  EXPECT_TRUE(Failure("item", U(5)).starts_with("catalogpull: sealed change ")) << Failure("item", U(5));

  Exec("UPDATE categories SET name = 'Hot' WHERE id = ?", U(3));
  PushNow();
  // Eight days is past the limit of seven. The mark has one post, so its age and not its tries
  // decides.
  Exec("UPDATE cloud_outbox SET sealed_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-8 days')");
  EXPECT_EQ(PushNow().SetAside, 1);
  // The code reads none because the cloud gave no answer to the one post that was made.
  EXPECT_EQ(Failure("category", U(3)), "not accepted by the cloud within 7 days (last code: none)");
}

TEST_F(PushTest, AnAnswerCarryingAnotherRecordsRowsLeavesTheChangeToBeSentAgain) {
  Exec("UPDATE items SET name = 'Chai' WHERE id = ?", U(5));
  cloud_.SetCatalogAnswerer([&](const json& c) -> json {
    // The answer names the right change but brings the row of a category that the change was not
    // about.
    json other = {{"kind", "category"}, {"cloud_id", U(3)}, {"version", 40}, {"data", {{"name", "Hijacked"}}}};
    return {{"change_id", c["change_id"]}, {"status", "accepted"}, {"version", 40}, {"current", {other}}};
  });
  PushResult r = PushNow();
  EXPECT_EQ(r.Accepted, 0);
  EXPECT_EQ(Text("SELECT name FROM categories WHERE id = ?", U(3)), "Drinks");
  // The mark is still sealed with one post counted, so the change goes up again with the next
  // push, within the usual limit on tries.
  EXPECT_EQ(Text("SELECT posts || '/' || last_code FROM cloud_outbox WHERE sealed_at IS NOT NULL"), "1/answer_mismatch");
}

TEST_F(PushTest, WritesTheCloudAskedForLeaveNoMarkEvenNested) {
  Status st = WithSuppressedOutbox(ctx_, DB(), [&](db::Querier& q) -> Status {
    if (auto r = q.Exec(ctx_, "UPDATE items SET name = 'From the cloud' WHERE id = ?", U(5)); !r) return Fail(r.error());
    // The inner call ends while the outer one is still at work. If it lifted the suppression, the
    // price update that follows would leave a mark.
    if (auto inner = WithSuppressedOutboxTx(ctx_, q, [] { return Ok(); }); !inner) return inner;
    if (auto r = q.Exec(ctx_, "UPDATE items SET base_price = 1 WHERE id = ?", U(5)); !r) return Fail(r.error());
    return Ok();
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(Text("SELECT name || '/' || base_price FROM items WHERE id = ?", U(5)), "From the cloud/1");
  EXPECT_EQ(Marks(), 0);
  // The flag must not outlive the transaction: once committed, it would keep the till's own edits
  // from being marked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_outbox_suppress"), 0);
  Exec("UPDATE items SET name = 'Till' WHERE id = ?", U(5));
  EXPECT_EQ(Marks(), 1) << "the till's own edits are marked again";
}

TEST_F(PushTest, LinksAnOlderBuildPulledGetBasesAndTheCatalogueIsPulledAgain) {
  // Together with version 4 below, this puts the database in the state of one whose links were
  // pulled before bases were kept.
  Exec("UPDATE cloud_links SET base = NULL");
  Exec("UPDATE items SET icon = 'lucide:coffee' WHERE id = ?", U(5));
  // Removes the mark of the icon edit, so the push has to find the difference through the seeded
  // base alone.
  Exec("DELETE FROM cloud_outbox");
  Put("cloudsync.catalog.applier_version", "4");
  dbtest::LogCapture logs;
  PushResult r = PushNow();
  EXPECT_EQ(logs.Matching("catalogpull: seeded the upload base of 2 rows pulled by an older build").size(), 1u);
  json base = Base("item", U(5));
  EXPECT_EQ(base["icon"], "lucide:coffee") << "agreed once the cloud took it";
  // While this is set, sealMark holds back an edit of the SKU and leaves the SKU out of a delete's
  // before values.
  EXPECT_EQ(base["sku_seeded"], true) << "until a pulled row carries the SKU";
  EXPECT_EQ(base["barcodes"], json::parse(R"([{"code":"AAA1","key":"AAA1"}])"));
  ASSERT_EQ(r.Sent, 1) << "the icon goes up as a change";
  EXPECT_EQ(Change(0)["changed_fields"], json::array({"icon"}));
  EXPECT_EQ(Change(0)["before"], json({{"icon", ""}})) << "the seeded base holds the icon the cloud never received";

  PullResult p = Pull();
  // The pull, not the push, records the new version, once it has gone through the feed again.
  EXPECT_EQ(Setting("cloudsync.catalog.applier_version"), "5");
  EXPECT_EQ(p.Pages, 1) << "pulled again from the start";
  // Going through the feed again must not remove rows. That is left to a resync, which starts a
  // new generation.
  EXPECT_EQ(p.Pruned, 0) << "a re-pull is no resync";
  EXPECT_EQ(Setting("cloudsync.catalog.cursor"), std::to_string(cloud_.CatalogHighWater()));
}

TEST_F(PushTest, AnItemDeletedWhileItsChangeWasInFlightIsNotBroughtBack) {
  Exec("UPDATE items SET name = 'Chai' WHERE id = ?", U(5));
  // With no answer, the update stays sealed and counts as in flight when the item is deleted.
  cloud_.SetCatalogAnswerer([](const json&) { return json(); });
  PushNow();
  ASSERT_TRUE(catalog::ItemDeleteRepo().DeleteUnusedItem(ctx_, DB(), U(5)));
  cloud_.SetCatalogAnswerer(nullptr);
  PushResult r = PushNow();
  // The deletion's mark has to wait while the update is sealed. Once the update is answered, the
  // next round of the same push seals the delete.
  EXPECT_EQ(r.Accepted, 2) << "the answered update, then the delete";
  // The accepted update refers to a row that is gone here, and applying the answer must not insert
  // it again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id = ?", U(5)), 0);
  json del = cloud_.CatalogChanges().back();
  EXPECT_EQ(del["op"], "delete");
  EXPECT_EQ(del["changed_fields"], json::array());
  // Tea was replaced by Chai in the base when the update was accepted, and the delete takes its
  // before values from there.
  EXPECT_EQ(del["before"]["name"], "Chai") << "the base was the cloud's row";
  EXPECT_FALSE(del.contains("after"));
}

TEST_F(PushTest, APulledRowLeavesFieldsATillEditChangedAndADeletionWaits) {
  Exec("UPDATE items SET name = 'Till name' WHERE id = ?", U(5));
  Feed(R("item", U(5), 10, {{"name", "Cloud name"}, {"price_minor", 999}}));
  PullResult r = Pull();
  EXPECT_EQ(r.Applied, 1);
  // Decided field by field: the name was edited on the till and stays, while the untouched price
  // takes the cloud's 999.
  EXPECT_EQ(Text("SELECT name || '/' || base_price FROM items WHERE id = ?", U(5)), "Till name/999");
  Feed(R("item", U(5), 11, json(), true));
  // Removing the item now would lose an edit that has not been sent, so the deletion is held as
  // pending.
  EXPECT_EQ(Pull().Pending, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id = ?", U(5)), 1) << "the till's edit goes up first";
  Feed(R("item_barcode", U(8), 12, {{"barcode", "AAA1"}, {"item_cloud_id", U(5)}}));
  Exec("INSERT INTO item_barcodes (item_id, barcode, barcode_type) VALUES (?, 'BBB2', 'CODE128')", U(5));
  EXPECT_EQ(Pull().Pending, 1) << "the item's barcodes differ from its base while its edit waits";
}

TEST_F(PushTest, DeletedCategoriesGoUpAsRetiredAndOldChangesAsStale) {
  Exec("DELETE FROM cloud_outbox");
  // Takes the item out of the category, so that nothing refers to it when it is deleted. The mark
  // this leaves is cleared next.
  Exec("UPDATE items SET category_id = NULL WHERE id = ?", U(5));
  Exec("DELETE FROM cloud_outbox");
  Exec("DELETE FROM categories WHERE id = ?", U(3));
  // One day past the limit of 30 days in isStale.
  Exec("UPDATE cloud_outbox SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-31 days')");
  PushNow();
  json c = Change(0);
  EXPECT_EQ(c["kind"], "category");
  // The base says that the category is active, so its deletion becomes a change of that one field.
  // Had the base said false, the mark would have been dropped.
  EXPECT_EQ(c["op"], "update");
  EXPECT_EQ(c["changed_fields"], json::array({"active"}));
  EXPECT_EQ(c["after"], json({{"active", false}}));
  EXPECT_EQ(c["stale"], true);
}

TEST_F(PushTest, TheCloudStoppingARouteLeavesEverythingForTheNextCheckIn) {
  Exec("UPDATE items SET name = 'Chai' WHERE id = ?", U(5));
  // Each of the three is treated as a stop and not as an error, both by the push and by the pull.
  for (int status : {401, 403, 409}) {
    cloud_.Script("POST", "/v1/stores/catalog/changes", testsupport::FakeCloud::Refusal(status, "nope"));
    PushResult r = PushNow();
    EXPECT_EQ(r.StopStatus, status);
    EXPECT_EQ(r.StopCode, "nope");
    EXPECT_EQ(r.Waiting, 1);
    // The body is not JSON and holds no code, so the pull makes one from the status, such as
    // http_401.
    cloud_.Script("GET", "/v1/stores/catalog", {status, "<html>no</html>"});
    std::string cursor = Setting("cloudsync.catalog.cursor");
    PullResult p = Pull();
    EXPECT_EQ(p.StopStatus, status);
    EXPECT_EQ(p.StopCode, "http_" + std::to_string(status));
    // A cursor that moved on a refused page would skip rows in the next pull.
    EXPECT_EQ(Setting("cloudsync.catalog.cursor"), cursor);
  }
  // Three refused posts are counted by now, well under the limit of ten, so the change has not
  // been set aside.
  EXPECT_EQ(PushNow().Accepted, 1) << "the same change once the cloud takes it";
}

TEST_F(PushTest, AResyncPrunesWhatTheCloudNoLongerHasExceptTheTillsOwn) {
  Feed(R("item", U(6), 4, {{"name", "Edited here"}, {"price_minor", 1}}));
  Feed(R("item", U(7), 5, {{"name", "Gone"}, {"price_minor", 1}}));
  Pull();
  // The mark of this edit is what protects U(6) from the prune, in contrast to U(7), which has
  // none.
  Exec("UPDATE items SET name = 'Edited on the till' WHERE id = ?", U(6));
  Exec("INSERT INTO items (id, name, base_price) VALUES ('item-l', 'Local', 1)");
  Exec("DELETE FROM cloud_outbox WHERE local_id = 'item-l'");
  // Stands for a create that was sent but not confirmed: linked at version 0, with no mark left to
  // protect it.
  Exec("INSERT INTO cloud_links (entity, cloud_id, local_id, version, gen, updated_at) VALUES ('item', ?, 'item-l', 0, 0, 'x')",
       U(50));
  // The cloud starts over: its feed now holds the tea and its category only.
  cloud_.ClearCatalogFeed();
  Feed(R("category", U(3), 20, {{"name", "Drinks"}}));
  Feed(R("item", U(5), 21, {{"name", "Tea"}, {"price_minor", 300}, {"category_cloud_id", U(3)}}));
  // The 410 makes the pull start a new generation and read the feed from the beginning.
  cloud_.Script("GET", "/v1/stores/catalog", {410, "{}"});
  dbtest::LogCapture logs;
  PullResult r = Pull();
  EXPECT_EQ(Setting("cloudsync.catalog.gen"), "1");
  EXPECT_EQ(Setting("cloudsync.catalog.resync_gen"), "(no row)") << "the prune ended the resync";
  EXPECT_TRUE(r.CaughtUp);
  // U(7) and the barcode U(8) have links at real versions, no waiting edit and no row in the new
  // feed. U(6) is kept for its edit and item-l for its version 0.
  EXPECT_EQ(r.Pruned, 2) << "the item the cloud dropped and the tea's barcode row";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id = ?", U(7)), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM item_barcodes WHERE item_id = ?", U(5)), 0);
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = ?", U(6)), "Edited on the till") << "its edit still waits";
  // U(6) was not in the new feed, yet its link is moved to the new generation along with the rows
  // that were.
  EXPECT_EQ(Text("SELECT gen FROM cloud_links WHERE cloud_id = ?", U(6)), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_links WHERE local_id = 'item-l'"), 1) << "a link of version 0 stays";
  EXPECT_EQ(logs.Matching("catalogpull: resync finished; 2 rows the cloud no longer has were removed").size(), 1u);

  Status st;
  cloud_.Script("GET", "/v1/stores/catalog", {410, "{}"});
  // With the cursor at 0 the pull already starts from the beginning, so a second 410 leaves
  // nothing to go back to.
  Exec("UPDATE settings SET value = '0' WHERE key = 'cloudsync.catalog.cursor'");
  Pull(&st);
  // An error ends the pull here; starting over once more could go on without end.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "catalogpull: resync asked again at since=0");
}

}  // namespace
}  // namespace cv::catalogpull
