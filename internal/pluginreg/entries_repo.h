#pragma once
// What a plug-in's manifest declares beside its row: entries (pages, buttons,
// tenders, layouts, ...), hooks on events, the capabilities it provides and
// the markets it is limited to; and the owner questions over them (who else
// provides a capability, handles an event or owns a layout role).
//
// PluginEntriesRepo holds nothing; every operation runs on the querier it is
// given (the install transaction, or the pool, where each writer begins one of
// its own). Failures come back as
// "plugin.<op>: ...", never logged; no match is never an error.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::pluginreg {

struct PluginEntryRow {
  std::string ID;  // empty: a new UUID
  std::string Type;
  std::string Key;
  std::string Label;
  std::string IconPath;
  int64_t SortOrder = 0;
  std::string ParentPageKey;
  std::string MenuGroup;
  std::string Route;
  std::string TargetAction;
  std::string TriggerEvent;
  std::string ConfigJSON;
};

struct PluginHookRow {
  std::string ID;  // empty: a new UUID
  std::string PluginID;
  std::string Event;
  std::string Action;
  int64_t Priority = 100;
  bool IsActive = true;
  std::string ConfigJSON;
};

// Another plug-in that holds what is asked about.
struct OwnerAnswer {
  std::string ID;
  std::string Name;  // the id when the plug-in has no name
  bool found = false;
  bool operator==(const OwnerAnswer&) const = default;
};

class PluginEntriesRepo {
 public:
  // Every entry is stored active; an empty list removes them all.
  Status ReplacePluginEntries(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                              std::span<const PluginEntryRow> entries) const;
  // A hook already stored keeps its id and its active flag; only its priority
  // and config follow. Hooks not in the list stay.
  Status InsertPluginHooks(const Context& ctx, db::Querier& q, std::span<const PluginHookRow> hooks) const;
  // Deletes the plug-in's hooks whose event and action are not in the list.
  Status PrunePluginHooks(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                          std::span<const PluginHookRow> keep) const;
  // All or nothing: a value listed twice fails on the primary key and leaves
  // the earlier list.
  Status ReplacePluginProvides(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                               std::span<const std::string> capabilities) const;
  Status ReplacePluginMarkets(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                              std::span<const std::string> markets) const;

  // By plug-in id.
  Result<std::vector<std::string>> PluginsProviding(const Context& ctx, db::Querier& q, std::string_view capability,
                                                    bool active_only) const;
  Result<std::vector<std::string>> ListPluginProvides(const Context& ctx, db::Querier& q,
                                                      std::string_view plugin_id) const;
  // Active or not; of several, the lowest id.
  Result<OwnerAnswer> CapabilityProviderOwner(const Context& ctx, db::Querier& q, std::string_view capability,
                                              std::string_view exclude_id) const;
  // The market is trimmed and upper-cased; plug-ins without markets serve all.
  Result<bool> HasActiveEntryTypeForMarket(const Context& ctx, db::Querier& q, std::string_view entry_type,
                                           std::string_view market) const;
  // Whether an active plug-in with an active hook on event is broken: its
  // install state says so, or the till stopped its installed version for
  // running past its time limit (PluginStallsRepo).
  Result<bool> HasBrokenActivePluginForEvent(const Context& ctx, db::Querier& q, std::string_view event) const;
  // An empty exclude id finds any owner; of several, the lowest id.
  Result<OwnerAnswer> ActiveHookOwner(const Context& ctx, db::Querier& q, std::string_view event,
                                      std::string_view exclude_id) const;
  // A live "layout" entry whose config is a JSON object with "role" equal to
  // role; the plug-in's own active flag is not asked.
  Result<bool> HasActiveLayoutRole(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                   std::string_view role) const;
  Result<OwnerAnswer> ActiveLayoutRoleOwner(const Context& ctx, db::Querier& q, std::string_view role,
                                            std::string_view exclude_id) const;
  Result<bool> HasActiveHook(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                             std::string_view event) const;
};

}  // namespace cv::pluginreg
