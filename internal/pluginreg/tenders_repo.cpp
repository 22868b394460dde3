/*
 * Finds who already holds a tender's id or name or a page's key or route, and brings
 * payment_methods in line with the live payment entries. Payment checks look at payment_methods
 * first and then at other plug-ins' rows in plugin_entries, since an inactive entry has a claim
 * but may have no tender row; page checks need plugin_entries alone. The calls work through the
 * Querier they are given, so inside a transaction they see what it has written so far. The helpers
 * return plain database errors and the public methods put the operation's name on them.
 */
#include "internal/pluginreg/tenders_repo.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {

namespace {

// Describes a payment_methods row that exists; a value nobody holds is an empty optional around
// this type instead.
struct Holder {
  std::string owner;  // empty: no plug-in
  // Means that plugins still has a row for the owner, whether or not that plug-in is switched on.
  bool installed = false;
};

// The first row of a single-row query as a holder (owner, installed flag).
Result<std::optional<Holder>> holderOf(db::Row row) {
  std::optional<std::string> owner;
  int64_t installed = 0;
  auto st = row.Scan(owner, installed);
  if (!st) {
    // No row means the value is free. A row with a NULL owner still gives a Holder, with an empty
    // owner, so callers can tell a free value from a tender no plug-in owns.
    if (Is(st.error(), db::ErrNoRows)) return std::optional<Holder>();
    return Fail(st.error());
  }
  return std::optional<Holder>(Holder{owner.value_or(""), installed != 0});
}

// The other plug-in whose entry of type holds the value in column; of
// several, the lowest plug-in id.
Result<std::optional<std::string>> entryHolder(const Context& ctx, db::Querier& q, std::string_view column,
                                               std::string_view type, std::string_view plugin_id,
                                               std::string_view value) {
  std::string owner;
  // A column name cannot be a bound parameter, so it is formatted into the text; the callers here
  // pass the literals key, label and route. The value itself is bound. Activity is not looked at,
  // so a switched-off entry still holds its value.
  auto st = q.QueryRow(ctx,
                       fmt::format("SELECT plugin_id FROM plugin_entries WHERE type = ? AND plugin_id <> ? AND {} = ? "
                                   "ORDER BY plugin_id LIMIT 1",
                                   column),
                       type, plugin_id, value)
                .Scan(owner);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return Fail(st.error());
  }
  return std::optional<std::string>(std::move(owner));
}

// The tender kind a payment entry asks for; "card" unless its config names one.
std::string methodType(const std::optional<std::string>& cfg) {
  if (!cfg) return "card";
  // With exceptions turned off, text that is no JSON gives a discarded value instead of a throw,
  // so a bad config ends in the "card" default and does not stop the mirroring.
  auto j = nlohmann::json::parse(*cfg, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "card";
  auto it = j.find("method_type");
  // A missing or non-string method_type, null included, falls back too. A string is passed on as
  // it is, without a check against known kinds.
  if (it == j.end() || !it->is_string()) return "card";
  return it->get<std::string>();
}

// Looks up each distinct value once and reports it as often as it is listed. For orders, stats,
// none, orders with the first two taken, that is three queries and three conflicts, in input
// order. The first failing query ends the call and drops what was collected.
template <class T, class F>
Result<std::vector<T>> pageConflicts(const Context& ctx, db::Querier& q, std::string_view column,
                                     std::string_view plugin_id, std::span<const std::string> values,
                                     std::string_view op, F&& make) {
  std::vector<T> out;
  // Free values are remembered too, as an empty optional, so a repeated free value is not queried
  // again.
  std::map<std::string, std::optional<std::string>, std::less<>> seen;
  for (const auto& v : values) {
    auto it = seen.find(v);
    if (it == seen.end()) {
      auto h = entryHolder(ctx, q, column, "page", plugin_id, v);
      if (!h) return Fail(opError(h.error(), op));
      it = seen.emplace(v, std::move(*h)).first;
    }
    if (it->second) out.push_back(make(v, *it->second));
  }
  return out;
}

}  // namespace

