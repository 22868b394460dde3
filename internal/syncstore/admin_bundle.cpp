/*
 * Writes the shop-wide tables of a database as one JSON object and takes a fingerprint of that
 * text, for other tills to pull. DumpAdmin reads the admin generation, returns the cached dump if
 * that number hasn't moved, and otherwise walks adminTables by name inside one read transaction,
 * letting scanTable append each table to the same string. What stays behind is decided on the way:
 * columns by the table's entry, rows by the filters in scanTable. The same data must give the same
 * bytes, so tables, rows and members all have a fixed order.
 */
#include "internal/syncstore/admin_bundle.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/logging/logger.h"
#include "internal/syncstore/plugins_bundle.h"

namespace cv::syncstore {

// The size must match the number of entries. If it is larger, the rest are default-constructed
// views, which match every key as a prefix, and then no setting would travel. Entries match by
// prefix even where they look like full names: "sync." covers sync.primary_url, and "theme" also
// covers any longer key that begins with it.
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
  // Built once on first use and then constant, so DumpAdmin can keep pointers to the entries. The
  // key columns set the row order of the dump. Columns named in either of the next two lists, such
  // as printer_address or bearer_hash, are left out of it. The order of the tables here doesn't
  // show in the bundle, which is sorted by name.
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
  // Ten characters of date, a blank and eight of time make 19. The blank becomes T and a Z is
  // added, so "... 08:30:00" ends up as "...T08:30:00Z"; the digits themselves aren't checked.
  if (v.size() == 19 && v[10] == ' ') return std::string(v.substr(0, 10)) + "T" + std::string(v.substr(11)) + "Z";
  // A time with an offset is converted, so 10:00 at +02:00 is written as 08:00Z. Text that doesn't
  // parse goes out unchanged and doesn't fail the dump.
  if (auto t = ParseRFC3339(v)) return FormatRFC3339UTC(t->time);
  return std::string(v);
}

// A string as the JSON library writes it (compact, UTF-8 kept, bad bytes
// replaced): the pulling till checks the fingerprint over that library's
// encoding of the answer, so the two agree byte for byte. Most values need
// no escaping and are copied.
void appendString(std::string& out, std::string_view v) {
  // Plain means printable ASCII without quote or backslash; an empty text counts as plain and
  // gives "". Accented letters, control characters and 0x7f take the slower way through the
  // library. The cast makes the range test independent of whether char is signed.
  const bool plain = std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json(std::string(v)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out.append(v);
  out += '"';
}

// The table's rows in key order as a compact JSON array with each row's
// members sorted, written straight to out: building the rows as JSON values
// first cost the dump of a large shop several times over.
Status scanTable(const Context& ctx, db::Querier& q, const adminTable& t, std::string& out) {
  // Without ORDER BY the database could return rows in another order, and the fingerprint would
  // change although the data didn't. Table and column names come from the fixed list in
  // adminTables, not from input.
  auto rows = q.Query(ctx, fmt::format("SELECT * FROM {} ORDER BY {}", t.name, fmt::join(t.keyCols, ", ")));
  if (!rows) return Fail(Wrap(rows.error(), fmt::format("dump {}", t.name)));
  struct column {
    std::string name;
    std::string key;  // "name":
    int index;
  };
  std::vector<column> cols;
  bool described = false, first = true;
  out += '[';
  while (rows->Next()) {
    const db::Stmt& st = rows->stmt();
    // The columns are worked out on the first row and reused for the rest. A table without rows
    // never gets here and comes out as [].
    if (!described) {
      for (int i = 0; i < st.ColumnCount(); ++i) {
        std::string col(st.ColumnName(i));
        if (listed(t.localCols, col) || listed(t.redactCols, col)) continue;
        std::string key;
        appendString(key, col);
        cols.push_back({col, key + ":", i});
      }
      // Sorting moves the entries, but each keeps its index in the statement, so values are still
      // read from the right column.
      std::sort(cols.begin(), cols.end(), [](const column& a, const column& b) { return a.name < b.name; });
      described = true;
    }
    // Gives an empty view for a column that isn't text or was left out above, so a column used by
    // the filters below has to be one that is dumped.
    auto text = [&](std::string_view name) -> std::string_view {
      for (const column& c : cols) {
        if (c.name == name) return st.ColumnKind(c.index) == db::Value::Kind::kText ? st.Text(c.index) : "";
      }
      return "";
    };
    // Whether the row travels.
    if (t.name == "settings" && isTillLocalSetting(text("key"))) continue;
    if (t.name == "plugin_settings" && text("scope") != "global") continue;
    if (t.name == "plugin_storage" &&
        !(text("plugin_id") == "com.corvane.tax-de" && text("key").starts_with("fiscal_register:"))) {
      continue;
    }
    // The comma depends on rows written, not rows read: a skipped first row must not leave one at
    // the start of the array.
    if (!first) out += ',';
    first = false;
    out += '{';
    for (size_t k = 0; k < cols.size(); ++k) {
      const column& c = cols[k];
      if (k) out += ',';
      out += c.key;
      // Chosen per value, not per column, as SQLite lets rows of one column hold different types;
      // shop.logo is a BLOB among text settings.
      switch (st.ColumnKind(c.index)) {
        case db::Value::Kind::kNull: out += "null"; break;
        case db::Value::Kind::kInteger: fmt::format_to(std::back_inserter(out), "{}", st.Int64(c.index)); break;
        case db::Value::Kind::kReal: out += json(st.Double(c.index)).dump(); break;
        // Bytes travel as base64 under a marker, so they come back as bytes.
        case db::Value::Kind::kBlob:
          // The bytes 00 FF 10 become {"$blob":"AP8Q"}. Base64 has no character that JSON would
          // need to escape, so the text is joined directly.
          out += R"({"$blob":")" + Base64Encode(st.BlobBytes(c.index)) + "\"}";
          break;
        default: {
          std::string_view v = st.Text(c.index);
          if (t.name == "settings" && c.name == "updated_at") {
            appendString(out, settingsTime(v));
          } else {
            appendString(out, v);
          }
        }
      }
    }
    out += '}';
  }
  // Next returns false both at the end and on an error. Without this check a table cut short would
  // pass as complete, and a till applying it would prune the rows that didn't make it.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), fmt::format("dump {}", t.name)));
  out += ']';
  return Ok();
}

}  // namespace

