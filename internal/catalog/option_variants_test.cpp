/*
 * Exercises applying option sets and generating variants against a real database with a small
 * fixed catalogue. The fixture seeds the sets and one item, and its helpers condense variants and
 * axes into single strings, so one comparison checks content and order together. Tests that need
 * several independent starting points swap in a fresh database and call SetUp again inside their
 * loop.
 */
#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/option_sets.h"

namespace cv::catalog {
namespace {

// The seed gives three sizes and two colours, so both axes together make 6 combinations. The set
// "empty" has no values, and "old" is inactive with a single value.
class OptionVariants : public CatalogTest {
 protected:
  // Also called directly by tests after they swap the database, so it has to build everything from
  // scratch, including a new item_.
  void SetUp() override {
    Exec("INSERT INTO option_sets (id, name) VALUES ('size', 'Size'), ('colour', 'Colour'), ('empty', 'Empty')");
    Exec("INSERT INTO option_sets (id, name, is_active) VALUES ('old', 'Old', 0)");
    Exec(
        "INSERT INTO option_set_values (id, option_set_id, value, sort_order) VALUES "
        "('s', 'size', 'S', 0), ('m', 'size', 'M', 1), ('l', 'size', 'L', 2), "
        "('red', 'colour', 'Red', 0), ('blue', 'colour', 'Blue', 1), ('o1', 'old', 'Only', 0)");
    item_ = MustCreate(Item("Shirt", 1500));
  }
  Status Apply(std::vector<std::string> ids) { return sets_.ApplyOptionSetsToItem(ctx_, DB(), item_, ids); }
  // The item's variants in creation order: name, price, active, SKU shape, option rows.
  std::string Variants() {
    return Text(
        "SELECT group_concat(r, '; ') FROM (SELECT v.name || ' ' || v.price || ' ' || v.is_active || ' ' || "
        "(v.sku GLOB 'VAR-[0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]') || ' ' || "
        "(SELECT COUNT(*) FROM item_variant_options o WHERE o.variant_id = v.id) AS r "
        "FROM item_variants v WHERE v.item_id = ? ORDER BY v.rowid)",
        item_);
  }
  // The inner query sorts by axis_order before the ids are joined. With no rows group_concat
  // yields NULL, which the tests see as "<null>".
  std::string Axes() {
    return Text("SELECT group_concat(option_set_id, ',') FROM (SELECT * FROM item_option_sets WHERE item_id = ? "
                "ORDER BY axis_order)",
                item_);
  }
  OptionSetRepo sets_;
  std::string item_;
};

TEST_F(OptionVariants, ApplyChecksTheListAndReplacesTheAxes) {
  struct Case {
    std::vector<std::string> ids;
    std::string want_error;
  };
  // The second case is too long, holds a blank and repeats an id; its expected message pins down
  // that the length is checked first. The last case passes the list checks and fails only at the
  // database lookup.
  std::vector<Case> cases = {
      {{"size", "colour", "old"}, "at most 2 option sets can be applied to an item, got 3"},
      {{"size", " ", "size"}, "at most 2 option sets can be applied to an item, got 3"},
      {{"size", " size "}, "option set size listed twice"},
      {{" "}, "option_set_id required"},
      {{"size", "nope"}, "option set not found: nope"},
  };
  // A known axis is set first, so that each refused call below can be shown to have left it in
  // place.
  ASSERT_TRUE(Apply({"colour"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_error);
    auto st = Apply(c.ids);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want_error);
    EXPECT_EQ(Axes(), "colour");
  }
  EXPECT_TRUE(Is(Apply({"nope"}).error(), ErrOptionSetNotFound));
  EXPECT_EQ(sets_.ApplyOptionSetsToItem(ctx_, DB(), "ghost", std::vector<std::string>{"size"}).error().message(),
            "item ghost does not exist on this till");
  ASSERT_TRUE(Apply({" old ", "size"}));  // retired sets are accepted here
  EXPECT_EQ(Axes(), "old,size");
  // An empty list is a valid request that removes the axes.
  ASSERT_TRUE(Apply({}));
  EXPECT_EQ(Axes(), "<null>");
}

TEST_F(OptionVariants, GeneratesOnlyMissingCombinations) {
  EXPECT_TRUE(sets_.GenerateVariants(ctx_, DB(), item_).error().SameAs(ErrNoOptionSetsApplied));
  // An item that does not exist gets the same answer as one without axes.
  EXPECT_TRUE(sets_.GenerateVariants(ctx_, DB(), "ghost").error().SameAs(ErrNoOptionSetsApplied));
  ASSERT_TRUE(Apply({"size", "colour"}));
  auto n = sets_.GenerateVariants(ctx_, DB(), item_);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 6);
  EXPECT_EQ(Variants(),
            "S / Red 1500 1 1 2; S / Blue 1500 1 1 2; M / Red 1500 1 1 2; M / Blue 1500 1 1 2; "
            "L / Red 1500 1 1 2; L / Blue 1500 1 1 2");
  // All 6 combinations exist by now, so a second run is a success that creates 0.
  EXPECT_EQ(*sets_.GenerateVariants(ctx_, DB(), item_), 0);