// A key is checked against the tender rows first and other plug-ins' entries second, and gives at
// most one conflict per listing. The order decides whom the caller hears about: the owner of an
// existing row comes before a plug-in that only declares the key.
Result<std::vector<PaymentKeyConflict>> PluginTendersRepo::FindPaymentKeyConflicts(
    const Context& ctx, db::Querier& q, std::string_view plugin_id, std::span<const std::string> keys) const {
  constexpr std::string_view op = "payment_key_conflicts";
  std::vector<PaymentKeyConflict> out;
  for (const auto& key : keys) {
    auto row = holderOf(q.QueryRow(ctx,
                                   "SELECT pm.plugin_id, EXISTS (SELECT 1 FROM plugins p WHERE p.id = pm.plugin_id) "
                                   "FROM payment_methods pm WHERE pm.id = ?",
                                   key));
    if (!row) return Fail(opError(row.error(), op));
    // The plug-in's own row is no conflict, but it does not settle the matter: another plug-in may
    // declare the same key, so the code goes on to the entries.
    if (*row && (*row)->owner != plugin_id) {
      // A tender no plug-in owns is the till's own or the shop's.
      out.push_back({key, (*row)->owner, !(*row)->owner.empty() && (*row)->installed});
      continue;
    }
    auto other = entryHolder(ctx, q, "key", "payment", plugin_id, key);
    if (!other) return Fail(opError(other.error(), op));
    // A holder found through its entry is reported as installed; plugins is not asked again.
    if (*other) out.push_back({key, **other, true});
  }
  return out;
}

Result<std::vector<PaymentKeyConflict>> PluginTendersRepo::FindPaymentNameConflicts(
    const Context& ctx, db::Querier& q, std::string_view plugin_id, std::span<const std::string> labels) const {
  constexpr std::string_view op = "payment_name_conflicts";
  std::vector<PaymentKeyConflict> out;
  for (const auto& label : labels) {
    // The plug-in's own rows are left out in the query, so "no row" here means free or its own.
    // The coalesce is needed because NULL <> ? is not true in SQL: without it a shop tender such
    // as "Wallet" would never match.
    auto row = holderOf(q.QueryRow(ctx,
                                   "SELECT pm.plugin_id, EXISTS (SELECT 1 FROM plugins p WHERE p.id = pm.plugin_id) "
                                   "FROM payment_methods pm WHERE pm.name = ? AND coalesce(pm.plugin_id, '') <> ? "
                                   "ORDER BY pm.id LIMIT 1",
                                   label, plugin_id));
    if (!row) return Fail(opError(row.error(), op));
    if (*row) {
      out.push_back({label, (*row)->owner, !(*row)->owner.empty() && (*row)->installed});
      continue;
    }
    // Reaches labels that have no tender row, such as that of an inactive entry which was never
    // mirrored.
    auto other = entryHolder(ctx, q, "label", "payment", plugin_id, label);
    if (!other) return Fail(opError(other.error(), op));
    if (*other) out.push_back({label, **other, true});
  }
  return out;
}

// Pages have no mirrored table, so their conflicts come from plugin_entries alone and carry no
// installed flag.
Result<std::vector<PageKeyConflict>> PluginTendersRepo::FindPageKeyConflicts(const Context& ctx, db::Querier& q,
                                                                             std::string_view plugin_id,
                                                                             std::span<const std::string> keys) const {
  return pageConflicts<PageKeyConflict>(ctx, q, "key", plugin_id, keys, "page_key_conflicts",
                                        [](const std::string& v, const std::string& o) {
                                          return PageKeyConflict{v, o};
                                        });
}

Result<std::vector<PageRouteConflict>> PluginTendersRepo::FindPageRouteConflicts(
    const Context& ctx, db::Querier& q, std::string_view plugin_id, std::span<const std::string> routes) const {
  return pageConflicts<PageRouteConflict>(ctx, q, "route", plugin_id, routes, "page_route_conflicts",
                                          [](const std::string& v, const std::string& o) {
                                            return PageRouteConflict{v, o};
                                          });
}

// Activity plays no part here: a tender the mirroring has already switched off is still listed
// while its plug-in has no row in plugins.
Result<std::vector<OrphanedPaymentMethod>> PluginTendersRepo::FindOrphanedPaymentMethods(const Context& ctx,
                                                                                         db::Querier& q) const {
  constexpr std::string_view op = "find_orphaned_payment_methods";
  auto rows = q.Query(ctx,
                      "SELECT pm.id, pm.name, pm.plugin_id FROM payment_methods pm WHERE pm.plugin_id IS NOT NULL "
                      "AND NOT EXISTS (SELECT 1 FROM plugins p WHERE p.id = pm.plugin_id) ORDER BY pm.id");
  if (!rows) return Fail(opError(rows.error(), op));
  std::vector<OrphanedPaymentMethod> out;
  while (rows->Next()) {
    OrphanedPaymentMethod m;
    if (auto st = rows->Scan(m.ID, m.Name, m.PluginID); !st) return Fail(opError(st.error(), op));
    out.push_back(std::move(m));
  }
  // Next also stops on a failure, so without this check a broken read would pass for a complete
  // list.
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), op));
  return out;
}

