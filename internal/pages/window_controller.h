#pragma once
// How screens change the till's window. Until a desktop shell or kiosk
// appliance is wired in, the till has the no-shell controller: every operation
// answers ErrNoShell, so a screen says "window control unavailable" instead of
// claiming a change it did not make.

#include <string_view>

#include "internal/base/error.h"

namespace cv::pages {

extern const Error ErrNoShell;  // "no_shell"

class WindowController {
 public:
  virtual ~WindowController() = default;
  virtual Status ApplyMode(std::string_view mode) = 0;
  virtual Status ExitToOS() = 0;
  virtual Status RecordInputHeartbeat() = 0;
  virtual Status ReleaseKiosk() = 0;
};

class NoShellWindowController final : public WindowController {
 public:
  Status ApplyMode(std::string_view) override { return Fail(ErrNoShell); }
  Status ExitToOS() override { return Fail(ErrNoShell); }
  Status RecordInputHeartbeat() override { return Fail(ErrNoShell); }
  Status ReleaseKiosk() override { return Fail(ErrNoShell); }
};

}  // namespace cv::pages
