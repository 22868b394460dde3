/*
 * Sends real HTTP requests to the picture routes of a running test till and checks what each one
 * answers, records and leaves on disk. The fixture points the data directory at its own folder,
 * registers the catalogue's routes, starts serving and creates one item, "Tea". Most tests then
 * walk a table of cases in order, and later rows build on the picture that earlier ones left, so
 * rows cannot be moved freely. Uploads go through a hand-built multipart body, icon choices
 * through an ordinary form post.
 */
#include "internal/pages/catalogscreens/item_photos.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/catalog/catalog_repo.h"
#include "internal/itemimages/itemimages.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/encoded_images_test.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/pos/service.h"
#include "internal/settings/store.h"

namespace cv::pages::catalogscreens {
namespace {

namespace fs = std::filesystem;
using testing::Fields;
using testing::JPEG;

// Reads just the picture's header for its width and height. A missing or unreadable file gives {0,
// 0}, which no real photo has, so a comparison fails plainly.
std::pair<int, int> sizeOf(const std::string& path) {
  int w = 0, h = 0, n = 0;
  if (!stbi_info(path.c_str(), &w, &h, &n)) return {0, 0};
  return {w, h};
}

class ItemPhotosTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // Picture files are found through the process-wide data directory, so it must point at this
    // test's folder before any request is made.
    paths::SetDataDir(fx_->dir());
    deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    // The dependencies are filled in first and the routes registered before Serve, so that
    // requests meet a complete till.
    registerCatalog(router_, deps_, plugins_, sale_services_);
    Serve();
    tea_ = Item("Tea");
  }
  void TearDown() override {
    PagesTest::TearDown();
    // The data directory outlives the fixture, so it is cleared here and the next test does not
    // inherit this one's path.
    paths::SetDataDir("");
  }
  // Creates an active item and returns its id. A failure is recorded but does not stop the test:
  // the caller gets "" and goes on.
  std::string Item(const std::string& name) {
    auto id = repo_.CreateItem(ctx_, fx_->db(), {.Name = name, .BasePrice = 250, .IsActive = true});
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
  // A multipart post with the fields and, when given, an "image" file part.
  http::testing::CurlResult Upload(const std::string& path, const Fields& f, const std::optional<std::string>& image,
                                   const std::string& token, const std::string& filename = "photo.jpg") {
    // The boundary is fixed, so no field or image given to Upload may contain it.
    const std::string b = "cvphotoboundary";
    std::string body;
    // The line break after a value belongs to the delimiter that follows, so it does not become
    // part of the field.
    for (const auto& [k, v] : f) body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    if (image) {
      // The part is typed as plain bytes whatever it holds, so neither this type nor the file name
      // proves that it is a picture.
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" + filename +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *image + "\r\n";
    }
    // The two dashes after the boundary end the body. They are needed even when there is no image
    // part.
    body += "--" + b + "--\r\n";
    return client_.Do("POST", URL(path), body,
                      {Cookie(token), "HX-Request: true", "Content-Type: multipart/form-data; boundary=" + b});
  }
  // A failed read shows as "<error>", which keeps it apart from "", an item without a picture.
  // Icon does the same.
  std::string Thumbnail(const std::string& item) {
    return repo_.ItemThumbnailFor(ctx_, fx_->db(), item).value_or("<error>");
  }
  std::string Icon(const std::string& item) { return repo_.ItemIcon(ctx_, fx_->db(), item).value_or("<error>"); }
  // The routes' plain-text answers end in a line break, so the expected message gets one too.
  static std::string Msg(std::string_view key) { return std::string(l10n::T("en", key).str()) + "\n"; }

  catalog::CatalogRepo repo_;
  std::string tea_;
};

TEST_F(ItemPhotosTest, PhotoUploads) {
  struct Case {
    std::string name;
    std::string item;  // "tea" for the test's item
    std::optional<std::string> image;
    std::string token;  // "" for the manager
    int status;
    std::string answer;                   // the whole plain-text answer, when refused
    std::pair<int, int> stored = {0, 0};  // the photo's size, when stored
  };
  const std::string not_a_picture = "just some words, not a picture";
  // The refused rows come first, so the file check at the end also proves that they stored
  // nothing. The last row shrinks 3000 by 2000 to a longest edge of 1600: 2000 * 1600 / 3000 =
  // 1066.67, rounded to 1067. The row before it is under that edge and keeps its size.
  const Case cases[] = {
      {"a path in the id", "../x", JPEG(10, 10), "", 400, "valid item_id required\n"},
      {"a dotted id", "a.b", JPEG(10, 10), "", 400, "valid item_id required\n"},
      {"no such item", "ghost", JPEG(10, 10), "", 404, "item not found\n"},
      {"no image part", "tea", std::nullopt, "", 400, "image file required\n"},
      {"too many pixels by its header", "tea", JPEG(7000, 1000), "", 400, Msg("catalog.error.image_too_large")},
      {"text named photo.png", "tea", not_a_picture, "", 400, Msg("catalog.error.image_invalid")},
      {"a cashier", "tea", JPEG(10, 10), cashier_token_, 403, Msg("common.error.manager_or_admin_required")},
      {"kept at its own size", "tea", JPEG(1200, 900), "", 200, "", {1200, 900}},
      {"scaled to the longest edge", "tea", JPEG(3000, 2000), "", 200, "", {1600, 1067}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The item's id is known only at run time, so the table writes "tea" in its place.
    const std::string item = c.item == "tea" ? tea_ : c.item;
    auto res = Upload("/api/catalog/item/image", {{"item_id", item}}, c.image,
                      c.token.empty() ? manager_token_ : c.token, c.name == "text named photo.png" ? "photo.png" : "p.jpg");
    ASSERT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.body, c.answer);
      continue;
    }
    EXPECT_NE(res.body.find("id=\"catalog-row-" + tea_ + "\""), std::string::npos) << "the card comes back";
    // The card's address carries a version after "?v=", while the recorded one below does not.
    // Each upload reuses the same file name, so a browser could otherwise keep showing the former
    // photo.
    EXPECT_NE(res.body.find("/public/assets/items/" + tea_ + "/thumb.png?v="), std::string::npos) << res.body;
    // The second stored photo overwrites the first, so the size is checked within each round.
    EXPECT_EQ(sizeOf(itemimages::ItemThumbFile(tea_)), c.stored);
    EXPECT_EQ(Thumbnail(tea_), "/public/assets/items/" + tea_ + "/thumb.png");
  }
  // Only the two stored photos left files behind: no temporary file, nothing for refused ids.
  std::vector<std::string> files;
  // The walk lists folders as well as files, which is why the item's own folder is expected next
  // to its photo.
  for (const auto& e : fs::recursive_directory_iterator(itemimages::AssetDir())) {
    files.push_back(fs::relative(e.path(), itemimages::AssetDir()).string());
  }
  EXPECT_EQ(files, (std::vector<std::string>{tea_, tea_ + "/thumb.png"}));
  EXPECT_EQ(Get("/api/catalog/item/image", manager_token_).status, 405);
}

