// The fiscal device page of a Turkish shop on the real program, in a real browser.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace fiscal_device_flow {

TEST(Browser, FiscalDevice) {
  testsupport::TempDir tmp("browser-fiscal-device");
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) VALUES ('com.corvane.tax-tr', '1.0.0', 'Tax TR', 'wasm', 'plugin.wasm', "
       "'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')",
       "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
       "('com.corvane.tax-tr', 'Tax TR', '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')"});
  browsertest::RunScriptOnProgram(tmp.path(), "fiscal_device.js");
}

}  // namespace fiscal_device_flow
}  // namespace cv
