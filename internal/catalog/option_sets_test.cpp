/*
 * Drives an OptionSetRepo against a database seeded with plain SQL, then reads the tables back
 * with SQL, so a result is checked against stored rows and not only against what the repo returns.
 * The fixture seeds three sets, and the tests address them by the fixed ids size, colour and old.
 * For refused saves, a text snapshot of the option tables is taken before the call and compared
 * afterwards. Table-driven tests either rebuild the database for each case or deliberately let one
 * case build on the one before.
 */
#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/option_sets.h"

namespace cv::catalog {
namespace {

using Values = std::vector<OptionSetValueInput>;

// Tests rely on the seeded order size, colour, old, and on old being switched off and without
// values. Changing the seed changes the positions and counts they expect.
class OptionSets : public CatalogTest {
 protected:
  // WholeSetSave also calls this by hand for each case, right after swapping in a fresh database,
  // so whatever its cases need has to be inserted here.
  void SetUp() override {
    Exec("INSERT INTO option_sets (id, name) VALUES ('size', 'Size'), ('colour', 'Colour')");
    Exec("INSERT INTO option_sets (id, name, is_active) VALUES ('old', 'Old', 0)");
    Exec(
        "INSERT INTO option_set_values (id, option_set_id, value, sort_order) VALUES "
        "('s', 'size', 'S', 0), ('m', 'size', 'M', 1), ('red', 'colour', 'Red', 0)");
  }
  // Every row of the option tables, to prove a refusal wrote nothing.
  std::string Tables() {
    // The prefix letter keeps rows of the four tables apart, and hex makes value text unambiguous:
    // the seeded S becomes "v:s,size,53,0". Sorting the rows makes two snapshots comparable
    // whatever order the tables are read in. A null column would make its whole row null, and
    // group_concat skips nulls, so such a row would vanish from the snapshot.
    return Text(
        "SELECT group_concat(r, '|') FROM ("
        "SELECT 's:' || id || ',' || name || ',' || is_active AS r FROM option_sets "
        "UNION ALL SELECT 'v:' || id || ',' || option_set_id || ',' || hex(value) || ',' || sort_order "
        "FROM option_set_values "
        "UNION ALL SELECT 'a:' || item_id || ',' || option_set_id || ',' || axis_order FROM item_option_sets "
        "UNION ALL SELECT 'o:' || variant_id || ',' || option_set_value_id FROM item_variant_options "
        "ORDER BY 1)");
  }
  // The seed reads "s=S@0 m=M@1". With no rows left group_concat yields null, which is why the
  // empty list case expects "<null>".
  std::string SizeValues() {
    return Text(
        "SELECT group_concat(id || '=' || value || '@' || sort_order, ' ') FROM "
        "(SELECT * FROM option_set_values WHERE option_set_id = 'size' ORDER BY sort_order, value)");
  }
  // The index at the end keeps the texts distinct and adds to their length: ManyValues(2) gives
  // id0 with x0 and id1 with x1, two characters each.
  static Values ManyValues(int n, size_t chars = 1) {
    Values out;
    for (int i = 0; i < n; ++i) out.push_back({fmt::format("id{}", i), fmt::format("{}{}", std::string(chars, 'x'), i)});
    return out;
  }
  // One instance serves even when the database is swapped, because each call is handed its
  // querier.
  OptionSetRepo sets_;
};

TEST_F(OptionSets, ReadsInCreationAndValueOrder) {
  // Blue shares sort order 0 with Red, so the text breaks the tie and Blue comes first although it
  // was inserted later.
  Exec("INSERT INTO option_set_values (id, option_set_id, value, sort_order) VALUES ('b', 'colour', 'Blue', 0)");
  auto all = sets_.ListOptionSets(ctx_, DB());
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, "Size");
  EXPECT_EQ((*all)[1].Values, (std::vector<OptionSetValueView>{{"b", "Blue", 0}, {"red", "Red", 0}}));
  EXPECT_FALSE((*all)[2].IsActive);
  EXPECT_TRUE((*all)[2].Values.empty());

  auto one = sets_.GetOptionSet(ctx_, DB(), "  size ");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->Values.size(), 2u);
  auto missing = sets_.GetOptionSet(ctx_, DB(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrOptionSetNotFound));

