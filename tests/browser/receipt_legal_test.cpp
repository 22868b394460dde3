// The on-screen receipt of a sale on the real program, in a real browser,
// with the legal notice of a receipt-template plug-in.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace receipt_legal_flow {

TEST(Browser, ReceiptLegalNotice) {
  testsupport::TempDir tmp("browser-receipt-legal");
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) VALUES ('com.example.notice', '1.3.0', 'Receipt notice', 'wasm', 'plugin.wasm', "
       "'https://market.example/p.zip', 'abc', '0.1.0', '1.0.0', '2026-01-01T00:00:00Z')",
       "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
       "('com.example.notice', 'Receipt notice', '1.3.0', 'plugin.wasm', 'wasm', 1, 'installed')",
       "INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, config_json) VALUES "
       "('com.example.notice/legal', 'com.example.notice', 'receipt_template', 'legal', 'Legal', 1, 1, "
       "'{\"legal_lines\": [\"Returns within 14 days with this receipt\"], "
       "\"legal_text\": \"<b>Registered office</b>: 1 Harbour Road\"}')"});
  browsertest::RunScriptOnProgram(tmp.path(), "receipt_legal.js");
}

}  // namespace receipt_legal_flow
}  // namespace cv
