#include "internal/syncstore/admin_bundle.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/logging/logger.h"
#include "internal/secrets/keystore.h"
#include "internal/syncstore/plugins_bundle.h"

namespace cv::syncstore {

const std::array<std::string_view, 38> tillLocalSettingPrefixes = {
    "backup.last_copied_at", "backup.copy_reminder_since", "backup.retention_days", "backup.offsite.", "notices.",
    "registration.notice_", "registration.last_", "registration.auto_registered", "restore.",
    "card_readers.phone_pairing", "sync.", "printer.", "display.", "reports.eod_", "fiscal.pending_sign_retries",
    "update.auto_last_attempt", "update.follow_attempted", "update.follow_error", "theme",
    "i18n.builtin_bundle_checked", "marketplace.device_", "marketplace.token", "marketplace.enrolled_at",
    "marketplace.public_key", "marketplace.endpoint", "marketplace.paired_at", "marketplace.terms_", "entitlement.",
    "cloud.link_", "diagnostics.", "cloudsync.", "install.", "setup.pending_base_plugins", "setup.tax_autoinstall.",
    "app.version", "release_notes.", "till_identity.", "customers.phone_e164_region",
};

bool isTillLocalSetting(std::string_view key) {
  for (std::string_view p : tillLocalSettingPrefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

const std::vector<adminTable>& adminTables() {
  static const std::vector<adminTable> tables = {
      {"tax_codes", {"id"}, {}, {}, "is_active", {"name"}},
      {"brands", {"id"}, {}, {}, "is_active", {"name"}},
      {"categories", {"id"}, {}, {}, "is_active"},
      {"customers", {"id"}, {}, {}, "", {"loyalty_no"}, {{"name", "''"}, {"phone", "NULL"}, {"email", "NULL"}, {"address", "NULL"}, {"loyalty_no", "NULL"}, {"notes", "NULL"}, {"phone_e164", "NULL"}, {"postcode", "NULL"}}},
      {"payment_methods", {"id"}, {"plugin_id"}, {}, "is_active", {"name"}},
      {"users", {"id"}, {}, {}, "is_active", {"username"}},
      {"user_display_settings", {"user_id", "key"}, {}, {}},
      {"stock_locations", {"id"}, {}, {}, "is_active", {"name"}},
      {"registers", {"id"}, {}, {}, "is_active", {"name"}},
      {"roles", {"role"}, {}, {}},
      {"permission_actions", {"action"}, {}, {}},
      {"role_permissions", {"role", "action"}, {}, {}},
      {"items", {"id"}, {}, {}, "is_active", {"sku"}},
      {"item_barcodes", {"barcode"}, {}, {}},
      {"item_variants", {"id"}, {}, {}, "is_active", {"sku"}, {}, {"sku"}},
      {"variant_barcodes", {"barcode"}, {}, {}},
      {"option_sets", {"id"}, {}, {}, "is_active", {"name"}},
      {"option_set_values", {"id"}, {}, {}, "", {"value"}},
      {"item_option_sets", {"item_id", "option_set_id"}, {}, {}},
      {"item_variant_options", {"variant_id", "option_set_value_id"}, {}, {}},
      {"related_items", {"item_id", "related_item_id"}, {}, {}},
      {"item_modifier_groups", {"id"}, {}, {}, "is_active"},
      {"item_modifier_group_links", {"item_id", "group_id"}, {}, {}},
      {"category_modifier_group_links", {"category_id", "group_id"}, {}, {}},
      {"item_modifier_group_opt_outs", {"item_id", "group_id"}, {}, {}},
      {"item_modifier_options", {"id"}, {}, {}, "is_active"},
      {"promotions", {"code"}, {}, {}, "is_active"},
      {"shortcut_buttons", {"barcode"}, {}, {}},
      {"tables", {"id"}, {}, {}, "enabled"},
      {"kitchen_stations", {"id"}, {"printer_address"}, {}},
      {"item_station_routes", {"item_id", "station_id"}, {}, {}},
      {"category_station_routes", {"category_id", "station_id"}, {}, {}},
      {"translation_overrides", {"locale", "key"}, {}, {}},
      {"settings", {"key"}, {}, {}},
      {"country_settings", {"code"}, {}, {}},
      {"plugin_settings", {"id"}, {}, {}},
      {"plugin_storage", {"plugin_id", "key"}, {}, {}},
      {"tills", {"id"}, {}, {"bearer_hash", "last_seen_at", "bearer_issued_at", "bearer_prev_hash", "bearer_prev_expires_at"}},
  };
  return tables;
}

namespace {

using nlohmann::json;

bool listed(const std::vector<std::string_view>& cols, std::string_view c) {
  return std::find(cols.begin(), cols.end(), c) != cols.end();
}

// A stored settings time as RFC 3339, UTC when it names no zone.
std::string settingsTime(std::string_view v) {
  if (v.size() == 19 && v[10] == ' ') return std::string(v.substr(0, 10)) + "T" + std::string(v.substr(11)) + "Z";
  if (auto t = ParseRFC3339(v)) return FormatRFC3339UTC(t->time);
  return std::string(v);
}

// Whether the row of the table travels.
bool keep(std::string_view table, const json& row) {
  auto text = [&](const char* col) { return row.contains(col) && row[col].is_string() ? row[col].get<std::string>() : ""; };
  if (table == "settings") return !isTillLocalSetting(text("key"));
  if (table == "plugin_settings") return text("scope") == "global";
  if (table == "plugin_storage") return text("plugin_id") == "com.corvane.tax-de" && text("key").starts_with("fiscal_register:");
  return true;
}

Result<json> scanTable(const Context& ctx, db::Querier& q, const adminTable& t) {
  auto rows = q.Query(ctx, fmt::format("SELECT * FROM {} ORDER BY {}", t.name, fmt::join(t.keyCols, ", ")));
  if (!rows) return Fail(Wrap(rows.error(), fmt::format("dump {}", t.name)));
  json out = json::array();
  while (rows->Next()) {
    const db::Stmt& st = rows->stmt();
    json row = json::object();
    for (int i = 0; i < st.ColumnCount(); ++i) {
      std::string col(st.ColumnName(i));
      if (listed(t.localCols, col) || listed(t.redactCols, col)) continue;
      switch (st.ColumnKind(i)) {
        case db::Value::Kind::kNull: row[col] = nullptr; break;
        case db::Value::Kind::kInteger: row[col] = st.Int64(i); break;
        case db::Value::Kind::kReal: row[col] = st.Double(i); break;
        // Bytes travel as base64 under a marker, so they come back as bytes.
        case db::Value::Kind::kBlob: row[col] = json{{"$blob", secrets::Base64Encode(st.BlobBytes(i))}}; break;
        default: {
          std::string_view v = st.Text(i);
          row[col] = t.name == "settings" && col == "updated_at" ? settingsTime(v) : std::string(v);
        }
      }
    }
    if (keep(t.name, row)) out.push_back(std::move(row));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), fmt::format("dump {}", t.name)));
  return out;
}

}  // namespace

std::optional<int64_t> SyncAdminRepo::adminGeneration(const Context& ctx) const {
  auto g = db_->QueryRow(ctx, "SELECT generation FROM sync_admin_version WHERE id = 1").Get<int64_t>();
  if (g) return *g;
  if (!Is(g.error(), db::ErrNoRows)) {
    logging::L().Warnf("sync admin: read sync_admin_version failed, falling back to a full scan: {}", g.error());
  }
  return std::nullopt;
}

Result<std::shared_ptr<const SyncAdminRepo::Dump>> SyncAdminRepo::DumpAdmin(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Read before the dump: a write landing between the two leaves the dump
  // under the older generation, and the next call dumps again.
  std::optional<int64_t> gen = adminGeneration(ctx);
  if (gen && cache_ && *gen == cacheGen_) return cache_;
  auto tx = db::TxScope::BeginRead(ctx, *db_);
  if (!tx) return Fail(tx.error());
  json tables = json::object();
  for (const adminTable& t : adminTables()) {
    auto rows = scanTable(ctx, *tx, t);
    if (!rows) return Fail(rows.error());
    tables[std::string(t.name)] = std::move(*rows);
  }
  auto dump = std::make_shared<Dump>();
  dump->tables_json = tables.dump(-1, ' ', false, json::error_handler_t::replace);
  dump->fingerprint = BundleFingerprint(dump->tables_json);
  if (gen) {
    cache_ = dump;
    cacheGen_ = *gen;
  } else {
    cache_.reset();
  }
  return std::shared_ptr<const Dump>(dump);
}

Result<std::string> SyncAdminRepo::AdminFingerprint(const Context& ctx) {
  auto d = DumpAdmin(ctx);
  if (!d) return Fail(d.error());
  return (*d)->fingerprint;
}

}  // namespace cv::syncstore
