#pragma once
// Routines the registry's stores share with each other and their tests.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::pluginreg {

// "plugin.<op>: cause", the one form of every registry failure.
Error opError(const Error& cause, std::string_view op);

// A time as the registry has stored it over the years: database time
// ("2026-03-01 10:00:00"), RFC 3339 ("2026-03-01T10:00:00Z"), or the long
// form of the manifest writer ("2026-03-01 10:00:00.5 +0000 UTC"). Nothing
// for any other text. Stored times are compared as instants, never as text:
// the three forms do not sort alike.
std::optional<Time> parseStoredTime(std::string_view text);

// The current instant as the registry writes it: RFC 3339, UTC, whole seconds.
std::string nowText();

}  // namespace cv::pluginreg