  // Two active items share a name so that the id has to decide their order; the third is switched
  // off below.
  std::string a = MustCreate(Item("Shirt")), b = MustCreate(Item("Shirt")), gone = MustCreate(Item("Gone"));
  Exec("UPDATE items SET is_active = 0 WHERE id = ?", gone);
  for (const auto& it : {a, b, gone}) {
    // Colour is inserted first but on axis 1, so a read in insertion order would fail the check
    // that old comes first.
    Exec("INSERT INTO item_option_sets (item_id, option_set_id, axis_order) VALUES (?, 'colour', 1), (?, 'old', 0)",
         it, it);
  }
  auto axes = sets_.ItemOptionSets(ctx_, DB(), a);
  ASSERT_TRUE(axes) << axes.error();
  ASSERT_EQ(axes->size(), 2u);
  EXPECT_EQ((*axes)[0].ID, "old");  // axis 0 first, retired included
  EXPECT_EQ((*axes)[1].Values.size(), 2u);
  // An unknown item is not an error; it simply has no axes.
  EXPECT_TRUE(sets_.ItemOptionSets(ctx_, DB(), "unknown")->empty());

  auto users = sets_.ItemsUsingOptionSet(ctx_, DB(), "colour");
  ASSERT_TRUE(users) << users.error();
  std::vector<std::string> ids{a, b};
  // The ids are generated, so which Shirt sorts first is not known in advance.
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(users->size(), 2u);  // the inactive item is left out
  EXPECT_EQ((*users)[0].ID, ids[0]);
  auto admin = sets_.ListOptionSetsWithItems(ctx_, DB());
  ASSERT_TRUE(admin) << admin.error();
  EXPECT_TRUE((*admin)[0].Items.empty());
  EXPECT_EQ((*admin)[1].Items.size(), 2u);
  // A retired set still lists the active items it is applied to.
  EXPECT_EQ((*admin)[2].Items.size(), 2u);
}

TEST_F(OptionSets, SingleRowWrites) {
  auto blank = sets_.CreateOptionSet(ctx_, DB(), "   ");
  EXPECT_EQ(blank.error().message(), "name required");
  EXPECT_FALSE(sets_.CreateOptionSet(ctx_, DB(), "Two\nlines"));
  // The retired set still holds its name, so the name stays taken until the set is renamed.
  EXPECT_TRUE(sets_.CreateOptionSet(ctx_, DB(), "Old").error().SameAs(ErrOptionSetNameInUse));
  ASSERT_TRUE(sets_.CreateOptionSet(ctx_, DB(), "size"));  // names are compared byte for byte

  // Leaves a gap in the numbering: the next value must get 7 + 1 = 8, the highest order plus one,
  // and not 2, the number of values.
  Exec("UPDATE option_set_values SET sort_order = 7 WHERE id = 'm'");
  // Here size is the id of the seeded set, not the name of the set created just above; the spaces
  // around it are trimmed.
  auto v = sets_.AddOptionSetValue(ctx_, DB(), " size ", "L");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(Int("SELECT sort_order FROM option_set_values WHERE id = ?", *v), 8);
  // The first value added to an empty set gets sort order 1, whereas a whole-list save numbers
  // from 0.
  auto first = sets_.AddOptionSetValue(ctx_, DB(), "old", "One");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(Int("SELECT sort_order FROM option_set_values WHERE id = ?", *first), 1);
  EXPECT_TRUE(sets_.AddOptionSetValue(ctx_, DB(), "size", "M").error().SameAs(ErrOptionSetValueExists));
  EXPECT_TRUE(sets_.AddOptionSetValue(ctx_, DB(), "size", "m"));
  auto unknown = sets_.AddOptionSetValue(ctx_, DB(), "nope", "X");
  ASSERT_FALSE(unknown);
  // An unknown set is reported under the insert's prefix; only that prefix is pinned, so the text
  // after it may vary.
  EXPECT_TRUE(unknown.error().message().starts_with("insert option set value: ")) << unknown.error();
  EXPECT_EQ(sets_.AddOptionSetValue(ctx_, DB(), "  ", "X").error().message(), "option_set_id required");
  EXPECT_EQ(sets_.AddOptionSetValue(ctx_, DB(), "size", " ").error().message(), "value required");
}

