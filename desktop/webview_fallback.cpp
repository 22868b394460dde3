/*
 * Shows the till, or the page about its failed start, in a native window and turns to the browser
 * when no window can be created. showWindow prepares the data folder, creates the window, applies
 * the server's preferences and runs the window while a second thread follows mode changes. Changes
 * from that thread and from the control server go through the window's Dispatch. The watcher and
 * the control server both hold references to the window, so they are ended before it is destroyed.
 */
#include "desktop/webview_fallback.h"

#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "desktop/autostart.h"
#include "desktop/control.h"
#include "desktop/shell_log.h"
#include "desktop/shell_poll.h"
#include "desktop/webview_browser_fallback.h"
#include "desktop/window_mode.h"
#include "internal/base/oserror.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "platform/webview/window_kit.h"

namespace cv::desktop {

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 860;
constexpr auto kWatchClientTimeout = std::chrono::seconds(40);
// How long the shell keeps the temporary page on disk for the browser before removing it and
// ending.
constexpr auto kFailurePageInBrowser = std::chrono::minutes(5);

std::string systemTempDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  // The error code overload reports a failure without throwing, and "/tmp" then takes its place.
  return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

// Has to run before the window is created, because the folder is passed on through the process
// environment.
Status setupWebView2DataDir(std::string_view data_dir) {
  logging::L().Infof("WebView2 runtime version={}", Quote(webview::WindowKit::EngineVersion()));
  // A folder already set by the user or the system is kept. An empty value counts as not set.
  if (const char* set = std::getenv("WEBVIEW2_USER_DATA_FOLDER"); set && *set) return Ok();
  std::string dir = paths::Join({data_dir, "webview2"});
  if (!std::filesystem::path(dir).is_absolute()) {
    std::error_code ec;
    // A relative folder is resolved against the working directory: "./data/webview2" under
    // /srv/till becomes "/srv/till/data/webview2".
    dir = std::filesystem::absolute(dir, ec).lexically_normal().string();
  }
  // Mode 0700 leaves the folder to its owner, as it holds cookies and logins.
  if (auto st = paths::MkdirAll(dir, 0700); !st) {
    return Fail(Errorw(fmt::format("create WebView2 user data folder {}: {}", dir, st.error()), {st.error()}));
  }
  logging::L().Infof("WebView2 user data folder {}", dir);
  if (::setenv("WEBVIEW2_USER_DATA_FOLDER", dir.c_str(), 1) != 0) {
    return Fail(OSError("setenv", "WEBVIEW2_USER_DATA_FOLDER", errno));
  }
  return Ok();
}

// The operations refer to kit and control without owning them, so both must outlive the returned
// object and the tasks it dispatches. Each operation answers Ok once its task is handed over,
// without waiting for the mode to change.
windowOps desktopWindowOps(webview::WindowKit& kit, ControlServer* control) {
  return windowOps{
      .ExitToOS =
          [&kit, control] {
            kit.Dispatch([&kit, control] {
              applyWindowMode(kit, "normal");
              // Recorded inside the same task, after the change, so the control server does not
              // report the mode ahead of the window.
              if (control) control->SetAppliedMode("normal");
            });
            return Ok();
          },
      .ApplyMode =
          [&kit](std::string_view mode) {
            // The mode is copied into a string because the task may run after the caller's text is
            // gone.
            kit.Dispatch([&kit, mode = std::string(mode)] { applyWindowMode(kit, mode); });
            return Ok();
          },
  };
}

// Returns when the window has closed or, without a window, when the browser fallback has finished
// waiting. control may be null.
void showWindow(const Context& ctx, std::string_view base, std::string_view title, ControlServer* control) {
  // A failure here is reported but does not stop the window from opening.
  if (auto st = setupWebView2DataDir(shellDataDir()); !st) {
    printError("corvane: persistent cookie storage setup failed, language/login choices won't survive a restart:",
               st.error());
  }
  auto kit = webview::WindowKit::Create(false);
  if (!kit) {
    browserFallback(base, control,
                    webViewInitFailureReason(webview::WindowKit::LastInitError(),
                                             webview::WindowKit::EngineVersion()),
                    openBrowser, [&ctx, base] { waitForServer(ctx, base); });
    // browserFallback has already closed the control server, and no watcher has been started yet.
    return;
  }
  if (control) control->SetOps(std::make_shared<const windowOps>(desktopWindowOps(*kit, control)));
  kit->SetTitle(title);
  kit->SetSize(kWidth, kHeight, webview::SizeHint::kNone);

  shellPrefs prefs = fetchShellPrefsWithControl(base, true);
  applyWindowMode(*kit, prefs.WindowMode);
  if (control) control->SetAppliedMode(prefs.WindowMode);
  // Only an answer of the server knows the setting: a slow first start must
  // not take the autostart entry away.
  if (prefs.Read) {
    if (auto st = reconcileAutostart(prefs.LaunchOnStartup); !st) printError("reconcile autostart entry:", st.error());
  }

  // The watcher's context ends with ctx, and also by stop_watch when the user closes the window
  // while ctx is still running.
  auto [watch_ctx, stop_watch] = WithCancel(ctx);
  std::thread watcher([&, watch_ctx = watch_ctx] {
    logging::RecoverAndLog("desktop.watchShellMode", [&] {
      netaccess::Client client = netaccess::NewClient(kWatchClientTimeout);
      // The watch starts from the mode and revision fetched above, the same mode the window was
      // just given.
      watchShellMode(watch_ctx, client, base, prefs.WindowMode, prefs.Rev,
                     [&kit, control](const std::string& mode, std::function<void()> done) {
                       // This callback runs on the watcher's thread, so the window work is
                       // dispatched. done is moved into the task and called after the mode has
                       // been applied and recorded.
                       kit->Dispatch([&kit, control, mode, done = std::move(done)] {
                         applyWindowMode(*kit, mode);
                         if (control) control->SetAppliedMode(mode);
                         done();
                       });
                     },
                     {.unreachable = ShellUnreachableAfter(WatchTimings{}.unreachable)},
                     [&kit, page = std::string(base)] { kit->Dispatch([&kit, page] { kit->Navigate(page); }); });
    });
  });
  {
    // A signal to the shell closes the window as the user would.
    std::stop_callback close_on_stop(ctx.Token(), [&kit] { kit->Terminate(); });
    // The stop callback is in place before the window runs and is removed at the end of this
    // block. Its destructor waits for a call in progress on another thread, so Terminate cannot
    // reach the window after it is destroyed.
    kit->Navigate(base);
    kit->Run();
  }
  // The order matters: stopping first lets join return, and joining comes before the reset because
  // the watcher may still dispatch to the window. The control server is closed before the reset
  // too, since its operations refer to the window.
  stop_watch();
  watcher.join();
  if (control) control->Close().Ignore("the window is closed and the shell is ending; the control socket goes with it");
  kit.reset();
}

void showStartupFailure(const Context& ctx, std::string_view title, std::string_view html, ControlServer* control) {
  // The till is not on screen here, so control requests get operations that succeed without
  // effect, whichever way the page is shown.
  if (control) installNoWindowOps(*control);
  auto kit = webview::WindowKit::Create(false);
  if (kit) {
    kit->SetTitle(title);
    kit->SetSize(kWidth, kHeight, webview::SizeHint::kNone);
    applyWindowMode(*kit, "normal");  // centred in the work area, like the till's window
    kit->SetHtml(html);
    {
      // Limited to this block for the same reason as in showWindow: the callback must be gone
      // before the window is reset.
      std::stop_callback close_on_stop(ctx.Token(), [&kit] { kit->Terminate(); });
      kit->Run();
    }
    kit.reset();
  } else {
    logging::L().Errorf(
        "cannot show the startup-failure window, opening the page in the default browser instead: {}",
        webViewInitFailureReason(webview::WindowKit::LastInitError(), webview::WindowKit::EngineVersion()));
    // The call returns after the five minutes or when ctx ends, and by then the temporary page has
    // been removed. An error means that the page could not be written, while a browser that fails
    // to open is logged inside.
    auto st = startupFailureInBrowser(systemTempDir(), html, openBrowser,
                                      [&ctx] { (void)ctx.SleepFor(kFailurePageInBrowser); });  // ends early on ctx
    if (!st) logging::L().Errorf("cannot show the startup-failure page in the browser: {}", st.error());
  }
  if (control) control->Close().Ignore("the window is closed and the shell is ending; the control socket goes with it");
}

}  // namespace cv::desktop
