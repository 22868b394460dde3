#include "platform/webview/window_placement.h"

#include <gtk/gtk.h>

#include <map>
#include <set>
#include <optional>
#include <mutex>

namespace cv::webview {

namespace {

struct SavedFrame {
  bool decorated = true;
  Rect rect;
};

std::mutex placement_mu;
std::map<void*, SavedFrame>& savedFrames() {
  static auto* frames = new std::map<void*, SavedFrame>();
  return *frames;
}
// The windows placed framed at least once: only their frame is one to come
// back to. A window that hid its chrome from its first mode on has a size
// the toolkit never configured (its 200 x 200 before the first resize took),
// and comes back as the default box.
std::set<void*>& framedOnce() {
  static auto* windows = new std::set<void*>();
  return *windows;
}

struct MonitorInfo {
  Rect monitor;
  Rect work;
};

Rect fromGdk(const GdkRectangle& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

// The monitor nearest to the window: the one it is on, else the primary one.
std::optional<MonitorInfo> monitorOf(GtkWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  if (!display) return std::nullopt;
  GdkMonitor* mon = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) mon = gdk_display_get_monitor_at_window(display, gw);
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return std::nullopt;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(mon, &geometry);
  gdk_monitor_get_workarea(mon, &work);
  return MonitorInfo{fromGdk(geometry), fromGdk(work)};
}

Rect rectOf(GtkWindow* w) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  return {x, y, x + width, y + height};
}

void place(GtkWindow* w, const Rect& r) {
  gtk_window_move(w, r.left, r.top);
  gtk_window_resize(w, r.width(), r.height());
}

Result<GtkWindow*> liveWindow(void* native_window) {
  if (!native_window) return Fail(Error("no native window"));
  if (!GTK_IS_WINDOW(native_window)) return Fail(Errorf("window {} no longer exists", native_window));
  return GTK_WINDOW(native_window);
}

}  // namespace

Rect CenteredBox(Rect work, int width, int height) {
  int w = std::min(work.width(), width);
  int h = std::min(work.height(), height);
  int left = work.left + (work.width() - w) / 2;
  int top = work.top + (work.height() - h) / 2;
  return {left, top, left + w, top + h};
}

Rect FitRect(Rect window, Rect work) {
  if (window.left >= work.left && window.top >= work.top && window.right <= work.right &&
      window.bottom <= work.bottom) {
    return window;
  }
  return CenteredBox(work, window.width(), window.height());
}

Status ApplyPlacement(void* native_window, bool hide_chrome, bool maximize) {
  std::lock_guard lock(placement_mu);
  auto live = liveWindow(native_window);
  if (!live) return Fail(live.error());
  GtkWindow* w = *live;
  auto& frames = savedFrames();

  if (hide_chrome) {
    // Switching between kiosk and full screen keeps the frame saved before the first of them.
    if (!frames.contains(native_window) && framedOnce().contains(native_window)) {
      frames[native_window] = {gtk_window_get_decorated(w) != FALSE, rectOf(w)};
    }
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    auto mon = monitorOf(w);
    if (!mon) return Fail(Error("no monitor for the window"));
    gtk_window_set_decorated(w, FALSE);
    // Placed over the monitor as well as made full screen, so that the chrome
    // is gone also where no window manager honours full screen.
    place(w, mon->monitor);
    gtk_window_fullscreen(w);
    return Ok();
  }

  std::optional<SavedFrame> frame;
  if (auto it = frames.find(native_window); it != frames.end()) {
    frame = it->second;
    frames.erase(it);
  }
  gtk_window_unfullscreen(w);
  gtk_window_set_decorated(w, TRUE);
  gtk_window_unmaximize(w);
  auto mon = monitorOf(w);
  if (!mon) return Fail(Error("no monitor for the window"));
  Rect target = frame ? FitRect(frame->rect, mon->work) : CenteredBox(mon->work, kDefaultWidth, kDefaultHeight);
  if (frame || target != rectOf(w)) place(w, target);
  if (maximize) gtk_window_maximize(w);
  framedOnce().insert(native_window);
  return Ok();
}

Result<Rect> WindowRect(void* native_window) {
  auto live = liveWindow(native_window);
  if (!live) return Fail(live.error());
  return rectOf(*live);
}

bool HasSavedFrame(void* native_window) {
  std::lock_guard lock(placement_mu);
  return savedFrames().contains(native_window);
}

void ForgetSavedFrame(void* native_window) {
  std::lock_guard lock(placement_mu);
  savedFrames().erase(native_window);
  framedOnce().erase(native_window);
}

}  // namespace cv::webview
