#pragma once
// The kiosk-bridge slot: a mobile host registers here the bridge that pins the
// screen to the till and releases it, and reports whether it is pinned. The
// desktop program registers none, so the slot stays empty and the flag false.
// Safe from any thread (one readers-writer lock).

#include <memory>

#include "internal/base/error.h"

namespace cv::kiosk {

class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual Status Pin() = 0;
  virtual Status Release() = 0;
};

// For the host: fills the slot (or empties it with none) and sets the pinned flag.
void RegisterBridge(std::shared_ptr<Bridge> bridge);
void SetKioskPinned(bool pinned);

// Whether the registered bridge holds the screen pinned.
bool KioskPinned();
// The registered bridge, or none.
std::shared_ptr<Bridge> RegisteredBridge();

}  // namespace cv::kiosk
