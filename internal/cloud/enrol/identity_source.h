#pragma once
// The till's cloud identity as the enrolment holds it, for the readers that
// see it through cloudid (cloudid::Source): the effective endpoint, store id,
// merchant token and device id, and whether a joined till still waits for its
// own credential. Read afresh on every ask. Safe from any thread.

#include <memory>

#include "internal/cloudid/cloudid.h"
#include "internal/config/config.h"

namespace cv::enroll {

// cfg is the till's configuration as read at start (Effective overlays it).
std::shared_ptr<const cloudid::Source> NewIdentitySource(config::Config cfg);

}  // namespace cv::enroll
