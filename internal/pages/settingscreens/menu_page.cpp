/*
 * Builds the menu screen and the settings page where tiles hidden by layout amendments are listed,
 * restored and hidden again. The menu draws the resolved entries it gets from Deps, while the
 * settings page compares the raw layout amendments with the core entries to say what was changed.
 * An edit goes through the stored set of restored keys and then reloads the menu amendments, so
 * the next render of the menu sees it. The registered handlers hold the router and Deps by
 * reference, so both must outlive the routes.
 */
#include "internal/pages/settingscreens/menu_page.h"

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/render/icons.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/menu_visibility.h"
#include "internal/pages/page_response.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/stored_setting.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::settingscreens {

namespace {

// A null menu snapshot counts as an empty menu, and a null amendments snapshot leaves the entries
// as menuSlotEntries gave them. Both are taken anew on each call, so a reload shows on the next
// request.
std::vector<uislot::Entry> resolvedMenu(const Deps& deps) {
  MenuList menu = deps.MenuSnapshot();
  auto entries = menuSlotEntries(menu ? *menu : std::vector<MenuItem>{});
  if (AmendmentList a = deps.MenuAmendmentsSnapshot()) entries = uislot::Resolve(entries, *a);
  return entries;
}

// A tile must pass three filters in turn: the administration group, the visibility rule, and
// whether the router serves its address. The order of the resolved entries is kept.
void menuPage(const auth::Router& router, http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const Context& ctx = r.context();
  std::string locale = l10n::RequestLocale(r);
  std::string mode = storedSetting(ctx, deps, "display.mode");
  menuVisibility vis(deps, r);
  tmpl::List tiles;
  std::string last_group;
  for (const auto& e : resolvedMenu(deps)) {
    // Administration destinations are reached through "/admin", so that one entry stands for its
    // whole group here.
    if (e.Group == kAdminMenuGroup && e.Key != "/admin") continue;
    if (!vis.visible(e.VisibleIf)) continue;
    // Destinations this build does not serve yet stay off the menu.
    if (!router.Serves(e.Href)) continue;
    // A tile carries a heading just when its group differs from that of the tile shown before it:
    // groups A, A, B, A give the headings A, none, B, A. last_group moves on for shown tiles only.
    // If skipped entries updated it too, a filtered first tile of a group would take the heading
    // away with it.
    std::string heading = !e.Group.empty() && e.Group != last_group ? e.Group : "";
    last_group = e.Group;
    tiles.push_back(tmpl::Map{{"Href", tmpl::Value(e.Href)},
                              {"Label", tmpl::Value(menuLabel(locale, e))},
                              {"IconSVG", tmpl::Value(tmpl::HTML{menuIcon(e)})},
                              {"GroupHeading", tmpl::Value(heading)}});
  }
  tmpl::List langs;
  auto staff = l10n::StaffLocales(storedSetting(ctx, deps, "store.staff_locales"));
  // With a single staff language there is nothing to switch to, so the list stays empty.
  if (staff.size() > 1) {
    for (const auto& l : staff) {
      // Each language under its own name, so a person who cannot read the
      // current one still finds theirs.
      langs.push_back(tmpl::Map{{"Code", tmpl::Value(l)},
                                {"Name", tmpl::Value(l10n::NativeLanguageName(l))},
                                {"Current", tmpl::Value(l == locale)}});
    }
  }
  // Any other mode, an empty value included, leads back to "/".
  std::string back = mode == "backoffice" ? "/?stay=1" : mode == "self_order" ? "/self-order" : "/";
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.menu").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuScreen", tmpl::Value(true)},
                 {"menuItems", menuItemsValue(deps)},
                 {"Tiles", tmpl::Value(std::move(tiles))},
                 {"backToSaleURL", tmpl::Value(back)},
                 {"staffLocales", tmpl::Value(std::move(langs))}};
  renderShellPage(w, r, "ui/pages/menu.html", tmpl::Value(std::move(data)));
}

// The result points into the list CoreMenu() hands out, so it must not be kept longer than that
// list lives. Null means the key is not a core one, and callers have to check for it.
const uislot::Entry* coreEntry(std::string_view key) {
  for (const auto& e : uislot::CoreMenu()) {
    if (e.Key == key) return &e;
  }
  return nullptr;
}