// The line enters the basket before the item has a picture, so its image can only come from the
// upload reaching the open basket. Clearing the picture must empty it again.
TEST_F(ItemPhotosTest, BasketLinesFollowThePicture) {
  pos::BasketLine line;
  line.ItemID = tea_;
  line.Name = "Tea";
  line.PriceCents = money::Money::FromMinor(250);
  // The basket is what the test reads back; this step's own answer is not under test.
  (void)deps_.Engine->AddLineWithModifiers({}, 1, line);
  ASSERT_EQ(Upload("/api/catalog/item/image", {{"item_id", tea_}}, JPEG(20, 20), manager_token_).status, 200);
  // Stops the test if the basket is not exactly one line, since the next check indexes into it.
  ASSERT_EQ(deps_.Engine->Lines().size(), 1u);
  EXPECT_EQ(deps_.Engine->Lines()[0].ImageURL, "/public/assets/items/" + tea_ + "/thumb.png");
  ASSERT_EQ(PostForm("/api/catalog/item/icon", manager_token_, {{"item_id", tea_}, {"icon", "none"}}).status, 200);
  EXPECT_EQ(deps_.Engine->Lines()[0].ImageURL, "");
}

TEST_F(ItemPhotosTest, IconChoices) {
  const std::string coffee_tile = "/public/assets/category-icons/coffee.svg";
  const std::string bare = Item("Scone");
  auto stale = itemimages::ItemThumbFile(bare);
  // The stream does not create folders, so the item's folder is made first. The temporary stream
  // closes at the end of its statement, and the file is complete before any request.
  fs::create_directories(fs::path(stale).parent_path());
  std::ofstream(stale) << "an old upload nobody records";

  ASSERT_EQ(Upload("/api/catalog/item/image", {{"item_id", tea_}}, JPEG(20, 20), manager_token_).status, 200);
  struct Case {
    std::string name, item, icon;
    int status;
    std::string trigger, thumbnail, icon_id;
    bool file_left;
  };
  const std::string photo = "/public/assets/items/" + tea_ + "/thumb.png";
  // With a photo present, "coffee" is stored as the icon "lucide:coffee" and the photo stays the
  // picture. Without one, the tile's address becomes the picture, the icon stays empty and the
  // leftover file goes. The last row needs the second: only then does "none" have both a photo and
  // an icon to clear.
  const Case cases[] = {
      {"unknown icon", tea_, "../../etc/passwd", 400, "", photo, "", true},
      {"an icon over a photo stays underneath", tea_, "coffee", 200, "item-icon-photo-kept", photo, "lucide:coffee",
       true},
      {"an icon without a photo becomes the picture", bare, "coffee", 200, "", coffee_tile, "", false},
      {"none clears both", tea_, "none", 200, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = PostForm("/api/catalog/item/icon", manager_token_, {{"item_id", c.item}, {"icon", c.icon}});
    ASSERT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Header("HX-Trigger"), c.trigger);
    EXPECT_EQ(Thumbnail(c.item), c.thumbnail);
    EXPECT_EQ(Icon(c.item), c.icon_id);
    EXPECT_EQ(fs::exists(itemimages::ItemThumbFile(c.item)), c.file_left);
  }
  EXPECT_EQ(PostForm("/api/catalog/item/icon", manager_token_, {{"item_id", "ghost"}, {"icon", "coffee"}}).status,
            404);
}

