/*
 * Reduces the mode name to two flags that cannot both be true and passes them to the placement
 * call.
 */
#include "desktop/window_mode.h"

#include <fmt/format.h>

#include "desktop/shell_log.h"
#include "internal/base/text.h"
#include "platform/webview/window_kit.h"
#include "platform/webview/window_placement.h"

namespace cv::desktop {

void applyWindowMode(webview::WindowKit& kit, std::string_view mode) {
  // The match is exact and case-sensitive: "Kiosk" or an empty mode leaves both flags false.
  bool hide_chrome = mode == "kiosk" || mode == "fullscreen";
  bool maximize = mode == "maximized";
  if (auto st = webview::ApplyPlacement(kit.NativeWindow(), hide_chrome, maximize); !st) {
    printError(fmt::format("apply window mode {}:", Quote(mode)), st.error());
  }
}

}  // namespace cv::desktop
