#include "internal/pluginreg/stalls_repo.h"

#include "internal/db/db.h"
#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {

Status PluginStallsRepo::Record(const Context& ctx, db::Querier& q, const PluginStall& s) const {
  auto r = q.Exec(ctx,
                  "INSERT OR REPLACE INTO plugin_stalls (plugin_id, version, event_type, overruns, window_s, limit_ms, "
                  "stalled_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  s.PluginID, s.Version, s.EventType, s.Overruns, s.WindowS, s.LimitMS, FormatRFC3339UTC(s.StalledAt));
  if (!r) return Fail(opError(r.error(), "record_stall"));
  return Ok();
}

Result<std::vector<PluginStall>> PluginStallsRepo::List(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx,
                      "SELECT plugin_id, version, event_type, overruns, window_s, limit_ms, stalled_at FROM "
                      "plugin_stalls ORDER BY plugin_id");
  if (!rows) return Fail(opError(rows.error(), "list_stalls"));
  std::vector<PluginStall> out;
  while (rows->Next()) {
    PluginStall s;
    std::string at;
    if (auto st = rows->Scan(s.PluginID, s.Version, s.EventType, s.Overruns, s.WindowS, s.LimitMS, at); !st) {
      return Fail(opError(st.error(), "list_stalls"));
    }
    s.StalledAt = parseStoredTime(at).value_or(Time{});
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "list_stalls"));
  return out;
}

Result<bool> PluginStallsRepo::Clear(const Context& ctx, db::Querier& q, std::string_view plugin_id) const {
  auto r = q.Exec(ctx, "DELETE FROM plugin_stalls WHERE plugin_id = ?", plugin_id);
  if (!r) return Fail(opError(r.error(), "clear_stall"));
  return r->rows_affected > 0;
}

}  // namespace cv::pluginreg