  Exec("INSERT INTO option_set_values (id, option_set_id, value, sort_order) VALUES ('xl', 'size', 'XL', 3)");
  Exec("UPDATE item_variants SET is_active = 0 WHERE name = 'S / Red'");  // a retired variant keeps its combination
  // Four sizes by two colours make 8, of which 6 exist: only XL / Red and XL / Blue are new. S /
  // Red is inactive but is not made again.
  EXPECT_EQ(*sets_.GenerateVariants(ctx_, DB(), item_), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variants WHERE name LIKE 'XL / %'"), 2);

  ASSERT_TRUE(Apply({"colour", "size"}));  // the key ignores the axis order
  EXPECT_EQ(*sets_.GenerateVariants(ctx_, DB(), item_), 0);
  ASSERT_TRUE(Apply({"size", "empty"}));  // an axis without values makes nothing
  EXPECT_EQ(*sets_.GenerateVariants(ctx_, DB(), item_), 0);
}

// Tests both sides of the limit of 100 with 6 combinations to add: 95 rows would end at 101 and
// fail, 94 end at exactly 100 and pass.
TEST_F(OptionVariants, TheCapCountsEveryVariantRow) {
  for (int existing : {95, 94}) {
    SCOPED_TRACE(existing);
    auto fx = dbtest::FreshDB::MustMake();
    // After the swap, fx holds the previous database until the end of this pass, while the fixture
    // works on the new one.
    std::swap(fx_, fx);
    SetUp();
    for (int i = 0; i < existing; ++i) MustVariant(item_, fmt::format("Hand {}", i));
    // One inactive row is part of the total. If the cap skipped it, 95 would count as 94 and the
    // refusal expected below would not come.
    Exec("UPDATE item_variants SET is_active = 0 WHERE name = 'Hand 0'");
    ASSERT_TRUE(Apply({"size", "colour"}));
    auto n = sets_.GenerateVariants(ctx_, DB(), item_);
    if (existing == 95) {
      ASSERT_FALSE(n);
      EXPECT_TRUE(Is(n.error(), ErrTooManyVariants));
      const auto* d = As<TooManyVariantsError>(n.error());
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(std::tie(d->New, d->Total, d->Max), std::make_tuple(int64_t{6}, int64_t{101}, int64_t{100}));
      EXPECT_EQ(n.error().message(),
                "too many variants: generating 6 variants would give the item 101; an item can have at most 100");
      // Still 95: the batch is refused whole, with no partial fill up to the limit.
      EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variants WHERE item_id = ?", item_), 95);
    } else {
      ASSERT_TRUE(n) << n.error();
      EXPECT_EQ(*n, 6);
    }
  }
}

TEST_F(OptionVariants, AFailureLeavesNoPartialRange) {
  ASSERT_TRUE(Apply({"size", "colour"}));
  // The trigger lets three variants in and refuses the fourth, which in product order is M / Blue.
  // ABORT undoes only the failing statement and keeps the transaction open, so the zero counts
  // below show that the method itself gave up the first three.
  Exec(
      "CREATE TRIGGER test_fourth BEFORE INSERT ON item_variants WHEN (SELECT COUNT(*) FROM item_variants) >= 3 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto n = sets_.GenerateVariants(ctx_, DB(), item_);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message().starts_with("create generated variant \"M / Blue\": ")) << n.error();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variants"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variant_options"), 0);
}

TEST_F(OptionVariants, ApplyAndGenerate) {
  // An empty want_error marks a case that must succeed; only then is want compared.
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string want_error;
    ApplyOptionSetsResult want;
    std::string want_axes;
  };
  // The "too many" case uses ids that do not exist, yet expects the length error, since the list
  // is validated before any set is looked up.
  std::vector<Case> cases = {
      {"both axes", {"size", "colour"}, "", {"Shirt", {"Size", "Colour"}, 6}, "size,colour"},
      {"unknown set", {"nope"}, "option set nope does not exist on this till", {}, "<null>"},
      {"retired set not applied yet", {"old"}, "option set Old is inactive", {}, "<null>"},
      {"too many", {"a", "b", "c"}, "at most 2 option sets can be applied to an item, got 3", {}, "<null>"},
      {"empty list", {}, "", {"Shirt", {}, 0}, "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without axes, so "<null>" after a refusal means that nothing was applied.
    auto fx = dbtest::FreshDB::MustMake();
    std::swap(fx_, fx);
    SetUp();
    auto r = sets_.ApplyOptionSetsAndGenerate(ctx_, DB(), item_, c.ids, true);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_error);
    }
    EXPECT_EQ(Axes(), c.want_axes);
  }
  EXPECT_EQ(sets_.ApplyOptionSetsAndGenerate(ctx_, DB(), "ghost", {}, true).error().message(),
            "item ghost does not exist on this till");
  // A retired set the item already has is kept and generates as usual.
  ASSERT_TRUE(Apply({"old"}));
  // The loop's last case was the empty list, so this item has no variants yet. The set "old" has
  // one value and therefore adds one.
  auto r = sets_.ApplyOptionSetsAndGenerate(ctx_, DB(), item_, std::vector<std::string>{"old"}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Created, 1);
  // A refused generation leaves the former axes in place.
  for (int i = 0; i < 99; ++i) MustVariant(item_, fmt::format("Hand {}", i));
  // 99 hand-made variants and the generated one make 100, so the three sizes would pass the cap.
  // The axes were already replaced inside the transaction when generation fails, and must come
  // back as "old".
  auto capped = sets_.ApplyOptionSetsAndGenerate(ctx_, DB(), item_, std::vector<std::string>{"size"}, true);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(Is(capped.error(), ErrTooManyVariants));
  EXPECT_EQ(Axes(), "old");
}

}  // namespace
}  // namespace cv::catalog
