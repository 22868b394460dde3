/*
 * Reads from the settings whether this till has been replaced, and turns that into a 409 for peer
 * routes or a banner for pages. tillReplaced is the one place that reads the state;
 * refuseIfReplaced and the banner route both start from it. The text helpers build the wording
 * from the stored name and time.
 */
#include "internal/pages/replaced_till.h"

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/fleet/join.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/netaccess/http.h"
#include "internal/pages/deps.h"
#include "internal/pages/page_response.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages {

namespace {

// Unicode first-strong isolate and its closing mark: they keep a name or date from disturbing the
// order of surrounding text in the other writing direction.
constexpr std::string_view kIsolateStart = "\u2068";
constexpr std::string_view kIsolateEnd = "\u2069";

std::string isolated(std::string_view s) { return std::string(kIsolateStart) + std::string(s) + std::string(kIsolateEnd); }

// failed is only ever set, never reset, so a caller can pass one flag through several reads.
std::string settingTrimmed(const Context& ctx, const settings::Store& store, std::string_view key, bool& failed) {
  auto v = store.Get(ctx, key);
  if (!v) {
    failed = true;
    return {};
  }
  return *v ? std::string(TrimSpace(**v)) : std::string();
}

}  // namespace

replacedState tillReplaced(http::Request& r, const Deps& deps) {
  if (!deps.Settings) return {};
  bool failed = false;
  replacedState s;
  s.replaced = settingTrimmed(r.context(), *deps.Settings, "till_identity.replaced", failed) == "1";
  if (failed || !s.replaced) return {};
  // From here a failed read merely leaves the name or time empty; the till still counts as
  // replaced.
  s.by = settingTrimmed(r.context(), *deps.Settings, "till_identity.replaced_by", failed);
  s.at = settingTrimmed(r.context(), *deps.Settings, "till_identity.replaced_at", failed);
  return s;
}

bool refuseIfReplaced(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // On true the response is already written, so the caller must return without writing more.
  if (!tillReplaced(r, deps).replaced) return false;
  writeJSON(w, 409, {{"data", nullptr}, {"error", "till_replaced"}});
  return true;
}

bool answerIsTillReplaced(const netaccess::Response* resp) { return resp && cv::fleet::answerSaysReplaced(*resp); }

std::string replacedByText(std::string_view locale, std::string_view by, std::string_view) {
  std::string_view name = TrimSpace(by);
  if (!name.empty()) return isolated(name);
  return l10n::T(locale, "status.replaced.unnamed").str();
}

std::string replacedHintText(std::string_view locale, std::string_view by, std::string_view at) {
  std::string day = "-";
  // The conversion to UTC comes before the cut to ten characters: 2026-03-14T23:30:00-02:00
  // becomes 2026-03-15T01:30:00Z and shows 2026-03-15.
  if (auto t = ParseRFC3339(TrimSpace(at))) day = isolated(FormatRFC3339UTC(t->time).substr(0, 10));
  return l10n::Tf(locale, "status.cloud_auth.replaced_hint", day, replacedByText(locale, by, at));
}

void registerReplacedBanner(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/replaced-banner",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        // Set ahead of the branch so both answers carry it; a cached empty answer could hide the
        // banner after a replacement.
        w.header().Set("Cache-Control", "no-store");
        replacedState s = tillReplaced(r, deps);
        if (!s.replaced) {
          w.header().Set("Content-Type", "text/html; charset=utf-8");
          return w.WriteHeader(200);
        }
        std::string locale = l10n::RequestLocale(r);
        tmpl::Map data{{"text", tmpl::Value(l10n::Tf(locale, "status.replaced_banner", replacedByText(locale, s.by, s.at)))}};
        render::RenderPartial("ui/partials/replaced_banner.html", tmpl::Value(std::move(data)))(w, r);
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages
