// The admin bundle written on a till that follows a main till, in one
// transaction: prune what the bundle lacks (children first), park unique
// values a bundle row takes from another local row, then upsert (parents
// first) with change tests, so an unchanged row is not written and moves no
// trigger.

#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/catalog/variant_sku.h"
#include "internal/customers/held_sales_customer.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_reads.h"
#include "internal/db/unique_violation.h"
#include "internal/logging/logger.h"
#include "internal/settings/replica.h"
#include "internal/syncstore/admin_bundle.h"

namespace cv::syncstore {

namespace {

using nlohmann::json;

// Upper limit for the placeholders of one insert statement. upsertRows divides it by a row's
// column count to size its chunks: with 12 columns, 4000 / 12 gives 333 rows, which is 3996 bound
// values.
constexpr size_t kMaxBoundValues = 4000;
// The one plug-in whose storage entries are taken from the bundle. ruledRows filters on it and
// prunePluginRows prunes under it, so both must use the same id.
constexpr std::string_view kFiscalPlugin = "com.corvane.tax-de";

bool has(const std::vector<std::string_view>& cols, std::string_view c) {
  return std::find(cols.begin(), cols.end(), c) != cols.end();
}

// Gives the text form used to compare keys and to bind ids. Null becomes empty text and a number
// its JSON form, so 5 gives "5", the same text localKeys makes of an integer column.
std::string textOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A bundle value as the database takes it: bytes from their marker,
// integers as integers.
db::Value valueOf(const json& v) {
  if (v.is_null()) return db::Value();
  if (v.is_boolean()) return db::Value(int64_t{v.get<bool>() ? 1 : 0});
  // Tested before is_number, which is also true for integers and would bind 7 as the
  // floating-point 7.0.
  if (v.is_number_integer()) return db::Value(v.get<int64_t>());
  if (v.is_number()) return db::Value(v.get<double>());
  // Bytes travel as an object of the form {"$blob": "<base64>"}. Text that does not decode is
  // bound as an empty blob.
  if (v.is_object() && v.contains("$blob") && v["$blob"].is_string()) {
    return db::Value(db::Blob{Base64Decode(v["$blob"].get<std::string>()).value_or("")});
  }
  if (v.is_string()) return db::Value(v.get<std::string>());
  // What is left, an array or an object without the marker, is stored as its JSON text.
  return db::Value(v.dump());
}

// Joins the key columns with the unit separator, in the order of keyCols, exactly as localKeys
// builds localRow::key. deleteMissing compares the two as plain text, so a change to the format
// here must be made there as well. A row without a key column gets an empty part in its place.
std::string keyOf(const adminTable& t, const json& row) {
  std::string k;
  for (size_t i = 0; i < t.keyCols.size(); ++i) {
    if (i) k += '\x1f';
    k += row.contains(std::string(t.keyCols[i])) ? textOf(row[std::string(t.keyCols[i])]) : "";
  }
  return k;
}

// The placeholders follow the order of keyCols. localKeys selects in that order too, which is why
// a localRow's values can be bound to this condition as they are.
std::string keyWhere(const adminTable& t) {
  std::vector<std::string> parts;
  for (auto c : t.keyCols) parts.push_back(fmt::format("{} = ?", c));
  return fmt::format("{}", fmt::join(parts, " AND "));
}

// Names the columns the local table really has, in table order. upsertRows walks this list rather
// than the bundle row's fields, so a field this till's schema lacks is ignored and no name from
// the bundle gets into the SQL text.
Result<std::vector<std::string>> columnsOf(const Context& ctx, db::Querier& q, std::string_view table) {
  auto rows = q.Query(ctx, fmt::format("SELECT * FROM {} LIMIT 0", table));
  if (!rows) return Fail(Wrap(rows.error(), fmt::format("columns of {}", table)));
  std::vector<std::string> cols;
  // LIMIT 0 gives no row: the step only runs the statement, so its columns can be named.
  (void)rows->Next();
  for (int i = 0; i < rows->stmt().ColumnCount(); ++i) cols.emplace_back(rows->stmt().ColumnName(i));
  return cols;
}

// One local row's key in two forms: key is the joined text compared with keyOf, while values keep
// the database's own types for binding to the delete or update that follows.
struct localRow {
  std::string key;
  std::vector<db::Value> values;
};

// Reads all keys into memory, so the caller can delete from the table without a read of it still
// open. The text in where is put directly behind the table name and so must bring its own leading
// space and the word WHERE.
Result<std::vector<localRow>> localKeys(const Context& ctx, db::Querier& q, const adminTable& t,
                                        std::string_view where = "") {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM {}{}", fmt::join(t.keyCols, ", "), t.name, where));
  if (!rows) return Fail(Wrap(rows.error(), fmt::format("prune {}", t.name)));
  std::vector<localRow> out;
  while (rows->Next()) {
    localRow r;
    for (int i = 0; i < rows->stmt().ColumnCount(); ++i) {
      db::Value v = rows->stmt().Column(i);
      if (i) r.key += '\x1f';
      r.key += v.kind() == db::Value::Kind::kInteger ? std::to_string(v.Int()) : v.Bytes();
      r.values.push_back(std::move(v));
    }
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), fmt::format("prune {}", t.name)));
  return out;
}

