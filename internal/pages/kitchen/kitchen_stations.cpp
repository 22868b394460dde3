/*
 * Serves the kitchen stations page and the posts that change it. A change passes admit, which
 * checks the right and, where asked, that this till follows no main till; then the form is read,
 * one StationRepo call writes, an audit row is left and the browser is sent back to the page.
 * Refusals before or during a station write go through refuse, while a failed route write
 * redirects to the page with a message key. The page shows that key as a banner. The printer
 * search stores nothing and answers JSON from a finder that tests can replace, the one piece of
 * state shared between requests.
 */
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/code_resolution.h"
#include "internal/db/db.h"
#include "internal/discovery/printer_discovery.h"
#include "internal/kitchen/printer_address.h"
#include "internal/kitchen/station_repo.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/kitchen/kitchen_screens.h"
#include "internal/pages/record_dialog.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::kitchen {

namespace {

// The routes at the end are registered for signed-in users and name no right, so each handler has
// to ask for this one itself, through requirePage or admit.
constexpr std::string_view kPermission = "settings";
// Has to match the GET route below, which spells the path again. Error redirects append "?err=" to
// it directly, so it can't carry a query of its own.
const std::string kPage = "/kitchen-stations";
// The request that asks for a scan waits for its result, so this also bounds how long the
// manager's page may wait for an answer.
constexpr auto kDiscoveryBudget = std::chrono::seconds(25);
// Applied by the search, before items that already have an override are left out: 20 matches of
// which 3 are overridden show 17 rows.
constexpr int kSearchResults = 20;

// Writes the whole answer, so callers return right after it. A plain post is sent to
// "/kitchen-stations?err=<key>" and the page translates the key; an htmx dialog gets the
// translated text itself and stays open to show it. The key goes into the address unescaped, so
// pass only a literal message key.
void refuse(http::ResponseWriter& w, http::Request& r, std::string_view key) {
  if (!isHtmxDialogRequest(r)) return redirectAfterDialog(w, r, kPage + "?err=" + std::string(key));
  renderRecordDialogMsg(w, r, l10n::T(l10n::RequestLocale(r), key).str());
}

// Looked up on each call and not kept at registration, since the address is a setting that can
// change while the server runs.
bool followsMainTill(http::Request& r, const Deps& deps) { return !deps.SyncPrimaryURL(r.context()).empty(); }

// The right, then (where a change belongs to the main till) the main till's ownership.
bool admit(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool main_till_only) {
  // On false the answer has been written and the caller must only return. The right is checked
  // first, so a cashier on a following till gets the 403 and not the hint about the main till.
  if (!requirePage(deps, w, r, kPermission)) return false;
  if (main_till_only && followsMainTill(r, deps)) {
    refuse(w, r, "kitchenstations.error.replica_use_primary");
    return false;
  }
  // Must run before readStationForm, tickedStations or any other use of post_form().
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  return true;
}

// Called after the change is stored. A failed audit write is only logged: the change stands and
// the user still sees a success.
void audit(http::Request& r, const Deps& deps, std::string_view entity, std::string_view id, std::string_view action) {
  if (auto st = writeAudit(r.context(), *deps.Db, settingsActorID(r), "", entity, id, action, nullptr); !st) {
    logging::L().Errorf("[kitchen-stations] audit {} {}: {}", action, id, st.error());
  }
}

// As readStationForm returns it, every value is trimmed, name is not empty, destination is
// printer, display or both, and address is empty only for a display.
struct stationForm {
  std::string name, destination, address;
};

// The dialog's fields, checked in the order the dialog shows their errors.
std::optional<stationForm> readStationForm(http::ResponseWriter& w, http::Request& r) {
  stationForm f{std::string(TrimSpace(r.post_form().Get("name"))),
                std::string(TrimSpace(r.post_form().Get("destination_type"))),
                std::string(TrimSpace(r.post_form().Get("printer_address")))};
  // Set before the checks: a form with neither destination nor address is then told that the
  // address is missing, not that the destination is invalid.
  if (f.destination.empty()) f.destination = "printer";
  if (f.name.empty()) {
    refuse(w, r, "kitchenstations.error.required");
    return std::nullopt;
  }
  // The match is exact, so "Printer" is refused. The page and the update below compare these same
  // strings.
  if (f.destination != "printer" && f.destination != "display" && f.destination != "both") {
    refuse(w, r, "kitchenstations.error.destination_invalid");
    return std::nullopt;
  }
  // "both" prints as well, so only a pure display can do without an address.
  if (f.address.empty() && f.destination != "display") {
    refuse(w, r, "kitchenstations.error.address_required");
    return std::nullopt;
  }
  // A display may still carry an address, and then it is checked too. The name is spelled from
  // ::cv because a bare kitchen:: in this namespace means cv::pages::kitchen.
  if (!f.address.empty() && !::cv::kitchen::ValidPrinterAddress(f.address)) {
    refuse(w, r, "kitchenstations.error.address_invalid");
    return std::nullopt;
  }
  return f;
}

// Gives one checkbox per station in list order, switched-off stations included. A save replaces
// the whole set, so a station without a box would lose its route at the next save.
tmpl::List checksFor(const std::vector<::cv::kitchen::KitchenStation>& stations, const std::set<std::string>& on) {
  tmpl::List out;
  for (const auto& s : stations) {
    out.push_back(tmpl::Map{{"ID", tmpl::Value(s.ID)}, {"Name", tmpl::Value(s.Name)},
                            {"Checked", tmpl::Value(on.contains(s.ID))}});
  }
  return out;
}

// Uses requirePage and not admit, as a following till may look at the page. Any failed read ends
// in a 500 for the whole page: boxes drawn without their stored ticks would wipe those routes when
// saved.
void stationsPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, kPermission)) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  ::cv::kitchen::StationRepo repo;
  auto stations = repo.ListKitchenStations(ctx, *deps.Db);
  if (!stations) return render::RenderError(w, r, 500, "common.error.server", stations.error());
  auto categories = catalog::CatalogRepo().ListActiveCategories(ctx, *deps.Db);
  if (!categories) return render::RenderError(w, r, 500, "common.error.server", categories.error());
  auto category_routes = repo.AllCategoryStationRoutes(ctx, *deps.Db);
  if (!category_routes) return render::RenderError(w, r, 500, "common.error.server", category_routes.error());
  auto overrides = repo.ListItemStationOverrides(ctx, *deps.Db);
  if (!overrides) return render::RenderError(w, r, 500, "common.error.server", overrides.error());

  tmpl::List station_rows;
  for (const auto& s : *stations) {
    // The keys are the field names the posts read: the first three in readStationForm, "active"
    // with its "1" in setStationActive. Rename them together.
    nlohmann::json fields{{"name", s.Name},
                          {"destination_type", s.DestinationType},
                          {"printer_address", s.PrinterAddress},
                          {"active", s.Enabled ? "1" : "0"}};
    // ShowsDisplay decides whether the station's kitchen display is linked: it must be enabled and
    // of type display or both.
    station_rows.push_back(tmpl::Map{{"ID", tmpl::Value(s.ID)},
                                     {"Name", tmpl::Value(s.Name)},
                                     {"DestinationType", tmpl::Value(s.DestinationType)},
                                     {"PrinterAddress", tmpl::Value(s.PrinterAddress)},
                                     {"Enabled", tmpl::Value(s.Enabled)},
                                     {"ShowsDisplay", tmpl::Value(s.Enabled && s.DestinationType != "printer")},
                                     {"Fields", tmpl::Value(fields.dump())}});
  }
  tmpl::List category_rows;
  for (const auto& c : *categories) {
    std::set<std::string> on;
    // A category without routes has no entry in the map; its set stays empty and all its boxes are
    // unticked.
    if (auto it = category_routes->find(c.ID); it != category_routes->end()) on.insert(it->second.begin(), it->second.end());
    category_rows.push_back(tmpl::Map{{"ID", tmpl::Value(c.ID)}, {"Name", tmpl::Value(c.Name)},
                                      {"Checks", tmpl::Value(checksFor(*stations, on))}});
  }
  tmpl::List override_rows;
  std::set<std::string> overridden;
  for (const auto& o : *overrides) {
    // Remembered for the search below, so that an item appears either as an override or as a
    // result, not as both.
    overridden.insert(o.ItemID);
    std::set<std::string> on(o.StationIDs.begin(), o.StationIDs.end());
    override_rows.push_back(tmpl::Map{{"ItemID", tmpl::Value(o.ItemID)}, {"Name", tmpl::Value(o.Name)},
                                      {"SKU", tmpl::Value(o.SKU)}, {"Checks", tmpl::Value(checksFor(*stations, on))}});
  }
  std::string query(TrimSpace(r.query().Get("q")));
  tmpl::List results;
  if (!query.empty()) {
    auto found = catalog::CodeResolutionRepo(*deps.Db).SearchActiveItems(ctx, *deps.Db, query, 0, kSearchResults);
    if (!found) return render::RenderError(w, r, 500, "common.error.server", found.error());
    for (const auto& item : *found) {
      // A second row for this item would have empty boxes, and saving it would replace the
      // override shown above.
      if (overridden.contains(item.ID)) continue;
      results.push_back(tmpl::Map{{"ItemID", tmpl::Value(item.ID)}, {"Name", tmpl::Value(item.Name)},
                                  {"SKU", tmpl::Value(item.SKU)}, {"Checks", tmpl::Value(checksFor(*stations, std::set<std::string>{}))}});
    }
  }
  // "searched" tells a page without a search from a search without hits. SyncPrimary lets the
  // template withhold what a following till can't change; the handlers refuse those posts
  // regardless.
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.kitchen_stations").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"stations", tmpl::Value(std::move(station_rows))},
                 {"categories", tmpl::Value(std::move(category_rows))},
                 {"overrides", tmpl::Value(std::move(override_rows))},
                 {"searchQuery", tmpl::Value(query)},
                 {"searched", tmpl::Value(!query.empty())},
                 {"searchResults", tmpl::Value(std::move(results))},
                 {"errKey", tmpl::Value(l10n::queryBannerKey(r, "err"))},
                 {"SyncPrimary", tmpl::Value(followsMainTill(r, deps))}};
  renderAdminDestination(w, r, deps, "ui/pages/kitchen_stations.html", tmpl::Value(std::move(data)), kPage);
}

