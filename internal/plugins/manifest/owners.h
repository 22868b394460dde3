#pragma once
// The extension points that take one owner: fiscal signing hooks, each
// fiscal.* capability and the sell screen's layout preset. The checks run
// inside the caller's install transaction (q), against the registry.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {

struct Owner {
  std::string ID;
  std::string Name;
  std::string Held;  // the event held or capability provided
  bool found = false;
};

// The single-owner fiscal signing events, in the order owners are reported.
const std::vector<std::string_view>& FiscalSignEvents();
bool IsKnownCapability(std::string_view capability);

Result<Owner> FiscalSignExclusiveOwner(const Context& ctx, db::Querier& q, std::string_view plugin);
Status validateExclusiveHookOwnership(const Context& ctx, db::Querier& q, std::string_view plugin,
                                      const std::vector<ManifestHook>& hooks);
Result<Owner> LayoutPresetOwner(const Context& ctx, db::Querier& q, std::string_view plugin);
Status validateLayoutPresetExclusivity(const Context& ctx, db::Querier& q, std::string_view plugin,
                                       const std::vector<ManifestEntry>& entries);
Result<Owner> FiscalProvidesConflict(const Context& ctx, db::Querier& q, std::string_view plugin,
                                     const std::vector<std::string>& capabilities);
Status validateFiscalProvidesExclusivity(const Context& ctx, db::Querier& q, std::string_view plugin,
                                         const std::vector<std::string>& provides);
// Replaces the plug-in's capability and market rows with the manifest's.
Status persistProvidesAndMarkets(const Context& ctx, db::Querier& q, std::string_view plugin, const Manifest& m);

}  // namespace cv::plugins::manifest