// Registers, stock locations and modifier groups and options were once
// created on any till; such a row of an additional till's own goes at its
// first pull, which the log says, so nobody hunts for it as lost data.
void noticePrune(const adminTable& t, const localRow& l, std::string_view how) {
  std::string_view since;
  if (t.name == "registers" || t.name == "stock_locations") {
    since = "the change that creates registers and stock locations on the main till only";
  } else if (t.name == "item_modifier_groups" || t.name == "item_modifier_options") {
    since = "the change that creates modifier groups and options on the main till only";
  } else {
    return;
  }
  std::vector<std::string> keys;
  for (const db::Value& v : l.values) keys.push_back(v.kind() == db::Value::Kind::kInteger ? std::to_string(v.Int()) : v.Bytes());
  logging::L().Infof(
      "sync pull: pruned pre-existing satellite-local {} row [{}] ({}) — see {}: a row created directly on a "
      "satellite before that fix is expected to disappear on the first sync after upgrading",
      t.name, fmt::join(keys, " "), how, since);
}

// Deletes, or retires in place, each local row the bundle lacks that keep
// does not keep; answers the first key values of the rows it took away.
Result<std::vector<std::string>> deleteMissing(const Context& ctx, db::Querier& q, const adminTable& t,
                                               const json& rows,
                                               const std::function<bool(const localRow&)>& keep = nullptr) {
  // The keys come from the bundle's rows as sent, before ruledRows. With an empty list nothing is
  // wanted, so every local row that keep does not hold back is tried for deletion.
  std::set<std::string> wanted;
  for (const auto& r : rows) wanted.insert(keyOf(t, r));
  auto local = localKeys(ctx, q, t);
  if (!local) return Fail(local.error());
  std::vector<std::string> pruned;
  const std::string where = keyWhere(t);
  for (const localRow& l : *local) {
    if (wanted.contains(l.key) || (keep && keep(l))) continue;
    std::string first = l.values[0].kind() == db::Value::Kind::kInteger ? std::to_string(l.values[0].Int())
                                                                         : l.values[0].Bytes();
    // A savepoint, so a refused delete leaves the transaction usable.
    q.Exec(ctx, "SAVEPOINT prune_row")
        .Ignore("a savepoint that fails makes the rollback to it fail too, and that error ends the apply");
    // The delete itself finds out whether the row may go: if it is refused, for instance because a
    // foreign key still points at the row, the steps below retire the row instead.
    auto del = q.Exec(ctx, fmt::format("DELETE FROM {} WHERE {}", t.name, where), l.values);
    if (del) {
      q.Exec(ctx, "RELEASE prune_row")
          .Ignore("a release that fails leaves the savepoint to the transaction's own commit");
      noticePrune(t, l, "hard-deleted, no history");
      pruned.push_back(first);
      continue;
    }
    q.Exec(ctx, "ROLLBACK TO prune_row")
        .Ignore("the failed delete is undone here or by the transaction's own rollback");
    // Rolling back to a savepoint leaves it open, so it must also be released; otherwise the next
    // refused row would open another of the same name inside it.
    q.Exec(ctx, "RELEASE prune_row")
        .Ignore("a release that fails leaves the savepoint to the transaction's own commit");
    // Each assignment in sets has a matching test in tests, and the tests are joined with OR. A
    // row retired by an earlier pull passes none of them, so it is not written again and not
    // reported as pruned a second time. IS NOT is used because it also compares NULL.
    std::vector<std::string> sets, tests;
    for (auto [col, val] : t.scrubOnRetire) {
      sets.push_back(fmt::format("{} = {}", col, val));
      tests.push_back(fmt::format("{} IS NOT {}", col, val));
    }
    if (!t.retireCol.empty()) {
      sets.push_back(fmt::format("{} = 0", t.retireCol));
      tests.push_back(fmt::format("{} IS NOT 0", t.retireCol));
    }
    const std::string_view k0 = t.keyCols[0];
    // A retired row must give up its unique values so another row can use them. Its first key
    // column is appended: value A1 in the row with id v7 becomes A1~v7. The LIKE test finds that
    // ending on the next pull and leaves the value alone, so the suffix does not pile up. A NULL
    // stays NULL.
    for (auto col : t.uniqueCols) {
      bool scrubbed = false;
      // A column that scrubOnRetire already sets is skipped, so that it is not assigned twice in
      // one UPDATE.
      for (auto [c, v] : t.scrubOnRetire) scrubbed = scrubbed || c == col;
      if (scrubbed) continue;
      sets.push_back(fmt::format("{0} = CASE WHEN {0} LIKE '%~' || {1} THEN {0} ELSE {0} || '~' || {1} END", col, k0));
      tests.push_back(fmt::format("NOT ({} LIKE '%~' || {})", col, k0));
    }
    // The table offers no way to retire a row, so the row stays as it was and the apply goes on
    // with the next one.
    if (sets.empty()) {
      logging::L().Warnf("sync pull: cannot prune {} {} (kept): {}", t.name, first, del.error());
      continue;
    }
    auto retired = q.Exec(ctx, fmt::format("UPDATE {} SET {} WHERE {} AND ({})", t.name, fmt::join(sets, ", "), where,
                                           fmt::join(tests, " OR ")),
                          l.values);
    if (!retired) {
      logging::L().Warnf("sync pull: cannot prune {} {} (kept): {}", t.name, first, del.error());
    } else if (retired->rows_affected > 0) {
      noticePrune(t, l, "retired in place, has history");
      pruned.push_back(first);
    }
  }
  return pruned;
}

