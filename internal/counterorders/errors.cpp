/*
 * Holds the one instance of the error that Create wraps.
 */
#include "internal/counterorders/errors.h"

namespace cv::counterorders {

const Error ErrNoFreeDisplayNo("no free counter order number");

}  // namespace cv::counterorders
