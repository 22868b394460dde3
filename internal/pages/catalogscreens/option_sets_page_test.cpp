// The option-sets screen on the real server: value edits, renames and
// deletes answered as the list with their refusal on the right card, and the
// item editor's apply and generate actions.
#include "internal/pages/catalogscreens/option_sets_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::catalogscreens {
namespace {

using testing::Fields;

// Tests here check both ends of a change. Sets are seeded and read back through sets_ on the
// fixture's database, while the change itself goes over HTTP, so the answer and what was stored
// are judged separately. CardError and TopError pull a refusal out of the returned HTML.
class OptionSetsPageTest : public testing::PagesTest {
 protected:
  // The order matters: the base class goes first because fx_ is used on the next line, the
  // settings store is in deps_ before the routes are registered with it, and Serve runs once the
  // routes exist.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerOptionSets(router_, deps_, plugins_);
    Serve();
  }
  // Sends the form as the manager, with the headers of an HTMX request aimed at the list.
  // Item-editor tests call PostForm themselves, since their answer does not go into that list.
  http::testing::CurlResult Post(const std::string& path, Fields f) {
    return PostForm(path, manager_token_, f, {"Origin: " + Origin(), "HX-Request: true", "HX-Target: option-sets-list"});
  }
  // Seeds through the repo, not the routes, so a broken route cannot spoil the setup. Values are
  // added in the order given, and the tests rely on that order afterwards.
  std::string Set(std::string_view name, std::vector<std::string> values) {
    auto id = sets_.CreateOptionSet(ctx_, fx_->db(), name);
    EXPECT_TRUE(id);
    for (const auto& v : values) EXPECT_TRUE(sets_.AddOptionSetValue(ctx_, fx_->db(), *id, v));
    return *id;
  }
  // The values in the order the repo returns them, which is how moves are checked. A missing set
  // fails the expectation and gives an empty list, so the test carries on without reading through
  // a failed result.
  std::vector<std::string> Values(const std::string& set) {
    auto s = sets_.GetOptionSet(ctx_, fx_->db(), set);
    EXPECT_TRUE(s);
    std::vector<std::string> out;
    if (!s) return out;
    for (const auto& v : s->Values) out.push_back(v.Value);
    return out;
  }
  // Matches the text exactly and gives "" when the set or the value is gone, so an ID must be
  // fetched before the step that renames or deletes it.
  std::string ValueID(const std::string& set, std::string_view text) {
    auto s = sets_.GetOptionSet(ctx_, fx_->db(), set);
    if (!s) return {};
    for (const auto& v : s->Values) {
      if (v.Value == text) return v.ID;
    }
    return {};
  }
  std::string Item(std::string_view name) {
    auto id = catalog::CatalogRepo().CreateItem(ctx_, fx_->db(), {.Name = std::string(name), .BasePrice = 300, .IsActive = true});
    EXPECT_TRUE(id);
    return *id;
  }
  int64_t Variants(const std::string& item) {
    // Counts the item's rows whether active or not. A failed query gives -1, which no expected
    // count can equal.
    return fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM item_variants WHERE item_id = ?", item).Get<int64_t>().value_or(-1);
  }
  // The refusal shown on the named set's card, or "" when it has none.
  static std::string CardError(const std::string& body, std::string_view set_name) {
    // A card runs from its data-set attribute to the next "<article", or to the end of the page
    // for the last one. "no card" is kept apart from "" so that a vanished set is not taken for
    // one without a refusal.
    size_t card = body.find(fmt::format("data-set=\"{}\"", set_name));
    if (card == std::string::npos) return "no card";
    size_t next = body.find("<article", card);
    size_t err = body.find("data-testid=\"option-set-error\">", card);
    // The search runs on past this card, so a mark found after the next "<article" belongs to
    // another set and counts as no refusal here.
    if (err == std::string::npos || (next != std::string::npos && err > next)) return "";
    // Skips to the end of the opening tag; the text up to "</p>" is returned as raw HTML, with
    // entities left as they are.
    err = body.find('>', err) + 1;
    return body.substr(err, body.find("</p>", err) - err);
  }
  static std::string TopError(const std::string& body) {
    size_t at = body.find("data-testid=\"option-sets-error\">");
    if (at == std::string::npos) return "";
    at = body.find('>', at) + 1;
    return body.substr(at, body.find("</p>", at) - at);
  }
  catalog::OptionSetRepo sets_;
};