std::optional<int64_t> SyncAdminRepo::adminGeneration(const Context& ctx) const {
  auto g = db_->QueryRow(ctx, "SELECT generation FROM sync_admin_version WHERE id = 1").Get<int64_t>();
  if (g) return *g;
  // A table without the row is a quiet "unknown"; any other failure is logged. Either way the
  // caller gets no number and does a full dump, so the sync goes on, only slower.
  if (!Is(g.error(), db::ErrNoRows)) {
    logging::L().Warnf("sync admin: read sync_admin_version failed, falling back to a full scan: {}", g.error());
  }
  return std::nullopt;
}

Result<std::shared_ptr<const SyncAdminRepo::Dump>> SyncAdminRepo::DumpAdmin(const Context& ctx) {
  // Held for the whole dump, so callers arriving together wait, and the later ones can take the
  // finished copy from the cache.
  std::lock_guard lock(mu_);
  // Read before the dump: a write landing between the two leaves the dump
  // under the older generation, and the next call dumps again.
  std::optional<int64_t> gen = adminGeneration(ctx);
  if (gen && cache_ && *gen == cacheGen_) return cache_;
  // One transaction spans all tables, so rows that refer to each other across tables come from the
  // same state of the database.
  auto tx = db::TxScope::BeginRead(ctx, *db_);
  if (!tx) return Fail(tx.error());
  // The tables by name, as a JSON object's members are sorted.
  std::vector<const adminTable*> sorted;
  for (const adminTable& t : adminTables()) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(), [](const adminTable* a, const adminTable* b) { return a->name < b->name; });
  auto dump = std::make_shared<Dump>();
  std::string& out = dump->tables_json;
  out += '{';
  for (const adminTable* t : sorted) {
    if (t != sorted.front()) out += ',';
    appendString(out, t->name);
    out += ':';
    // Leaving here drops the half-written text with its dump object; the cache still holds the
    // previous one under its own generation.
    if (auto st = scanTable(ctx, *tx, *t, out); !st) return Fail(st.error());
  }
  out += '}';
  dump->fingerprint = BundleFingerprint(dump->tables_json);
  // A dump without a known generation can't be recognised as current later, so nothing is cached.
  // Callers that still hold the old dump keep it alive through their shared_ptr.
  if (gen) {
    cache_ = dump;
    cacheGen_ = *gen;
  } else {
    cache_.reset();
  }
  return std::shared_ptr<const Dump>(dump);
}

// Costs a full dump unless the cache is current; in return, the fingerprint comes from the same
// text that DumpAdmin hands out.
Result<std::string> SyncAdminRepo::AdminFingerprint(const Context& ctx) {
  auto d = DumpAdmin(ctx);
  if (!d) return Fail(d.error());
  return (*d)->fingerprint;
}

}  // namespace cv::syncstore