// The two halves of the UNION are ranked by pass: switched-off entries have 0 and tenders of
// removed plug-ins 1, so an entry wins whenever both match. With "pay" disabled, "twint" gives pay
// with Removed false; "left", whose plug-in has no row in plugins, gives Removed true; "cash"
// without an owner gives nothing.
Result<std::optional<AbsentPaymentPlugin>> PluginTendersRepo::AbsentPaymentPluginOf(const Context& ctx,
                                                                                   db::Querier& q,
                                                                                   std::string_view method) const {
  constexpr std::string_view op = "absent_payment_plugin";
  // One query: a cash sale asks it for every leg.
  AbsentPaymentPlugin a;
  // NULL in the removed half of the query, so it cannot be scanned into a plain string.
  std::optional<std::string> trigger;
  int64_t removed = 0;
  auto st = q.QueryRow(ctx,
                       "SELECT plugin_id, trigger_event, removed FROM ("
                       "SELECT e.plugin_id, e.trigger_event, 0 AS removed, 0 AS pass, e.sort_order AS s, "
                       "e.label AS l FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                       "WHERE e.type = 'payment' AND e.key = ?1 AND (e.is_active = 0 OR p.is_active = 0) "
                       "UNION ALL SELECT pm.plugin_id, NULL, 1, 1, 0, '' FROM payment_methods pm "
                       "WHERE pm.id = ?1 AND COALESCE(pm.plugin_id, '') <> '' "
                       "AND NOT EXISTS (SELECT 1 FROM plugins p WHERE p.id = pm.plugin_id)) "
                       "ORDER BY pass, s, l, plugin_id LIMIT 1",
                       method)
                .Scan(a.PluginID, trigger, removed);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<AbsentPaymentPlugin>();
    return Fail(opError(st.error(), op));
  }
  a.TriggerEvent = trigger.value_or("");
  a.Removed = removed != 0;
  return std::optional<AbsentPaymentPlugin>(std::move(a));
}

// Pairs a live entry with the tender of another id that carries its label. The NOT EXISTS drops
// entries whose own row already has the label; a row still under an older name does not count, so
// a refused label change is reported as well. An entry with several blockers would give one result
// for each.
Result<std::vector<SuppressedPaymentNameEntry>> PluginTendersRepo::FindSuppressedPaymentNameEntries(
    const Context& ctx, db::Querier& q) const {
  constexpr std::string_view op = "find_suppressed_payment_name_entries";
  auto rows = q.Query(ctx,
                      "SELECT e.plugin_id, e.key, e.label, pm.id FROM plugin_entries e "
                      "JOIN plugins p ON p.id = e.plugin_id "
                      "JOIN payment_methods pm ON pm.name = e.label AND pm.id <> e.key "
                      "WHERE e.type = 'payment' AND e.is_active = 1 AND p.is_active = 1 "
                      "AND NOT EXISTS (SELECT 1 FROM payment_methods own WHERE own.id = e.key "
                      "AND own.name = e.label AND own.plugin_id = e.plugin_id) "
                      "ORDER BY e.plugin_id, e.key, pm.id");
  if (!rows) return Fail(opError(rows.error(), op));
  std::vector<SuppressedPaymentNameEntry> out;
  while (rows->Next()) {
    SuppressedPaymentNameEntry s;
    if (auto st = rows->Scan(s.PluginID, s.Key, s.Label, s.BlockingID); !st) return Fail(opError(st.error(), op));
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), op));
  return out;
}

