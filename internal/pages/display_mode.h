#pragma once
// What the till's screen is for: the register (stored as ""), the back office
// or a self-order kiosk.

#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

// Stores "display.mode" ("register" as the empty text, any other mode as it
// is) and, once stored, publishes it to the pages. A store failure is
// returned and nothing is published.
Status applyDisplayMode(const Context& ctx, const Deps& deps, std::string_view mode);

// "display.mode" reads exactly "self_order"; false without a settings store
// or when the read fails.
bool inSelfOrderMode(const Context& ctx, const Deps& deps);

}  // namespace cv::pages
