#pragma once
// The embedded browser window the desktop shell drives: one top-level window
// holding one web view, on GTK 3 and WebKitGTK 4.1. Everything but Dispatch
// runs on the thread that created the first window (the process's main
// thread, where the window's loop runs); Dispatch is safe from any thread.
// The toolkit's headers stay in the source file.
//
// Cookies and site storage live in the folder named by
// "WEBVIEW2_USER_DATA_FOLDER" when it is set at creation, so that the chosen
// language and the sign-in survive a restart; without it nothing is kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cv::webview {

enum class SizeHint { kNone, kMin, kMax, kFixed };

// Why the last Create answered none (0 when none is known).
inline constexpr uint32_t kErrNoDisplay = 0x80000001;   // the toolkit found no display to open
inline constexpr uint32_t kErrNoWebView = 0x80000002;   // the web engine gave no view

class WindowKit {
 public:
  // A new window with its web view, shown; none when the engine cannot start
  // (LastInitError tells why). debug turns the engine's developer tools on.
  // parent, when given, is the window this one belongs to.
  static std::unique_ptr<WindowKit> Create(bool debug, void* parent = nullptr);
  static uint32_t LastInitError();
  // The web engine's version ("2.50.6"); empty before the toolkit started.
  static std::string EngineVersion();

  ~WindowKit();  // destroys the window
  WindowKit(const WindowKit&) = delete;
  WindowKit& operator=(const WindowKit&) = delete;

  void SetTitle(std::string_view title);
  // kNone sets the size, kMin and kMax bound it, kFixed sets it and stops resizing.
  void SetSize(int width, int height, SizeHint hint);
  void Navigate(std::string_view url);
  void SetHtml(std::string_view html);
  // Runs fn on the window's thread, later; dropped once the window is gone.
  void Dispatch(std::function<void()> fn);
  // The top-level window (a GtkWindow*), for the placement calls.
  void* NativeWindow() const;
  // Runs the window's loop on the calling thread until the user closes the
  // window or Terminate is called.
  void Run();
  // Ends Run; safe from any thread.
  void Terminate();

  struct Impl;

 private:
  explicit WindowKit(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace cv::webview
