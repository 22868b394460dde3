#include "internal/pages/importscreens/upload_routes.h"

namespace cv::pages::importscreens {

void registerUploadRoutes(auth::Router&, const Deps&) {}

}  // namespace cv::pages::importscreens
