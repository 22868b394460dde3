#pragma once
// The import page ("/import"): the screen from which a shop brings its
// catalogue in, drawn whole or inside the catalogue's import dialog, and
// with "?welcome=1" the first-run welcome that the set-up wizard ends on.
// It gathers the cards of the file import, the sample shop and the export.

#include <optional>

#include "internal/pages/importscreens/join_sync.h"
#include "internal/pages/tax_chip.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::importscreens {

// The tax plug-in's install chip on the welcome card: none outside welcome
// mode, for a user without "settings", or while no install is recorded.
std::optional<taxChipView> taxAutoInstallWelcomeChip(http::Request& r, const Deps& deps, bool welcome);

// "GET /import", for "import_export"; step tells how a fresh join stands.
void registerImportPage(auth::Router& router, const Deps& deps, JoinStepFn step = joinSyncStep);

}  // namespace cv::pages::importscreens