// Moves a unique display value out of the way of the bundle row that takes
// it, so two rows that swapped a value on the main till apply in one go.
Status parkUniqueValues(const Context& ctx, db::Querier& q, const adminTable& t, const json& rows) {
  // Must run before upsertRows. Say local row a holds X and b holds Y, and the bundle has them the
  // other way round. For a's new Y, b's value becomes Y~park~b; for b's new X, a's becomes
  // X~park~a. The upsert can then write both without meeting a value still in use. A local row
  // that the bundle does not hold keeps its parked value.
  for (auto col : t.uniqueCols) {
    const std::string c(col);
    for (const auto& r : rows) {
      // Missing, null and empty values claim nothing, so they move no other row.
      if (!r.contains(c) || !r[c].is_string() || r[c].get<std::string>().empty()) continue;
      std::vector<db::Value> args{db::Value(std::string(r[c].get<std::string>()))};
      std::string not_this;
      for (auto k : t.keyCols) {
        // Another row is one that differs in at least one key column, hence OR. The row that
        // already holds the value under the same key is left as it is, and so is not changed
        // without need.
        not_this += not_this.empty() ? "" : " OR ";
        not_this += fmt::format("{} IS NOT ?", k);
        args.push_back(r.contains(std::string(k)) ? valueOf(r[std::string(k)]) : db::Value());
      }
      auto st = q.Exec(ctx,
                       fmt::format("UPDATE {0} SET {1} = {1} || '~park~' || {2} WHERE {1} = ? AND ({3})", t.name, c,
                                   t.keyCols[0], not_this),
                       args);
      if (!st) return Fail(Wrap(st.error(), fmt::format("apply {}", t.name)));
    }
  }
  return Ok();
}

