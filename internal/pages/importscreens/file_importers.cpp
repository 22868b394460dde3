#include "internal/pages/importscreens/file_importers.h"

namespace cv::pages::importscreens {

bool importThroughFilePlugin(http::ResponseWriter&, http::Request&, const Deps&, std::string_view, upload::Upload&,
                             bool) {
  return false;
}

}  // namespace cv::pages::importscreens
