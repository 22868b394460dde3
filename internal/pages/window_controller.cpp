#include "internal/pages/window_controller.h"

namespace cv::pages {

const Error ErrNoShell("no_shell");

}  // namespace cv::pages
