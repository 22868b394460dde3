/*
 * Pins down what PluginEntryViewsRepo lists from the plug-in tables and how a stored JSON config
 * turns into typed fields. The fixture seeds three plug-ins before each test: on is live, off is
 * inactive, and broken has the install state broken and a native runtime. A test then adds its own
 * entries, permissions or hooks, calls a list method and compares order as well as content. The
 * seeded plug-ins therefore turn up in expected lists even where a test adds none of its own.
 */
#include "internal/pluginreg/entry_views_repo.h"

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::pluginreg {
namespace {

class EntryViews : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // No state or runtime is given here, so the fixture's defaults apply; PluginLists below finds
    // this plug-in as installed and among the wasm ones.
    Plugin({.id = "on", .name = "On"});
    Plugin({.id = "off", .active = false});
    Plugin({.id = "broken", .state = "broken", .runtime = "native"});
  }
  PluginEntryViewsRepo repo_;
};

TEST_F(EntryViews, OnlyLiveEntriesAreListedWhateverTheInstallState) {
  // Four entries per type: live, switched off, live under the inactive plug-in, and live under the
  // broken one. Just the first and the last belong in a live list, so page yields page-on and
  // page-b but neither page-off nor page-x.
  for (std::string_view type :
       {"page", "button", "payment", "receipt_template", "import", "export", "theme", "layout"}) {
    Entry({.plugin = "on", .type = std::string(type), .key = fmt::format("{}-on", type), .label = "L"});
    Entry(
        {.plugin = "on", .type = std::string(type), .key = fmt::format("{}-off", type), .label = "L", .active = false});
    Entry({.plugin = "off", .type = std::string(type), .key = fmt::format("{}-x", type), .label = "L"});
    Entry({.plugin = "broken", .type = std::string(type), .key = fmt::format("{}-b", type), .label = "L"});
  }
  auto keys = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      // The row types name their key differently. Because the lambda is generic, a missing
      // EntryKey makes the requires test false instead of stopping the build, and the branch not
      // taken is never instantiated.
      if constexpr (requires { r.EntryKey; }) {
        out.push_back(r.EntryKey);
      } else {
        out.push_back(r.Key);
      }
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(repo_.ListPageEntries(ctx_, DB()).value()), (V{"page-b", "page-on"}));
  // Checks the count alone: the two live page entries make two menu rows, and the other seven
  // types add none.
  EXPECT_EQ(keys(repo_.ListMenuEntries(ctx_, DB()).value()).size(), 2u);
  EXPECT_EQ(keys(repo_.ListButtonEntries(ctx_, DB()).value()), (V{"button-b", "button-on"}));
  EXPECT_EQ(keys(repo_.ListPaymentEntries(ctx_, DB()).value()), (V{"payment-b", "payment-on"}));
  EXPECT_EQ(keys(repo_.ListReceiptTemplates(ctx_, DB()).value()), (V{"receipt_template-b", "receipt_template-on"}));
  EXPECT_EQ(keys(repo_.ListImportEntries(ctx_, DB()).value()), (V{"import-b", "import-on"}));
  EXPECT_EQ(keys(repo_.ListExportEntries(ctx_, DB()).value()), (V{"export-b", "export-on"}));
  EXPECT_EQ(keys(repo_.ListThemeEntries(ctx_, DB()).value()), (V{"theme-b", "theme-on"}));
  EXPECT_EQ(keys(repo_.ListLayoutEntries(ctx_, DB()).value()), (V{"layout-b", "layout-on"}));
  // Leaving out on removes both of its layouts. The entry of the inactive plug-in is listed here,
  // unlike in ListLayoutEntries above.
  EXPECT_EQ(keys(repo_.ListLayoutEntriesExcept(ctx_, DB(), "on").value()), (V{"layout-b", "layout-x"}));
  // Rows go by plug-in id, so off comes before on. Within on, layout-off precedes layout-on
  // although it was inserted later.
  auto except = repo_.ListLayoutEntriesExcept(ctx_, DB(), "broken").value();
  EXPECT_EQ(keys(except), (V{"layout-x", "layout-off", "layout-on"})) << "inactive ones too, by plug-in id";
  EXPECT_EQ(except[0].PluginName, "");
}

