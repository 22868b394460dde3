#pragma once
// The periodic events a plug-in's manifest asks the runtime to raise for it
// (plugin_schedules): at most one per event, every 30 s or slower, with a
// jitter from 0 to the period. Each till keeps its own; no till sends them.
//
// PluginSchedulesRepo holds nothing; failures come back as
// "plugin.replace_schedules: ..." or "plugin.list_schedules: ...".

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::pluginreg {

struct PluginScheduleRow {
  std::string PluginID;
  std::string Event;
  int64_t EveryS = 0;
  int64_t JitterS = 0;
  bool operator==(const PluginScheduleRow&) const = default;
};

class PluginSchedulesRepo {
 public:
  // The rows are stored under plugin_id whatever their own PluginID. All or
  // nothing: a refused row (a period under 30 s, a jitter outside 0 to the
  // period, an event twice) leaves the earlier schedules.
  Status ReplacePluginSchedules(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                std::span<const PluginScheduleRow> rows) const;
  // Every plug-in's, active or not, by plug-in id and event.
  Result<std::vector<PluginScheduleRow>> ListPluginSchedules(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::pluginreg