void createStation(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admit(w, r, deps, true)) return;
  auto f = readStationForm(w, r);
  if (!f) return;
  auto id = ::cv::kitchen::StationRepo().CreateKitchenStation(r.context(), *deps.Db, f->name, f->destination, f->address);
  if (!id) {
    // Has to come before the general refusal: on a full disk it writes the answer itself and
    // returns true, and a second answer must not follow.
    if (answerIfNoSpace(w, r, id.error(), "kitchen-stations")) return;
    logging::L().Infof("[kitchen-stations] create {}: {}", Quote(f->name), id.error());
    return refuse(w, r, "kitchenstations.error.create");
  }
  audit(r, deps, "kitchen_station", *id, "kitchen_station_create");
  redirectAfterDialog(w, r, kPage);
}

// Only a missing station gets its own message; any other failure reads as a general update error,
// with the detail in the log.
std::string_view updateErrorKey(const Error& e) {
  return Is(e, ::cv::kitchen::ErrStationNotFound) ? "kitchenstations.error.not_found" : "kitchenstations.error.update";
}

void updateStation(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // Passes false because a following till may still change the printer address; the branch below
  // decides what it may touch.
  if (!admit(w, r, deps, false)) return;
  std::string id(r.PathValue("id"));
  auto f = readStationForm(w, r);
  if (!f) return;
  ::cv::kitchen::StationRepo repo;
  const Context& ctx = r.context();
  if (!followsMainTill(r, deps)) {
    if (auto st = repo.UpdateKitchenStation(ctx, *deps.Db, id, f->name, f->destination, f->address); !st) {
      if (answerIfNoSpace(w, r, st.error(), "kitchen-stations")) return;
      logging::L().Infof("[kitchen-stations] update {}: {}", id, st.error());
      return refuse(w, r, updateErrorKey(st.error()));
    }
  } else {
    // Each till keeps its own printer address of a shared station; the rest is the main till's.
    auto stored = repo.GetKitchenStation(ctx, *deps.Db, id);
    // Two levels: the outer result fails when the read fails, the inner one is empty when no
    // station has this id.
    if (!stored) return refuse(w, r, "kitchenstations.error.update");
    if (!*stored) return refuse(w, r, "kitchenstations.error.not_found");
    // The dialog posts all fields, so unchanged ones must come back equal. The stored name is
    // trimmed like the form's, or one stored with outer blanks would count as renamed. On a
    // difference nothing is saved, not even a new address.
    if (f->name != TrimSpace((*stored)->Name) || f->destination != (*stored)->DestinationType) {
      return refuse(w, r, "kitchenstations.error.replica_use_primary");
    }
    if (auto st = repo.SetKitchenStationPrinterAddress(ctx, *deps.Db, id, f->address); !st) {
      if (answerIfNoSpace(w, r, st.error(), "kitchen-stations")) return;
      logging::L().Infof("[kitchen-stations] address {}: {}", id, st.error());
      return refuse(w, r, "kitchenstations.error.update");
    }
  }
  audit(r, deps, "kitchen_station", id, "kitchen_station_update");
  redirectAfterDialog(w, r, kPage);
}