TEST_F(EntryViews, PluginLists) {
  Plugin({.id = "m1", .name = "apple"});
  Plugin({.id = "m2", .name = "Banana"});
  Plugin({.id = "m3", .active = false, .runtime = "wasm", .name = "cherry"});
  std::vector<std::string> names;
  auto managed = repo_.ListManagedPlugins(ctx_, DB()).value();
  for (const auto& p : managed) names.push_back(p.Name);
  // Names sort without regard to case: byte order would put Banana and On ahead of apple. Inactive
  // and broken plug-ins are managed too.
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "broken", "cherry", "off", "On"}));
  // Selection is by runtime alone: m3 and off are inactive yet listed, while broken is left out
  // for being native.
  EXPECT_EQ(repo_.ListWasmPluginIDs(ctx_, DB()).value(), (std::vector<std::string>{"m1", "m2", "m3", "off", "on"}));
  std::vector<std::string> installed;
  auto active = repo_.ListInstalledPlugins(ctx_, DB()).value();
  for (const auto& p : active) installed.push_back(p.ID + ":" + p.InstallState);
  // Here activity decides, so m3 and off drop out while broken stays and shows its state. The
  // order is by id.
  EXPECT_EQ(installed, (std::vector<std::string>{"broken:broken", "m1:installed", "m2:installed", "on:installed"}));
}

// A key matches in any letter case and 8.0 counts as the whole number 8. An upload limit that is
// fractional, textual, negative or above 32 reads as 0 and leaves the view alone. A view of the
// wrong type blanks all three fields, even a valid limit of 8 beside it, just as broken JSON and
// NULL do.
TEST_F(EntryViews, PageConfigs) {
  struct Case {
    // Includes its own SQL quotes, which is what lets one column of cases hold both texts and a
    // bare NULL.
    std::string config;  // SQL literal
    std::string view;
    int64_t upload;
    std::string slot;
  } cases[] = {
      {R"('{"upload_max_mb": 8}')", "", 8, ""},
      {R"('{"upload_max_mb": 8.0, "VIEW": "grid", "Content_Slot": "side"}')", "grid", 8, "side"},
      {R"('{"upload_max_mb": 8.5, "view": "v"}')", "v", 0, ""},
      {R"('{"upload_max_mb": "8", "view": "v"}')", "v", 0, ""},
      {R"('{"upload_max_mb": 0}')", "", 0, ""},
      {R"('{"upload_max_mb": 32}')", "", 32, ""},
      {R"('{"upload_max_mb": 33}')", "", 0, ""},
      {R"('{"upload_max_mb": -1}')", "", 0, ""},
      {R"('{"view": 3, "upload_max_mb": 8, "content_slot": "s"}')", "", 0, ""},
      {"'not json'", "", 0, ""},
      {"NULL", "", 0, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Leaves the case's own entry as the only row; otherwise the second pass would already find
    // two and fail the size check.
    Exec("DELETE FROM plugin_entries");
    Entry({.plugin = "on",
           .type = "page",
           .key = fmt::format("p{}", i++),
           .label = "Page",
           .config = c.config,
           .route = "'/x'"});
    auto rows = repo_.ListPageEntries(ctx_, DB()).value();
    // Stops the test before rows[0] is touched when nothing came back.
    ASSERT_EQ(rows.size(), 1u) << c.config;
    EXPECT_EQ(rows[0].View, c.view) << c.config;
    EXPECT_EQ(rows[0].UploadMaxMB, c.upload) << c.config;
    EXPECT_EQ(rows[0].Slot, c.slot) << c.config;
    EXPECT_EQ(rows[0].Route, "/x");
    // The stored text is handed on unchanged even when it can't be decoded. Dropping the first and
    // last character removes the SQL quotes, so the 10 characters of 'not json' become 8; NULL
    // reads as an empty text.
    EXPECT_EQ(rows[0].ConfigJSON, c.config == "NULL" ? "" : c.config.substr(1, c.config.size() - 2));
  }
}

TEST_F(EntryViews, OtherDecodedConfigs) {
  // The two raw strings join into one SQL literal, so the opening quote sits in the first and the
  // closing quote in the second.
  Entry({.plugin = "on",
         .type = "import",
         .key = "i",
         .label = "I",
         .config = R"('{"entities":["items","customers"],"file_formats":["csv"],"source":"shopify",)"
                   R"("file_headers":["SKU"]}')"});
  // The entities are valid, but the number under source spoils the whole config, which is why the
  // list is expected empty below.
  Entry({.plugin = "on",
         .type = "import",
         .key = "j",
         .label = "J",
         .sort = 1,
         .config = R"('{"entities":["items"],"source":7}')"});
  Entry({.plugin = "on", .type = "button", .key = "b", .label = "B", .config = R"('{"opens_view":"pad"}')"});
  Entry(
      {.plugin = "on", .type = "report", .key = "r", .label = "R", .sort = 2, .config = R"('{"entities":["sales"]}')"});
  // Sort 1 puts this ahead of the report with sort 2, although the report was inserted first. Its
  // entities value is a text where a list is wanted, so none are decoded.
  Entry({.plugin = "on", .type = "export", .key = "e", .label = "E", .sort = 1, .config = R"('{"entities":"sales"}')"});
  auto imports = repo_.ListImportEntries(ctx_, DB()).value();
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[0].Entities, (std::vector<std::string>{"items", "customers"}));
  EXPECT_EQ(imports[0].FileFormats, (std::vector<std::string>{"csv"}));
  EXPECT_EQ(imports[0].Source, "shopify");
  EXPECT_EQ(imports[0].FileHeaders, (std::vector<std::string>{"SKU"}));
  EXPECT_EQ(imports[0].PluginName, "On");
  EXPECT_TRUE(imports[1].Entities.empty()) << "a wrong type clears every decoded field";
  EXPECT_EQ(repo_.ListButtonEntries(ctx_, DB()).value().at(0).OpensView, "pad");
  auto exports = repo_.ListExportEntries(ctx_, DB()).value();
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_EQ(exports[0].Key, "e");
  EXPECT_TRUE(exports[0].Entities.empty());
  EXPECT_EQ(exports[1].Key, "r") << "reports and exports in one list by sort order";
  EXPECT_EQ(exports[1].Entities, (std::vector<std::string>{"sales"}));
}

