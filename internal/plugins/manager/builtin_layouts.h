#pragma once
// The layout plug-ins compiled into the server: each re-shapes the
// navigation for one shop type and carries its own translations, no code.
// Sync installs the one that provides "layout.shop_type:<type>" (trust
// "system", its locale files in its version folder) and removes every other.
// Runs of Sync are serialised in the process; an operator's choice to keep
// the layout disabled survives a new version.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::plugins::builtinlayouts {

// The first built-in layout for that shop type; empty when none.
Result<std::string> PluginIDForShopType(std::string_view shop_type);
// Whether anything was installed, reinstalled or removed. plugins_dir is the
// plug-ins folder.
Result<bool> Sync(const Context& ctx, db::DB& db, const std::string& plugins_dir, std::string_view shop_type);
// The id of a compiled-in layout (kept by the reserved-id rule).
bool IsBuiltinLayout(std::string_view id);

}  // namespace cv::plugins::builtinlayouts
