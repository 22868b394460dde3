// Identify-by-photo in a real browser on the real program: the sale screen's
// camera overlay sends a picture to the identify plug-in, the plug-in's
// matches show with its own thumbnail, and tapping one adds the item and
// teaches the till the item's look.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/db/db.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace identify_photo_flow {

// Keeps the photo as its blob "seen.jpg" and answers coffee (with that
// thumbnail) and a second, longer match; told of a pick, it keeps the news.
const char* kIdentifyPlugin = R"(
#include <stdio.h>
#include <string.h>
#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(upload_open) int upload_open(const char*, int);
CV(upload_read) int upload_read(int, char*, int);
CV(upload_close) int upload_close(int);
CV(blob_put_open) int blob_put_open(const char*, int);
CV(blob_write) int blob_write(int, const char*, int);
CV(blob_commit) int blob_commit(int);
CV(storage_set) int storage_set(const char*, int, const char*, int);
static char in[1 << 16], photo[1 << 18];
int main(void) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  if (strstr(in, "\"type\":\"catalog.identify.confirmed\"")) {
    storage_set("confirmed", 9, in, (int)n);
    puts("{}");
    return 0;
  }
  const char *h = strstr(in, "\"handle\":\"");
  int got = 0;
  if (h) {
    int fd = upload_open(h + 10, 32);
    if (fd >= 0) {
      int r;
      while ((r = upload_read(fd, photo + got, (int)sizeof photo - got)) > 0) got += r;
      upload_close(fd);
    }
  }
  if (got > 0) {
    int b = blob_put_open("seen.jpg", 8);
    if (b >= 0 && blob_write(b, photo, got) >= 0) blob_commit(b);
  }
  puts("{\"document\":{\"version\":1,\"components\":[{\"type\":\"text\",\"text\":{\"literal\":\"Two items look alike.\"}},"
       "{\"type\":\"suggestions\",\"items\":[{\"label\":{\"literal\":\"Coffee beans\"},\"detail\":{\"literal\":\"500 g bag\"},"
       "\"thumbnail\":\"seen.jpg\",\"effect\":{\"add_to_basket\":{\"sku\":\"COF\"}}},"
       "{\"label\":{\"literal\":\"Espresso roast, whole beans\"},\"effect\":{\"add_to_basket\":{\"sku\":\"ESP\"}}}]}]}}");
  return 0;
}
)";

// Builds the plug-in from the C source above, installs it by writing its database rows and files
// directly, plays the script, then checks both records of the pick: the till's audit log and the
// plug-in's own storage. Everything must be in place before the program starts. The item SKUs COF
// and ESP are the ones the plug-in's answer offers to add to the basket, so source and seed have
// to change together.
TEST(Browser, IdentifyAnItemFromAPhoto) {
  std::string err;
  // Compiles the C text to a WebAssembly module and returns its bytes. A build error stops the
  // test before a folder or database is made.
  std::string module = wasm::testing::WasiC(kIdentifyPlugin, &err);
  ASSERT_EQ(err, "");
  testsupport::TempDir tmp("browser-identify-photo");
  const std::string db_path = tmp.path() + "/data/corvane-pos.db";
  {
    // The block closes this connection before the program opens the same file.
    auto database = db::Open(db_path);
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    // These rows describe an installed, active plug-in without going through an installation. The
    // id acme and version 1.0.0 recur in the folder path and the manifest below. Each of the two
    // hooks names one event: the first brings the photo, the second the news of a pick, which the
    // plug-in tells apart by the event type in its input. The granted permissions match the
    // manifest's list.
    for (std::string_view sql : {
             "INSERT INTO items (id, sku, name, base_price) VALUES ('item-cof', 'COF', 'Coffee beans', 1200), "
             "('item-esp', 'ESP', 'Espresso roast', 1450)",
             "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
             "min_pos_version, api_version, published_at) VALUES ('acme', '1.0.0', 'Acme Lens', 'wasm', "
             "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')",
             "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
             "('acme', 'Acme Lens', '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')",
             "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES "
             "('acme/identify', 'acme', 'catalog.identify', 'run'), "
             "('acme/confirmed', 'acme', 'catalog.identify.confirmed', 'run')",
             "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
             "('acme/events', 'acme', 'events:receive', 1), ('acme/blob', 'acme', 'blob:own', 1), "
             "('acme/storage', 'acme', 'storage', 1), ('acme/inventory', 'acme', 'view:inventory', 1)"}) {
      ASSERT_TRUE((*database)->Exec(ctx, sql)) << sql;
    }
  }
  // The path is built from the plug-in's id and version, and the file name is the entrypoint given
  // in the rows above.
  auto dir = std::filesystem::path(tmp.path()) / "data" / "plugins" / "acme" / "1.0.0";
  std::filesystem::create_directories(dir);
  // Binary mode keeps the module's bytes unchanged. The temporary stream closes at the end of the
  // statement, so the file is complete before the program is started.
  std::ofstream(dir / "plugin.wasm", std::ios::binary) << module;
  std::ofstream(dir / "manifest.json")
      << R"({"id":"acme","name":"Acme Lens","version":"1.0.0","runtime":"wasm","entrypoint":"plugin.wasm",)"
      << R"("permissions":["events:receive","blob:own","storage","view:inventory"]})";
  browsertest::RunScriptOnProgram(tmp.path(), "identify_photo.js");

  // Opened afresh after the script, to read what the program left on disk.
  auto database = db::Open(db_path);
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  // A COUNT gives a row even when nothing matches, so 0 means nothing was logged and -1 means the
  // query failed. Exactly 1 also rules out a pick recorded twice.
  auto learnt = (*database)->QueryRow(ctx, "SELECT COUNT(*) FROM audit_log WHERE action = 'ai_identify_confirmed' AND "
                                           "entity_id = 'item-cof'").Get<int64_t>();
  EXPECT_EQ(learnt.value_or(-1), 1);
  // On a confirmed pick the plug-in stores its whole input under this key. The value is therefore
  // the raw event text, and a missing row means the event never reached it or was not stored.
  auto told = (*database)->QueryRow(ctx, "SELECT value FROM plugin_storage WHERE plugin_id = 'acme' AND key = 'confirmed'")
                  .Get<std::string>();
  ASSERT_TRUE(told);
  // A plain text search, so it relies on the event being written with no space after the colon, as
  // the plug-in's own search for the event type does.
  EXPECT_NE(told->find("\"sku\":\"COF\""), std::string::npos) << *told;
  EXPECT_NE(told->find("\"stored\":true"), std::string::npos) << *told;
}

}  // namespace identify_photo_flow
}  // namespace cv
