/*
 * Drives the category routes over HTTP as a manager and checks what they leave behind: the answer,
 * the table rows, the audit rows and the picture file. The fixture sets up the data folder,
 * settings and routes and starts serving before each test body runs. Tests then seed rows directly
 * through the repositories, post forms the way the dialog or a plain browser would, and read the
 * result back with SQL. Several tests are sequences on one category, so a later step relies on the
 * state the earlier one left.
 */
#include "internal/pages/catalogscreens/categories_page.h"

#include <gtest/gtest.h>

#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/kitchen/station_repo.h"
#include "internal/pages/catalogscreens/kitchen_stations_test.h"
#include "internal/pages/encoded_images_test.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/settings/store.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {
namespace {

using testing::Fields;

// A w×h PNG of one flat colour.
std::string flatPNG(int w, int h) {
  return testing::PNG(w, h, [](int, int) -> testing::Pixel { return {200, 200, 200, 200}; });
}

// Seeding goes through repo_ and not through the routes, so seeded categories add nothing to the
// audit rows that the tests count. Dialog and Upload send the htmx header; PostForm without it
// stands for a plain browser form.
class CategoriesPageTest : public testing::PagesTest {
 protected:
  // The base SetUp runs first because the steps below build on its state. The data folder points
  // at the fixture's directory so that picture files land there, and Serve comes last so that no
  // request arrives before the routes exist.
  void SetUp() override {
    PagesTest::SetUp();
    paths::SetDataDir(fx_->dir());
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerCategories(router_, deps_, plugins_);
    Serve();
  }
  // A failed insert is reported but does not stop the test, because ASSERT cannot be used in a
  // function that returns a value; the id is then empty.
  std::string Category(const std::string& name) {
    auto id = repo_.CreateCategory(ctx_, fx_->db(), name);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // An inactive item is created active and then switched off by a second call. An ASSERT that
  // fails here leaves only this helper, and the calling test runs on.
  void ItemIn(const std::string& cat, const std::string& name, bool active = true) {
    auto id = repo_.CreateItem(ctx_, fx_->db(), {.Name = name, .BasePrice = 1, .CategoryID = cat, .IsActive = true});
    ASSERT_TRUE(id) << id.error();
    if (!active) {
      ASSERT_TRUE(repo_.DeactivateItem(ctx_, fx_->db(), *id));
    }
  }
  std::string Text(const std::string& sql) {
    return fx_->db().QueryRow(ctx_, sql).Get<std::string>().value_or("<none>");
  }
  // With the header on, a refusal comes back as 400 with the text as its body, and a success as
  // 200 with HX-Redirect. The hx argument lets a test vary the header's spelling.
  http::testing::CurlResult Dialog(const std::string& path, Fields f, const std::string& hx = "true") {
    return PostForm(path, manager_token_, f, {"HX-Request: " + hx});
  }
  // A multipart post with an "image" file part.
  http::testing::CurlResult Upload(const std::string& path, Fields f, const std::string& png) {
    // The boundary must match the one in the Content-Type header and must not occur inside a
    // value. Each part starts with "--" and the boundary, and the closing one has "--" after it as
    // well.
    const std::string b = "cvtestboundary";
    std::string body;
    for (const auto& [k, v] : f) body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"p.png\"\r\nContent-Type: image/png\r\n\r\n" +
            png + "\r\n--" + b + "--\r\n";
    return client_.Do("POST", URL(path), body,
                      {Cookie(manager_token_), "HX-Request: true", "Content-Type: multipart/form-data; boundary=" + b});
  }
  // Looks up the English text by its key, so rewording a message does not break the tests that
  // compare with it.
  static std::string Msg(std::string_view key) { return std::string(l10n::T("en", key).str()); }
  catalog::CatalogRepo repo_;
};

// The cases share one database and run in order. Only the last one writes, so the single "Snacks"
// row and the single create audit row checked at the end also show that the refused cases stored
// nothing.
TEST_F(CategoriesPageTest, DialogWritesFollowTheRules) {
  std::string drinks = Category("Drinks");
  struct Case {
    std::string name;
    std::string path;
    Fields form;
    std::string hx;        // the HX-Request header's value; "" for a plain post
    int status;
    std::string answer;    // the dialog's text, or the redirect's target
  } cases[] = {
      {"plain post without a name", "/api/categories", {{"name", " "}}, "", 303,
       "/categories?err=categories.error.name_required"},
      {"dialog without a name", "/api/categories", {{"name", ""}}, "true", 400, Msg("categories.error.name_required")},
      {"capital TRUE is htmx too", "/api/categories", {{"name", ""}}, "TRUE", 400, Msg("categories.error.name_required")},
      {"two lines", "/api/categories", {{"name", "Hot\ndrinks"}}, "true", 400,
       Msg("common.error.name_invalid_characters")},
      {"colour off the palette", "/api/categories", {{"name", "Snacks"}, {"color", "#123456"}}, "true", 400,
       Msg("categories.error.color_invalid")},
      {"unknown icon", "/api/categories", {{"name", "Snacks"}, {"icon", "../etc"}}, "true", 400,
       Msg("categories.error.image_icon_invalid")},
      {"unknown group", "/api/categories", {{"name", "Snacks"}, {"group_id", "nope"}}, "true", 400,
       Msg("categories.error.invalid_selection")},
      {"unknown station", "/api/categories", {{"name", "Snacks"}, {"station_id", "grill"}}, "true", 400,
       Msg("categories.error.invalid_selection")},
      {"dotted id", "/api/categories/a.b", {{"name", "X"}}, "true", 400, Msg("categories.error.not_found")},
      {"unknown id", "/api/categories/nope", {{"name", "X"}}, "true", 400, Msg("categories.error.not_found")},
      {"palette colour", "/api/categories", {{"name", "Snacks"}, {"color", "#0f766e"}}, "true", 200, "/categories"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The whole table as one string, to compare before and after. The ifnull matters: in SQL,
    // joining with NULL gives NULL and group_concat skips it, so a category without a colour, such
    // as "Drinks", would drop out of the comparison.
    const std::string before = Text("SELECT group_concat(id || name || ifnull(color, '')) FROM categories");
    // An empty hx sends no HX-Request header at all, rather than one with an empty value.
    auto res = tc.hx.empty() ? PostForm(tc.path, manager_token_, tc.form) : Dialog(tc.path, tc.form, tc.hx);
    EXPECT_EQ(res.status, tc.status) << res.body;
    if (tc.status == 303) {
      EXPECT_EQ(res.Header("Location"), tc.answer);
    }
    if (tc.status == 400) {
      EXPECT_EQ(res.body, tmpl::HTMLEscapeString(tc.answer)) << "the dialog's text, escaped";
      EXPECT_EQ(Text("SELECT group_concat(id || name || ifnull(color, '')) FROM categories"), before);
    }
    if (tc.status == 200) {
      EXPECT_EQ(res.Header("HX-Redirect"), tc.answer);
    }
  }
  EXPECT_EQ(Text("SELECT color FROM categories WHERE name = 'Snacks'"), "#0f766e");
  // An empty colour must be stored as NULL. An empty string in the column would read back as ""
  // and not as "none".
  ASSERT_TRUE(Dialog("/api/categories/" + drinks, {{"name", "Drinks"}, {"color", ""}}).status == 200);
  EXPECT_EQ(Text("SELECT ifnull(color, 'none') FROM categories WHERE id = '" + drinks + "'"), "none");
  // The one create is "Snacks", since "Drinks" was seeded through the repository. The one update
  // is the save just above; the refused posts to "a.b" and "nope" left no row.
  EXPECT_EQ(AuditRows("category_create").size(), 1u);
  EXPECT_EQ(AuditRows("category_update").size(), 1u);

  auto page = Get("/categories?err=categories.error.name_required", manager_token_);
  EXPECT_NE(page.body.find(Msg("categories.error.name_required")), std::string::npos);
  // The err parameter is a message key and not free text: a value that is no known key shows the
  // general server message instead of the word from the URL.
  auto forged = Get("/categories?err=hello", manager_token_);
  EXPECT_NE(forged.body.find(Msg("common.error.server")), std::string::npos);
}

// Only active items block a switch-off. Three active ones refuse it, while a category whose single
// item is inactive can be retired and brought back.
TEST_F(CategoriesPageTest, DeactivationWaitsForItsActiveItems) {
  std::string full = Category("Full");
  std::string retired_only = Category("Retired only");
  for (const char* n : {"A", "B", "C"}) ItemIn(full, n);
  ItemIn(retired_only, "Old", false);

  auto dialog = Dialog("/api/categories/" + full + "/active", {{"active", "0"}});
  EXPECT_EQ(dialog.status, 400);
  // Written out in full because the count is filled into the text, which a lookup by key alone
  // would not show.
  EXPECT_EQ(dialog.body, "This category still holds 3 active items. Move them first.");
  auto plain = PostForm("/api/categories/" + full + "/active", manager_token_, {{"active", "0"}});
  EXPECT_EQ(plain.status, 303);
  // A plain post cannot show the text itself, so the redirect carries both the key and the count,
  // and the page builds the same sentence from them.
  EXPECT_EQ(plain.Header("Location"), "/categories?err=categories.error.deactivate_blocked&count=3");
  EXPECT_NE(Get(plain.Header("Location"), manager_token_).body.find("still holds 3 active items"), std::string::npos);

  EXPECT_EQ(Dialog("/api/categories/" + retired_only + "/active", {{"active", "0"}}).status, 200);
  EXPECT_EQ(Text("SELECT is_active FROM categories WHERE id = '" + retired_only + "'"), "0");
  EXPECT_EQ(Text("SELECT count(*) FROM items WHERE category_id = '" + retired_only + "'"), "1") << "items untouched";
  EXPECT_EQ(Dialog("/api/categories/" + retired_only + "/active", {{"active", "1"}}).status, 200);
  EXPECT_EQ(Dialog("/api/categories/nope/active", {{"active", "1"}}).body, Msg("categories.error.not_found"));
  // One row for each switch that took effect; the two blocked attempts and the unknown id add
  // none.
  EXPECT_EQ(AuditRows("category_deactivate").size(), 1u);
  EXPECT_EQ(AuditRows("category_activate").size(), 1u);
}

// A rename or a switch-off the full disk cannot take is refused 507 with the
// storage text (JSON to a JSON caller), not blamed on the name.
TEST_F(CategoriesPageTest, AFullDiskIsNamedAsTheStorageFailing) {
  // The category has to be stored before the disk is filled, because writes to the table fail from
  // then on.
  std::string drinks = Category("Drinks");
  FillTheDiskFor("categories");
  struct Case {
    std::string name, path;
    Fields form;
    bool json;
  } cases[] = {
      {"rename", "/api/categories/" + drinks, {{"name", "Soft drinks"}}, false},
      {"rename for JSON", "/api/categories/" + drinks, {{"name", "Soft drinks"}}, true},
      {"switch-off", "/api/categories/" + drinks + "/active", {{"active", "0"}}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {"HX-Request: true"};
    // The HX-Request header stays on in the JSON case too, so it is the Accept header that must
    // decide the form of the answer.
    if (c.json) headers.push_back("Accept: application/json");
    EXPECT_TRUE(RefusedForTheDisk(PostForm(c.path, manager_token_, c.form, headers), c.json)) << c.name;
  }
  // Name and switch are read together, so one comparison shows that neither the rename nor the
  // switch-off got through in part.
  EXPECT_EQ(Text("SELECT name || '/' || is_active FROM categories WHERE id = '" + drinks + "'"), "Drinks/1");
  EXPECT_TRUE(AuditRows("category_update").empty());
  EXPECT_TRUE(AuditRows("category_deactivate").empty());
}

// One category goes through every picture change in turn: photo, untouched save, library picture,
// photo again, "none", and two refused uploads. The order matters, since each step starts from the
// picture the last one left.
TEST_F(CategoriesPageTest, PictureChoices) {
  std::string cat = Category("Bakery");
  const auto file = categoryThumbFile(cat);
  auto uploaded = Upload("/api/categories/" + cat, {{"name", "Bakery"}}, flatPNG(40, 30));
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(Text("SELECT image_path FROM categories WHERE id = '" + cat + "'"),
            "/public/assets/categories/" + cat + "/thumb.png");
  // This is the category's first save through the route, so it is the only update row so far.
  EXPECT_EQ(AuditRows("category_update").front().DataJSON, "{\"image\":\"upload\"}");

  // Neither photo nor choice: the picture stays.
  ASSERT_EQ(Dialog("/api/categories/" + cat, {{"name", "Bakery"}}).status, 200);
  EXPECT_TRUE(std::filesystem::exists(file));

  // A library picture replaces the photo and its file.
  ASSERT_EQ(Dialog("/api/categories/" + cat, {{"name", "Bakery"}, {"icon", "spirits"}}).status, 200);
  EXPECT_FALSE(std::filesystem::exists(file));
  // The form sends the library key "spirits", while the column holds the icon's own id,
  // "tabler:glass-gin".
  EXPECT_EQ(Text("SELECT ifnull(icon, '') FROM categories WHERE id = '" + cat + "'"), "tabler:glass-gin");

  // A photo is stored over the icon again, so that "none" has both a file and an icon to clear.
  ASSERT_EQ(Upload("/api/categories/" + cat, {{"name", "Bakery"}}, flatPNG(8, 8)).status, 200);
  ASSERT_EQ(Dialog("/api/categories/" + cat, {{"name", "Bakery"}, {"icon", "none"}}).status, 200);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Text("SELECT ifnull(image_path, '') || '|' || ifnull(icon, '') FROM categories WHERE id = '" + cat + "'"),
            "|");

  std::string huge = flatPNG(2, 2);
  // In a PNG the 8-byte signature, the chunk length and the chunk type come first, so the width is
  // at bytes 16 to 19 and the height at 20 to 23, high byte first. 0x0bb9 is 3001 and 0x07d0 is
  // 2000, a claim of 6,002,000 pixels. The data still holds only 2 by 2, so the refusal must rest
  // on the claimed size.
  for (int i = 0; i < 4; ++i) huge[16 + i] = "\x00\x00\x0b\xb9"[i];  // claims 3001 x 2 ... 
  for (int i = 0; i < 4; ++i) huge[20 + i] = "\x00\x00\x07\xd0"[i];  // ... by 2000
  EXPECT_EQ(Upload("/api/categories/" + cat, {{"name", "Bakery"}}, huge).body, Msg("catalog.error.image_too_large"));
  EXPECT_EQ(Upload("/api/categories/" + cat, {{"name", "Bakery"}}, "GIF89a....").body, Msg("catalog.error.image_invalid"));
  // The file was already gone after "none", so finding it here would mean a refused upload had
  // been written.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(CategoriesPageTest, RetiredGroupLinksSurviveAndReorderKeepsTheRest) {
  std::string a = Category("a"), b = Category("b"), c = Category("c");
  catalog::ModifierRepo mods;
  auto milk = mods.CreateGroup(ctx_, fx_->db(), "g-milk", "Milk", false, 0, 1, 0);
  auto sugar = mods.CreateGroup(ctx_, fx_->db(), "g-sugar", "Sugar", false, 0, 1, 0);
  ASSERT_TRUE(milk && sugar);
  ASSERT_EQ(Dialog("/api/categories/" + a, {{"name", "a"}, {"group_id", *milk}, {"group_id", *sugar}}).status, 200);
  // Retired straight in the table after the link was made, so the next save meets a link to an
  // inactive group.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE item_modifier_groups SET is_active = 0 WHERE id = ?", *sugar));
  // No group_id is sent at all. For the active group that means unticked, but the link to the
  // retired one has to survive.
  ASSERT_EQ(Dialog("/api/categories/" + a, {{"name", "a"}}).status, 200);
  auto linked = mods.ListAllGroupsForCategory(ctx_, fx_->db(), a);
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ(linked->front().ID, *sugar) << "the retired group's link stays, the active one was unticked";

  // The list leaves out "c" and has a space after the comma. The named ids move to the front in
  // the order given and "c" follows, which reads "bac"; the audit row holds the trimmed ids.
  auto res = PostForm("/api/categories/reorder", manager_token_, {{"ids", b + ", " + a}});
  EXPECT_EQ(res.status, 204);
  // The inner query sorts first, because group_concat joins the rows as they reach it.
  EXPECT_EQ(Text("SELECT group_concat(name, '') FROM (SELECT name FROM categories ORDER BY sort_order)"), "bac");
  EXPECT_EQ(AuditRows("category_reorder").front().EntityID, b + "," + a);
  EXPECT_EQ(PostForm("/api/categories/reorder", manager_token_, {}).body, "ids required\n");
  (void)c;  // the third category only stands in the order; the checks name it by its name
}

TEST_F(CategoriesPageTest, TheDialogOffersTheStationsAndSavesTheCategorysRoutes) {
  kitchen::StationRepo kitchen_repo;
  const auto [grill, bar] = MakeGrillAndBar(ctx_, fx_->db());
  std::string food = Category("Food");
  // Returned as a set, because the order in which the routes are stored is of no interest here.
  auto routes = [&] {
    auto got = kitchen_repo.CategoryStationRoutes(ctx_, fx_->db(), food);
    EXPECT_TRUE(got) << got.error();
    auto ids = got.value_or(std::vector<std::string>{});
    return std::set<std::string>(ids.begin(), ids.end());
  };
  // Each step starts from the routes the previous one saved. The "ghost" step therefore expects
  // both stations from the first step; a save that stored the valid "grill" before it met the
  // unknown id would show up as grill alone. The space before bar's id checks that values are
  // trimmed.
  struct Step {
    std::string name;
    Fields form;
    int status;
    std::set<std::string> after;
  } steps[] = {
      {"both stations, one twice", {{"name", "Food"}, {"station_id", grill}, {"station_id", " " + bar}, {"station_id", grill}},
       200, {grill, bar}},
      {"a station that does not exist keeps the routes", {{"name", "Food"}, {"station_id", grill}, {"station_id", "ghost"}},
       400, {grill, bar}},
      {"one", {{"name", "Food"}, {"station_id", bar}}, 200, {bar}},
      {"none clears them", {{"name", "Food"}}, 200, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto res = Dialog("/api/categories/" + food, s.form);
    EXPECT_EQ(res.status, s.status) << res.body;
    if (s.status == 400) {
      EXPECT_EQ(res.body, tmpl::HTMLEscapeString(Msg("categories.error.invalid_selection")));
    }
    EXPECT_EQ(routes(), s.after);
  }

  // On a create the routes can only be saved under the id the new row receives, so this path is
  // checked apart from the updates above.
  auto created = Dialog("/api/categories", {{"name", "Drinks"}, {"station_id", bar}});
  ASSERT_EQ(created.status, 200) << created.body;
  std::string drinks = Text("SELECT id FROM categories WHERE name = 'Drinks'");
  EXPECT_EQ(Text("SELECT group_concat(station_id) FROM category_station_routes WHERE category_id = '" + drinks + "'"),
            bar);

  auto page = Get("/categories", manager_token_);
  ASSERT_EQ(page.status, 200);
  for (const std::string& id : {grill, bar}) {
    EXPECT_NE(page.body.find("name=\"station_id\" value=\"" + id + "\""), std::string::npos) << "every station is offered";
  }
  // The row's data is JSON placed in HTML, so its quotes arrive escaped. "Food" ended with no
  // routes, so this match comes from "Drinks".
  EXPECT_NE(page.body.find(tmpl::HTMLEscapeString("\"station_id\":[\"" + bar + "\"]")), std::string::npos)
      << "the row carries its category's routes";
}

}  // namespace
}  // namespace cv::pages::catalogscreens
