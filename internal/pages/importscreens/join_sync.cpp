#include "internal/pages/importscreens/join_sync.h"

namespace cv::pages::importscreens {

JoinStep joinSyncStep(const Context&, const Deps&) { return JoinStep::kNone; }

}  // namespace cv::pages::importscreens