// Works in a fixed order: free the till's own tenders, read the live entries, update or insert
// their rows, switch off rows without a live entry, commit. Returning early at any step leaves the
// transaction uncommitted. The step name in the error tells how far it got, with a failed commit
// counted under "deactivate".
Status PluginTendersRepo::SyncPluginPaymentMethods(const Context& ctx, db::Querier& q) const {
  auto step = [](std::string_view which, const Error& e) {
    return Fail(Wrap(e, fmt::format("sync plugin payment methods ({})", which)));
  };
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return step("built-in invariant", tx.error());
  // Must come first: once the owner is NULL, the loop below skips these rows and the last update
  // cannot switch them off. Only rows with an owner are touched, so an inactive till tender
  // without one stays inactive.
  if (auto r = tx->Exec(ctx,
                        "UPDATE payment_methods SET plugin_id = NULL, is_active = 1 "
                        "WHERE id IN ('cash', 'card', 'gift', 'voucher') AND plugin_id IS NOT NULL");
      !r) {
    return step("built-in invariant", r.error());
  }

  struct Live {
    std::string plugin_id, key, label;
    std::optional<std::string> config;
    int64_t sort_order = 0;
  };
  // The entries are read out in full and the rows object ends with the block, before the loop
  // below queries and writes on the same transaction.
  std::vector<Live> live;
  {
    // Of two plug-ins' entries with one key, the lower plug-in id is mirrored.
    auto rows = tx->Query(ctx,
                          "SELECT e.plugin_id, e.key, e.label, e.config_json, e.sort_order FROM plugin_entries e "
                          "JOIN plugins p ON p.id = e.plugin_id WHERE e.type = 'payment' AND e.is_active = 1 "
                          "AND p.is_active = 1 ORDER BY e.plugin_id, e.key");
    if (!rows) return step("upsert", rows.error());
    while (rows->Next()) {
      Live l;
      if (auto st = rows->Scan(l.plugin_id, l.key, l.label, l.config, l.sort_order); !st) {
        return step("upsert", st.error());
      }
      live.push_back(std::move(l));
    }
    if (auto st = rows->Err(); !st) return step("upsert", st.error());
  }
  // Entries are handled one by one, each seeing the names left by those before it. A name that a
  // later entry gives up in this run can therefore reach an earlier one only at the next run.
  for (const auto& l : live) {
    std::optional<std::string> owner;
    auto st = tx->QueryRow(ctx, "SELECT plugin_id FROM payment_methods WHERE id = ?", l.key).Scan(owner);
    if (st) {
      // An empty owner also differs from the plug-in id, so tenders without an owner are left
      // alone. An existing row keeps its owner even if a plug-in with a lower id now declares the
      // key.
      if (owner != l.plugin_id) continue;  // another plug-in's, or the shop's
      // Its own row comes back; the label follows unless another tender has it.
      auto r = tx->Exec(ctx,
                        "UPDATE payment_methods SET is_active = 1, name = CASE WHEN EXISTS (SELECT 1 FROM "
                        "payment_methods o WHERE o.name = ?1 AND o.id <> ?2) THEN name ELSE ?1 END "
                        "WHERE id = ?2 AND (is_active <> 1 OR name <> ?1)",
                        l.label, l.key);
      if (!r) return step("upsert", r.error());
      continue;
    }
    if (!Is(st.error(), db::ErrNoRows)) return step("upsert", st.error());
    // A taken name inserts no row and is no error; FindSuppressedPaymentNameEntries reports such
    // entries. Sort order 5 is stored as 105.
    auto r = tx->Exec(ctx,
                      "INSERT INTO payment_methods (id, name, type, is_active, sort_order, plugin_id) "
                      "SELECT ?, ?, ?, 1, ?, ? WHERE NOT EXISTS (SELECT 1 FROM payment_methods WHERE name = ?)",
                      l.key, l.label, methodType(l.config), 100 + l.sort_order, l.plugin_id, l.label);
    if (!r) return step("upsert", r.error());
  }
  // The entry must match in both key and plug-in: another plug-in's live entry with the same key
  // does not keep this row active.
  if (auto r = tx->Exec(ctx,
                        "UPDATE payment_methods SET is_active = 0 WHERE plugin_id IS NOT NULL AND is_active <> 0 "
                        "AND NOT EXISTS (SELECT 1 FROM plugin_entries e JOIN plugins p ON p.id = e.plugin_id "
                        "WHERE e.type = 'payment' AND e.is_active = 1 AND p.is_active = 1 "
                        "AND e.key = payment_methods.id AND e.plugin_id = payment_methods.plugin_id)");
      !r) {
    return step("deactivate", r.error());
  }
  if (auto st = tx->Commit(); !st) return step("deactivate", st.error());
  return Ok();
}

}  // namespace cv::pluginreg
