/*
 * Tracks which version runs here and whether its release notes are still to be announced.
 * recordRunningVersion updates the stored version when it changes, then passes the answer of
 * pendingNotice to releasenotes::SetNoticeVersion. The POST route goes through
 * markReleaseNotesSeen, which stores the tag as seen and clears that notice. The settings keys
 * below are the state these steps share, while aboutView only reads them.
 */
#include "internal/pages/release_notes.h"

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/diagnostics/session.h"
#include "internal/l10n/dateformat.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/settings_kv.h"
#include "internal/releasenotes/releasenotes.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

constexpr std::string_view kAppVersion = "app.version";
constexpr std::string_view kFirstRunAt = "app.version_first_run_at";
constexpr std::string_view kSeenVersion = "release_notes.seen_version";
constexpr std::string_view kSetupCompleted = "setup.completed";

}  // namespace

void recordRunningVersion(const Context& ctx, const settingsKV& kv, const releasenotes::Library& lib,
                          std::string_view running, Time now) {
  auto stored = kv.Get(ctx, kAppVersion);
  // A failed read says nothing about which version ran before, so nothing is written and the
  // notice is left untouched.
  if (!stored) {
    logging::L().Warnf("release notes: read {}: {}", kAppVersion, stored.error());
    return;
  }
  // The second test matters when running is empty: with no stored row, value_or("") equals it, yet
  // the row must still be written.
  if (stored->value_or("") != running || !stored->has_value()) {
    if (auto st = kv.Set(ctx, kAppVersion, running); !st) {
      logging::L().Warnf("release notes: record running version: {}", st.error());
    }
    if (auto st = kv.Set(ctx, kFirstRunAt, FormatRFC3339Local(now)); !st) {
      logging::L().Warnf("release notes: record first run: {}", st.error());
    }
    // A shop still in its first-run setup is not told about notes older than
    // its first version.
    auto setup = kv.Get(ctx, kSetupCompleted);
    // A missing or unreadable setup flag counts as unfinished, so the tag is seeded as seen and no
    // notice follows.
    bool done = setup && setup->has_value() && TrimSpace(**setup) == "true";
    std::string tag = releasenotes::Tag(running);
    if (!done && !tag.empty()) {
      if (auto st = kv.Set(ctx, kSeenVersion, tag); !st) {
        logging::L().Warnf("release notes: seed seen version: {}", st.error());
      }
    }
  }
  // Comes after the seeding because pendingNotice reads the seen version. It also runs when the
  // version is unchanged, so a notice nobody dismissed returns after a restart.
  releasenotes::SetNoticeVersion(pendingNotice(ctx, kv, lib, running));
}

std::string pendingNotice(const Context& ctx, const settingsKV& kv, const releasenotes::Library& lib,
                          std::string_view running) {
  std::string tag = releasenotes::Tag(running);
  if (tag.empty() || !lib.Has(tag)) return {};
  auto seen = kv.Get(ctx, kSeenVersion);
  // A failed read suppresses the notice, whereas a key that was never set lets it through.
  if (!seen) return {};
  if (seen->has_value() && TrimSpace(**seen) == tag) return {};
  return tag;
}

Status markReleaseNotesSeen(const Context& ctx, const settingsKV& kv, std::string_view running) {
  std::string tag = releasenotes::Tag(running);
  if (!tag.empty()) {
    // Returning here keeps the notice up when the tag could not be stored. An empty tag skips the
    // write but still clears the notice.
    if (auto st = kv.Set(ctx, kSeenVersion, tag); !st) return st;
  }
  releasenotes::SetNoticeVersion("");
  return Ok();
}

std::vector<releaseNoteView> releaseNoteViews(const std::vector<releasenotes::Note>& notes, std::string_view locale) {
  std::vector<releaseNoteView> out;
  for (const auto& n : notes) {
    // The date is taken in UTC, so the day shown does not shift with the till's time zone.
    out.push_back({n.Version, l10n::FormatDate(l10n::ZonedTime::UTC(n.Date), locale), n.HTML, n.Translated});
  }
  return out;
}

tmpl::Value aboutView(const Context& ctx, const settingsKV& kv, std::string_view locale) {
  auto first = kv.Get(ctx, kFirstRunAt);
  // A failed read and a missing key both end as an empty string.
  std::string first_run = first && first->has_value() ? std::string(TrimSpace(**first)) : std::string();
  tmpl::List notes;
  auto recent = releasenotes::Builtin().Recent(locale, buildinfo::Version(), 5);
  for (auto& v : releaseNoteViews(recent, locale)) {
    notes.push_back(tmpl::Map{{"Version", tmpl::Value(v.Version)},
                              {"DateText", tmpl::Value(v.DateText)},
                              {"HTML", tmpl::Value(tmpl::HTML{v.HTML})},
                              {"Translated", tmpl::Value(v.Translated)}});
  }
  return tmpl::Map{{"FirstRunAt", tmpl::Value(first_run)}, {"Notes", tmpl::Value(std::move(notes))}};
}

void registerReleaseNotes(auth::Router& router, const Deps& deps) {
  // The handler captures deps by reference, so deps must outlive the router's use of it.
  router.Handle(
      "POST /api/release-notes/seen",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        if (!canPerform(deps, r, "settings")) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
        if (!deps.Settings) {
          return LogAndLocalizedError(w, r, 500, "common.error.server", "release notes: mark seen",
                                      Error("no settings store"));
        }
        if (auto st = markReleaseNotesSeen(r.context(), storeKV(*deps.Settings), buildinfo::Version()); !st) {
          return LogAndLocalizedError(w, r, 500, "common.error.server", "release notes: mark seen", st.error());
        }
        // With open=1, htmx navigates to the about section. Headers have to be set before
        // WriteHeader.
        if (r.query().Get("open") == "1") w.header().Set("HX-Redirect", "/settings#settings-about");
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(200);
      },
      auth::kSignedInRoute);
}

}  // namespace cv::pages
