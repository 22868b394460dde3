#pragma once
// The release notes on the running till: at start the running version and
// the time it first ran are recorded, and a one-time "what's new" notice is
// raised on a shop that finished its setup and has not seen this version's
// notes; the "seen" route clears it. The about card shows the five newest
// notes up to the running version.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "platform/template/value.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::diagnostics {
class KV;
}
namespace cv::releasenotes {
class Library;
struct Note;
}  // namespace cv::releasenotes

namespace cv::pages {

struct Deps;
using settingsKV = diagnostics::KV;

// The start-up step: "app.version", "app.version_first_run_at", the seen
// version of a new shop, then the pending notice.
void recordRunningVersion(const Context& ctx, const settingsKV& kv, const releasenotes::Library& lib,
                          std::string_view running, Time now);
// The tag whose notice is due, or "".
std::string pendingNotice(const Context& ctx, const settingsKV& kv, const releasenotes::Library& lib,
                          std::string_view running);
Status markReleaseNotesSeen(const Context& ctx, const settingsKV& kv, std::string_view running);

struct releaseNoteView {
  std::string Version;
  std::string DateText;
  std::string HTML;
  bool Translated = true;
};
std::vector<releaseNoteView> releaseNoteViews(const std::vector<releasenotes::Note>& notes, std::string_view locale);
// {"FirstRunAt", "Notes"} for the settings page's about card.
tmpl::Value aboutView(const Context& ctx, const settingsKV& kv, std::string_view locale);

// "POST /api/release-notes/seen" (permission "settings").
void registerReleaseNotes(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