// A single add keeps the limits the whole-list save checks, so a set never
// holds more than its page can save again.
TEST_F(OptionSets, SingleAddKeepsTheListLimits) {
  auto set = sets_.CreateOptionSet(ctx_, DB(), "Shoe size");
  ASSERT_TRUE(set);
  EXPECT_TRUE(sets_.AddOptionSetValue(ctx_, DB(), *set, std::string(128, 'x')));
  // 128 letters plus one accented letter make 129 characters, one over the limit.
  auto long_value = sets_.AddOptionSetValue(ctx_, DB(), *set, std::string(128, 'y') + "\u00e9");
  ASSERT_FALSE(long_value);
  EXPECT_TRUE(Is(long_value.error(), ErrOptionSetValueInvalid)) << long_value.error();
  // 128 characters count as characters, not bytes.
  std::string accents;
  // The accented letter takes two bytes in UTF-8, so this text is 256 bytes long yet exactly at
  // the limit of 128 characters.
  for (int i = 0; i < 128; ++i) accents += "\u00e9";
  EXPECT_TRUE(sets_.AddOptionSetValue(ctx_, DB(), *set, accents));
  // Two values are already stored, as the refused one left no row, so the loop starts at 2 and
  // adds 48 to reach 50.
  for (int i = 2; i < kMaxOptionSetValues; ++i) {
    ASSERT_TRUE(sets_.AddOptionSetValue(ctx_, DB(), *set, "v" + std::to_string(i)));
  }
  auto fifty_first = sets_.AddOptionSetValue(ctx_, DB(), *set, "one too many");
  ASSERT_FALSE(fifty_first);
  EXPECT_TRUE(Is(fifty_first.error(), ErrTooManyOptionSetValues)) << fifty_first.error();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM option_set_values WHERE option_set_id = ?", *set), kMaxOptionSetValues);
}

