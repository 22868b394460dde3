/*
 * Saves the screen mode before handing it to the renderer, and reads it back from the store for
 * the kiosk check.
 */
#include "internal/pages/display_mode.h"

#include "internal/render/shell.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::pages {

Status applyDisplayMode(const Context& ctx, const Deps& deps, std::string_view mode) {
  if (!deps.Settings) return Fail(Error("display mode: no settings store"));
  std::string_view stored = mode == "register" ? std::string_view() : mode;
  if (auto st = deps.Settings->Set(ctx, "display.mode", stored); !st) return st;
  render::InitDisplayMode(stored);
  return Ok();
}

bool inSelfOrderMode(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return false;
  auto mode = deps.Settings->Get(ctx, "display.mode");
  // Checks that the read worked, then that a value exists, and only then compares it.
  return mode && *mode && **mode == "self_order";
}

}  // namespace cv::pages
