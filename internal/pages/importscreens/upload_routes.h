#pragma once
// "POST /api/import": the catalogue file's upload, preview and commit.

namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::importscreens {

void registerUploadRoutes(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::importscreens