void setStationActive(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admit(w, r, deps, true)) return;
  std::string id(r.PathValue("id"));
  // Anything but "1", a missing field included, switches the station off.
  const bool activate = r.post_form().Get("active") == "1";
  if (auto st = ::cv::kitchen::StationRepo().SetKitchenStationEnabled(r.context(), *deps.Db, id, activate); !st) {
    if (answerIfNoSpace(w, r, st.error(), "kitchen-stations")) return;
    logging::L().Infof("[kitchen-stations] active {}: {}", id, st.error());
    return refuse(w, r, updateErrorKey(st.error()));
  }
  audit(r, deps, "kitchen_station", id, activate ? "kitchen_station_activate" : "kitchen_station_deactivate");
  redirectAfterDialog(w, r, kPage);
}

// The ticked stations of the body (values in the address are not used).
std::vector<std::string> tickedStations(http::Request& r) {
  // All gives null when the field is absent. Browsers don't send unticked boxes, so that is the
  // normal form of "nothing ticked" and becomes an empty list.
  const std::vector<std::string>* ticked = r.post_form().All("station_id");
  return ticked ? *ticked : std::vector<std::string>{};
}

// The posted list replaces the category's routes as a whole, and an empty list removes them. Once
// admitted, a saved or failed write answers with a plain redirect, for htmx too; only a full disk
// is answered differently.
void setCategoryRoutes(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admit(w, r, deps, true)) return;
  std::string id(r.PathValue("categoryID"));
  if (auto st = ::cv::kitchen::StationRepo().SetCategoryStationRoutes(r.context(), *deps.Db, id, tickedStations(r));
      !st) {
    if (answerIfNoSpace(w, r, st.error(), "kitchen-stations")) return;
    logging::L().Infof("[kitchen-stations] category routes {}: {}", id, st.error());
    return http::Redirect(w, r, kPage + "?err=kitchenstations.error.routes", 303);
  }
  // The id here is the category's, as it is the item's in setItemRoutes, though the entity is
  // "kitchen_station"; the action tells them apart.
  audit(r, deps, "kitchen_station", id, "kitchen_station_category_routes");
  http::Redirect(w, r, kPage, 303);
}

