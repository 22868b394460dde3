/*
 * Checks that a modifier group save either applies whole or leaves no trace, and that a delete can
 * be repeated. The fixture seeds a small catalog through SetUp, and Tables() turns the five tables
 * a save may touch into one string. The first test runs a table of refused requests and compares
 * that string before and after each one. The second test is a chain of accepted saves in which
 * each step builds on rows left by the step before, so its blocks cannot be reordered.
 */
#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/modifier_repo.h"

namespace cv::modifier_save_test {
namespace {

using catalog::ErrModifierGroupNotFound;
using catalog::ModifierGroupSaveResult;
using catalog::ModifierOption;

// Inside the tests the bare name ModifierGroupSave means this fixture, so the request struct has
// to be written catalog::ModifierGroupSave.
class ModifierGroupSave : public catalog::CatalogTest {
 protected:
  void SetUp() override {
    Exec("INSERT INTO categories (id, name) VALUES ('drinks', 'Drinks')");
    Exec("INSERT INTO categories (id, name, is_active) VALUES ('old', 'Old', 0)");
    Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('tea', 'Tea', 200, 'drinks')");
    Exec("INSERT INTO item_modifier_groups (id, name) VALUES ('milk', 'Milk'), ('other', 'Other')");
    // The id is gone but the name is Syrup, so a later save can take that name and show that a
    // retired group does not block it.
    Exec("INSERT INTO item_modifier_groups (id, name, is_active) VALUES ('gone', 'Syrup', 0)");
    // Option foreign hangs on group other, which lets a save of milk try to claim an id it does
    // not own.
    Exec(
        "INSERT INTO item_modifier_options (id, group_id, name) VALUES ('oat', 'milk', 'Oat'), "
        "('foreign', 'other', 'Foreign')");
    // The link at sort_order 3 leaves a gap on purpose: the next group attached to tea must land
    // on 4, not on a count of its links.
    Exec("INSERT INTO item_modifier_group_links (item_id, group_id, sort_order) VALUES ('tea', 'other', 3)");
  }
  // Every row of the five tables, to prove a refusal wrote nothing.
  std::string Tables() {
    // ORDER BY 1 makes the text independent of the order rows are read in, and updated_at exposes
    // an update that changed nothing else. In SQL a NULL operand makes the whole concatenation
    // NULL and group_concat skips it, so a nullable column added here needs an ifnull.
    return Text(
        "SELECT group_concat(r, '|') FROM ("
        "SELECT 'g:' || id || name || required || min_select || max_select || sort_order || is_active || updated_at "
        "AS r FROM item_modifier_groups UNION ALL "
        "SELECT 'o:' || id || group_id || name || price_delta_minor || sort_order || is_active FROM "
        "item_modifier_options UNION ALL "
        "SELECT 'l:' || item_id || group_id || sort_order FROM item_modifier_group_links UNION ALL "
        "SELECT 'c:' || category_id || group_id || sort_order FROM category_modifier_group_links UNION ALL "
        "SELECT 'x:' || item_id || group_id FROM item_modifier_group_opt_outs ORDER BY 1)");
  }
  // Options(2) gives ids opt-0 and opt-1 named Option 0 and Option 1, free of charge and active,
  // so a case only has to spoil the one field it is about.
  static std::vector<ModifierOption> Options(int n) {
    std::vector<ModifierOption> out;
    for (int i = 0; i < n; ++i) out.push_back({fmt::format("opt-{}", i), "", fmt::format("Option {}", i), 0, 0, true});
    return out;
  }
  catalog::ModifierRepo mods_;
};

TEST_F(ModifierGroupSave, RefusalsLeaveEveryTableAsItWas) {
  using Req = catalog::ModifierGroupSave;
  // Each request starts out aimed at the existing group milk, and the edit then adds what the case
  // is about.
  auto with = [](auto edit) {
    Req r;
    r.ID = "milk";
    edit(r);
    return r;
  };
  // The error text is searched for within the message, so a case may give only the part that
  // matters to it.
  struct Case {
    std::string name;
    Req req;
    std::string error;
  } cases[] = {
      {"blank id", with([](Req& r) { r.ID = "  "; }), "missing id"},
      {"blank name", with([](Req& r) { r.Name = " "; }), "the modifier group name must not be blank"},
      {"negative sort", with([](Req& r) { r.SortOrder = -1; }), "the sort order must not be negative"},
      {"51 options", with([](Req& r) { r.Options = Options(51); }), "a modifier group can have at most 50 options"},
      {"repeated option id", with([](Req& r) {
         // The second id equals the first only after trimming, which shows that duplicates are
         // looked for in trimmed ids.
         r.Options = Options(2);
         (*r.Options)[1].ID = " opt-0 ";
       }),
       "option id opt-0 is listed twice"},
      {"price too high", with([](Req& r) {
         // One above the highest price change allowed, 999999999.
         r.Options = Options(1);
         (*r.Options)[0].PriceDeltaMinor = 1'000'000'000;
       }),
       "option Option 0: the price change must be between 0 and 999999999"},
      {"long option name", with([](Req& r) {
         r.Options = Options(1);
         (*r.Options)[0].Name = std::string(129, 'x');
       }),
       "must be 1–128 characters"},
      {"attach and detach", with([](Req& r) {
         // The ids differ by a leading space, so the two lists clash only once they are trimmed.
         r.AttachItemIDs = {"tea"};
         r.DetachItemIDs = {" tea"};
       }),
       "tea is both attached and detached"},
      {"201 ids", with([](Req& r) { r.AttachCategoryIDs.assign(201, "drinks"); }),
       "at most 200 ids per attach or detach list"},
      {"unknown group", with([](Req& r) { r.ID = "nope"; }), "modifier group not found"},
      {"new without name", with([](Req& r) {
         // Create turns the unknown id from "not found" into a new group, which then fails for
         // want of a name.
         r.ID = "nope";
         r.Create = true;
       }),
       "a new modifier group needs a name"},
      {"max 0", with([](Req& r) { r.MaxSelect = 0; }),
       "choose at least 0 and at most 0 is not allowed: 0 ≤ at least ≤ at most ≤ 50, and at most ≥ 1"},
      {"max 51", with([](Req& r) { r.MaxSelect = 51; }), "choose at least 0 and at most 51 is not allowed"},
      {"max below min", with([](Req& r) {
         // Both numbers lie within 0 to 50, so only their order is wrong.
         r.MinSelect = 3;
         r.MaxSelect = 2;
       }),
       "choose at least 3 and at most 2 is not allowed"},
      {"required without a choice", with([](Req& r) { r.Required = true; }),
       "a required modifier group must ask for at least 1 choice"},
      {"name of another active group", with([](Req& r) { r.Name = "OTHER"; }),
       "a modifier group named OTHER already exists"},
      // Refusals after the first writes of the save: nothing of it stays.
      {"foreign option id", with([](Req& r) {
         // The new name and option opt-0 are acceptable; the refusal comes from the last option,
         // when earlier parts of the save have to be taken back.
         r.Name = "Milks";
         r.Options = Options(1);
         r.Options->push_back({"foreign", "", "Stolen", 0, 0, true});
       }),
       "option id foreign belongs to another modifier group"},
      {"retired category", with([](Req& r) {
         r.AttachItemIDs = {"tea"};
         r.AttachCategoryIDs = {"old"};
       }),
       "category old does not exist on this till or is deleted"},
      {"unknown item", with([](Req& r) { r.DetachItemIDs = {"ghost"}; }), "item ghost does not exist on this till"},
  };
  // Taken once for all cases: they share one database, so each refusal is held against the same
  // starting state.
  const std::string before = Tables();
  for (const auto& c : cases) {
    auto r = mods_.SaveGroup(ctx_, DB(), c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(Tables(), before) << c.name;
  }
  // Callers tell this refusal by its error value, so it is checked apart from the wording.
  EXPECT_TRUE(Is(mods_.SaveGroup(ctx_, DB(), with([](Req& r) { r.ID = "nope"; })).error(), ErrModifierGroupNotFound));

  // In a caller's transaction the refused save's own statements are undone,
  // and what the caller wrote before stays.
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx_, "UPDATE items SET name = 'Green tea' WHERE id = 'tea'"));
  // Index 16, counted from 0, is the "foreign option id" case. A case inserted above it shifts the
  // index, and a refusal made before any write would no longer exercise the undo.
  ASSERT_FALSE(mods_.SaveGroup(ctx_, *tx, cases[16].req));
  ASSERT_TRUE(tx->Commit());
  // The items table is not part of Tables(), so the caller's own rename of tea does not disturb
  // this comparison.
  EXPECT_EQ(Tables(), before);
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = 'tea'"), "Green tea");
}

TEST_F(ModifierGroupSave, CreatesUpdatesAndAttaches) {
  catalog::ModifierGroupSave create;
  create.ID = " size ";
  create.Create = true;
  create.Name = "  Size ";
  auto made = mods_.SaveGroup(ctx_, DB(), create);
  ASSERT_TRUE(made) << made.error();
  // Id and name come back trimmed, and only the field that was given is listed as changed.
  EXPECT_EQ(*made, (ModifierGroupSaveResult{true, "Size", {"name"}}));
  // Defaults of a new group, read digit by digit: not required, at least 0, at most 1, sort order
  // 0, active.
  EXPECT_EQ(Text("SELECT required || min_select || max_select || sort_order || is_active FROM item_modifier_groups "
                 "WHERE id = 'size'"),
            "00101");

  // A name differing from a retired group's, or only in non-ASCII case, is free.
  catalog::ModifierGroupSave rename;
  rename.ID = "size";
  rename.Name = "syrup";
  ASSERT_TRUE(mods_.SaveGroup(ctx_, DB(), rename));

  catalog::ModifierGroupSave full;
  full.ID = "milk";
  full.Create = true;  // an existing group is updated
  full.Active = true;
  // 50 is the upper bound for both limits. The list below has two options, one of them inactive,
  // so the limits are not measured against the number of options.
  full.MinSelect = 50;
  full.MaxSelect = 50;
  full.SortOrder = 2;
  // Position in the list decides the stored order: soy asks for 9 and gets 0, oat gets 1. The
  // existing option oat is updated in place and its name trimmed.
  full.Options = std::vector<ModifierOption>{{"soy", "", "Soy", 40, 9, true}, {"oat", "", " Oat milk ", 30, 0, false}};
  // A repeated id in one list is accepted and yields a single link.
  full.AttachItemIDs = {"tea", "tea"};
  full.AttachCategoryIDs = {"drinks"};
  // Detaching a retired category is allowed, although attaching one is refused.
  full.DetachCategoryIDs = {"old"};
  auto saved = mods_.SaveGroup(ctx_, DB(), full);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->Created);
  EXPECT_EQ(saved->Changed, (std::vector<std::string>{"active", "min_select", "max_select", "sort_order", "options",
                                                      "categories", "items"}));
  EXPECT_EQ(Text("SELECT group_concat(id || ':' || name || ':' || sort_order || ':' || is_active) FROM (SELECT * FROM "
                 "item_modifier_options WHERE group_id = 'milk' ORDER BY sort_order)"),
            "soy:Soy:0:1,oat:Oat milk:1:0");
  // Appended after the item's last group; attaching again keeps the place.
  EXPECT_EQ(Int("SELECT sort_order FROM item_modifier_group_links WHERE item_id = 'tea' AND group_id = 'milk'"), 4);
  ASSERT_TRUE(mods_.SaveGroup(ctx_, DB(), full));
  EXPECT_EQ(Int("SELECT sort_order FROM item_modifier_group_links WHERE item_id = 'tea' AND group_id = 'milk'"), 4);

  catalog::ModifierGroupSave empty;
  empty.ID = "milk";
  // A list that is present but empty removes every option; a request without a list, such as
  // create above, does not report options as changed.
  empty.Options = std::vector<ModifierOption>{};
  empty.Active = false;
  auto cleared = mods_.SaveGroup(ctx_, DB(), empty);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->Changed, (std::vector<std::string>{"active", "options"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_modifier_options WHERE group_id = 'milk'"), 0);

  // The links to tea and drinks made above do not stop the delete. A second delete finds nothing
  // and returns false, while a blank id is an error.
  EXPECT_TRUE(mods_.DeleteGroupIfExists(ctx_, DB(), " milk ").value());
  EXPECT_FALSE(mods_.DeleteGroupIfExists(ctx_, DB(), "milk").value());
  EXPECT_EQ(mods_.DeleteGroupIfExists(ctx_, DB(), " ").error().message(), "id required");
}

}  // namespace
}  // namespace cv::modifier_save_test
