/*
 * Serves "/plugins" by building one JSON card per installed plug-in and embedding the list in the
 * page. The handler first loads what it can for the whole set (withdrawal notices, catalogue,
 * documentation routes, stops, process states) into lookups keyed by plug-in id, then walks the
 * managed plug-ins once and joins these into cards. Only a failed read of the plug-in list ends in
 * an error page; the other sources are optional, and their part of the card stays blank when they
 * can't be read. Registration also adds the store and the stopped plug-ins chip.
 */
#include "internal/pages/pluginmgmt/plugins_page.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/page_response.h"
#include "internal/pages/pluginmgmt/catalog_lookup.h"
#include "internal/pages/pluginmgmt/plugin_api.h"
#include "internal/pages/pluginmgmt/stopped_plugins.h"
#include "internal/pages/pluginmgmt/store_page.h"
#include "internal/plugins/market/catalog.h"
#include "internal/plugins/market/status.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/tax_chip.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/releases_repo.h"
#include "internal/pluginreg/stalls_repo.h"
#include "internal/plugins/manager/persist.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/reserved_routes.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::pluginmgmt {

namespace {

// What the card says of a program the till does not run.
std::string processNotice(std::string_view locale, std::string_view trust, const pluginreg::ProcessPluginState& s) {
  // The order decides the text. Giving up is named first, whatever the trust level. A level other
  // than trusted or system is then the reason itself, and the recorded detail is shown only when
  // the level would have allowed the program.
  if (s.State == "gave_up") return l10n::T(locale, "plugins.manage.process_gave_up").str();
  if (trust != "trusted" && trust != "system") {
    return l10n::TM(locale, "plugins.manage.process_refused_trust", {{"trust", isolate(trust)}});
  }
  return l10n::TM(locale, "plugins.manage.process_refused", {{"why", isolate(s.Detail)}});
}

void pluginsPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, "plugin_management")) return;
  const Context& ctx = r.context();
  const std::string locale = l10n::RequestLocale(r);
  auto rows = pluginreg::PluginEntryViewsRepo().ListManagedPlugins(ctx, *deps.Db);
  if (!rows) return render::RenderError(w, r, 500, "common.error.server", rows.error());
  auto notices = pluginreg::PluginReleasesRepo().RevocationNotices(ctx, *deps.Db);
  // Only logged: notices stays without a value, and the card loop tests it again before looking
  // anything up.
  if (!notices) logging::L().Warnf("[plugins] revocation notices: {}", notices.error());
  const bool additional = !deps.SyncPrimaryURL(ctx).empty();
  // A cold cache waits for the marketplace (30 s at most); a stale one is
  // served while it refreshes.
  std::optional<plugins::market::CatalogIndex> index;
  // Without a repository or a snapshot index stays empty. No card then offers an update, and those
  // not bundled are marked versionUnknown.
  if (auto repo = catalogRepository(deps)) {
    if (auto snap = repo->GetOrFetch(ctx, tillCatalogKey(deps))) {
      index = plugins::market::IndexCatalog(snap->snapshot.get());
    } else {
      logging::L().Infof("[plugins] catalogue unavailable: {}", snap.error());
    }
  }
  // Each plug-in's documentation page: its first live "docs" page entry with
  // a route of its own. An entry placed in a content slot is left out: the
  // slot's own check decides who sees it, and this page cannot ask it.
  std::map<std::string, std::string> docs;
  if (auto pages = pluginreg::PluginEntryViewsRepo().ListPageEntries(ctx, *deps.Db)) {
    for (const auto& e : *pages) {
      if (e.EntryKey != "docs" || e.Route.empty() || !e.Slot.empty() || plugins::ReservedPageRoutePrefix(e.Route)) continue;
      // emplace keeps the first route and ignores later ones for the same plug-in, so the order of
      // the entries decides.
      docs.emplace(e.PluginID, e.Route);
    }
  }
  const auto listings = plugins::market::InstallStatusStore(deps.Db.get()).ListingsByPlugin(ctx);
  std::map<std::string, pluginreg::PluginStall> stopped;
  if (auto list = pluginreg::PluginStallsRepo().ListInForce(ctx, *deps.Db)) {
    for (auto& s : *list) stopped.emplace(s.Stall.PluginID, std::move(s.Stall));
  } else {
    logging::L().Warnf("[plugins] stopped plugins: {}", list.error());
  }
  // Plug-ins that run as programs and that the supervisor gave up on.
  std::map<std::string, pluginreg::ProcessPluginState, std::less<>> processes;
  if (auto states = pluginreg::PluginStallsRepo().ProcessStates(ctx, *deps.Db)) {
    processes = std::move(*states);
  } else {
    logging::L().Warnf("[plugins] process plugin states: {}", states.error());
  }
  // Lowered once here and compared with lowered names and ids below. Only ASCII letters are
  // folded, so other letters must match exactly. The page gets the lowered form back: "ALPHA"
  // returns as "alpha".
  const std::string q = ToLowerASCII(TrimSpace(r.query().Get("q")));
  nlohmann::json items = nlohmann::json::array(), bundled_items = nlohmann::json::array();
  for (const auto& p : *rows) {
    // Tested before anything is read for the single plug-in, so cards that are filtered out cost
    // no permission or tax lookups.
    if (!q.empty() && ToLowerASCII(p.Name).find(q) == std::string::npos &&
        ToLowerASCII(p.ID).find(q) == std::string::npos) {
      continue;
    }
    bool bundled = isBundledPlugin(p.ID, p.TrustLevel);
    nlohmann::json perms = nlohmann::json::array();
    std::set<std::string> declared;
    int64_t not_granted = 0;
    if (auto list = pluginreg::PluginPermissionsRepo().ListPermissions(ctx, *deps.Db, p.ID)) {
      for (const auto& perm : *list) {
        declared.insert(perm.Permission);
        // Counts declared permissions still without a grant. With one granted and one not, the
        // card says that 1 is waiting; at 0 the text stays empty.
        not_granted += perm.Granted ? 0 : 1;
        perms.push_back({{"name", perm.Permission}, {"granted", perm.Granted},
                         {"desc", permissionDescription(locale, perm.Permission)}});
      }
    }
    std::optional<plugins::market::PluginSummary> listing;
    // Bundled plug-ins are not looked up, so they get no update from the catalogue and are not
    // marked versionUnknown either.
    if (index && !bundled) {
      auto at = listings.find(p.ID);
      // The recorded listing id is passed when there is one. Without it the id is empty, and the
      // author and name are what is left to match on.
      listing = index->Resolve(at == listings.end() ? "" : at->second, p.Author, p.Name);
    }
    // A listing without a version counts as unknown. The tests on known below also guard the reads
    // of listing, which may hold no value.
    bool known = listing && !listing->Version.empty();
    // With 1.0.0 installed and 1.4.0 listed, hasUpdate is true and latest is "1.4.0". When the
    // listed version is not newer, latest is still filled but hasUpdate is false. The empty and
    // false entries are defaults that later steps overwrite.
    nlohmann::json card = {{"id", p.ID}, {"name", p.Name}, {"version", p.Version}, {"enabled", p.IsActive},
                           {"trust", p.TrustLevel}, {"state", p.InstallState}, {"bundled", bundled},
                           {"mainControlled", bundled && additional}, {"autoNote", ""}, {"uninstallConfirm", ""},
                           {"hasUpdate", known && plugins::market::VersionNewer(listing->Version, p.Version)},
                           {"latest", known ? listing->Version : ""}, {"versionUnknown", !bundled && !known}, {"docsRoute", docs.contains(p.ID) ? docs[p.ID] : ""},
                           {"revoked", false}, {"permissions", perms},
                           {"settingsHref", "/plugins/" + p.ID + "/settings#plugin-permissions"},
                           {"notGranted", not_granted > 0
                                              ? l10n::TM(locale, "plugins.manage.not_granted",
                                                         {{"count", msgfmt::Value(not_granted)}})
                                              : std::string()}};
    // What an update would newly ask, for the person to allow before it runs.
    nlohmann::json asks = nlohmann::json::array();
    if (known && plugins::market::VersionNewer(listing->Version, p.Version)) {
      // Looked up in the whole list before the loop, because whether one permission is held back
      // can depend on "ai.agent" standing anywhere in it, even if the installed version declares
      // it already.
      const bool agent = std::find(listing->Permissions.begin(), listing->Permissions.end(), "ai.agent") !=
                         listing->Permissions.end();
      for (const auto& name : listing->Permissions) {
        // Permissions the installed version declares are left out whether granted or not;
        // ungranted ones are already counted in notGranted.
        if (declared.contains(name)) continue;
        asks.push_back({{"name", name},
                        {"desc", permissionDescription(locale, name)},
                        {"held", plugins::manager::InstallHoldsBack(name, agent)}});
      }
    }
    card["updatePermissions"] = std::move(asks);
    if (notices) {
      if (auto it = notices->find(p.ID); it != notices->end()) {
        const auto& n = it->second;
        card["revoked"] = true;
        card["revokedVersion"] = n.Version;
        card["revokedReason"] = n.Reason;
        // Version and reason are wrapped by isolate, so that Latin text keeps its own direction
        // inside a right-to-left sentence. An empty reason takes the shorter sentence.
        card["revokedNotice"] = n.Reason.empty()
                                    ? l10n::Tf(locale, "plugins.manage.revoked_notice", isolate(n.Version))
                                    : l10n::Tf(locale, "plugins.manage.revoked_notice_reason", isolate(n.Version),
                                               isolate(n.Reason));
        // A zero time becomes an empty string, so the card does not show a date that was never
        // recorded.
        card["revokedAt"] = n.RevokedAt == Time{} ? "" : FormatRFC3339UTC(n.RevokedAt);
      }
    }
    card["processState"] = "";
    // processState is present on each card, while processNotice is added only when a state was
    // found. Readers of the JSON must allow for it to be absent; the same goes for stoppedNotice.
    if (auto it = processes.find(p.ID); it != processes.end()) {
      card["processState"] = it->second.State;
      card["processNotice"] = processNotice(locale, p.TrustLevel, it->second);
    }
    card["stopped"] = false;
    if (auto it = stopped.find(p.ID); it != stopped.end()) {
      card["stopped"] = true;
      card["stoppedNotice"] = stoppedNotice(locale, it->second);
    }
    // Has a value only for the plug-in the tax setup installed by itself, with the market it was
    // for. Such a card explains where it came from and carries its own uninstall question.
    if (auto market = taxAutoInstalledPlugin(ctx, deps, p.ID)) {
      card["autoNote"] = l10n::Tf(locale, "settings.plugins.auto_installed_for",
                                  countryDisplayName(ctx, deps, locale, *market));
      card["uninstallConfirm"] = l10n::Tf(locale, "settings.plugins.uninstall_tax_confirm", p.Name);
    }
    (bundled ? bundled_items : items).push_back(std::move(card));
  }
  // Bundled plug-ins come first, and within each group the order of the database list is kept.
  bundled_items.insert(bundled_items.end(), items.begin(), items.end());
  nlohmann::json texts = nlohmann::json::object();
  // The texts are keyed by the error keys themselves, so the page can turn a key from a plug-in
  // request into a sentence in the user's language.
  for (const char* key : {"plugins.manage.error.replica_use_primary", "plugins.manage.error.revoked",
                          "plugins.manage.error.bundled_no_uninstall", "plugins.install.error.code_refused_appstore",
                          "plugins.manage.error.bundled_trust_fixed", "plugins.manage.error.not_stopped"}) {
    texts[key] = l10n::T(locale, key).str();
  }
  nlohmann::json page = {{"items", bundled_items}, {"q", q}, {"errors", texts}};
  // pluginsJSON is passed as script content. Names and reasons in it come from plug-ins and the
  // marketplace, so the dump goes through scriptSafeJSON before it is wrapped.
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.plugins").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"q", tmpl::Value(q)},
                 {"pluginsJSON", tmpl::Value(tmpl::JS{scriptSafeJSON(page.dump())})}};
  renderShellPage(w, r, "ui/pages/plugins.html", tmpl::Value(std::move(data)));
}

}  // namespace

// The handler holds deps by reference, so deps must outlive the router, and later changes to it
// show in the next request. The route admits anyone signed in; the narrower check is requirePage
// in the handler, which is what turns a cashier away with 403.
void registerPluginsPage(auth::Router& router, const Deps& deps) {
  registerPluginStore(router, deps);
  registerStoppedPluginsChip(router, deps);
  router.Handle("GET /plugins", [&deps](http::ResponseWriter& w, http::Request& r) { pluginsPage(w, r, deps); },
                auth::kSignedInRoute);
}

}  // namespace cv::pages::pluginmgmt
