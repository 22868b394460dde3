// Plug-in management on the real program in a real browser: a manager
// imports a signed package on the plug-ins page, sees its card with every
// permission described, and turns it off and on again.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/plugins/manager/packages.h"
#include "internal/plugins/verify/testpkg.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace plugin_manage_flow {

TEST(Browser, PluginManagement) {
  testsupport::TempDir tmp("browser-plugin-manage");
  plugins::testpkg::Signer signer;
  std::string base = tmp / "build";
  std::string release = base + "/com.example.labels/1.2.0";
  // The smallest module there is: the runtime loads it, so the card is not "broken".
  plugins::testpkg::WriteFile(release, "plugin.wasm", std::string("\0asm\x01\0\0\0", 8));
  auto m = plugins::testpkg::MinimalManifest("com.example.labels", "1.2.0");
  m.Name = "Shelf Labels";
  m.Permissions = {"storage", "devices:printer", "net:labels.example.com", "view:sales_by_day", "items:read"};
  plugins::testpkg::WriteSigned(signer, m, release);
  auto pkg = plugins::manager::ExportPlugin(base, "com.example.labels", "1.2.0", tmp / "shelf-labels.tar.gz");
  ASSERT_TRUE(pkg) << pkg.error().message();

  browsertest::RunScriptOnProgram(tmp.path(), "plugin_manage.js", nullptr, {pkg->Path},
                                  {{"CV_MARKETPLACE_PUBLIC_KEY", signer.PublicKeyHex()}});
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/data/plugins/com.example.labels/1.2.0/manifest.json"));
}

}  // namespace plugin_manage_flow
}  // namespace cv