// Upserts the rows: only the columns they carry, nothing of localCols, NULL
// for redactCols; an unchanged row is not written.
Status upsertRows(const Context& ctx, db::Querier& q, const adminTable& t, const json& rows) {
  auto cols = columnsOf(ctx, q, t.name);
  if (!cols) return Fail(cols.error());
  // Rows that carry the same columns and can therefore share one multi-row INSERT. sets and tests
  // are the same for such rows, because they depend on the column names and the table's rules and
  // not on the values.
  struct batch {
    std::vector<std::string> names, sets, tests;
    std::vector<std::vector<db::Value>> rows;
  };
  std::map<std::string, size_t> by_shape;
  std::vector<batch> batches;
  for (const auto& r : rows) {
    batch b;
    std::vector<db::Value> values;
    for (const std::string& c : *cols) {
      // A till-local column appears in neither the insert nor the update: an existing row keeps
      // its value, and a new row gets the column's default.
      if (has(t.localCols, c)) continue;
      const bool key = has(t.keyCols, c);
      // Bound as NULL whether or not the bundle row carries the column, and an existing local
      // value is cleared as well.
      if (has(t.redactCols, c)) {
        b.names.push_back(c);
        values.emplace_back();
        if (!key) {
          b.sets.push_back(c + " = NULL");
          b.tests.push_back(c + " IS NOT NULL");
        }
        continue;
      }
      // A column the bundle row does not carry is left out rather than set to NULL, so an existing
      // row keeps what it has there.
      if (!r.contains(c)) continue;
      b.names.push_back(c);
      values.push_back(valueOf(r[c]));
      if (key) continue;
      // For these columns an incoming NULL or empty text keeps the local value, and other values
      // replace it. This concerns rows that already exist; a new row is inserted with the value as
      // it came.
      std::string incoming = has(t.keepIfBlankCols, c) ? fmt::format("COALESCE(NULLIF(excluded.{0}, ''), {0})", c)
                                                       : "excluded." + c;
      b.sets.push_back(c + " = " + incoming);
      // IS NOT also sees a change from or to NULL. With <> that comparison would yield NULL, and
      // the change would not be written.
      b.tests.push_back(c + " IS NOT " + incoming);
    }
    if (b.names.empty()) continue;
    // The names are in table order and not in the order of the JSON fields, so rows with the same
    // columns always give the same shape. It has to be built before b is moved into batches.
    std::string shape = fmt::format("{}", fmt::join(b.names, ","));
    auto [it, fresh] = by_shape.emplace(shape, batches.size());
    if (fresh) batches.push_back(std::move(b));
    batches[it->second].rows.push_back(std::move(values));
  }
  for (const batch& b : batches) {
    const size_t per = std::max<size_t>(1, kMaxBoundValues / b.names.size());
    std::string one = "(";
    for (size_t i = 0; i < b.names.size(); ++i) one += i ? ", ?" : "?";
    one += ")";
    for (size_t from = 0; from < b.rows.size(); from += per) {
      const size_t to = std::min(b.rows.size(), from + per);
      std::string values;
      std::vector<db::Value> args;
      for (size_t i = from; i < to; ++i) {
        values += (i > from ? ", " : "") + one;
        args.insert(args.end(), b.rows[i].begin(), b.rows[i].end());
      }
      // A row made of key columns alone has nothing to update, so a conflict is passed over.
      // Otherwise a bare column name means the stored row and excluded means the incoming one, and
      // the WHERE holds back the write when no column differs.
      std::string action = b.sets.empty() ? "NOTHING"
                                          : fmt::format("UPDATE SET {} WHERE {}", fmt::join(b.sets, ", "),
                                                        fmt::join(b.tests, " OR "));
      auto st = q.Exec(ctx, fmt::format("INSERT INTO {} ({}) VALUES {} ON CONFLICT ({}) DO {}", t.name,
                                        fmt::join(b.names, ", "), values, fmt::join(t.keyCols, ", "), action),
                       args);
      if (!st) return Fail(Wrap(st.error(), fmt::format("apply {}", t.name)));
    }
  }
  return Ok();
}