// Three pages under two plug-ins give three rows: permissions are folded into one text per row and
// don't multiply the rows.
TEST_F(EntryViews, MenuRowsCarryThePluginsPermissionsInPairs) {
  Plugin({.id = "bare"});
  Entry(
      {.plugin = "on", .type = "page", .key = "a", .label = "A", .sort = 1, .config = R"('{"content_slot":"main"}')"});
  Entry({.plugin = "on", .type = "page", .key = "b", .label = "B", .sort = 2});
  Entry({.plugin = "bare", .type = "page", .key = "c", .label = "C", .sort = 3});
  Exec(
      "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
      "('1', 'on', 'net', 1), ('2', 'on', 'printer', 0)");
  auto rows = repo_.ListMenuEntries(ctx_, DB()).value();
  ASSERT_EQ(rows.size(), 3u);
  for (int i : {0, 1}) {
    // Position links the two texts: net is first and granted, printer second and not. If their
    // orders differed, a grant would be read against the wrong permission.
    EXPECT_EQ(rows[i].RequiredPermissions, "net,printer");
    EXPECT_EQ(rows[i].GrantedFlags, "1,0");
  }
  EXPECT_EQ(rows[0].Slot, "main");
  // A plug-in that declares no permissions still has its menu row, with both texts absent rather
  // than empty.
  EXPECT_EQ(rows[2].RequiredPermissions, std::nullopt);
  EXPECT_EQ(rows[2].GrantedFlags, std::nullopt);
}

TEST_F(EntryViews, HookEventsAreDistinctAndActive) {
  // Two active hooks share the event sale and collapse into one; shift has just an inactive hook
  // and is left out. The plug-in itself is inactive, which doesn't hide its events.
  Exec(
      "INSERT INTO plugin_hooks (id, plugin_id, event, action, is_active) VALUES "
      "('1', 'off', 'sale', 'a', 1), ('2', 'off', 'sale', 'b', 1), ('3', 'off', 'shift', 'a', 0)");
  EXPECT_EQ(repo_.ListPluginHookEvents(ctx_, DB(), "off").value(), (std::vector<std::string>{"sale"}));
}

}  // namespace
}  // namespace cv::pluginreg
