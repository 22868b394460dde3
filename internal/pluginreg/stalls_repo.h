#pragma once
// The plug-ins this till stopped for running past their time limit again
// and again (plugin_stalls): one row per plug-in, for the version that
// stalled. The runtime writes a row when it stops a plug-in and calls it no
// more while the row names the installed version; a manager's retry deletes
// it, and so does uninstalling the plug-in.
//
// PluginStallsRepo holds nothing; failures come back wrapped with the
// operation ("plugin.record_stall: ..."), never logged.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::pluginreg {

struct PluginStall {
  std::string PluginID;
  std::string Version;
  std::string EventType;  // what the last call that ran over was for
  int64_t Overruns = 0;   // calls over their limit within the window
  int64_t WindowS = 0;
  int64_t LimitMS = 0;    // the last call's limit
  Time StalledAt{};
  bool operator==(const PluginStall&) const = default;
};

// A stall that still holds, with the plug-in's name.
struct StoppedPlugin {
  PluginStall Stall;
  std::string Name;
  bool operator==(const StoppedPlugin&) const = default;
};

// How the till's supervisor last left an active plug-in that runs as a
// program of its own: "refused" (its start was refused, for its trust level
// or its program) or "gave_up" (it ended by itself until its restarts ran
// out), with the supervisor's words; none while it runs or was stopped on
// request.
struct ProcessPluginState {
  std::string State;
  std::string Detail;
  bool operator==(const ProcessPluginState&) const = default;
};

class PluginStallsRepo {
 public:
  // Replaces the plug-in's row.
  Status Record(const Context& ctx, db::Querier& q, const PluginStall& s) const;
  // By plug-in id.
  Result<std::vector<PluginStall>> List(const Context& ctx, db::Querier& q) const;
  // The stalls of the installed version of active plug-ins, by name: the
  // plug-ins the runtime does not call.
  Result<std::vector<StoppedPlugin>> ListInForce(const Context& ctx, db::Querier& q) const;
  // The payment methods whose plug-in is stopped (a stall in force), by
  // method id: the first entry of a method with a trigger event decides, as
  // the payment dispatch takes it.
  Result<std::map<std::string, StoppedPlugin, std::less<>>> StoppedPaymentMethods(const Context& ctx,
                                                                                db::Querier& q) const;
  // The process plug-ins (runtimes "go" and "native") whose supervisor gave
  // up on them, by plug-in id, from the supervisor's audit rows.
  Result<std::map<std::string, ProcessPluginState, std::less<>>> ProcessStates(const Context& ctx,
                                                                              db::Querier& q) const;
  // Whether there was a row to delete.
  Result<bool> Clear(const Context& ctx, db::Querier& q, std::string_view plugin_id) const;
};

}  // namespace cv::pluginreg
