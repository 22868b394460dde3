/*
 * Tells people which plug-ins are stopped, as a polled status-bar fragment and as a sentence for
 * other pages to show. The chip handler reads the stalls in force from the database on each
 * request and keeps nothing between polls. Names, times and event types pass through isolate
 * before they go into a translated sentence.
 */
#include "internal/pages/pluginmgmt/stopped_plugins.h"

#include "internal/clock/clock.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::pluginmgmt {

std::string isolate(std::string_view s) { return "\u2068" + std::string(s) + "\u2069"; }

namespace {

// Answers 200 with an empty body both when nothing is stopped and when the read fails; only the
// failure leaves a warning in the log. The headers are set first because WriteHeader sends them.
void chip(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  auto stopped = pluginreg::PluginStallsRepo().ListInForce(r.context(), *deps.Db);
  if (!stopped) {
    logging::L().Warnf("stopped plugins chip: {}", stopped.error());
    return w.WriteHeader(200);
  }
  if (stopped->empty()) return w.WriteHeader(200);
  const std::string locale = l10n::RequestLocale(r);
  tmpl::List chips;
  if (stopped->size() == 1) {
    const auto& p = stopped->front();
    // A single plug-in links straight to its own card on the plug-ins page; several link to the
    // page as a whole.
    chips.push_back(tmpl::Value(tmpl::Map{
        {"href", tmpl::Value("/plugins#plugin-" + p.Stall.PluginID)},
        {"text", tmpl::Value(l10n::TM(locale, "plugins.stopped.chip", {{"plugin", isolate(p.Name)}}))}}));
  } else {
    // Several stopped plug-ins are one warning on one line, naming them
    // all, so the bar keeps its height and each name is still told.
    std::string names;
    // The comma stays outside the isolates, so the separators follow the direction of the sentence
    // and not that of a name.
    for (const auto& p : *stopped) names += (names.empty() ? "" : ", ") + isolate(p.Name);
    chips.push_back(tmpl::Value(tmpl::Map{
        {"href", tmpl::Value("/plugins")},
        {"text", tmpl::Value(l10n::TM(locale, "plugins.stopped.chip_many",
                                      {{"count", msgfmt::Value(static_cast<int64_t>(stopped->size()))},
                                       {"plugins", names}}))}}));
  }
  // Any signed-in person gets the chip; canManage tells the partial whether this one may act on
  // it.
  render::RenderPartial("ui/partials/stopped_plugins_chip.html",
                        tmpl::Value(tmpl::Map{{"chips", tmpl::Value(std::move(chips))},
                                              {"canManage", tmpl::Value(canPerform(deps, r, "plugin_management"))}}))(
      w, r);
}

}  // namespace

std::string stoppedNotice(std::string_view locale, const pluginreg::PluginStall& s) {
  // Rounds the limit up to whole seconds, with 1 as the least: 1500 ms gives 2, 2000 ms gives 2,
  // and 0 ms gives 1.
  const int64_t seconds = std::max<int64_t>(1, (s.LimitMS + 999) / 1000);
  // Stopped by a run of one event's calls rather than by the minute's count.
  const char* key = s.WindowS <= 0 ? "plugins.manage.stopped_notice_row" : "plugins.manage.stopped_notice";
  return l10n::TM(locale, key,
                  {{"when", isolate(l10n::FormatShortDateTime(l10n::ZonedTime::Local(s.StalledAt), clock::Now(),
                                                              locale))},
                   {"count", msgfmt::Value(s.Overruns)},
                   {"seconds", msgfmt::Value(seconds)},
                   {"event", isolate(s.EventType)}});
}

void registerStoppedPluginsChip(auth::Router& router, const Deps& deps) {
  // The handler holds deps by reference, so deps must outlive the router.
  router.Handle("GET /ui/stopped-plugins-chip", [&deps](http::ResponseWriter& w, http::Request& r) { chip(w, r, deps); },
                auth::kSignedInRoute);
}

}  // namespace cv::pages::pluginmgmt