// The cases share one set and run in order, each starting from the list the one before left: S M
// L, then S L M after "middle down", XS L M after the edit, and XS M after the removal. The value
// IDs are looked up while the table is built, so they still point at the same rows once texts
// change. A new case must fit that chain.
TEST_F(OptionSetsPageTest, ValueEditsAnswerTheListWithTheirRefusal) {
  std::string size = Set("Size", {"S", "M", "L"});
  struct Case {
    std::string name;
    std::string path;
    Fields form;
    int status;
    std::vector<std::string> after;
    std::string error;  // on the Size card
  } cases[] = {
      {"first value up", "/api/catalog/option-set-value/move", {{"valueId", ValueID(size, "S")}, {"direction", "up"}}, 200,
       {"S", "M", "L"}},
      {"last value down", "/api/catalog/option-set-value/move", {{"valueId", ValueID(size, "L")}, {"direction", "down"}},
       200, {"S", "M", "L"}},
      {"a padded direction", "/api/catalog/option-set-value/move", {{"valueId", ValueID(size, "M")}, {"direction", " up"}},
       400, {"S", "M", "L"}, "Invalid request"},
      {"middle down", "/api/catalog/option-set-value/move", {{"valueId", ValueID(size, "M")}, {"direction", "down"}}, 200,
       {"S", "L", "M"}},
      {"edit to another value", "/api/catalog/option-set-value/update", {{"valueId", ValueID(size, "S")}, {"value", "L"}},
       400, {"S", "L", "M"}, "That value is already in this set"},
      {"edit to white space", "/api/catalog/option-set-value/update", {{"valueId", ValueID(size, "S")}, {"value", "  "}},
       400, {"S", "L", "M"}, "A value must be 1 to 128 characters long."},
      {"edit", "/api/catalog/option-set-value/update", {{"valueId", ValueID(size, "S")}, {"value", " XS "}}, 200,
       {"XS", "L", "M"}},
      {"remove", "/api/catalog/option-set-value/remove", {{"valueId", ValueID(size, "L")}}, 200, {"XS", "M"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Added here so that the table need not repeat the set's ID, which is why the loop takes each
    // case by non-const reference.
    c.form.emplace_back("optionSetId", size);
    auto res = Post(c.path, c.form);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res.body.find("id=\"option-sets-list\""), std::string::npos);
    EXPECT_EQ(Values(size), c.after);
    // Searching for an empty string succeeds at position 0, so this line proves nothing for the
    // cases without an error; the exact check below covers them.
    EXPECT_NE(CardError(res.body, "Size").find(c.error), std::string::npos) << CardError(res.body, "Size");
    if (c.error.empty()) {
      EXPECT_EQ(CardError(res.body, "Size"), "");
    }
  }
  // Adding a value checks the whole list's limits at once.
  auto too_long = Post("/api/catalog/option-set-value", {{"optionSetId", size}, {"value", std::string(129, 'x')}});
  // 129 characters is one over the limit. Unlike the edits above, this refusal is the bare message
  // with a newline and not the list.
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, "A value must be 1 to 128 characters long.\n");
  EXPECT_EQ(Values(size).size(), 2u);
}

TEST_F(OptionSetsPageTest, RenameAndStaleTabs) {
  std::string size = Set("Size", {"S"});
  Set("Colour", {"Red"});
  auto taken = Post("/api/catalog/option-set/rename", {{"optionSetId", size}, {"name", "Colour"}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(CardError(taken.body, "Size"), "That name is already in use — choose a different one.");
  EXPECT_EQ(CardError(taken.body, "Colour"), "");
  // Saving a set under the name it already has must pass, so the check for a taken name may not
  // count the set itself.
  EXPECT_EQ(Post("/api/catalog/option-set/rename", {{"optionSetId", size}, {"name", "Size"}}).status, 200);
  auto blank = Post("/api/catalog/option-set/rename", {{"optionSetId", size}, {"name", " "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_NE(CardError(blank.body, "Size"), "");
  // The toggle's value is read as sent: " 1" is not "1".
  auto padded = Post("/api/catalog/option-set/active", {{"optionSetId", size}, {"isActive", " 1"}});
  EXPECT_EQ(padded.status, 400);
  EXPECT_EQ(Post("/api/catalog/option-set/active", {{"optionSetId", size}, {"isActive", "0"}}).status, 200);
  EXPECT_FALSE(sets_.GetOptionSet(ctx_, fx_->db(), size)->IsActive);

  // Fetched before the delete, because afterwards ValueID would find no set and the stale form
  // would carry an empty ID.
  std::string value = ValueID(size, "S");
  ASSERT_EQ(Post("/api/catalog/option-set/delete", {{"optionSetId", size}}).status, 200);
  // A second tab still shows the deleted set.
  auto stale = Post("/api/catalog/option-set-value/update", {{"optionSetId", size}, {"valueId", value}, {"value", "XS"}});
  EXPECT_EQ(stale.status, 404);
  // With its card gone, the set has nowhere to show a refusal, so the message moves to the top of
  // the list.
  EXPECT_EQ(TopError(stale.body), "That option set or value no longer exists — the list has been refreshed.");
  EXPECT_EQ(CardError(stale.body, "Size"), "no card");
  EXPECT_EQ(Post("/api/catalog/option-set/delete", {{"optionSetId", size}}).status, 200) << "already gone is no failure";
}

// A change the full disk stops is refused 507 with the storage text, where
// the list came back with "invalid request" as if the form were wrong.
TEST_F(OptionSetsPageTest, AFullDiskIsNamedAsTheStorageFailing) {
  // The set has to be made before the disk is filled, or the seeding itself would fail. The
  // ValueID calls in the table below only read.
  std::string size = Set("Size", {"S", "M"});
  FillTheDiskFor("option_sets");
  FillTheDiskFor("option_set_values");
  struct Case {
    std::string name, path;
    Fields form;
  } cases[] = {
      {"rename", "/api/catalog/option-set/rename", {{"optionSetId", size}, {"name", "Sizes"}}},
      {"switch-off", "/api/catalog/option-set/active", {{"optionSetId", size}, {"isActive", "0"}}},
      {"delete", "/api/catalog/option-set/delete", {{"optionSetId", size}}},
      {"a value edited", "/api/catalog/option-set-value/update",
       {{"optionSetId", size}, {"valueId", ValueID(size, "S")}, {"value", "XS"}}},
      {"a value moved", "/api/catalog/option-set-value/move",
       {{"optionSetId", size}, {"valueId", ValueID(size, "M")}, {"direction", "up"}}},
  };
  for (const auto& c : cases) EXPECT_TRUE(RefusedForTheDisk(Post(c.path, c.form), false)) << c.name;
  // A refused change must leave nothing half done: the name, the active flag and the order of the
  // values are all as they were seeded.
  auto kept = sets_.GetOptionSet(ctx_, fx_->db(), size);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Name, "Size");
  EXPECT_TRUE(kept->IsActive);
  EXPECT_EQ(Values(size), (std::vector<std::string>{"S", "M"}));
}

TEST_F(OptionSetsPageTest, DeleteNamesTheItemsThatUseTheSet) {
  std::string size = Set("Size", {"S"});
  // 23 items go past the 20 that the refusal names, leaving "and 3 more". The two-digit numbers
  // make text order and creation order agree, so the expected list holds under either.
  for (int i = 1; i <= 23; ++i) {
    std::string item = Item(fmt::format("Shirt {:02}", i));
    std::string one[] = {size};
    ASSERT_TRUE(sets_.ApplyOptionSetsToItem(ctx_, fx_->db(), item, one));
  }
  // Retired items do not hold the set.
  std::string old = Item("Old shirt");
  std::string one[] = {size};
  ASSERT_TRUE(sets_.ApplyOptionSetsToItem(ctx_, fx_->db(), old, one));
  ASSERT_TRUE(catalog::CatalogRepo().DeactivateItem(ctx_, fx_->db(), old));

  auto res = Post("/api/catalog/option-set/delete", {{"optionSetId", size}});
  EXPECT_EQ(res.status, 409);
  std::string names;
  for (int i = 1; i <= 20; ++i) names += fmt::format("{}Shirt {:02}", i > 1 ? ", " : "", i);
  EXPECT_EQ(CardError(res.body, "Size"),
            "This option set is used by 23 item(s): " + names +
                " and 3 more. Remove it from these items before you can delete it.");
  // The card links the items as well as naming them in the message, and those links must stop at
  // 20 too.
  EXPECT_EQ(res.body.find("Shirt 21</a>"), std::string::npos) << "the card lists 20 items";
  EXPECT_NE(res.body.find("and 3 more"), std::string::npos);
  EXPECT_TRUE(sets_.GetOptionSet(ctx_, fx_->db(), size));

  Set("Unused", {});
  // Only Size and Unused exist at this point, and the list is expected to end with Unused.
  std::string unused = sets_.ListOptionSets(ctx_, fx_->db())->back().ID;
  std::string on_old[] = {unused};
  // The retired item is the only one given this set, so the delete that follows shows that such a
  // use does not block it.
  ASSERT_TRUE(sets_.ApplyOptionSetsToItem(ctx_, fx_->db(), old, on_old));
  EXPECT_EQ(Post("/api/catalog/option-set/delete", {{"optionSetId", unused}}).status, 200);
  EXPECT_FALSE(sets_.GetOptionSet(ctx_, fx_->db(), unused));
}

TEST_F(OptionSetsPageTest, ApplyAndGenerateVariants) {
  std::string a = Set("Size", {"S", "M", "L"}), b = Set("Colour", {"Red", "Blue", "Green", "Black"}),
              c = Set("Fit", {"Slim"});
  std::string item = Item("Shirt");
  // Adds the item to every form, so a request for another item has to call PostForm directly, as
  // the one for the full shirt does.
  auto post = [&](const std::string& path, Fields f) {
    f.emplace_back("panelItem", item);
    return PostForm(path, manager_token_, f, {"Origin: " + Origin(), "HX-Request: true"});
  };
  // Three sets are one too many, and the refusal is whole: the first two are not applied either.
  auto three = post("/api/catalog/item/option-sets", {{"optionSetIds", a}, {"optionSetIds", b}, {"optionSetIds", c}});
  EXPECT_EQ(three.status, 400);
  EXPECT_TRUE(sets_.ItemOptionSets(ctx_, fx_->db(), item)->empty());

  // Generating with no sets applied is answered 200 with a notice, not as an error.
  auto none = post("/api/catalog/item/generate-variants", {});
  EXPECT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("variants-generate-no-sets"), std::string::npos);

  // Two shirts on the same two sets (3 × 4 = 12 combinations): one already
  // has 90 variants, the other 88.
  std::string full = Item("Full shirt");
  // The two counts sit on either side of the limit of 100: 90 + 12 = 102 is refused, while 88 + 12
  // = 100 just fits.
  for (const auto& [it, existing] : {std::pair{full, 90}, std::pair{item, 88}}) {
    std::string axes[] = {a, b};
    ASSERT_TRUE(sets_.ApplyOptionSetsToItem(ctx_, fx_->db(), it, axes));
    for (int i = 0; i < existing; ++i) {
      ASSERT_TRUE(catalog::CatalogRepo().CreateVariant(
          ctx_, fx_->db(), {.ItemID = it, .Name = fmt::format("Old {}", i), .Price = 300, .IsActive = true}));
    }
  }
  auto too_many = PostForm("/api/catalog/item/generate-variants", manager_token_, {{"panelItem", full}},
                           {"Origin: " + Origin(), "HX-Request: true"});
  EXPECT_EQ(too_many.status, 200);
  EXPECT_NE(too_many.body.find("That would add 12 variants and give the item 102; an item can have at most 100."),
            std::string::npos)
      << too_many.body;
  // The limit is judged on the whole batch, so the item does not get the first ten of the twelve.
  EXPECT_EQ(Variants(full), 90);

  // The panel's form sends the axes in order, with stray spaces.
  ASSERT_EQ(post("/api/catalog/item/option-sets", {{"optionSetIds", a}, {"optionSetIds", " " + b}}).status, 200);
  auto made = post("/api/catalog/item/generate-variants", {});
  EXPECT_EQ(made.status, 200);
  EXPECT_NE(made.body.find("Variants made: 12"), std::string::npos);
  EXPECT_NE(made.body.find("data-variant=\"S / Red\""), std::string::npos);
  EXPECT_EQ(Variants(item), 100);
  // All 12 combinations exist by now, so a second run adds none and is not refused, although the
  // item is already at the limit.
  auto again = post("/api/catalog/item/generate-variants", {});
  EXPECT_NE(again.body.find("Variants made: 0"), std::string::npos);
  EXPECT_EQ(Variants(item), 100);
}

TEST_F(OptionSetsPageTest, FollowingTillShowsButNeverWrites) {
  std::string size = Set("Size", {"S"});
  // This setting is what makes the till a following one. The set is seeded before it, straight
  // through the repo.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://127.0.0.1:9"));
  const std::string refusal = l10n::T("en", "catalog.error.item_replica_use_primary").str() + "\n";
  for (std::string path : {"/api/catalog/option-set", "/api/catalog/option-set-value", "/api/catalog/option-set/rename",
                           "/api/catalog/option-set/delete", "/api/catalog/item/generate-variants"}) {
    SCOPED_TRACE(path);
    // One form serves all the paths, carrying the fields of each. Item "x" does not exist, yet the
    // answer is still the till's refusal and not one about the item.
    auto res = Post(path, {{"optionSetId", size}, {"name", "Shoe"}, {"value", "XL"}, {"panelItem", "x"}});
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, refusal);
  }
  EXPECT_EQ(Values(size), std::vector<std::string>{"S"});
  // Reading stays open on a following till: the manager still gets the page with its sets.
  auto page = Get("/catalog/option-sets", manager_token_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-set=\"Size\""), std::string::npos);
  EXPECT_EQ(Get("/catalog/option-sets", cashier_token_).status, 403);
  // The cashier gets 403 here where the manager got 409, so permission is judged before the till's
  // role.
  EXPECT_EQ(PostForm("/api/catalog/option-set", cashier_token_, {{"name", "X"}}, {"Origin: " + Origin()}).status, 403);
}

}  // namespace
}  // namespace cv::pages::catalogscreens
