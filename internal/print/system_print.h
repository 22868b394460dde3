#pragma once
// Printing through the operating system's print queue: plain text handed to
// `lp` on its standard input. The queue's name (the configuration's address)
// is checked before anything runs, and `lp` is started with an argument
// vector, never through a shell.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/print/config.h"

namespace cv::print {

// Runs lp -t Corvane -o cpi=12 -o lpi=8 [-d <queue>] with text on its input,
// killed when the context ends. "lp print failed: %w: %s" with the run's
// error and lp's own output when it does not exit with status 0.
Status systemPrint(const Context& ctx, std::string_view text, const Config& cfg);

}  // namespace cv::print
