// The sales copy's card on the tills page: on the main till the switch and
// how far each till is behind, on another till how its own copy stands.

#include <nlohmann/json.hpp>

#include <map>

#include "internal/auth/router.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/page_response.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/replication/mirror_routes.h"
#include "internal/pages/sync_auth.h"
#include "internal/replication/mirror.h"
#include "internal/salesmirror/repo.h"
#include "platform/http/http.h"

namespace cv::pages::replication {

namespace {

namespace rp = ::cv::replication;

// Maps a copy's state string to the text key the card shows. The `paused:` entries are matched as
// whole strings, so a new pause reason needs its own entry here; until it has one, the lookup in
// salesMirrorCard falls back to the plain off text.
const std::map<std::string, std::string, std::less<>> kStateKeys{
    {"off", "tills.sales_mirror.state.off"},
    {"killed", "tills.sales_mirror.state.off_here"},
    {"needs_tls", "tills.sales_mirror.state.needs_tls"},
    {"on", "tills.sales_mirror.state.up_to_date"},
    {"paused:low_disk", "tills.sales_mirror.state.paused_low_disk"},
    {"paused:budget", "tills.sales_mirror.state.paused_budget"},
    {"paused:version_wait", "tills.sales_mirror.state.needs_update"},
    {"paused:rejected", "tills.sales_mirror.state.paused_rejected"},
    {"main_off", "tills.sales_mirror.state.main_off"},
    {"satellite", "tills.sales_mirror.state.satellite"},
};

// Builds the template's values in two shapes, told apart by `IsMain`: a till with a primary URL
// describes its own copy and returns early, while the main till lists the others. `deps.Db` is
// dereferenced at once and must be set.
tmpl::Value salesMirrorCard(const Context& ctx, const Deps& deps, std::string_view err_key) {
  db::DB& db = *deps.Db;
  const bool on = ::cv::fleet::settingTrim(ctx, db, "sales_mirror.enabled") == "1";
  // Out-of-range settings are pulled to the nearest bound: 7 becomes 31 and 5000 becomes 3660.
  const int64_t days = std::clamp<int64_t>(rp::salesMirrorSettingInt(ctx, db, "sales_mirror.window_days", 400), 31, 3660);
  tmpl::Map m{{"On", on}, {"WindowDays", days}, {"ErrKey", std::string(err_key)}};
  if (!deps.SyncPrimaryURL(ctx).empty()) {
    m["IsMain"] = false;
    std::string state = "off";
    int64_t behind = 0, sales = 0;
    std::string since;
    // Without a running puller the defaults stand: state off, zero sales and an empty date.
    if (auto p = rp::CurrentSalesMirrorPuller()) {
      auto s = p->Status(ctx);
      state = s.state;
      behind = s.lag_records;
      sales = db.QueryRow(ctx, "SELECT COUNT(*) FROM mirror_sales").Get<int64_t>().value_or(0);
      since = db.QueryRow(ctx, "SELECT COALESCE(MIN(local_date), '') FROM mirror_sales").Get<std::string>().value_or("");
    }
    auto it = kStateKeys.find(state);
    std::string key = it == kStateKeys.end() ? "tills.sales_mirror.state.off" : it->second;
    // A copy that is on still reads as catching up while records are outstanding, a resync epoch
    // is set, or it has no epoch yet. In any other state the count is zeroed, so a paused copy
    // shows no number behind.
    if (state == "on") {
      auto st = salesmirror::SalesMirrorRepo(db).State(ctx);
      if (st && (behind > 0 || !st->ResyncEpoch.empty() || st->Epoch.empty())) key = "tills.sales_mirror.state.catching_up";
    } else {
      behind = 0;
    }
    m["State"] = state;
    m["StateKey"] = key;
    m["Behind"] = behind;
    m["Sales"] = sales;
    m["Since"] = since;
    return tmpl::Value(std::move(m));
  }
  m["IsMain"] = true;
  // Killed means the setting is on but the main gate refuses; with the setting off the card says
  // plain off.
  const bool killed = on && !rp::salesMirrorMainGate(ctx, db);
  m["Killed"] = killed;
  m["State"] = std::string(killed ? "killed" : on ? "on" : "off");
  tmpl::List lines;
  if (on && !killed) {
    const std::string epoch = ::cv::fleet::settingTrim(ctx, db, "sales_mirror.epoch");
    const int64_t head = salesmirror::SalesMirrorRepo(db).LogHead(ctx).value_or(0);
    std::map<std::string, int64_t> acked;
    for (const auto& a : salesmirror::SalesMirrorRepo(db).Acks(ctx).value_or(std::vector<salesmirror::MirrorAck>{})) {
      // A position counts only under the current epoch. One from an earlier epoch is dropped, and
      // that till shows as waiting.
      if (a.Epoch == epoch) acked[a.TillID] = a.AckedSeq;
    }
    for (const auto& t : TillsRepo().ListTills(ctx, db).value_or(std::vector<TillRow>{})) {
      if (t.Role == "satellite") continue;
      auto a = acked.find(t.ID);
      lines.push_back(tmpl::Map{{"Name", t.Name},
                                {"Waiting", a == acked.end()},
                                {"Behind", a == acked.end() || a->second >= head ? int64_t{0} : head - a->second}});
    }
  }
  m["Tills"] = std::move(lines);
  return tmpl::Value(std::move(m));
}

}  // namespace

// Renders to text before anything is written, so a template failure can still be answered with a
// 500. A card carrying an error key goes out with status 200 too.
void renderSalesMirrorCard(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view err_key) {
  auto html = renderPartialText(w, r, "ui/partials/tills_sales_mirror.html", "tills_sales_mirror.html",
                                salesMirrorCard(r.context(), deps, err_key));
  if (!html) return http::PlainError(w, html.error().message(), 500);
  writeHTML(w, 200, *html);
}

void registerSalesMirrorUI(auth::Router& router, const Deps& deps) {
  // The handler keeps a pointer to `deps`, which must outlive the router.
  router.Handle("GET /ui/tills/sales-mirror", [d = &deps](http::ResponseWriter& w, http::Request& r) {
    if (!canPerform(*d, r, "sync_management")) {
      w.WriteHeader(403);
      return;
    }
    renderSalesMirrorCard(w, r, *d, "");
  }, auth::kSignedInRoute);
}

}  // namespace cv::pages::replication
