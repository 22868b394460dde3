#pragma once
// The record of shared dependencies that every page handler, route family
// and page-level task is given: what most screen families use, or the
// shell's menu and rail themselves. What only a few families use is in a
// record of its own that the start hands only to the families and tasks
// that declare it (DeviceServices: the reachability monitors, the print
// queue probe and the shell's window channel; PluginServices: the plug-in
// management and its neighbours; FleetServices: the links to other tills
// and paired devices; SaleServices: the order-status changes, the sale
// screen's tile grid, the fiscal sale gate and signing plug-in, the
// payment plug-ins' bus, the card readers, the phone card reader service
// and the self-order table sessions); this record neither holds nor points
// to one. The baskets' and the receipts' synchronous asks of the plug-ins
// (tax rates, charge policy, receipt policy) go to the process's plug-in
// bus over Db (shared_bus_asks.h), not through a member here. The start
// fills it before any route or task exists; fields without a lock named
// here never change afterwards. Two pieces of state change at run time,
// each behind its own readers-writer lock, never held together: the shop's
// runtime state (StateMu) and the menu with the plug-ins' slot amendments
// (PluginMu). Lists handed out are never changed in place: a reload
// replaces them whole.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pages/menu.h"
#include "internal/pages/person_proof.h"
#include "internal/pages/plugin_themes.h"
#include "internal/pages/route_index.h"
#include "internal/pages/runtime_state.h"
#include "internal/pages/till_links.h"
#include "internal/pages/wake_channel.h"
#include "internal/pages/window_controller.h"
#include "internal/plugins/manager.h"
#include "internal/plugins/menu_plugin.h"
#include "internal/pos/pending_tender.h"
#include "internal/tasks/group.h"
#include "internal/uislot/slot.h"

namespace cv {
}
namespace cv::config {
struct Config;
}
namespace cv::db {
class DB;
}
namespace cv::keptfigures {
class KeptFigures;
}
namespace cv::settings {
class Store;
}
namespace cv::auth {
class Service;
}
namespace cv::pos {
class Service;
struct Config;
}  // namespace cv::pos
namespace cv::tilllink {
class Client;
}
namespace cv::cloudlink {
class Client;
}
namespace cv::fleet {
class PrimaryWatch;
}
namespace cv::http {
class Request;
}
namespace cv::tmpl {
class Value;
}
namespace cv::tilegrid {
class ButtonStore;
class SellScreenCache;
}  // namespace cv::tilegrid

namespace cv::pages {

struct PluginServices;

// The pending plug-in updates the status bar and the plug-ins page show.
struct PendingUpdateStatus {
  int Count = 0;
  bool LanguagePending = false;
  std::string MainTillURL;
};

using AmendmentList = std::shared_ptr<const std::vector<uislot::Amendment>>;
using MenuList = std::shared_ptr<const std::vector<MenuItem>>;

struct Deps {
  mutable std::shared_mutex StateMu;   // guards State
  mutable std::shared_mutex PluginMu;  // guards Menu, the amendment lists and reloads through this record

  const config::Config* Cfg = nullptr;
  std::shared_ptr<plugins::Manager> Pm;  // may be absent
  std::shared_ptr<db::DB> Db;
  std::shared_ptr<settings::Store> Settings;  // may be absent

  mutable RuntimeState State;  // StateMu
  std::vector<MenuItem> BaseMenuItems;
  mutable MenuList Menu;                      // PluginMu
  mutable AmendmentList MenuAmendments;       // PluginMu: slot "menu", without hides the operator undid
  mutable AmendmentList ItemsAmendments;      // PluginMu: slot "items"
  mutable AmendmentList RailAmendments;       // PluginMu: slot "rail"
  mutable AmendmentList SettingsAmendments;   // PluginMu: slot "settings"

  std::shared_ptr<pos::Service> Engine;       // the register basket; locks itself
  std::shared_ptr<pos::Service> KioskEngine;  // the kiosk basket; the table sessions' are SaleServices'

