/*
 * These tests run the synchronisation of built-in layout plug-ins against a test database and a
 * temporary plug-in folder, then compare the registry rows with the files on disk. The result of a
 * run is true when it changed something and false when there was nothing to do. The scenarios
 * cover a first install, an upgrade from an older version and removal for other shop types. A last
 * test checks the mapping from shop type to plug-in id without a database.
 */
#include "internal/plugins/manager/builtin_layouts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/dbtest/store_test.h"
#include "tests/support/files.h"

namespace cv::plugins::builtinlayouts {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSalon = "com.corvane.layout-salon";

class BuiltinLayouts : public dbtest::StoreTest {
 protected:
  // An error fails the test through EXPECT_TRUE and then comes back as false, so a test that
  // expects false cannot pass on an error.
  bool Sync(std::string_view type) {
    auto c = builtinlayouts::Sync(ctx_, DB(), base_, type);
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(false);
  }
  // "version active trust", or "(no row)".
  std::string Row() {
    return Text("SELECT version || ' ' || is_active || ' ' || trust_level FROM plugins WHERE id = ?",
                std::string(kSalon));
  }
  testsupport::TempDir tmp_{"layouts"};
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string base_ = tmp_ / "plugins";
};

TEST_F(BuiltinLayouts, ShopTypeServiceInstallsOnceWithItsTranslations) {
  EXPECT_TRUE(Sync("service"));
  EXPECT_EQ(Row(), "0.4.1 1 system");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(base_ + "/" + kSalon + "/0.4.1/locales")) {
    files.push_back(e.path().filename().string());
  }
  // A directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"ar.json", "de.json", "en.json", "es.json", "fa.json", "tr.json"}));
  EXPECT_EQ(testsupport::ReadFile(base_ + "/" + kSalon + "/0.4.1/locales/fa.json").find("سخت\u200cافزار") !=
                std::string::npos,
            true);
  EXPECT_FALSE(fs::exists(base_ + "/" + kSalon + "/0.4.1/manifest.json")) << "the registry holds the manifest";
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_entries WHERE plugin_id = ? AND type = 'layout'", std::string(kSalon)), 4);
  EXPECT_FALSE(Sync("service")) << "the same run again";

  Exec("UPDATE plugins SET is_active = 0 WHERE id = ?", std::string(kSalon));
  EXPECT_FALSE(Sync("service"));
  EXPECT_EQ(Row(), "0.4.1 0 system") << "the operator's choice stays";
}

TEST_F(BuiltinLayouts, AnOlderVersionIsReplacedAndStaysDisabled) {
  ASSERT_TRUE(Sync("service"));
  // The older release gets its own catalogue row, copied from the installed one; the plugins row
  // is then set back to 0.3.0, so the next run finds an outdated, disabled plug-in.
  Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) SELECT id, '0.3.0', name, runtime, entrypoint, package_url, sha256, "
       "min_pos_version, api_version, published_at FROM plugin_catalog WHERE id = ?",
       std::string(kSalon));
  Exec("UPDATE plugins SET version = '0.3.0', is_active = 0 WHERE id = ?", std::string(kSalon));
  EXPECT_TRUE(Sync("service"));
  EXPECT_EQ(Row(), "0.4.1 0 system");
}

TEST_F(BuiltinLayouts, OtherShopTypesRemoveIt) {
  for (std::string type : {"retail", "cafe", ""}) {
    for (bool active : {true, false}) {
      SCOPED_TRACE(type + (active ? " active" : " disabled"));
      ASSERT_TRUE(Sync("service"));
      // Removal must not depend on the active flag, so both states are tried for each type.
      if (!active) Exec("UPDATE plugins SET is_active = 0 WHERE id = ?", std::string(kSalon));
      EXPECT_TRUE(Sync(type));
      EXPECT_EQ(Row(), "(no row)");
      EXPECT_FALSE(fs::exists(base_ + "/" + kSalon));
      EXPECT_FALSE(Sync(type)) << "nothing installed: nothing to do";
    }
  }
}

TEST(BuiltinLayoutIDs, ByShopType) {
  EXPECT_EQ(PluginIDForShopType("service").value(), kSalon);
  // The match is exact: a capital letter or a trailing space already gives the empty id, which is
  // a normal result and not an error.
  for (const char* t : {"retail", "Service", "service ", "", "layout.shop_type:service"}) {
    EXPECT_EQ(PluginIDForShopType(t).value(), "") << t;
  }
  EXPECT_TRUE(IsBuiltinLayout(kSalon));
  EXPECT_FALSE(IsBuiltinLayout("com.corvane.layout-cafe"));
}

}  // namespace
}  // namespace cv::plugins::builtinlayouts