// A main till from before the one-row-per-key rule may ship a global plug-in
// setting twice: the newer (then the greater id) is kept.
json dedupedGlobalSettings(const json& rows) {
  json out = json::array();
  // Maps a plug-in id and key to the place of its row in out. A later duplicate that wins takes
  // over that place, so the order of first appearance stays.
  std::map<std::pair<std::string, std::string>, size_t> at;
  for (const auto& r : rows) {
    auto k = std::pair{textOf(r.value("plugin_id", json())), textOf(r.value("key", json()))};
    auto [it, fresh] = at.emplace(k, out.size());
    if (fresh) {
      out.push_back(r);
      continue;
    }
    json& kept = out[it->second];
    // The pair compares updated_at first and id on a tie, both as text, so the newer time wins
    // only while the times are written in one sortable format. With equal pairs the row met first
    // stays.
    auto rank = [](const json& x) { return std::pair{textOf(x.value("updated_at", json())), textOf(x.value("id", json()))}; };
    const json& dropped = rank(r) > rank(kept) ? kept : r;
    const json& winner = rank(r) > rank(kept) ? r : kept;
    logging::L().Warnf("sync pull: dropping stale duplicate global plugin_settings row id={} for plugin_id={} key={} "
                       "(keeping id={}) — the primary is shipping duplicates, likely running pre-migration-053",
                       textOf(dropped.value("id", json())), k.first, k.second, textOf(winner.value("id", json())));
    // Done after the log line, because dropped refers to kept and would show the new row's id once
    // it is overwritten.
    if (&winner == &r) kept = r;
  }
  return out;
}

// The catalogue texts the bundle's rows carry within the catalogue's bounds.
// Names that must stay unique (brands, tax codes, option sets, SKUs) are not
// among them: cut, two could become one.
struct boundedText {
  std::string_view table, column;
  size_t max;
};
constexpr boundedText kBoundedTexts[] = {
    {"items", "name", catalogrules::kMaxNameChars},
    {"items", "description", catalogrules::kMaxDescriptionChars},
    {"item_variants", "name", catalogrules::kMaxNameChars},
    {"categories", "name", catalogrules::kMaxNameChars},
    {"item_modifier_groups", "name", catalogrules::kMaxNameChars},
    {"item_modifier_options", "name", catalogrules::kMaxNameChars},
};

