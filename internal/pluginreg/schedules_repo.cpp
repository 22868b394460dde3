#include "internal/pluginreg/schedules_repo.h"

#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {

Status PluginSchedulesRepo::ReplacePluginSchedules(const Context& ctx, db::Querier& outer, std::string_view plugin_id,
                                                   std::span<const PluginScheduleRow> rows) const {
  return inTx(ctx, outer, "replace_schedules", [&](db::Querier& q) -> Status {
    if (auto r = q.Exec(ctx, "DELETE FROM plugin_schedules WHERE plugin_id = ?", plugin_id); !r) {
      return Fail(opError(r.error(), "replace_schedules"));
    }
    for (const auto& s : rows) {
      if (auto r = q.Exec(ctx, "INSERT INTO plugin_schedules (plugin_id, event, every_s, jitter_s) VALUES (?, ?, ?, ?)",
                          plugin_id, s.Event, s.EveryS, s.JitterS);
          !r) {
        return Fail(opError(r.error(), "replace_schedules"));
      }
    }
    return Ok();
  });
}

Result<std::vector<PluginScheduleRow>> PluginSchedulesRepo::ListPluginSchedules(const Context& ctx,
                                                                                db::Querier& q) const {
  auto rows =
      q.Query(ctx, "SELECT plugin_id, event, every_s, jitter_s FROM plugin_schedules ORDER BY plugin_id, event");
  if (!rows) return Fail(opError(rows.error(), "list_schedules"));
  std::vector<PluginScheduleRow> out;
  while (rows->Next()) {
    PluginScheduleRow s;
    if (auto st = rows->Scan(s.PluginID, s.Event, s.EveryS, s.JitterS); !st) {
      return Fail(opError(st.error(), "list_schedules"));
    }
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "list_schedules"));
  return out;
}

}  // namespace cv::pluginreg
