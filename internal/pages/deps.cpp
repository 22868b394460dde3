/*
 * Answers for the state every page shares: the runtime state, the menu with the plug-ins'
 * amendments, the main till's address, and the pending updates. Reads take a shared lock and hand
 * out a copy or a shared pointer to a const list, so a render works on after the lock is gone. A
 * plug-in reload runs the other way: under the exclusive lock it reloads the manager and rebuilds
 * menu and lists, then, unlocked, publishes tender names, announces to the linked tills and
 * recounts the pending updates.
 */
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"

#include "internal/tilegrid/sell_screen_cache.h"

#include "internal/base/text.h"
#include "internal/keptfigures/kept_figures.h"
#include "internal/logging/logger.h"
#include "internal/render/funcs.h"
#include "internal/render/shell.h"
#include "internal/sales/payment_methods_repo.h"
#include "internal/settings/store.h"

namespace cv::pages {

namespace {

AmendmentList emptyList() {
  // One empty list serves every caller, so a snapshot taken before the first build can be
  // dereferenced without a null check.
  static const AmendmentList empty = std::make_shared<const std::vector<uislot::Amendment>>();
  return empty;
}

}  // namespace

// Kept where templates read it, so a render asks no one.
PendingUpdateStatus CurrentPendingUpdates() {
  render::PendingPluginUpdates p = render::CurrentPendingPluginUpdates();
  return {.Count = static_cast<int>(p.count), .LanguagePending = p.language_pending, .MainTillURL = p.main_till_url};
}
void PublishPendingUpdates(PendingUpdateStatus s) {
  // A count of zero or less also drops the language flag, so the flag never stands beside an empty
  // count; the main till's address survives.
  if (s.Count <= 0) s = {.MainTillURL = std::move(s.MainTillURL)};
  render::PublishPendingPluginUpdates(
      {.count = s.Count, .language_pending = s.LanguagePending, .main_till_url = std::move(s.MainTillURL)});
}

RuntimeState Deps::CurrentState() const {
  std::shared_lock lock(StateMu);
  return State;
}

void Deps::SetState(RuntimeState s) const {
  // s is this call's own copy, so its markers go before the lock is taken and no reader can see
  // them.
  s.ClearChangeMarkers();
  std::unique_lock lock(StateMu);
  State = std::move(s);
}

RuntimeState Deps::UpdateState(const std::function<void(RuntimeState&)>& change) const {
  std::unique_lock lock(StateMu);
  change(State);
  // change worked on the shared state itself, so the markers it set must go before the lock is
  // released, and before the copy is made.
  State.ClearChangeMarkers();
  return State;
}

MenuList Deps::MenuSnapshot() const {
  std::shared_lock lock(PluginMu);
  // Until a menu is built, the base entries stand in, copied into a fresh list on each call.
  return Menu ? Menu : std::make_shared<const std::vector<MenuItem>>(BaseMenuItems);
}

// Name is both the member read and the start of the method's name: MenuAmendments yields
// MenuAmendmentsSnapshot().
#define CV_SNAPSHOT(Name)                            \
  AmendmentList Deps::Name##Snapshot() const {       \
    std::shared_lock lock(PluginMu);                 \
    return Name ? Name : emptyList();                \
  }
CV_SNAPSHOT(MenuAmendments)
CV_SNAPSHOT(ItemsAmendments)
CV_SNAPSHOT(RailAmendments)
CV_SNAPSHOT(SettingsAmendments)
#undef CV_SNAPSHOT

std::vector<uislot::Amendment> Deps::LayoutAmendmentsSnapshot() const {
  if (!Pm) return {};
  std::shared_lock lock(PluginMu);
  return Pm->LayoutAmendments();
}

std::optional<plugins::InstalledPlugin> Deps::InstalledPlugin(std::string_view id) const {
  if (!Pm) return std::nullopt;
  std::shared_lock lock(PluginMu);
  for (plugins::InstalledPlugin& p : Pm->Installed()) {
    if (p.ID == id) return std::move(p);
  }
  return std::nullopt;
}

std::optional<plugins::MenuPlugin> Deps::MenuPluginByKey(std::string_view key) const {
  if (!Pm) return std::nullopt;
  std::shared_lock lock(PluginMu);
  for (plugins::MenuPlugin& p : Pm->MenuPlugins()) {
    if (p.Key == key) return std::move(p);
  }
  return std::nullopt;
}

// Each amendment goes into at most one list by its slot; a hiding menu
// amendment the operator undid is dropped. Callers hold PluginMu for writing
// (or run before anything else does).
void Deps::rebuildAmendments(const std::set<std::string, std::less<>>& restored, bool menu_only) const {
  // A slot other than these four matches no branch below, and its amendment is left out.
  std::vector<uislot::Amendment> menu, items, rail, settings;
  if (Pm) {
    for (uislot::Amendment& a : Pm->LayoutAmendments()) {
      if (a.Slot == "menu") {
        // Only hiding amendments are dropped: with "loyalty" restored, one that hides it goes,
        // while one for the same key that doesn't hide stays.
        if (!(a.Hide && restored.contains(a.Key))) menu.push_back(std::move(a));
      } else if (a.Slot == "items") {
        items.push_back(std::move(a));
      } else if (a.Slot == "rail") {
        rail.push_back(std::move(a));
      } else if (a.Slot == "settings") {
        settings.push_back(std::move(a));
      }
    }
  }
  auto share = [](std::vector<uislot::Amendment> v) {
    return std::make_shared<const std::vector<uislot::Amendment>>(std::move(v));
  };
  MenuAmendments = share(std::move(menu));
  // Returning here leaves the other three lists as the last full build made them.
  if (menu_only) return;
  ItemsAmendments = share(std::move(items));
  RailAmendments = share(std::move(rail));
  SettingsAmendments = share(std::move(settings));
}