// A main till from before the bounds may hold a longer text: it is kept cut
// to the bound, so that the rest of the shop's data still comes across.
void boundTexts(const adminTable& t, json& r) {
  for (const auto& b : kBoundedTexts) {
    if (b.table != t.name) continue;
    auto it = r.find(std::string(b.column));
    if (it == r.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    std::string cut = catalogrules::CutToChars(text, b.max);
    // The bound counts characters and size counts bytes, but a cut always removes bytes, so equal
    // sizes mean the text was within its bound.
    if (cut.size() == text.size()) continue;
    // Logged before the cut text is stored, since text refers to the string inside the row that
    // the assignment replaces.
    logging::L().Warnf("sync pull: {} {} has a {} of {} bytes, longer than {} characters; kept cut to them", t.name,
                       textOf(r.value("id", json())), b.column, text.size(), b.max);
    *it = std::move(cut);
  }
}

// The row rules of a few tables before they are written.
Result<json> ruledRows(const Context& ctx, db::Querier& q, const adminTable& t, const json& rows) {
  json out = json::array();
  // Each row is copied, so the rules change the copy and the parsed bundle stays as it was sent.
  for (json r : rows) {
    boundTexts(t, r);
    // Skipping the row is enough to keep this till's own value, because the settings table is also
    // left out of the pruning.
    if (t.name == "settings" && isTillLocalSetting(textOf(r.value("key", json())))) continue;
    if (t.name == "plugin_settings") {
      if (r.value("scope", json()) != "global") continue;
      // Settings of a plug-in not installed here have nothing to belong to.
      auto installed =
          q.QueryRow(ctx, "SELECT 1 FROM plugins WHERE id = ?", textOf(r.value("plugin_id", json()))).Get<int64_t>();
      if (!installed) {
        // Only the answer that there is no such plug-in skips the row. Another read error ends the
        // apply, as it says nothing about whether the plug-in is installed.
        if (!Is(installed.error(), db::ErrNoRows)) return Fail(Wrap(installed.error(), "apply plugin_settings"));
        continue;
      }
    }
    if (t.name == "plugin_storage" &&
        (r.value("plugin_id", json()) != kFiscalPlugin || !textOf(r.value("key", json())).starts_with("fiscal_register:"))) {
      continue;
    }
    if (t.name == "promotions" && r.contains("customer_id") && !r["customer_id"].is_null()) {
      auto known = q.QueryRow(ctx, "SELECT 1 FROM customers WHERE id = ?", textOf(r["customer_id"])).Get<int64_t>();
      if (!known && !Is(known.error(), db::ErrNoRows)) {
        return Fail(Wrap(known.error(), "apply promotions: check customer"));
      }
      if (!known) {
        // The reference is cleared because this till has no such customer, and the promotion is
        // switched off with it, so that an offer meant for one customer does not stay active
        // without one.
        r["customer_id"] = nullptr;
        r["is_active"] = 0;
      }
    }
    // A floor on the retention: 365 is raised to 3650, 4000 stays, and null or a value that is not
    // a number becomes 3650. A row without the column is not touched.
    if (t.name == "country_settings" && r.contains("archive_min_days") &&
        (!r["archive_min_days"].is_number() || r["archive_min_days"].get<double>() < 3650)) {
      r["archive_min_days"] = 3650;
    }
    out.push_back(std::move(r));
  }
  if (t.name == "plugin_settings") return dedupedGlobalSettings(out);
  return out;
}

// The rows of the apply that this till keeps for a plug-in beside the
// bundle's: global plug-in settings and fiscal register entries the main
// till no longer has go.
Status pruneBesides(const Context& ctx, db::Querier& q, std::string_view what, std::string_view list_sql,
                    std::string_view delete_sql, std::string_view plugin, const std::set<std::string>& kept,
                    std::string_view like = {}) {
  // Binds by position: list_sql takes the plug-in first and, only when like is given, the pattern
  // second. delete_sql takes the plug-in and then the text that list_sql returned, so both
  // statements must form that text the same way.
  std::vector<db::Value> args{db::Value(plugin)};
  if (!like.empty()) args.emplace_back(like);
  auto ids = db::collectRows<std::string>(ctx, q, list_sql, args, what, what,
                                          [](db::Rows& r, std::string& id) { return r.Scan(id); });
  if (!ids) return Fail(Wrap(ids.error(), what));
  for (const auto& id : *ids) {
    if (kept.contains(id)) continue;
    if (auto r = q.Exec(ctx, delete_sql, plugin, id); !r) return Fail(Wrap(r.error(), what));
  }
  return Ok();
}

Status prunePluginRows(const Context& ctx, db::Querier& q, const adminTable& t, const json& rows) {
  std::map<std::string, std::set<std::string>> kept;
  // Creates an empty set for the plug-in, so its local register entries are pruned even when the
  // bundle has none. Plug-in settings get no such entry: a plug-in without a row in the list keeps
  // its local settings.
  if (t.name == "plugin_storage") kept[std::string(kFiscalPlugin)];
  for (const auto& r : rows) {
    std::string plugin = textOf(r.value("plugin_id", json()));
    // A setting is identified by id and key together, joined by the character that char(31) yields
    // in the SQL. A local row with the same key under another id therefore does not count as kept
    // and is deleted, which makes room for the main till's row.
    kept[plugin].insert(t.name == "plugin_settings" ? textOf(r.value("id", json())) + "\x1f" +
                                                          textOf(r.value("key", json()))
                                                    : textOf(r.value("key", json())));
  }
  for (const auto& [plugin, keys] : kept) {
    auto st = t.name == "plugin_settings"
                  ? pruneBesides(ctx, q, "apply plugin_settings",
                                 "SELECT id || char(31) || key FROM plugin_settings WHERE scope = 'global' AND "
                                 "plugin_id = ?",
                                 "DELETE FROM plugin_settings WHERE plugin_id = ? AND id || char(31) || key = ?",
                                 plugin, keys)
                  : pruneBesides(ctx, q, "apply plugin_storage (fiscal register)",
                                 "SELECT key FROM plugin_storage WHERE plugin_id = ? AND key LIKE ?",
                                 "DELETE FROM plugin_storage WHERE plugin_id = ? AND key = ?", plugin, keys,
                                 "fiscal_register:%");
    if (!st) return st;
  }
  return Ok();
}

// An active variant left without SKU and barcode (or with a retired one)
// by the apply gets a SKU of its own, as the catalogue gives one.
Status backfillCodelessVariants(const Context& ctx, db::Querier& q) {
  // A retired SKU is recognised by the ending deleteMissing gives it: for id v7 the last three
  // characters of A1~v7 are ~v7. A variant that has a barcode is not picked, whatever its SKU.
  auto ids = db::collectRows<std::string>(
      ctx, q,
      "SELECT id FROM item_variants v WHERE is_active = 1 AND (sku IS NULL OR trim(sku) = '' OR substr(sku, "
      "-length(id) - 1) = '~' || id) AND NOT EXISTS (SELECT 1 FROM variant_barcodes b WHERE b.variant_id = v.id)",
      {}, "find codeless synced variants", "scan codeless synced variant id",
      [](db::Rows& r, std::string& id) { return r.Scan(id); });
  if (!ids) return Fail(ids.error());
  for (const auto& id : *ids) {
    // Up to three generated SKUs are tried when one is already taken. Another error, or a third
    // collision, fails the whole apply.
    for (int attempt = 1;; ++attempt) {
      auto sku = catalog::generatedVariantSKU();
      auto r = sku ? q.Exec(ctx, "UPDATE item_variants SET sku = ? WHERE id = ?", *sku, id)
                   : Result<db::ExecResult>(Fail(sku.error()));
      if (r) break;
      if (!db::isUniqueViolation(r.error()) || attempt == 3) {
        return Fail(Wrap(r.error(), fmt::format("assign sku to synced variant {}", id)));
      }
    }
  }
  return Ok();
}

}  // namespace

