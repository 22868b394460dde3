#pragma once
// The log line of a plug-in's answer. Answers to asks, payment steps and the
// start of fiscal signing carry references, tokens and sealed values, so
// they are redacted member by member and cut before they reach the log;
// answers to other events are logged whole (the process logger's own
// redaction applies to every line on top).

#include <string>
#include <string_view>
#include <utility>

namespace cv::wasmrt {

std::string WasmResultLogLine(std::string_view plugin, std::string_view type, std::string_view answer);
std::string SafeAskResultForLog(std::string_view answer);
// The value replaced (and true) when it must not be logged.
std::pair<std::string, bool> RedactField(std::string_view name, std::string_view raw, int depth);
bool LooksLikeSensitiveFieldName(std::string_view name);
// At most 500 bytes, cut on a character boundary, with a note of the length.
std::string TruncateForLog(std::string_view text);

}  // namespace cv::wasmrt