TEST_F(ItemPhotosTest, IconState) {
  const std::string latte = Item("Oat latte");
  ASSERT_EQ(Upload("/api/catalog/item/image", {{"item_id", tea_}}, JPEG(20, 20), manager_token_).status, 200);
  // The photo is already there, so this icon goes underneath it and is reported as the fallback,
  // not as the selected one.
  ASSERT_EQ(PostForm("/api/catalog/item/icon", manager_token_, {{"item_id", tea_}, {"icon", "coffee"}}).status, 200);
  ASSERT_EQ(PostForm("/api/catalog/item/icon", manager_token_, {{"item_id", latte}, {"icon", "cake"}}).status, 200);

  auto photo = Get("/api/catalog/item/icon-state?item_id=" + tea_, manager_token_);
  ASSERT_EQ(photo.status, 200) << photo.body;
  auto j = nlohmann::json::parse(photo.body);
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["data"]["is_custom"], true);
  EXPECT_EQ(j["data"]["selected_key"], "");
  EXPECT_EQ(j["data"]["fallback_key"], "coffee");
  // The suggestion comes from the item's name, "Tea", and is not swayed by the coffee icon chosen
  // above.
  EXPECT_EQ(j["data"]["suggested_key"], "tea");
  EXPECT_TRUE(j["data"]["thumbnail_url"].get<std::string>().starts_with("/public/assets/items/" + tea_ + "/thumb.png?v="));

  auto tile = nlohmann::json::parse(Get("/api/catalog/item/icon-state?item_id=" + latte, manager_token_).body);
  EXPECT_EQ(tile["data"]["is_custom"], false);
  EXPECT_EQ(tile["data"]["selected_key"], "cake");
  EXPECT_EQ(tile["data"]["fallback_key"], "");
  EXPECT_EQ(tile["data"]["suggested_key"], "coffee");  // "latte" names the coffee tile

  // The suggestion speaks the shop's staff languages, and falls back to the neutral tile.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.staff_locales", "tr"));
  for (auto [name, want] : {std::pair{"Türk kahvesi", "coffee"}, {"Widget", "generic"}}) {
    auto state = nlohmann::json::parse(Get("/api/catalog/item/icon-state?item_id=" + Item(name), manager_token_).body);
    EXPECT_EQ(state["data"]["suggested_key"], want) << name;
  }

  EXPECT_EQ(Get("/api/catalog/item/icon-state?item_id=", manager_token_).status, 400);
  auto ghost = Get("/api/catalog/item/icon-state?item_id=ghost", manager_token_);
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(nlohmann::json::parse(ghost.body)["error"], "item not found");
}

TEST_F(ItemPhotosTest, VariantPhotos) {
  // A second item, so that a panel can name a real item that does not own the variant.
  const std::string other = Item("Coffee");
  auto variant = repo_.CreateVariant(ctx_, fx_->db(), {.ItemID = tea_, .Name = "Large", .Price = 300, .IsActive = true});
  ASSERT_TRUE(variant) << variant.error().message();
  struct Case {
    std::string name, variant, panel;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"no panelItem", *variant, "", 400, "valid panelItem required\n"},
      {"another item's panel", *variant, other, 400, "valid panelItem required\n"},
      {"a path as panelItem", *variant, "../" + tea_, 400, "valid panelItem required\n"},
      {"a path as variant", "../x", tea_, 400, "valid variant_id required\n"},
      {"no such variant", "ghost", tea_, 404, "variant not found\n"},
      {"its own item", *variant, tea_, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f{{"variant_id", c.variant}};
    // An empty panel leaves the field out altogether instead of sending it blank.
    if (!c.panel.empty()) f.emplace_back("panelItem", c.panel);
    auto res = Upload("/api/catalog/variant/image", f, JPEG(40, 30), manager_token_);
    ASSERT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.body, c.answer);
    }
  }
  // The file lies under the owning item and keeps its 40 by 30 size. The refused request that
  // named the other item must not even have made a folder for it.
  EXPECT_EQ(sizeOf(itemimages::VariantThumbFile(tea_, *variant)), (std::pair{40, 30}));
  EXPECT_FALSE(fs::exists(itemimages::ItemDir(other)));
  EXPECT_EQ(Thumbnail(tea_), "") << "a variant's photo is a file only";
}

}  // namespace
}  // namespace cv::pages::catalogscreens
