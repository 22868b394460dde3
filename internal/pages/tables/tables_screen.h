#pragma once
// The dining tables screen: the floor plan and list ("/tables", live plan
// "/ui/tables/state"), their edits (main till only), a forced release, a
// table's self-order QR code, and the sale screen's table picker.

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::tables {

void registerTables(auth::Router& router, const Deps& deps);
void registerTablePicker(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::tables