void setItemRoutes(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admit(w, r, deps, true)) return;
  std::string id(r.PathValue("itemID"));
  // An unknown station id fails the whole call and the item keeps its earlier routes. An empty
  // list removes the override.
  if (auto st = ::cv::kitchen::StationRepo().SetItemStationRoutes(r.context(), *deps.Db, id, tickedStations(r)); !st) {
    if (answerIfNoSpace(w, r, st.error(), "kitchen-stations")) return;
    logging::L().Infof("[kitchen-stations] item routes {}: {}", id, st.error());
    return http::Redirect(w, r, kPage + "?err=kitchenstations.error.routes", 303);
  }
  audit(r, deps, "kitchen_station", id, "kitchen_station_item_routes");
  http::Redirect(w, r, kPage, 303);
}

void discoverPrinters(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // No check for a main till: the scan changes nothing, and a following till needs it to find its
  // own printer.
  if (!requirePage(deps, w, r, kPermission)) return;
  auto found = kitchenPrinterFinder()(r.context());
  if (!found) {
    // A scan already running is no failure: it gets a 409 with a translated text and isn't logged
    // as an error.
    if (Is(found.error(), discovery::ErrDiscoveryBusy)) {
      return LocalizedError(w, r, 409, "printerdiscovery.busy");
    }
    logging::L().Errorf("[discovery] printer LAN scan failed: {}", found.error());
    return http::PlainError(w, "discovery scan failed", 500);
  }
  // Made an array explicitly, since a default json value is null and a scan that finds nothing
  // must answer "printers":[].
  nlohmann::json printers = nlohmann::json::array();
  for (const auto& p : *found) printers.push_back({{"name", p.Name}, {"address", p.Address}});
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(nlohmann::json{{"data", {{"printers", std::move(printers)}}}, {"error", nullptr}}.dump())
      .Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

printerFinder& kitchenPrinterFinder() {
  // Built on the first call and then shared by the whole process. Assigning through the returned
  // reference takes no lock, so replace it only while no request is using it.
  static printerFinder find = [](const Context& ctx) { return discovery::DiscoverPrinters(ctx, kDiscoveryBudget); };
  return find;
}

void registerKitchenStations(auth::Router& router, const Deps& deps) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  router.Handle("GET /kitchen-stations", bind(stationsPage), auth::kSignedInRoute);
  router.Handle("POST /api/kitchen-stations/discover-printers", bind(discoverPrinters), auth::kSignedInRoute);
  router.Handle("POST /api/kitchen-stations", bind(createStation), auth::kSignedInRoute);
  // "discover-printers" would fit {id} as well; the router has to prefer the fixed path for the
  // scan to be reached.
  router.Handle("POST /api/kitchen-stations/{id}", bind(updateStation), auth::kSignedInRoute);
  router.Handle("POST /api/kitchen-stations/{id}/active", bind(setStationActive), auth::kSignedInRoute);
  // The names in braces must equal those the handlers pass to PathValue.
  router.Handle("POST /api/kitchen-stations/routes/categories/{categoryID}", bind(setCategoryRoutes),
                auth::kSignedInRoute);
  router.Handle("POST /api/kitchen-stations/routes/items/{itemID}", bind(setItemRoutes), auth::kSignedInRoute);
}

}  // namespace cv::pages::kitchen
