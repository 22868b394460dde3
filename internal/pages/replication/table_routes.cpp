// The main till's table routes: the floor plan with every table's occupancy,
// and the one claim per table the whole shop shares. A claim of a till that
// has gone silent for 120 s gives way, so a crashed till blocks no table.

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/sync_apply.h"
#include "internal/tables/tables_repo.h"
#include "platform/http/http.h"

namespace cv::pages::replication {

// Named apart from the package's other routes: the package builds as one unit.
namespace tablesync {

using nlohmann::json;

// The cap applies twice: route passes it to the router as the body cap, and formRequest sets it
// again on the request itself.
constexpr int64_t kFormCap = 64 * 1024;
// With re-affirmations every 30 s, a till can miss two in a row and its claim is still only 90 s
// old when the next arrives. The floor plan and the claim route subtract the same value, so both
// judge a claim's age alike.
constexpr std::chrono::seconds kClaimLiveness{120};

// Call it after the store has taken the change, so that a till which reads again on the nudge
// finds the new state.
void nudgeTables(const Deps& deps) {
  static const std::vector<std::string> kTables{"tables"};
  deps.NudgeLink(kTables);
}

// A bare return after acceptApplyTill is enough, since a refused till has already been answered
// there.
void list(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!acceptApplyTill(w, r, deps, true)) return;
  auto rows = tables::TablesRepo().ListTablesWithState(r.context(), *deps.Db, clock::Now() - kClaimLiveness);
  if (!rows) {
    logging::L().Errorf("sync tables list: {}", rows.error());
    return writeSyncStoreError(w, rows.error());
  }
  // Starting from an array makes a shop without tables answer with an empty list instead of null.
  json out = json::array();
  for (const auto& s : *rows) {
    const tables::Table& t = s.T;
    out.push_back({{"id", t.ID},          {"label", t.Label},       {"area_zone", t.AreaZone},
                   {"seat_count", t.SeatCount}, {"shape", t.Shape}, {"pos_x", t.PosX},
                   {"pos_y", t.PosY},     {"enabled", t.Enabled},   {"created_at", t.CreatedAt},
                   {"updated_at", t.UpdatedAt}, {"occupied", !s.OccupiedSince.empty()},
                   {"occupied_since", s.OccupiedSince}});
  }
  writeSyncData(w, out);
}

// The calling till, with the form parsed; nothing once refused.
std::optional<fleet::TillRow> formRequest(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto till = acceptApplyTill(w, r, deps, true);
  if (!till) return std::nullopt;
  // The limit has to be in place before ParseForm, which is what reads the body. The till is
  // checked earlier still, so a refused caller's form is not parsed.
  r.LimitBody(kFormCap);
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  return till;
}

// A claim that is not granted is an ordinary answer, sent as claimed false. The error path is for
// a store that failed. The claim is recorded under the ID of the till that was let in, not under a
// form field.
void claim(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto till = formRequest(w, r, deps);
  if (!till) return;
  // Surrounding blanks are cut first, so " t1 " claims t1 and a field of blanks alone is refused
  // as missing.
  std::string table(TrimSpace(r.FormValue("table_id")));
  if (table.empty()) return writeSyncRefusal(w, 400, "table_id required");
  auto claimed = tables::TablesRepo().ClaimTableForTill(r.context(), *deps.Db, table, till->ID,
                                                        clock::Now() - kClaimLiveness);
  if (!claimed) {
    logging::L().Errorf("sync table claim {} from {}: {}", table, till->Name, claimed.error());
    return writeSyncStoreError(w, claimed.error());
  }
  // The 30 s re-affirmations change nothing another till must hear of.
  if (*claimed && r.FormValue("periodic") != "1") nudgeTables(deps);
  writeSyncData(w, json{{"claimed", *claimed}});
}

// The store reports success or failure but not whether a claim was there to free, so each
// successful release nudges the other tills.
void release(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto till = formRequest(w, r, deps);
  if (!till) return;
  std::string table(TrimSpace(r.FormValue("table_id")));
  if (table.empty()) return writeSyncRefusal(w, 400, "table_id required");
  if (auto st = tables::TablesRepo().ReleaseTableClaimForTill(r.context(), *deps.Db, table, till->ID); !st) {
    logging::L().Errorf("sync table release {} from {}: {}", table, till->Name, st.error());
    return writeSyncStoreError(w, st.error());
  }
  nudgeTables(deps);
  writeSyncData(w, json{{"released", true}});
}

// Frees the calling till's claims apart from those it names in repeated keep_table_id fields.
// Without that field the keep list is empty and spares no table.
void releaseAll(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto till = formRequest(w, r, deps);
  if (!till) return;
  std::vector<std::string> keep;
  if (const auto* all = r.form().All("keep_table_id")) {
    for (const auto& v : *all) {
      // Blank entries are dropped: the values " 5 ", "" and "7" give the keep list 5, 7.
      if (std::string t(TrimSpace(v)); !t.empty()) keep.push_back(std::move(t));
    }
  }
  if (auto st = tables::TablesRepo().ReleaseAllTableClaimsForTill(r.context(), *deps.Db, till->ID, keep); !st) {
    logging::L().Errorf("sync table release-all from {}: {}", till->Name, st.error());
    return writeSyncStoreError(w, st.error());
  }
  nudgeTables(deps);
  writeSyncData(w, json{{"released", true}});
}

// The handler holds a pointer to deps, not a copy, so deps must outlive the router.
void route(auth::Router& router, const Deps& deps, std::string_view pattern,
           void (*h)(http::ResponseWriter&, http::Request&, const Deps&)) {
  router.Handle(pattern, [d = &deps, h](http::ResponseWriter& w, http::Request& r) { h(w, r, *d); },
                auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kFormCap});
}

}  // namespace tablesync

using tablesync::route;

void registerSyncTables(auth::Router& router, const Deps& deps) { route(router, deps, "GET /api/sync/tables", tablesync::list); }

// These three change claims and read their input from a form body, so they are registered as POST,
// apart from the floor plan's GET.
void registerSyncTablesClaim(auth::Router& router, const Deps& deps) {
  route(router, deps, "POST /api/sync/tables/claim", tablesync::claim);
  route(router, deps, "POST /api/sync/tables/release", tablesync::release);
  route(router, deps, "POST /api/sync/tables/release-all", tablesync::releaseAll);
}

}  // namespace cv::pages::replication