TEST_F(OptionSets, WholeSetSave) {
  struct Case {
    std::string name;
    OptionSetSave req;
    std::string want_error;  // empty: accepted
    // Set where the error must also match a sentinel, which Is still finds when detail follows it
    // in the message.
    std::optional<Error> want_is;
    OptionSetSaveResult want;
    std::string want_size_values;  // checked when accepted and not empty
  };
  // The expected message quotes this text with the tab escaped, as a backslash and a t.
  const std::string bad_text = "a\tb";
  // Requests are positional: id, create, name, active, values. An empty {} leaves a part absent,
  // while Values{} is a present, empty list that removes every value. Create on a known id updates
  // that set and reports Created as false. In the swap case m takes S while s still holds it, so
  // writing the rows one after another would pass through a duplicate text.
  std::vector<Case> cases = {
      {"blank id", {" ", false, "X", {}, {}}, "missing id", {}, {}, ""},
      {"blank name", {"size", false, "  ", {}, {}}, "the option set name must not be blank", {}, {}, ""},
      {"unknown id", {"nope", false, "X", {}, {}}, "option set not found", ErrOptionSetNotFound, {}, ""},
      {"create without name", {"new", true, {}, {}, {}}, "a new option set needs a name", {}, {}, ""},
      {"create", {"new", true, "Fit", {}, Values{{"a", "Slim"}}}, "", {}, {true, "Fit", {"name", "values"}}, ""},
      {"create flag on a known id", {"size", true, {}, false, {}}, "", {}, {false, "Size", {"active"}}, ""},
      {"name of a retired set", {"size", false, "Old", {}, {}}, "option set name already in use",
       ErrOptionSetNameInUse, {}, ""},
      {"own name again", {"size", false, " Size ", {}, {}}, "", {}, {false, "Size", {"name"}}, ""},
      {"50 values", {"size", false, {}, {}, ManyValues(50)}, "", {}, {false, "Size", {"values"}}, ""},
      {"51 values", {"size", false, {}, {}, ManyValues(51)},
       "too many values in one option set: an option set can have at most 50 values", ErrTooManyOptionSetValues, {},
       ""},
      {"128 code points", {"size", false, {}, {}, Values{{"a", std::string(64, 'x') + std::string(64, 'x')}}}, "", {},
       {false, "Size", {"values"}}, ""},
      {"129 code points", {"size", false, {}, {}, Values{{"a", std::string(127, 'x') + "éé"}}},
       "option set value must not be blank or too long: option set value \"" + std::string(127, 'x') +
           "éé\" must be 1–128 characters",
       ErrOptionSetValueInvalid, {}, ""},
      {"tab", {"size", false, {}, {}, Values{{"a", bad_text}}},
       "option set value must not be blank or too long: option set value \"a\\tb\" must not contain control "
       "characters: name contains a line break, control or invisible formatting character",
       ErrOptionSetValueInvalid, {}, ""},
      {"blank value id", {"size", false, {}, {}, Values{{" ", "X"}}}, "every option set value needs an id", {}, {}, ""},
      {"duplicate id", {"size", false, {}, {}, Values{{"a", "X"}, {" a", "Y"}}}, "option set value id a is listed twice",
       {}, {}, ""},
      {"duplicate text", {"size", false, {}, {}, Values{{"a", "X"}, {"b", " X"}}},
       "option set value already exists in this set: X", ErrOptionSetValueExists, {}, ""},
      {"swap two texts", {"size", false, {}, {}, Values{{"m", "S"}, {"s", "M"}}}, "", {},
       {false, "Size", {"values"}}, "m=S@0 s=M@1"},
      {"case differs", {"size", false, {}, {}, Values{{"s", "S"}, {"x", "s"}}}, "", {}, {false, "Size", {"values"}},
       "s=S@0 x=s@1"},
      {"id of another set", {"size", false, {}, {}, Values{{"s", "S"}, {"red", "Red"}}},
       "option set value id red belongs to another option set", {}, {}, ""},
      {"empty list", {"size", false, {}, {}, Values{}}, "", {}, {false, "Size", {"values"}}, "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted cases write, so each case starts from its own database. After the swap, fx holds
    // the previous one until the iteration ends.
    auto fx = dbtest::FreshDB::MustMake();
    std::swap(fx_, fx);
    SetUp();
    std::string before = Tables();
    auto r = sets_.SaveOptionSet(ctx_, DB(), c.req);
    if (!c.want_error.empty()) {
      // A failing ASSERT leaves the whole test function, so the cases after it do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_error);
      if (c.want_is) {
        EXPECT_TRUE(Is(r.error(), *c.want_is));
      }
      EXPECT_EQ(Tables(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
    if (!c.want_size_values.empty()) {
      EXPECT_EQ(SizeValues(), c.want_size_values);
    }
  }
}

TEST_F(OptionSets, RemovingAValueKeepsItsVariants) {
  std::string item = MustCreate(Item("Shirt"));
  std::string v = MustVariant(item, "S");
  Exec("INSERT INTO item_variant_options (variant_id, option_set_value_id) VALUES (?, 's')", v);
  // The new list leaves out s, which removes the value and the variant's link to it, but not the
  // variant.
  ASSERT_TRUE(sets_.ReplaceOptionSetValues(ctx_, DB(), "size", Values{{"m", "M"}}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variant_options"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variants WHERE id = ?", v), 1);
  EXPECT_EQ(sets_.RenameOptionSet(ctx_, DB(), "size", "A\nB").error().message(),
            "name contains a line break, control or invisible formatting character");
  ASSERT_TRUE(sets_.RenameOptionSet(ctx_, DB(), "size", "Sizes"));
  EXPECT_EQ(Text("SELECT name FROM option_sets WHERE id = 'size'"), "Sizes");
}

TEST_F(OptionSets, SaveInsideACallersTransactionTakesBackItsOwnStatements) {
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  std::string before = Tables();
  // The name is written before the value list is refused.
  OptionSetSave req{"size", false, "Sizes", {}, Values{{"s", "S"}, {"red", "Red"}}};
  // Size is renamed first, then the list is refused because red belongs to colour.
  ASSERT_FALSE(sets_.SaveOptionSet(ctx_, *tx, req));
  // The caller's transaction is still usable after the refusal. Had the save left its rename in
  // place, this commit would store "Sizes" and the snapshots would differ.
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Tables(), before);
}

TEST_F(OptionSets, DeleteAndRetire) {
  std::string item = MustCreate(Item("Shirt"));
  Exec("INSERT INTO item_option_sets (item_id, option_set_id) VALUES (?, 'size')", item);
  EXPECT_EQ(sets_.DeleteOptionSetIfUnused(ctx_, DB(), " ").error().message(), "id required");
  EXPECT_TRUE(sets_.DeleteOptionSetIfUnused(ctx_, DB(), "size").error().SameAs(ErrOptionSetApplied));
  EXPECT_EQ(*sets_.DeleteOptionSetIfUnused(ctx_, DB(), "nope"), false);
  // Only active items block a deletion. Once the item is off, the set goes together with its
  // values and the item's axis row.
  Exec("UPDATE items SET is_active = 0 WHERE id = ?", item);
  EXPECT_EQ(*sets_.DeleteOptionSetIfUnused(ctx_, DB(), "size"), true);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM option_set_values WHERE option_set_id = 'size'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_option_sets"), 0);

  struct Case {
    std::string id, name, other_name, want;
  };
  // The cases share one database and their order matters: the first leaves "Size (3f2a9c41)"
  // behind, which forces the second to use its whole id. An id of fewer than 8 characters is used
  // whole, and a name already ending in its own suffix stays as it is.
  std::vector<Case> cases = {
      {"3f2a9c41-aaaa-bbbb", "Size", "", "Size (3f2a9c41)"},
      // The short form is taken by the set retired just before.
      {"3f2a9c41-cccc-dddd", "Size", "", "Size (3f2a9c41-cccc-dddd)"},
      {"77777777-eeee", "Fit", "Fit (77777777)", "Fit (77777777-eeee)"},
      {"short", "Cut", "", "Cut (short)"},
      {"12345678", "Once (12345678)", "", "Once (12345678)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Exec("INSERT INTO option_sets (id, name) VALUES (?, ?)", c.id, c.name);
    // The extra set occupies the short form beforehand, under an id of its own ending in "-o".
    if (!c.other_name.empty()) Exec("INSERT INTO option_sets (id, name) VALUES (?, ?)", c.id + "-o", c.other_name);
    ASSERT_TRUE(sets_.RetireOptionSet(ctx_, DB(), c.id));
    EXPECT_EQ(Text("SELECT name || '/' || is_active FROM option_sets WHERE id = ?", c.id), c.want + "/0");
    // Both suffix forms must be recognised, or "Size (3f2a9c41-cccc-dddd)" would gain another
    // suffix here.
    ASSERT_TRUE(sets_.RetireOptionSet(ctx_, DB(), c.id));  // a second retirement adds nothing
    EXPECT_EQ(Text("SELECT name FROM option_sets WHERE id = ?", c.id), c.want);
  }
  EXPECT_TRUE(sets_.RetireOptionSet(ctx_, DB(), "nope").error().SameAs(ErrOptionSetNotFound));
  // An unknown id is a successful answer with Found false, unlike RetireOptionSet, which refuses
  // it.
  auto state = sets_.OptionSetActive(ctx_, DB(), "nope");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->Found);
  EXPECT_TRUE(sets_.OptionSetActive(ctx_, DB(), "colour")->Active);
}

TEST_F(OptionSets, EveryWriteMovesTheAdminVersion) {
  int64_t before = Int("SELECT generation FROM sync_admin_version");
  std::string item = MustCreate(Item("Shirt"));
  std::string v = MustVariant(item, "S");
  int64_t mid = Int("SELECT generation FROM sync_admin_version");
  // How many steps creating an item and a variant takes is left open; only the four statements
  // below are counted exactly.
  EXPECT_GT(mid, before);
  // One statement for each option table, written without the repo, so the version must move
  // without its help. No variant carries red, so deleting it takes no link row along, and each
  // statement adds exactly one.
  Exec("INSERT INTO item_option_sets (item_id, option_set_id) VALUES (?, 'size')", item);
  Exec("INSERT INTO item_variant_options (variant_id, option_set_value_id) VALUES (?, 's')", v);
  Exec("UPDATE option_sets SET name = 'Sizes' WHERE id = 'size'");
  Exec("DELETE FROM option_set_values WHERE id = 'red'");
  EXPECT_EQ(Int("SELECT generation FROM sync_admin_version"), mid + 4);
}

}  // namespace
}  // namespace cv::catalog
