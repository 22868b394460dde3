// Plug-in management on the real program in a real browser: a manager
// imports a signed package on the plug-ins page, sees its card with every
// permission described, and turns it off and on again.
#include <gtest/gtest.h>
#include <signal.h>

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

  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"},
                                               {"CV_LAN_DISCOVERY", "false"},
                                               {"CV_MARKETPLACE_PUBLIC_KEY", signer.PublicKeyHex()}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();
  auto [status, output] = browsertest::RunScriptAt(url, "plugin_manage.js", {pkg->Path});
  EXPECT_EQ(status, 0) << output << till.Output();
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/data/plugins/com.example.labels/1.2.0/manifest.json"));
}

}  // namespace plugin_manage_flow
}  // namespace cv
