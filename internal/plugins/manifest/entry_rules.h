#pragma once
// Entry rules that need the registry: tender keys and labels, page keys and
// routes against other plug-ins, layout amendments, and the manifest's own
// setting keys. Run inside the caller's install transaction.

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {

Status validatePaymentEntryKeys(const Context& ctx, db::Querier& q, std::string_view plugin,
                                const std::vector<ManifestEntry>& entries);
Status validatePageEntryKeys(const Context& ctx, db::Querier& q, std::string_view plugin,
                             const std::vector<ManifestEntry>& entries);
Status validatePageEntryRoutes(const Context& ctx, db::Querier& q, std::string_view plugin,
                               const std::vector<ManifestEntry>& entries);
// The icon a page entry names must be one the till draws.
Status validatePageEntryIcon(const std::vector<ManifestEntry>& entries);
Status validateSettingKeys(const std::vector<ManifestSetting>& settings);
// A sale-screen button raises its trigger event, else its target action,
// else "plugin.button.pressed": a name it gives must lie in the plug-in's own
// namespace, never in one of the till's (the press would be refused).
Status validateButtonEvents(std::string_view plugin, const std::vector<ManifestEntry>& entries);
// Layout entries: each amends a navigation key once in this manifest and
// restructures nothing another installed plug-in (active or not) restructures.
// Another plug-in's entry that no longer parses is logged and left out.
Status validateLayoutEntries(const Context& ctx, db::Querier& q, std::string_view plugin,
                             const std::vector<ManifestEntry>& entries);

}  // namespace cv::plugins::manifest
