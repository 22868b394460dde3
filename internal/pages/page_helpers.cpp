/*
 * Finds a user's own display values, with the general settings behind them, and serves two small
 * status-bar answers. Theme and browsing mode both go through personalDisplayValue, which gives
 * nothing unless a signed-in user has the right and a saved value; the two then differ in how they
 * treat a bad value. The disk chip asks a probe held in shared state under a mutex. The routes
 * keep references to the objects passed at registration, which must outlive the router.
 */
#include "internal/pages/page_helpers.h"

#include <mutex>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/identity/user_display_repo.h"
#include "internal/render/render.h"
#include "internal/netreach/netreach.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/themes.h"
#include "internal/paths/paths.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

std::mutex probe_mu;
std::function<Result<diskspace::Usage>(std::string_view)> disk_probe = diskspace::Probe;

// The probe is copied under the lock and run outside it, so a slow volume does not block others
// and a swap cannot destroy the function while it runs.
Result<diskspace::Usage> probeDisk(std::string_view dir) {
  std::function<Result<diskspace::Usage>(std::string_view)> probe;
  {
    std::lock_guard lock(probe_mu);
    probe = disk_probe;
  }
  return probe(dir);
}

bool browsingMode(std::string_view m) {
  return m == "category_tabs" || m == "all_filter_chips" || m == "strip_overflow";
}

}  // namespace

std::optional<std::string> Deps::personalDisplayValue(http::Request& r, std::string_view key) const {
  auto user = auth::FromContext(r);
  if (!user || !Db || !AuthSvc) return std::nullopt;
  if (!canPerform(*this, r, "personal_display")) return std::nullopt;
  // Two layers: v is empty on a read error, *v when nothing is saved; both count as no personal
  // value.
  auto v = identity::UserDisplayRepo().Get(r.context(), *Db, user->ID, key);
  if (!v || !*v) return std::nullopt;
  return **v;
}

std::string Deps::ResolvedTheme(http::Request& r) const {
  if (auto mine = personalDisplayValue(r, "theme"); mine && !TrimSpace(*mine).empty()) {
    if (themeAvailable(r.context(), *this, *mine)) return *mine;
  }
  return CurrentState().Theme;
}

std::string Deps::ResolvedBrowsingMode(http::Request& r) const {
  if (auto mine = personalDisplayValue(r, "sale.browsing_mode")) {
    // Unlike the theme, an unknown saved mode does not fall back to the general setting: "grid"
    // gives "category_tabs" even when CurrentState says "strip_overflow".
    return browsingMode(*mine) ? *mine : "category_tabs";
  }
  return CurrentState().BrowsingMode;
}

std::string diskSpaceDataDir(const Deps& deps) {
  if (deps.Cfg && !deps.Cfg->DBPath.empty()) return paths::Dir(deps.Cfg->DBPath);
  std::string dir = paths::DataDir();
  return dir.empty() ? "./data" : dir;
}

void SetDiskProbeForTest(std::function<Result<diskspace::Usage>(std::string_view)> probe) {
  std::lock_guard lock(probe_mu);
  // An empty function puts the real probe back; stored as it is, it would throw when called.
  disk_probe = probe ? std::move(probe) : std::function<Result<diskspace::Usage>(std::string_view)>(diskspace::Probe);
}

void registerDiskSpaceChip(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/disk-space-chip",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("Cache-Control", "no-store");
        // An empty 200 rather than a refusal, and before the probe runs, so users without the
        // right cost no disk access.
        if (!canPerform(deps, r, "settings")) return w.WriteHeader(200);
        auto usage = probeDisk(diskSpaceDataDir(deps));
        // A failed probe looks the same as enough space: no chip.
        if (!usage || !diskspace::Low(usage->Free, usage->Total)) return w.WriteHeader(200);
        render::RenderPartial("ui/partials/disk_space_chip.html", tmpl::Value(tmpl::Map{}))(w, r);
      },
      {.background = true, .board = auth::Board::kFragment});
}

void registerNetStatus(auth::Router& router, const DeviceServices& devices) {
  router.Handle(
      "GET /ui/net-status",
      [&devices](http::ResponseWriter& w, http::Request&) {
        // Without a monitor the answer is null, not false, so an unknown state is not reported as
        // offline.
        std::optional<bool> up = devices.NetReach ? netreach::Reachable(devices.NetReach->Status()) : std::nullopt;
        w.header().Set("Content-Type", "application/json");
        w.header().Set("Cache-Control", "no-store");
        w.Write(std::string(R"({"data":{"cloud_reachable":)") +
                (!up   ? "null"
                 : *up ? "true"
                       : "false") +
                R"(},"error":null})")
            .Ignore("the client hung up; there is no one left to answer");
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages
