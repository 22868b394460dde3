/*
 * Reads the plug-in set from the database, writes it as compact JSON and takes a fingerprint of
 * that text; ParsePluginRows turns the text back into rows. The fingerprint covers the exact text,
 * so row order, key order and the presence of "enabled" all count. That is why the dumps return
 * rows in a fixed order and the writer keeps its keys in the order given.
 */
#include "internal/syncstore/plugins_bundle.h"

#include <openssl/sha.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/db/errors.h"
#include "internal/db/sql_reads.h"

namespace cv::syncstore {

// The state column decides whether a plug-in is listed, and is_active only fills Enabled, so one
// that is switched off still appears. A status row without a matching plugins row drops out in the
// join.
Result<std::vector<PluginSyncRow>> SyncPluginsRepo::DumpActivePlugins(const Context& ctx, db::Querier& q) const {
  return db::collectRows<PluginSyncRow>(
      ctx, q,
      "SELECT s.listing_id, s.plugin_id, p.name, p.version, p.is_active FROM plugin_install_status s JOIN plugins p "
      "ON p.id = s.plugin_id WHERE s.state = 'active' AND COALESCE(s.listing_id, '') != '' AND "
      "COALESCE(s.plugin_id, '') != '' ORDER BY s.listing_id",
      {}, "dump active plugins", "scan active plugin", [](db::Rows& r, PluginSyncRow& row) {
        int64_t active = 0;
        auto st = r.Scan(row.ListingID, row.PluginID, row.PluginName, row.Version, active);
        // Enabled is set even when false; an empty one would drop the key from the JSON and make
        // the row look like a built-in plug-in.
        row.Enabled = active != 0;
        return st;
      });
}

Result<std::vector<PluginSyncRow>> SyncPluginsRepo::DumpActivePluginsWithSystem(
    const Context& ctx, db::Querier& q, std::span<const std::string> system_ids) const {
  auto rows = DumpActivePlugins(ctx, q);
  if (!rows) return rows;
  // One query per id keeps the caller's order, which the fingerprint depends on. ListingID and
  // Enabled stay unset in these rows.
  for (const std::string& id : system_ids) {
    PluginSyncRow row;
    auto st = q.QueryRow(ctx,
                         "SELECT id, name, version FROM plugins WHERE id = ? AND is_active = 1 AND trust_level = "
                         "'system'",
                         id)
                  .Scan(row.PluginID, row.PluginName, row.Version);
    if (!st) {
      // An id that is not installed, is off or has another trust level is skipped, not an error.
      if (Is(st.error(), db::ErrNoRows)) continue;
      return Fail(Wrap(st.error(), fmt::format("dump bundled plugin {}", id)));
    }
    rows->push_back(std::move(row));
  }
  return rows;
}

// A plug-in that is not installed is a successful result with Found false, so callers must test
// Found before they use Version or State.
Result<SyncPluginsRepo::Installed> SyncPluginsRepo::InstalledPluginVersion(const Context& ctx, db::Querier& q,
                                                                           std::string_view plugin_id) const {
  Installed out;
  auto st = q.QueryRow(ctx, "SELECT version, COALESCE(install_state, '') FROM plugins WHERE id = ?", plugin_id)
                .Scan(out.Version, out.State);
  if (st) {
    out.Found = true;
    return out;
  }
  if (Is(st.error(), db::ErrNoRows)) return out;
  return Fail(Wrap(st.error(), fmt::format("installed plugin version {}", plugin_id)));
}

std::string PluginRowsJSON(const std::vector<PluginSyncRow>& rows) {
  // The ordered type keeps keys as inserted. The plain json type sorts them, which would put
  // "enabled" first and change the fingerprint of the same set.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json o{{"listing_id", r.ListingID},
                             {"plugin_id", r.PluginID},
                             {"plugin_name", r.PluginName},
                             {"version", r.Version}};
    if (r.Enabled) o["enabled"] = *r.Enabled;
    list.push_back(std::move(o));
  }
  return list.dump();
}

Result<std::vector<PluginSyncRow>> ParsePluginRows(std::string_view json_text) {
  // With exceptions off, broken JSON yields a discarded value, which is not an array, so the next
  // check covers both cases.
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (!j.is_array()) return Fail(Error("plugin bundle: plugins is not a list"));
  std::vector<PluginSyncRow> out;
  auto text = [](const nlohmann::json& e, const char* k, std::string& to) {
    // A missing key is accepted and leaves the field empty; a key that is there but not a string
    // refuses the row.
    if (!e.contains(k)) return true;
    if (!e[k].is_string()) return false;
    to = e[k].get<std::string>();
    return true;
  };
  for (const auto& e : j) {
    PluginSyncRow r;
    if (!e.is_object() || !text(e, "listing_id", r.ListingID) || !text(e, "plugin_id", r.PluginID) ||
        !text(e, "plugin_name", r.PluginName) || !text(e, "version", r.Version) ||
        (e.contains("enabled") && !e["enabled"].is_boolean() && !e["enabled"].is_null())) {
      return Fail(Error("plugin bundle: a row is malformed"));
    }
    // A null "enabled" counts as absent, so writing the row again leaves the key out.
    if (e.contains("enabled") && e["enabled"].is_boolean()) r.Enabled = e["enabled"].get<bool>();
    out.push_back(std::move(r));
  }
  return out;
}

// SHA-256 gives 64 hex digits; the first 32, or 128 bits, are kept.
std::string BundleFingerprint(std::string_view text) { return SHA256Hex(text).substr(0, 32); }

std::string PluginsFingerprint(const std::vector<PluginSyncRow>& rows) { return BundleFingerprint(PluginRowsJSON(rows)); }

}  // namespace cv::syncstore