  std::shared_ptr<auth::Service> AuthSvc;     // the process's one
  // Set by the start; a record without one (tests, tools) acts on no window.
  std::shared_ptr<WindowController> WindowCtl = std::make_shared<NoopWindowController>();

  // Wakes the cloud sync to send and fetch now instead of at its next tick.
  // On the record because the catalogue kick that wraps the whole router
  // wakes it after every successful catalogue write, and the shell's sale
  // support after every stored sale, as do the cloud screens, the set-up and
  // the directives' own follow-ups.
  std::shared_ptr<WakeChannel> CloudSyncNow;
  // The proofs the main till handed this till for the people signed in here.
  // On the record because the shell's sign-in through the main till and its
  // proof checks (person_proof.h) keep them for the staff, settings and
  // fleet screens.
  std::shared_ptr<personProofs> PersonProofs = std::make_shared<personProofs>();
  // Asynchronous receipt, kitchen and invoice work, drained at stop.
  mutable tasks::Group AsyncWork;  // started from handlers that hold the record const
  // Done when the server stops (the start's service context; never in
  // tests). For the work a request begins that must go on when its client
  // leaves, yet stop at a step's end when the server does: an import's
  // commit.
  Context Service;

  // Whether a link opens a page a route of its own serves (the start's
  // router). On the record because the shell's menu and the rail ask it, and
  // so do the screens that link to another family's page. Absent (tests of
  // one screen): the menu keeps every link, a screen's own links stay off.
  std::shared_ptr<const RouteIndex> Routes;
  // This till's links to the other tills (the start's, over Link, LinkClient
  // and the main-till contact). On the record because its own NudgeLink
  // announces through it, and the screens that lock shop-wide edits while the
  // main till is out of reach ask it. Absent in tests that open no link:
  // nothing is announced and no main till is linked.
  std::shared_ptr<const TillLinks> Links;
  // The plug-in store's active theme entries (NewInstalledPluginThemes, made
  // by the start). On the record because every page's theme (ResolvedTheme)
  // asks whether the chosen one is still available, besides the shell's
  // theme list and the "/themes/" route. Absent (tests of other screens):
  // the built-in themes alone.
  std::shared_ptr<const PluginThemeSource> PluginThemes;
  // The main till's realtime link to the cloud; absent in tests that run
  // none. On the record because every stored sale and refund is published
  // through it (publishCloudLinkSale, from the checkout, the refunds and the
  // replication).
  std::shared_ptr<cloudlink::Client> CloudLink;
  // An additional till's end of the link to its main till; absent in tests
  // that dial none. On the record because the shell's main-till contact
  // record redials and reads it (main_till_contact.h, link_status.h).
  std::shared_ptr<tilllink::Client> LinkClient;
  // The count of failed contacts with the main till, its search when it
  // moved, and the proof of a new key. On the record because the shell's
  // record of each exchange with the main till (reportMainExchange, asked by
  // the catalogue, settings and replication write-throughs) counts through
  // it. Absent in tests of other screens.
  std::shared_ptr<::cv::fleet::PrimaryWatch> PrimaryWatch;

  // --- Runtime state (StateMu) ------------------------------------------------
  RuntimeState CurrentState() const;
  // Stores s without its change markers.
  void SetState(RuntimeState s) const;
  // Runs change on the shared state under the lock (it must not call back into
  // these operations) and answers a copy of the result.
  RuntimeState UpdateState(const std::function<void(RuntimeState&)>& change) const;