// Falls back to the id when the plug-in is not installed or its name is blank. Trimming is only
// for that test; the name itself is returned as stored.
std::string pluginName(const Deps& deps, const std::string& id) {
  auto p = deps.InstalledPlugin(id);
  return p && !TrimSpace(p->Name).empty() ? p->Name : id;
}

// Decides which keys editRestored accepts. It reads the layout amendments, not the menu's, because
// a restored tile must still count as hidden by its plug-in, or it could not be hidden again.
bool hidesKey(const Deps& deps, std::string_view key) {
  for (const auto& a : deps.LayoutAmendmentsSnapshot()) {
    if (a.Slot == "menu" && a.Hide && a.Key == key) return true;
  }
  return false;
}

// Runs over the layout amendments twice: first to gather the hidden tiles, then to list the
// changes to tiles that nobody hides. Keys without a core entry get no row in either list.
void hiddenTilesPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, "settings")) return;
  std::string locale = l10n::ResolveLocale(w, r);
  auto restored = RestoredMenuKeys(r.context(), deps.Settings.get());
  auto layout = deps.LayoutAmendmentsSnapshot();
  // One row per hidden key, with the names of the plug-ins that hide it, since several may hide
  // the same tile.
  struct hiddenRow {
    std::string key, href, label;
    std::vector<std::string> plugins;
  };
  std::vector<hiddenRow> hidden;
  std::set<std::string, std::less<>> hidden_keys;
  for (const auto& a : layout) {
    if (a.Slot != "menu" || !a.Hide) continue;
    // The set has to be complete before the second pass, so that a tile one plug-in renames and a
    // later one hides is listed as hidden and not as amended too.
    hidden_keys.insert(a.Key);
    auto row = std::find_if(hidden.begin(), hidden.end(), [&](const auto& h) { return h.key == a.Key; });
    if (row != hidden.end()) {
      row->plugins.push_back(pluginName(deps, a.PluginID));
    } else if (const auto* core = coreEntry(a.Key)) {
      hidden.push_back({a.Key, core->Href, core->LabelKey, {pluginName(deps, a.PluginID)}});
    }
  }
  tmpl::List rows;
  for (const auto& h : hidden) {
    std::string names;
    for (const auto& n : h.plugins) names += (names.empty() ? "" : ", ") + n;
    rows.push_back(tmpl::Map{{"Key", tmpl::Value(h.key)}, {"Href", tmpl::Value(h.href)},
                             {"LabelKey", tmpl::Value(h.label)}, {"Plugins", tmpl::Value(names)},
                             {"Restored", tmpl::Value(restored.contains(h.key))}});
  }
  tmpl::List amended;
  for (const auto& a : layout) {
    if (a.Slot != "menu" || a.Hide || hidden_keys.contains(a.Key)) continue;
    const auto* core = coreEntry(a.Key);
    if (!core) continue;
    // Applying this amendment alone to the core entry shows what this plug-in changes by itself.
    // Two plug-ins amending one tile therefore give two rows.
    auto one = uislot::Resolve(std::vector<uislot::Entry>{*core}, std::vector<uislot::Amendment>{a});
    if (one.empty()) continue;
    const auto& e = one.front();
    amended.push_back(tmpl::Map{
        {"Key", tmpl::Value(a.Key)}, {"Href", tmpl::Value(core->Href)}, {"LabelKey", tmpl::Value(e.LabelKey)},
        {"Plugin", tmpl::Value(pluginName(deps, a.PluginID))},
        {"CoreLabelKey", tmpl::Value(a.LabelKey.empty() ? std::string() : core->LabelKey)},
        {"CoreIcon", tmpl::Value(a.Icon.empty() ? std::string() : core->Icon)}, {"Icon", tmpl::Value(a.Icon)},
        {"Reordered", tmpl::Value(a.Order.has_value())}, {"Regrouped", tmpl::Value(!a.Group.empty())},
        {"CoreGroup", tmpl::Value(core->Group)}, {"Group", tmpl::Value(a.Group)}});
  }
  // The code comes from the address, where a user can type whatever they like, so only the codes
  // that editRestored redirects with are let through to the template. A new redirect code there
  // must be added here too, or the page shows no message for it.
  std::string err(r.query().Get("err"));
  static const std::set<std::string_view> shown = {"menulayout.error.unknown_key", "settings.error.main_till_unreachable",
                                                   "settings.error.main_till_refused",
                                                   "settings.error.change_on_main_till"};
  if (!shown.contains(err)) err.clear();
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.hidden_menu_tiles").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"rows", tmpl::Value(std::move(rows))},
                 {"amended", tmpl::Value(std::move(amended))},
                 {"errKey", tmpl::Value(err)}};
  renderShellPage(w, r, "ui/pages/menu_layout.html", tmpl::Value(std::move(data)));
}

