// An item's photo set from its card, in a real browser against the real program.
#include <gtest/gtest.h>
#include <stb_image.h>

#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace item_photo_flow {

TEST(Browser, ItemPhoto) {
  testsupport::TempDir tmp("browser-photo");
  browsertest::RunScriptOnProgram(tmp.path(), "item_photo.js");
  auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  auto row = (*database)
                 ->QueryRow(ctx, "SELECT i.id, m.path FROM items i JOIN item_images m ON m.item_id = i.id "
                                 "WHERE i.name = 'Tea' AND m.role = 'thumbnail'");
  std::string id, path;
  ASSERT_TRUE(row.Scan(id, path)) << "the photo is recorded as the item's thumbnail";
  EXPECT_EQ(path, "/public/assets/items/" + id + "/thumb.png");
  int w = 0, h = 0, n = 0;
  ASSERT_TRUE(stbi_info((tmp.path() + "/data" + path).c_str(), &w, &h, &n)) << "the file is a picture";
  EXPECT_EQ(w, 600);
  EXPECT_EQ(h, 400);
  // The icon picked over the photo is kept underneath it.
  auto icon = (*database)->QueryRow(ctx, "SELECT icon FROM items WHERE name = 'Tea'").Get<std::string>();
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_EQ(*icon, "lucide:coffee");
}

}  // namespace item_photo_flow
}  // namespace cv
