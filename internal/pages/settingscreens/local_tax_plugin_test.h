#pragma once
// Test code only: an active plug-in with a "tax" entry for every market, as
// an installed tax plug-in leaves its rows.

#include "internal/base/context.h"
#include "internal/db/db.h"

namespace cv::pages::testing {

inline bool InsertActiveTaxPlugin(const Context& ctx, db::DB& db) {
  return db.Exec(ctx,
                 "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
                 "min_pos_version, api_version, published_at) VALUES ('com.x.tax', '1.0.0', 'Tax', 'wasm', "
                 "'p.wasm', '', '', '', '', '')") &&
         db.Exec(ctx,
                 "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
                 "('com.x.tax', 'Tax', '1.0.0', 'p.wasm', 'wasm', 1, 'installed')") &&
         db.Exec(ctx,
                 "INSERT INTO plugin_entries (id, plugin_id, type, key, label) VALUES "
                 "('e1', 'com.x.tax', 'tax', 'vat', 'VAT')");
}

}  // namespace cv::pages::testing
