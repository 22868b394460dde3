#pragma once
// Where a top-level window stands and whether it shows its frame: the till's
// window modes on the toolkit's window. Hiding the chrome saves the window's
// frame (decoration, placement, maximized state) the first time and fills the
// monitor nearest to the window; returning to a framed mode takes the saved
// frame back, fitted into the monitor's work area, or the default box centred
// in it. A window that was never placed framed (one that hid its chrome from
// its first mode on) has no frame to save and comes back as the default box. One process-wide lock serialises every placement change and guards
// the saved frames; the calls themselves must run on the window's thread.

#include <string>

#include "internal/base/error.h"

namespace cv::webview {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// A rectangle wholly inside the work area comes back unchanged; any other is
// shrunk to the work area where needed and centred in it (a window that only
// sticks out moves to the centre too).
Rect FitRect(Rect window, Rect work);
// width x height (at most the work area's) centred in the work area.
Rect CenteredBox(Rect work, int width, int height);

inline constexpr int kDefaultWidth = 1280;
inline constexpr int kDefaultHeight = 860;

// Applies a placement to native_window (a GtkWindow*): hide_chrome fills the
// monitor without decoration (full screen); otherwise the window is framed,
// restored and, with maximize, maximized. Fails for a window that is gone.
Status ApplyPlacement(void* native_window, bool hide_chrome, bool maximize);

// The window's outer rectangle as the toolkit last placed it.
Result<Rect> WindowRect(void* native_window);
// Whether a frame is saved for the window (tests).
bool HasSavedFrame(void* native_window);
// Drops the window's saved frame; called when the window is destroyed.
void ForgetSavedFrame(void* native_window);

}  // namespace cv::webview