// Prunes in one pass over the tables and writes in a second, all in one transaction, and answers
// the ids of the customers taken away, whether deleted or retired, without sample customers. The
// ids are handed out only once the transaction has succeeded.
Result<std::vector<std::string>> SyncAdminRepo::ApplyAdminWithResult(const Context& ctx, std::string_view tables_json) {
  // Parsing is told not to throw: malformed text gives a discarded value, which is not an object
  // and so fails the check below.
  json tables = json::parse(tables_json, nullptr, false);
  if (!tables.is_object()) return Fail(Error("apply admin: the bundle holds no tables"));
  std::vector<std::string> erased;
  auto st = db::WithTx(ctx, *db_, [&](db::Tx& tx) -> Status {
    // Comes before any write, so a refusal leaves the till's data as it was.
    if (auto r = settings::requireReplica(ctx, tx); !r) return Fail(Wrap(r.error(), "apply admin"));
    // A table that is absent from the bundle or is not a list gives null and is left alone in both
    // passes. An empty list is different: it counts as a table without rows, and its local rows
    // are pruned.
    auto listOf = [&](std::string_view name) -> const json* {
      auto it = tables.find(std::string(name));
      return it != tables.end() && it->is_array() ? &*it : nullptr;
    };
    std::set<std::string> roles, actions, cloud_gone;
    if (const json* r = listOf("roles")) {
      for (const auto& row : *r) roles.insert(textOf(row.value("role", json())));
    }
    if (const json* a = listOf("permission_actions")) {
      for (const auto& row : *a) actions.insert(textOf(row.value("action", json())));
    }
    // An empty role list is not taken to mean that every cloud role was deleted. The roles to
    // remove are collected before the pruning starts, because the rule for grants below needs them
    // as well.
    if (const json* r = listOf("roles"); r && !r->empty()) {
      auto cloud = tx.Query(ctx, "SELECT role FROM roles WHERE origin = 'cloud'");
      if (!cloud) return Fail(Wrap(cloud.error(), "prune roles"));
      std::string role;
      while (cloud->Next()) {
        if (cloud->Scan(role) && !roles.contains(role)) cloud_gone.insert(role);
      }
    }
    const auto& all = adminTables();
    // Backwards through the list, so rows that refer to others go before the rows they refer to.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const adminTable& t = *it;
      const json* rows = listOf(t.name);
      // The two plug-in tables are pruned in the second pass by prunePluginRows. Rows of settings
      // and permission_actions are not removed by this apply at all.
      if (!rows || t.name == "settings" || t.name == "plugin_settings" || t.name == "plugin_storage" ||
          t.name == "permission_actions") {
        continue;
      }
      if (t.name == "roles") {
        for (const std::string& role : cloud_gone) {
          // The grants go before the role they belong to. Only roles of cloud origin are deleted;
          // other local roles stay even when the bundle lacks them.
          if (auto d = tx.Exec(ctx, "DELETE FROM role_permissions WHERE role = ?", role); !d) {
            return Fail(Wrap(d.error(), fmt::format("prune cloud role {} grants", role)));
          }
          if (auto d = tx.Exec(ctx, "DELETE FROM roles WHERE role = ? AND origin = 'cloud'", role); !d) {
            return Fail(Wrap(d.error(), fmt::format("prune cloud role {}", role)));
          }
          logging::L().Infof("sync pull: pruned custom role {} (deleted on the main till)", role);
        }
        continue;
      }
      std::function<bool(const localRow&)> keep;
      if (t.name == "role_permissions") {
        // A grant of a role or an action only this till knows stays.
        keep = [&](const localRow& l) {
          // Relies on the key columns being role, then action. A grant missing from the bundle
          // goes when its role is a removed cloud role, or when the bundle knows both its role and
          // its action, which means the main till withdrew it.
          const std::string role = l.values[0].Bytes(), action = l.values[1].Bytes();
          if (cloud_gone.contains(role)) return false;
          if (!roles.contains(role)) return true;
          return !actions.contains(action);
        };
      }
      std::set<std::string> samples;
      if (t.name == "customers") {
        // Read before deleteMissing, as a deleted customer can no longer be asked whether it was
        // sample data.
        auto s = tx.Query(ctx, "SELECT id FROM customers WHERE is_sample_data = 1");
        if (!s) return Fail(Wrap(s.error(), "list sample customers"));
        std::string id;
        while (s->Next()) {
          if (s->Scan(id)) samples.insert(id);
        }
      }
      auto pruned = deleteMissing(ctx, tx, t, *rows, keep);
      if (!pruned) return Fail(pruned.error());
      if (t.name == "customers") {
        for (const std::string& id : *pruned) {
          // Held sales are cleared of the customer in the same transaction, for retired customers
          // as well as deleted ones.
          if (auto r = customers::stripCustomerFromHeldSales(ctx, tx, id, false); !r) {
            return Fail(Wrap(r.error(), "prune customers"));
          }
          if (!samples.contains(id)) erased.push_back(id);
        }
      }
    }
    // Forwards this time, so the rows others refer to are written first.
    for (const adminTable& t : all) {
      const json* rows = listOf(t.name);
      if (!rows) continue;
      auto ruled = ruledRows(ctx, tx, t, *rows);
      if (!ruled) return Fail(ruled.error());
      // Before the upsert: each till that installed a plug-in made its own
      // global rows, under ids of its own, that the main till's take over.
      if (t.name == "plugin_settings" || t.name == "plugin_storage") {
        if (auto p = prunePluginRows(ctx, tx, t, *ruled); !p) return p;
      }
      // Works on the rows after their rules, so a row that was dropped does not push a value out
      // of a local row.
      if (auto p = parkUniqueValues(ctx, tx, t, *ruled); !p) return p;
      if (auto u = upsertRows(ctx, tx, t, *ruled); !u) return u;
    }
    // Waits until all tables are written, because the test for a variant without a code also looks
    // at variant_barcodes.
    if (auto v = backfillCodelessVariants(ctx, tx); !v) return Fail(Wrap(v.error(), "backfill codeless synced variants"));
    // Ends every open price period of the items and variants held here, on each apply and whether
    // or not a price changed.
    for (const char* sql :
         {"UPDATE price_history SET ends_at = CURRENT_TIMESTAMP WHERE ends_at IS NULL AND item_id IN (SELECT id FROM "
          "items)",
          "UPDATE price_history SET ends_at = CURRENT_TIMESTAMP WHERE ends_at IS NULL AND variant_id IN (SELECT id "
          "FROM item_variants)"}) {
      if (auto r = tx.Exec(ctx, sql); !r) return Fail(Wrap(r.error(), "invalidate stale price_history"));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return erased;
}

}  // namespace cv::syncstore
