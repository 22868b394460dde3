#pragma once
// Test support: a plug-in row (with its catalogue row) as an install leaves it.

#include <string>

#include "internal/dbtest/store_test.h"

namespace cv::plugins::market {

class InstalledRows : public dbtest::StoreTest {
 protected:
  void Installed(const std::string& id, const std::string& version, bool active = true) {
    Exec(fmt::format("INSERT OR IGNORE INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, "
                     "sha256, min_pos_version, api_version, published_at) VALUES ('{0}', '{1}', '{0}', 'wasm', "
                     "'p.wasm', '', '', '', '', '')",
                     id, version));
    Exec(fmt::format("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) "
                     "VALUES ('{0}', '{0}', '{1}', 'p.wasm', 'wasm', {2}, 'installed')",
                     id, version, active ? 1 : 0));
  }
};

}  // namespace cv::plugins::market
