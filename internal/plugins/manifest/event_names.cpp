/*
 * Decides whether a plug-in may use an event name: shape first, then core namespaces, then
 * ownership, so the later tests can rely on a well-formed first segment.
 */
#include "internal/plugins/manifest/event_names.h"

#include <string>

#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {

const Error ErrNotSegments("not dot-separated lower-case segments");
const Error ErrCoreNamespace("in a core event namespace");
const Error ErrOutsideOwnNamespace("outside the plugin's own namespace");

namespace {

bool segmentChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Needs at least one dot and no empty segment: "a.b" passes, while "a", "a..b" and "a." fail, the
// last because len is 0 at the end.
bool dottedSegments(std::string_view name) {
  size_t segments = 0, len = 0;
  for (char c : name) {
    if (c == '.') {
      if (len == 0) return false;
      ++segments;
      len = 0;
    } else if (segmentChar(c)) {
      ++len;
    } else {
      return false;
    }
  }
  return len > 0 && segments >= 1;
}

}  // namespace

Status CheckPluginEventName(std::string_view plugin, std::string_view name) {
  if (!dottedSegments(name)) return Fail(ErrNotSegments);
  if (IsCoreEventNamespace(name.substr(0, name.find('.')))) return Fail(ErrCoreNamespace);
  // The added dot keeps plug-in "pay" from claiming "payroll.x".
  if (!name.starts_with(std::string(plugin) + ".")) return Fail(ErrOutsideOwnNamespace);
  return Ok();
}

}  // namespace cv::plugins::manifest