// Both buttons end here. The whole key set is read, changed and written back; inserting a key that
// is there or erasing one that is not leaves it as it was, so a repeated click does no harm.
void editRestored(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool restore) {
  if (!requirePage(deps, w, r, "settings")) return;
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string key(TrimSpace(r.post_form().Get("key")));
  if (!hidesKey(deps, key)) return http::Redirect(w, r, "/settings/menu?err=menulayout.error.unknown_key", 303);
  auto keys = RestoredMenuKeys(r.context(), deps.Settings.get());
  if (restore) {
    keys.insert(key);
  } else {
    keys.erase(key);
  }
  auto encoded = EncodeRestoredMenuKeys(keys);
  // requirePage has already checked the right, so the save is handed a finished "allowed" outcome
  // and the session's user as the actor.
  elevationCheck actor{.Outcome = elevationOutcome::kAllowed, .ActorID = getSessionUserID(r)};
  // A failed encoding is turned into a Status, so that it takes the same error path as a failed
  // save.
  Status st = encoded ? saveShopSettings(r.context(), deps, {{"menu.restored_keys", *encoded}}, actor)
                      : Status(Fail(encoded.error()));
  if (!st) {
    if (Is(st.error(), ErrSettingsSync)) {
      std::string code(st.error().code());
      // Sync failures go back to the page as a code: "forbidden" says to change it on the main
      // till, "main_till_unreachable" or no code at all says it could not be reached, and other
      // codes say it refused.
      std::string key_of = code == "forbidden"               ? "settings.error.change_on_main_till"
                           : code == "main_till_unreachable" || code.empty() ? "settings.error.main_till_unreachable"
                                                                             : "settings.error.main_till_refused";
      return http::Redirect(w, r, "/settings/menu?err=" + key_of, 303);
    }
    if (answerPageIfNoSpace(w, r, st.error(), "menu layout")) return;
    logging::L().Errorf("menu layout: save restored keys: {}", st.error());
    return render::RenderError(w, r, 500, "common.error.server");
  }
  // The menu renders from a snapshot, so without this reload the saved change would not show
  // there. It comes after the save because it has to pick up the new keys.
  deps.ReloadMenuAmendments(r.context());
  http::Redirect(w, r, "/settings/menu", 303);
}

}  // namespace

// Returns a translation key or fallback, not the translated text. An entry without a fallback
// keeps its own key even when that key has no translation.
std::string menuLabel(std::string_view locale, const uislot::Entry& e) {
  if (!e.LabelFallback.empty() && !l10n::TExact(locale, e.LabelKey)) return e.LabelFallback;
  return e.LabelKey;
}

// An unknown name gives empty markup and the loop moves on to the next one. The result is empty
// only if "puzzle" gives nothing either.
std::string menuIcon(const uislot::Entry& e) {
  for (const std::string& name : {e.Icon, e.IconFallback, std::string("puzzle")}) {
    if (name.empty()) continue;
    if (std::string svg = render::iconHTML(name); !svg.empty()) return svg;
  }
  return {};
}

// The router is captured as well, because menuPage asks it at request time. Destinations
// registered after this call thus still get their tiles.
void registerMenu(auth::Router& router, const Deps& deps) {
  router.Handle("/menu", [&router, &deps](http::ResponseWriter& w, http::Request& r) { menuPage(router, w, r, deps); },
                auth::kSignedInRoute);
}

// The routes themselves admit whoever is signed in; the "settings" right is checked by requirePage
// inside each handler.
void registerMenuLayoutSettings(auth::Router& router, const Deps& deps) {
  router.Handle("GET /settings/menu", [&deps](http::ResponseWriter& w, http::Request& r) { hiddenTilesPage(w, r, deps); },
                auth::kSignedInRoute);
  router.Handle("POST /api/settings/menu/restore",
                [&deps](http::ResponseWriter& w, http::Request& r) { editRestored(w, r, deps, true); },
                auth::kSignedInRoute);
  router.Handle("POST /api/settings/menu/rehide",
                [&deps](http::ResponseWriter& w, http::Request& r) { editRestored(w, r, deps, false); },
                auth::kSignedInRoute);
}

}  // namespace cv::pages::settingscreens