// Pm, Settings and BaseMenuItems must be set before this runs, since the menu and the lists are
// derived from them.
void Deps::buildMenus(const Context& ctx) {
  Menu = std::make_shared<const std::vector<MenuItem>>(BuildMenu(BaseMenuItems, Pm.get()));
  rebuildAmendments(RestoredMenuKeys(ctx, Settings.get()), false);
}

void Deps::PublishTenderNames(const Context& ctx) const {
  if (!Db) return;
  auto names = sales::PaymentMethodsRepo().PluginTenderNames(ctx, *Db);
  if (!names) {
    logging::L().Warnf("tender names: {}", names.error());
    return;
  }
  render::InitTenderNames(std::move(*names));
}

Status Deps::ReloadPlugins(const Context& ctx, const PluginServices& plugins) const {
  static const std::vector<std::string> kPlugins = {"plugins"};
  if (!Pm) {
    // Without a manager there is nothing to rebuild, yet the linked tills are still told and the
    // update count is still refreshed.
    NudgeLink(kPlugins);
    RefreshPendingUpdates(ctx, *this, plugins);
    return Ok();
  }
  Status reloaded = Ok();
  {
    // Held from the reload to the last list, so a waiting reader gets in only once menu and lists
    // match the manager. The mutex is not recursive: nothing called in this block may take a
    // snapshot of this record.
    std::unique_lock lock(PluginMu);
    reloaded = Pm->Reload(ctx);
    Menu = std::make_shared<const std::vector<MenuItem>>(BuildMenu(BaseMenuItems, Pm.get()));
    rebuildAmendments(RestoredMenuKeys(ctx, Settings.get()), false);
  }
  // The reload mirrored the plug-ins' payment entries into the tenders.
  PublishTenderNames(ctx);
  NudgeLink(kPlugins);
  RefreshPendingUpdates(ctx, *this, plugins);
  return reloaded;
}

void Deps::ReloadMenuAmendments(const Context& ctx) const {
  std::unique_lock lock(PluginMu);
  rebuildAmendments(RestoredMenuKeys(ctx, Settings.get()), true);
}

std::string Deps::SyncPrimaryURL(const Context& ctx) const {
  if (!Settings) return {};
  auto v = Settings->Get(ctx, "sync.primary_url");
  // Two cases end here: the read failed, or the setting was never stored.
  if (!v || !*v) return {};
  return std::string(TrimSpace(**v));
}

std::optional<Deps::SyncPeer> Deps::SyncTarget(const Context& ctx) const {
  std::string url = SyncPrimaryURL(ctx);
  if (url.empty() || !Settings) return std::nullopt;
  auto bearer = Settings->Get(ctx, "sync.bearer");
  if (!bearer || !*bearer) return std::nullopt;
  std::string_view b = TrimSpace(**bearer);
  if (b.empty()) return std::nullopt;
  if (url.ends_with('/')) url.pop_back();
  return SyncPeer{std::move(url), std::string(b)};
}

void Deps::NudgeLink(std::span<const std::string> tables) const {
  for (const std::string& t : tables) {
    if (t == "held_sales") {
      heldGen.fetch_add(1);
      // Stopping at the first match keeps a repeated "held_sales" from counting twice; the full
      // list is still announced below.
      break;
    }
  }
  if (Links) Links->Announce(tables);
}

std::shared_ptr<tilegrid::SellScreenCache> Deps::SellScreenCache() const {
  // Concurrent first callers wait here until one has made the cache; afterwards the pointer is not
  // written again, so reading it needs no lock.
  std::call_once(sellCacheOnce,
                 [this] { sellCache = std::make_shared<tilegrid::SellScreenCache>(tilegrid::DefaultSellScreenCacheOptions()); });
  return sellCache;
}

std::shared_ptr<keptfigures::KeptFigures> Deps::KeptFigures() const {
  std::call_once(keptOnce, [this] {
    // The callback holds a bare pointer to this record, so the kept figures must not start work
    // after the record is gone.
    kept = std::make_shared<keptfigures::KeptFigures>(
        [this](std::string name, std::function<void()> body) { AsyncWork.Go(std::move(name), std::move(body)); });
  });
  return kept;
}

void RefreshPendingUpdates(const Context& ctx, const Deps& deps, const PluginServices& plugins) {
  // Standard exceptions end here, so a failing check cannot cost ReloadPlugins its own result.
  try {
    if (!plugins.Plugins || !plugins.Plugins->ChecksUpdates() || !deps.Db) return;
    std::string main_till = deps.SyncPrimaryURL(ctx);
    auto updates = plugins.Plugins->PendingUpdates(ctx);
    if (!updates) {
      logging::L().Warnf("[RefreshPendingUpdates] check failed: {}", updates.error());
      return;
    }
    PendingUpdateStatus next{.MainTillURL = main_till};
    for (const PendingUpdate& u : *updates) {
      bool language = u.CanonicalType == "language";
      // A main till's language packs come with the program; an additional till follows its main till's.
      if (language && main_till.empty()) continue;
      // With one language pack and one tax plug-in pending, a till without a main till counts 1
      // and no language; one that follows a main till counts 2 with the language flag set.
      ++next.Count;
      next.LanguagePending = next.LanguagePending || language;
    }
    // Published once, after the whole count, and also when it is zero, which clears an earlier
    // notice.
    PublishPendingUpdates(std::move(next));
  } catch (const std::exception& e) {
    logging::L().Errorf("[RefreshPendingUpdates] recovered from panic: {}", e.what());
  }
}

}  // namespace cv::pages
