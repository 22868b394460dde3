/*
 * Exercises the manifest lookups against a registry fixture and a temporary data folder. Each test
 * registers plug-ins with Plugin and, where a file is needed, puts one in the version folder with
 * WriteManifest; the two steps are separate so that a registered plug-in can lack its file. The
 * cases cover absence against failure, a version that leads out of the plug-ins folder, and host
 * matching on stored settings.
 */
#include "internal/plugins/manifest/installed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/paths/paths.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/pluginreg/settings_repo.h"
#include "tests/support/files.h"

namespace cv::plugins::manifest {
namespace {

// The "%s" is filled in by the Manifest helper through a plain text replace, not by a formatter.
// One endpoint and one text setting let the host test tell the types apart.
constexpr std::string_view kManifest =
    R"({"id":"%s","name":"P","version":"1.0.0","runtime":"none",
        "settings":[{"key":"api","type":"endpoint"},{"key":"note","type":"text"}]})";

class Installed : public pluginreg::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // The data folder is shared by the whole process, so the old value is kept before the redirect
    // and put back in TearDown; otherwise later tests would use this test's temporary folder.
    saved_ = paths::DataDir();
    paths::SetDataDir(data_.path());
  }
  void TearDown() override { paths::SetDataDir(saved_); }
  void WriteManifest(const std::string& id, const std::string& version, const std::string& text) {
    std::filesystem::create_directories(paths::Plugins({id, version}));
    std::ofstream(paths::Plugins({id, version, "manifest.json"})) << text;
  }
  std::string Manifest(const std::string& id) {
    std::string text(kManifest);
    return text.replace(text.find("%s"), 2, id);
  }
  testsupport::TempDir data_{"installed-manifest"};
  std::string saved_;
};

TEST_F(Installed, ReadsOnlyTheActiveInstalledVersion) {
  Plugin({.id = "good"});
  WriteManifest("good", "1.0.0", Manifest("good"));
  Plugin({.id = "off", .active = false});
  WriteManifest("off", "1.0.0", Manifest("off"));
  // "empty" is registered without a file, and "never" below isn't registered at all. Both must
  // read as absent, without an error.
  Plugin({.id = "empty"});
  Plugin({.id = "broken"});
  // A file that exists but doesn't parse must fail and not pass for a plug-in that declares
  // nothing.
  WriteManifest("broken", "1.0.0", "{");

  auto good = InstalledManifest(ctx_, DB(), "good");
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->ID, "good");
  for (std::string_view id : {"off", "never", "empty"}) {
    auto got = InstalledManifest(ctx_, DB(), id);
    ASSERT_TRUE(got) << id;
    EXPECT_FALSE(got->has_value()) << id;
  }
  auto broken = InstalledManifest(ctx_, DB(), "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "parse manifest for broken v1.0.0: parse manifest json: invalid JSON");
}

TEST_F(Installed, RefusesAVersionFolderOutsideThePluginsFolder) {
  // The two ".." steps climb over the "esc" folder and the plug-ins folder. No manifest is
  // written, because the refusal comes before any file is opened.
  Plugin({.id = "esc", .version = "../../elsewhere"});
  auto got = InstalledManifest(ctx_, DB(), "esc");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "plugin esc v../../elsewhere resolves outside the plugin dir");
}

TEST_F(Installed, EndpointSettingsMatchTheirCurrentHost) {
  Plugin({.id = "good"});
  WriteManifest("good", "1.0.0", Manifest("good"));
  pluginreg::PluginSettingsRepo settings;
  // The stored value has outer spaces, capitals, a port and a path, and the host asked for below
  // ends in a dot; they must still match.
  ASSERT_TRUE(settings.UpsertPluginSettingScoped(
      ctx_, DB(), "good", {.Key = "api", .Scope = "global", .ValueJSON = R"(" https://API.Example.com:8443/v1 ")"}));
  ASSERT_TRUE(settings.UpsertPluginSettingScoped(
      ctx_, DB(), "good", {.Key = "note", .Scope = "global", .ValueJSON = R"("https://note.example")"}));
  EXPECT_TRUE(endpointSettingHostMatch(ctx_, DB(), "good", "api.example.com.").value());
  EXPECT_FALSE(endpointSettingHostMatch(ctx_, DB(), "good", "note.example").value()) << "only endpoint settings";
  EXPECT_FALSE(endpointSettingHostMatch(ctx_, DB(), "good", "").value());
  EXPECT_FALSE(endpointSettingHostMatch(ctx_, DB(), "never", "api.example.com").value());
}

}  // namespace
}  // namespace cv::plugins::manifest
