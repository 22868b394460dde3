/*
 * Stores the stalls of plug-ins and works out from them which plug-ins and payment methods are
 * stopped now. Record and Clear change a plug-in's row; List returns the rows as they stand, while
 * ListInForce joins them with the plugins table so that an outdated stall drops out.
 * StoppedPaymentMethods combines the result of ListInForce with the payment entries. ProcessStates
 * leaves plugin_stalls alone and reads the audit log instead. Nothing is kept between calls, so
 * each answer reflects the database at the time of the query.
 */
#include "internal/pluginreg/stalls_repo.h"

#include <set>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {

// The time goes in as RFC 3339 UTC text, the form that scanStall later hands to parseStoredTime.
Status PluginStallsRepo::Record(const Context& ctx, db::Querier& q, const PluginStall& s) const {
  auto r = q.Exec(ctx,
                  "INSERT OR REPLACE INTO plugin_stalls (plugin_id, version, event_type, overruns, window_s, limit_ms, "
                  "stalled_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  s.PluginID, s.Version, s.EventType, s.Overruns, s.WindowS, s.LimitMS, FormatRFC3339UTC(s.StalledAt));
  if (!r) return Fail(opError(r.error(), "record_stall"));
  return Ok();
}

namespace {

// The order must match the Scan calls in scanStall, and a query using it must give plugin_stalls
// the alias s.
constexpr std::string_view kStallColumns = "s.plugin_id, s.version, s.event_type, s.overruns, s.window_s, s.limit_ms, s.stalled_at";

// Pass name only when the query selects one more column after kStallColumns, as ListInForce does
// with p.name; the number of scan targets follows from it.
Status scanStall(db::Rows& rows, PluginStall& s, std::string* name = nullptr) {
  std::string at;
  Status st = name ? rows.Scan(s.PluginID, s.Version, s.EventType, s.Overruns, s.WindowS, s.LimitMS, at, *name)
                   : rows.Scan(s.PluginID, s.Version, s.EventType, s.Overruns, s.WindowS, s.LimitMS, at);
  // A time that cannot be parsed does not fail the row: the stall is still reported, with Time{}
  // in place of its time.
  if (st) s.StalledAt = parseStoredTime(at).value_or(Time{});
  return st;
}

}  // namespace

Result<std::vector<PluginStall>> PluginStallsRepo::List(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM plugin_stalls s ORDER BY s.plugin_id", kStallColumns));
  if (!rows) return Fail(opError(rows.error(), "list_stalls"));
  std::vector<PluginStall> out;
  while (rows->Next()) {
    if (auto st = scanStall(*rows, out.emplace_back()); !st) return Fail(opError(st.error(), "list_stalls"));
  }
  // The loop also ends when reading breaks off, so without this check a cut-off list would pass
  // for a complete one.
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "list_stalls"));
  return out;
}

Result<std::vector<StoppedPlugin>> PluginStallsRepo::ListInForce(const Context& ctx, db::Querier& q) const {
  // Matching on the version is what lets a stall lapse: a row for 1.0.0 no longer joins once the
  // plug-in stands at 1.1.0, even if nobody cleared it.
  auto rows = q.Query(ctx, fmt::format("SELECT {}, p.name FROM plugin_stalls s JOIN plugins p ON p.id = s.plugin_id "
                                       "AND p.version = s.version WHERE p.is_active = 1 "
                                       "ORDER BY p.name COLLATE NOCASE, p.id",
                                       kStallColumns));
  if (!rows) return Fail(opError(rows.error(), "list_stalls_in_force"));
  std::vector<StoppedPlugin> out;
  while (rows->Next()) {
    auto& p = out.emplace_back();
    if (auto st = scanStall(*rows, p.Stall, &p.Name); !st) return Fail(opError(st.error(), "list_stalls_in_force"));
  }
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "list_stalls_in_force"));
  return out;
}

Result<std::map<std::string, StoppedPlugin, std::less<>>> PluginStallsRepo::StoppedPaymentMethods(
    const Context& ctx, db::Querier& q) const {
  std::map<std::string, StoppedPlugin, std::less<>> out;
  auto stopped = ListInForce(ctx, q);
  // ListInForce has already wrapped this error with its operation, so it is passed on as it is.
  if (!stopped) return Fail(stopped.error());
  if (stopped->empty()) return out;
  auto entries = PluginEntryViewsRepo().ListPaymentEntries(ctx, q);
  if (!entries) return Fail(entries.error());
  std::set<std::string, std::less<>> seen;
  for (const auto& e : *entries) {
    // The order of the two tests matters: an entry without a trigger event is skipped before its
    // key is marked as seen, so a later entry can still decide. If "card" has entries for plug-ins
    // A and B, both with events, and only B is stopped, A claims the key and "card" is not
    // reported.
    if (e.TriggerEvent.empty() || !seen.insert(e.EntryKey).second) continue;
    for (const auto& p : *stopped) {
      if (p.Stall.PluginID == e.PluginID) out.emplace(e.EntryKey, p);
    }
  }
  return out;
}

// The inner query picks, for each plug-in, the audit row with the highest rowid among the six
// listed actions; rows with other actions, such as a crash, are passed over. A plug-in with no
// such row drops out of the join.
Result<std::map<std::string, ProcessPluginState, std::less<>>> PluginStallsRepo::ProcessStates(const Context& ctx,
                                                                                               db::Querier& q) const {
  // The supervisor's last word on each one: a start, a restart or a stop
  // means it runs or was meant to stop; a refusal or the end of its restarts
  // means the till gave up on it.
  auto rows = q.Query(ctx,
                      "SELECT p.id, a.action, COALESCE(a.data_json, '') FROM plugins p JOIN audit_log a "
                      "ON a.rowid = (SELECT b.rowid FROM audit_log b WHERE b.entity_type = 'plugin' AND b.entity_id = "
                      "p.id AND b.action IN ('plugin_started', 'plugin_restarted', 'plugin_stopped', "
                      "'plugin_shutdown', 'plugin_start_refused', 'plugin_restart_limit') ORDER BY b.rowid DESC "
                      "LIMIT 1) WHERE p.is_active = 1 AND p.runtime IN ('go', 'native')");
  if (!rows) return Fail(opError(rows.error(), "process_states"));
  std::map<std::string, ProcessPluginState, std::less<>> out;
  while (rows->Next()) {
    std::string id, action, data;
    if (auto st = rows->Scan(id, action, data); !st) return Fail(opError(st.error(), "process_states"));
    std::string detail;
    // Parsing without exceptions turns malformed text into a discarded value. Only a JSON string
    // gives a detail; anything else leaves it empty and the state is still reported.
    if (auto j = nlohmann::json::parse(data, nullptr, false); j.is_string()) detail = j.get<std::string>();
    // The other four actions add nothing, so a plug-in missing from the map has no refusal or
    // give-up as its last word.
    if (action == "plugin_start_refused") out.emplace(id, ProcessPluginState{"refused", detail});
    if (action == "plugin_restart_limit") out.emplace(id, ProcessPluginState{"gave_up", detail});
  }
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "process_states"));
  return out;
}

// Deletes by plug-in id whatever version the row names, so a lapsed stall also counts as a row
// that was there.
Result<bool> PluginStallsRepo::Clear(const Context& ctx, db::Querier& q, std::string_view plugin_id) const {
  auto r = q.Exec(ctx, "DELETE FROM plugin_stalls WHERE plugin_id = ?", plugin_id);
  if (!r) return Fail(opError(r.error(), "clear_stall"));
  return r->rows_affected > 0;
}

}  // namespace cv::pluginreg
