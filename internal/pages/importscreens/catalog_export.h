#pragma once
// The whole catalogue as one CSV file, as a download or saved into the
// Downloads folder of the till computer's account. Every column but "Active"
// bears a name the catalogue import recognises, and text cells carry the
// formula guard the import strips again, so an exported file imports back to
// the same texts.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/catalog/items.h"

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::importscreens {

// Where the CSV goes, a piece at a time; the first failure ends the writing.
using ByteSink = std::function<Status(std::string_view)>;

// The header and one record per row, through a buffer of kCSVFlushBytes,
// flushed at the end; the first failure of the sink comes back.
// decimals: the shop currency's minor-unit digits.
Status writeCatalogCSV(const ByteSink& sink, std::span<const catalog::ExportRow> rows, int decimals);

// "catalog-YYYY-MM-DD.csv" for the UTC date of at.
std::string catalogExportName(Time at);

// "GET /api/catalog/export" and "POST /api/catalog/export-save", for
// "import_export". The save goes into "$HOME/Downloads" (the account's home
// folder when HOME is unset).
void registerCatalogExport(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::importscreens