  // --- Menu and plug-ins (PluginMu) -------------------------------------------
  MenuList MenuSnapshot() const;
  AmendmentList MenuAmendmentsSnapshot() const;
  AmendmentList ItemsAmendmentsSnapshot() const;
  AmendmentList RailAmendmentsSnapshot() const;
  AmendmentList SettingsAmendmentsSnapshot() const;
  // Every layout amendment of the manager, unfiltered; empty without one.
  std::vector<uislot::Amendment> LayoutAmendmentsSnapshot() const;
  std::optional<plugins::InstalledPlugin> InstalledPlugin(std::string_view id) const;
  std::optional<plugins::MenuPlugin> MenuPluginByKey(std::string_view key) const;
  // Reloads the manager and rebuilds the menu and the four lists (also when
  // the reload failed); announces "plugins" and refreshes the pending updates
  // through plugins.
  Status ReloadPlugins(const Context& ctx, const PluginServices& plugins) const;
  // Publishes the names of the plug-ins' tenders for receipts, the journal
  // and the refund page (render::InitTenderNames); a failed read keeps the
  // names published before.
  void PublishTenderNames(const Context& ctx) const;
  // Rebuilds the menu amendments alone, after the restored keys changed.
  void ReloadMenuAmendments(const Context& ctx) const;
  // Builds the menu and lists at start (no lock: nothing else runs yet).
  void buildMenus(const Context& ctx);

  // --- Other tills ------------------------------------------------------------
  // The main till's base URL ("sync.primary_url", trimmed) when this till
  // follows one; empty on a main or single till, without a settings store and
  // when the setting cannot be read.
  std::string SyncPrimaryURL(const Context& ctx) const;
  // Whether this till follows a main till: the one answer every rule that
  // must ask the main till first reads. A till that follows one but holds
  // no bearer for it (no SyncTarget) cannot prove itself to it, and refuses
  // what only the main till can decide.
  bool FollowsMainTill(const Context& ctx) const { return !SyncPrimaryURL(ctx).empty(); }
  struct SyncPeer {
    std::string url;  // without a trailing "/"
    std::string bearer;
  };
  // The main till and this till's bearer for it; none unless both are set.
  std::optional<SyncPeer> SyncTarget(const Context& ctx) const;
  // Tells the linked tills that the tables changed; "held_sales" among them
  // moves the held-sales generation on once.
  void NudgeLink(std::span<const std::string> tables) const;
  int64_t HeldGeneration() const { return heldGen.load(); }
  // The last contact with the main till since start; zero when none.
  Time MainContact() const { return Time(Time::duration(mainContact.load())); }
  void SetMainContact(Time t) const { mainContact.store(t.time_since_epoch().count()); }
  // Held sales changed here without a write the linked tills must hear of.
  void HeldChanged() const { heldGen.fetch_add(1); }

  // --- Shared caches ----------------------------------------------------------
  // The sale screen's fragment cache: 4 MiB, 64 entries, 300 s, emptied
  // below 64 MiB of available memory; made on first use.
  std::shared_ptr<tilegrid::SellScreenCache> SellScreenCache() const;
  // The reports' dearest figures kept between requests, refreshed on
  // AsyncWork; made on first use.
  std::shared_ptr<keptfigures::KeptFigures> KeptFigures() const;

  // --- The signed-in user's display -------------------------------------------
  // The user's own value of "theme" or "sale.browsing_mode", when the user's
  // role may keep one ("personal_display") and one is stored.
  std::optional<std::string> personalDisplayValue(http::Request& r, std::string_view key) const;
  // The personal theme while it is still available, else the shop's.
  std::string ResolvedTheme(http::Request& r) const;
  // The personal browsing mode ("category_tabs" when not a mode), else the shop's.
  std::string ResolvedBrowsingMode(http::Request& r) const;

 private:
  void rebuildAmendments(const std::set<std::string, std::less<>>& restored, bool menu_only) const;

  mutable std::atomic<int64_t> heldGen{0};
  mutable std::atomic<int64_t> mainContact{0};
  mutable std::once_flag sellCacheOnce;
  mutable std::shared_ptr<tilegrid::SellScreenCache> sellCache;
  mutable std::once_flag keptOnce;
  mutable std::shared_ptr<keptfigures::KeptFigures> kept;
};

// The process's pending update status (replaced whole by each refresh).
PendingUpdateStatus CurrentPendingUpdates();
void PublishPendingUpdates(PendingUpdateStatus s);

}  // namespace cv::pages
