#pragma once
// "POST /api/import": a catalogue file (CSV, workbook or another till
// product's backup archive, told apart by content) previewed row by row, or
// imported. A preview keeps a staged copy of the file whose id the fragment
// puts into the form; the import takes that copy back, applies the ticked
// corrections, confirms the shop currency when it never was, and writes the
// rows. Needs "import_export".

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::importscreens {

// The most an upload request may send (1 GiB): beyond it the upload is refused unread.
inline constexpr long long kImportBodyCap = 1073741824;
// The part of a multipart form's files held in memory: none (its text fields
// may still take 10 MiB). The sent file goes straight to a "cv-" temporary
// file, which a preview keeps as its staged copy: the file is written once
// and never held whole in memory.
inline constexpr long long kImportFormMemory = 0;
// Form fields longer than this are ignored.
inline constexpr long long kImportFieldCap = 1LL << 20;
// The most rows a file may hold.
inline constexpr long long kImportMaxRows = 50000;

// The stock an import adds is announced on sale's payment bus.
void registerUploadRoutes(auth::Router& router, const Deps& deps, const SaleServices& sale);

}  // namespace cv::pages::importscreens
