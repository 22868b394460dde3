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
}  // namespace cv::pages

namespace cv::pages::importscreens {

// The most an upload request may send (1 GiB): beyond it the upload is refused unread.
inline constexpr long long kImportBodyCap = 1073741824;
// The part of a multipart form held in memory; the rest spills to a "cv-" temporary file.
inline constexpr long long kImportFormMemory = 20LL << 20;
// Form fields longer than this are ignored.
inline constexpr long long kImportFieldCap = 1LL << 20;
// The most rows a file may hold.
inline constexpr long long kImportMaxRows = 50000;

void registerUploadRoutes(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::importscreens
