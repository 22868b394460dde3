#pragma once
// Test support: the rows of an installed payment plug-in "pay.acme" ("Acme
// Pay") whose payment entry "acme_card" ("Acme card") lists card readers.
// Header-only; tests include it.

#include <string_view>

namespace cv::cardreaders::testing {

inline constexpr std::string_view kReaderPluginRows[] = {
    "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
    "api_version, published_at) VALUES ('pay.acme', '1', 'Acme Pay', 'wasm', 'p.wasm', '', '', '', '1.0.0', '')",
    "INSERT INTO plugins (id, name, version, entrypoint) VALUES ('pay.acme', 'Acme Pay', '1', 'p.wasm')",
    "INSERT INTO plugin_entries (id, plugin_id, type, key, label) VALUES ('e1', 'pay.acme', 'payment', 'acme_card', "
    "'Acme card')",
    "INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('h1', 'pay.acme', 'payment.acme_card.readers', "
    "'readers')",
};

}  // namespace cv::cardreaders::testing
