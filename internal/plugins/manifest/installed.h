#pragma once
// The declarations of an installed plug-in, read back from the manifest of
// the version the registry records as installed (and active, for what runs).

#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {

// nullopt (no error) when the plug-in is not installed and active or its
// version folder holds no "manifest.json": callers treat that as a plug-in
// that declares nothing. Reads the registry and the file afresh each call.
Result<std::optional<Manifest>> InstalledManifest(const Context& ctx, db::Querier& q, std::string_view plugin);
// The same for the installed version whether the plug-in is switched on or
// off: what its settings are labelled and checked by while it is off.
Result<std::optional<Manifest>> StoredManifest(const Context& ctx, db::Querier& q, std::string_view plugin);

// Whether one of the plug-in's endpoint settings currently points at host.
Result<bool> endpointSettingHostMatch(const Context& ctx, db::Querier& q, std::string_view plugin,
                                      std::string_view host);

}  // namespace cv::plugins::manifest
