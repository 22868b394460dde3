// A theme plug-in on the real program in a real browser: a manager imports a
// signed package whose theme entry names a stylesheet inside it, and the
// theme picker of "My display" offers it, saves it and every page then wears
// it from the plug-in's folder.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/plugins/manager/packages.h"
#include "internal/plugins/verify/testpkg.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace theme_plugin_flow {

// A sea-green accent on a pale ground, set apart from every built-in theme.
constexpr std::string_view kHarbour = R"(/* Harbour: sea green on pale sand. */
:root {
  --bg: #f4f1ea;
  --surface: #ffffff;
  --surface-2: #e6efe9;
  --text: #10261d;
  --muted: #4d6358;
  --line: #cfdcd4;
  --accent: #0b6e4f;
  --accent-strong: #085a40;
  --accent-soft: #d8ece3;
  --on-accent: #ffffff;
  --rail: #0f2e24;
  --rail-text: #d3e6dc;
  --rail-active: #1c4a3a;
}
)";

TEST(Browser, ThemePlugin) {
  testsupport::TempDir tmp("browser-theme-plugin");
  plugins::testpkg::Signer signer;
  std::string base = tmp / "build";
  std::string release = base + "/com.example.harbour/1.0.0";
  plugins::testpkg::WriteFile(release, "styles/harbour.css", kHarbour);
  auto m = plugins::testpkg::MinimalManifest("com.example.harbour", "1.0.0");
  m.Name = "Harbour theme";
  m.CanonicalType = "theme";
  m.Runtime = "none";
  m.Entrypoint = "";
  m.Entries = {{.Type = "theme", .Key = "harbour", .Label = "Harbour",
                .Config = nlohmann::json{{"css", "styles/harbour.css"}}.dump()}};
  plugins::testpkg::WriteSigned(signer, m, release);
  auto pkg = plugins::manager::ExportPlugin(base, "com.example.harbour", "1.0.0", tmp / "harbour.tar.gz");
  ASSERT_TRUE(pkg) << pkg.error().message();

  browsertest::RunScriptOnProgram(tmp.path(), "theme_plugin.js", nullptr, {pkg->Path},
                                  {{"CV_MARKETPLACE_PUBLIC_KEY", signer.PublicKeyHex()}});
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/data/plugins/com.example.harbour/1.0.0/styles/harbour.css"));
}

}  // namespace theme_plugin_flow
}  // namespace cv
