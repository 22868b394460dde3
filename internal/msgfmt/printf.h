#pragma once
// A checked formatter for printf-style texts ("Confirm changes (%s)") that come
// from catalogues, shop overrides and plug-ins. The text is data, never a
// format string of the C library: every directive is checked against its
// argument, and a text that does not fit its arguments is an error instead of
// undefined behaviour or a crash.

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/msgfmt/value.h"

namespace cv::msgfmt {

// Verbs: %s and %v (any value's text), %q (quoted text), %d (integers), %f %e
// %g (numbers), %x %X (integers and texts), %t (booleans), %c (an integer code
// point), %% (a percent sign); flags "-+# 0", a width and a precision up to
// 1000, and argument indexes ("%[2]s"). Fails when a directive is unknown or
// malformed, an argument is missing or of the wrong kind, or an argument is
// left over (unless the text picks arguments by index).
Result<std::string> Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace cv::msgfmt
