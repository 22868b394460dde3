// The sale screen's plug-in buttons. A press publishes the entry's event,
// which must lie in the plug-in's own namespace: a button cannot raise one
// of the till's events (a sale, a payment) in its name.

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/db/db.h"
#include "internal/eventbus/bus.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/pluginscreens/plugin_views.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/plugins/manifest/event_names.h"
#include "internal/plugins/permission_check.h"
#include "platform/http/http.h"

namespace cv::pluginreg {

// Stands in the row's own namespace, where argument-dependent lookup on
// tmpl::Fields<ButtonEntryRow> can find it.
inline void TemplateFields(tmpl::Fields<ButtonEntryRow>& f) {
  f("PluginID", &ButtonEntryRow::PluginID)("PluginVersion", &ButtonEntryRow::PluginVersion);
  f("PluginName", &ButtonEntryRow::PluginName)("EntryKey", &ButtonEntryRow::EntryKey)("Label", &ButtonEntryRow::Label);
  f("IconPath", &ButtonEntryRow::IconPath);
}

}  // namespace cv::pluginreg

namespace cv::pages::pluginscreens {

namespace {

// A drawn button: its entry, and the page its overlay loads (none for a
// plain button).
struct salePluginButton {
  // Moved out of the listed rows, so a drawn button owns its data and does not depend on the list
  // it came from.
  pluginreg::ButtonEntryRow entry;
  std::string OverlayRoute;
};

inline void TemplateFields(tmpl::Fields<salePluginButton>& f) {
  f("Entry", &salePluginButton::entry)("OverlayRoute", &salePluginButton::OverlayRoute);
}

// The event a plain button's press publishes, and whether the press would
// take it: a name outside the plug-in's own namespace never leaves the till.
std::string pressEvent(const pluginreg::ButtonEntryRow& b) {
  // TriggerEvent wins over TargetAction, and the shared name is used when both are empty. An entry
  // with an empty TriggerEvent and the TargetAction "acme.count" publishes "acme.count".
  return !b.TriggerEvent.empty()  ? b.TriggerEvent
         : !b.TargetAction.empty() ? b.TargetAction
                                   : "plugin.button.pressed";
}
// The shared name passes without the namespace check, whether it is the fallback or was written
// into the entry. Drawing and pressing both ask here, so the two cannot disagree about the same
// entry.
Status pressable(const pluginreg::ButtonEntryRow& b) {
  const std::string event = pressEvent(b);
  if (event == "plugin.button.pressed") return Ok();
  return plugins::manifest::CheckPluginEventName(b.PluginID, event);
}

// The first page of the button's plug-in that draws its view under
// "/plugin/" outside any content slot.
std::string overlayButtonRoute(const std::vector<pluginreg::PageEntryRow>& pages, const pluginreg::ButtonEntryRow& b) {
  for (const auto& p : pages) {
    // The plug-in is compared as well as the view, since two plug-ins may use the same view name
    // and a button must not open the other's page.
    if (p.PluginID == b.PluginID && p.View == b.OpensView && p.Slot.empty() && p.Route.starts_with("/plugin/")) {
      return p.Route;
    }
  }
  return "";
}

// Collects the buttons to draw, in the order listed. A missing database or a failed listing gives
// an empty list, so the partial still renders, without buttons; a single unfit entry is left out
// and the rest go on.
std::vector<salePluginButton> salePluginButtons(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return {};
  pluginreg::PluginEntryViewsRepo repo;
  auto listed = repo.ListButtonEntries(ctx, *deps.Db);
  if (!listed) {
    logging::L().Warnf("plugin buttons: {}", listed.error());
    return {};
  }
  // Loaded at the first button that opens a view, so a till with plain buttons alone runs no
  // second query. After a failed load it holds an empty list: the query is not repeated for the
  // next button, and the overlay buttons are skipped.
  std::optional<std::vector<pluginreg::PageEntryRow>> pages;
  std::vector<salePluginButton> out;
  // Not const, because a drawn entry is moved into the result; b must not be read after its
  // push_back.
  for (auto& b : *listed) {
    if (b.OpensView.empty()) {
      // Installs refuse such a button; one an older install let in is not drawn.
      if (auto ok = pressable(b); !ok) {
        logging::L().Debugf("plugin button {}/{} not drawn: {}", b.PluginID, b.EntryKey, ok.error());
        continue;
      }
      out.push_back({std::move(b), ""});
      continue;
    }
    if (!pages) {
      auto got = repo.ListPageEntries(ctx, *deps.Db);
      if (!got) logging::L().Warnf("plugin buttons: list pages: {}", got.error());
      pages = got ? std::move(*got) : std::vector<pluginreg::PageEntryRow>{};
    }
    std::string route = overlayButtonRoute(*pages, b);
    if (route.empty()) {
      logging::L().Warnf("plugin button {}/{} skipped: no overlay page serves view \"{}\"", b.PluginID, b.EntryKey,
                         b.OpensView);
      continue;
    }
    // A button is drawn only on a clear grant. A failed check is logged each time, a refusal just
    // when it is reported as the first, so redrawing the sale screen does not repeat the same
    // warning.
    auto check = plugins::CheckPermissionAuditOnce(ctx, *deps.Db, b.PluginID, "ui:page");
    if (check && check->granted) {
      out.push_back({std::move(b), std::move(route)});
    } else if (!check || check->first_refusal) {
      logging::L().Warnf("plugin button {}/{} skipped: ui:page not granted ({})", b.PluginID, b.EntryKey,
                         check ? std::string("<nil>") : check.error().message());
    }
  }
  return out;
}

// Reads the stored entries anew for each press. The request's path just selects an entry; the
// event and the label come from the database and not from the browser.
void press(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!deps.Db) return http::PlainError(w, "failed to load plugin buttons", 500);
  auto listed = pluginreg::PluginEntryViewsRepo().ListButtonEntries(r.context(), *deps.Db);
  if (!listed) return http::PlainError(w, "failed to load plugin buttons", 500);
  const pluginreg::ButtonEntryRow* entry = nullptr;
  for (const auto& b : *listed) {
    // An entry that opens a view publishes nothing, so pressing one ends in the 404 below like an
    // unknown key.
    if (b.PluginID == r.PathValue("plugin") && b.EntryKey == r.PathValue("key") && b.OpensView.empty()) {
      // Points into listed, which must stay alive and unchanged until the payload is built.
      entry = &b;
      break;
    }
  }
  if (!entry) return http::PlainError(w, "404 page not found", 404);
  const std::string event = pressEvent(*entry);
  // Checked again although an unfit button is not drawn: a request can name the entry without the
  // button. The answer is the same 404 as for an unknown entry, and the reason goes to the log.
  if (auto ok = pressable(*entry); !ok) {
    logging::L().Warnf("plugin button {}/{}: event \"{}\" refused: {}", entry->PluginID, entry->EntryKey, event,
                       ok.error());
    return http::PlainError(w, "404 page not found", 404);
  }
  nlohmann::ordered_json payload{
      {"plugin_id", entry->PluginID}, {"entry_key", entry->EntryKey}, {"label", entry->Label}};
  auto id = eventbus::SharedBus(deps.Db).Publish(r.context(), event, payload.dump());
  if (!id) return http::PlainError(w, "action failed: " + id.error().message(), 500);
  // Lists of pairs that start with a string become JSON objects, and the ordered type keeps them
  // as written: "data" with event, event_id and success, then "error" as null.
  nlohmann::ordered_json answer{{"data", {{"event", event}, {"event_id", *id}, {"success", true}}}, {"error", nullptr}};
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(answer.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

void registerPluginButtons(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/plugin-buttons",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        // Rendered in full before a header is set, so a template failure can still be answered
        // with 500.
        auto html = renderPartialText(w, r, "ui/partials/plugin_buttons.html", "plugin_buttons",
                                      tmpl::Map{{"Buttons", tmpl::Value(salePluginButtons(r.context(), deps))}});
        if (!html) return http::PlainError(w, html.error().message(), 500);
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.Write(*html).Ignore("the client hung up; there is no one left to answer");
      },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/plugins/entries/{plugin}/{key}/action",
      [&deps](http::ResponseWriter& w, http::Request& r) { press(deps, w, r); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::pluginscreens
