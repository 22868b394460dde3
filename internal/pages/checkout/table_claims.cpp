/*
 * Keeps table claims agreed between this till and the main till. Claims, releases and the table
 * list go through askMain, whose empty result means that no main till decided, and the local
 * database then stands by itself. A background task runs tableClaimReaffirmTick each period, which
 * gives back stale claims and then claims the tables of this till's held orders again through
 * claimTableWriteThrough. The claims live in the database; the changing state kept in memory is
 * just the record of outcomes already told to diagnostics.
 */
#include "internal/pages/checkout/table_claims.h"

#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/test_switches.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/diagnostics/session.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/checkout/held_sale_proxy.h"
#include "internal/pages/deps.h"
#include "internal/pos/service.h"
#include "internal/pages/sync_apply.h"
#include "internal/tasks/group.h"
#include "platform/http/http.h"

namespace cv::pages::checkout {

namespace {

using nlohmann::json;

// A till counts as live when it was heard from within this time.
constexpr std::chrono::seconds kClaimLiveness{120};
constexpr std::chrono::milliseconds kClaimWait{800};
// Has to stay well below kClaimLiveness: at 30 s against 120 s a till can lose a few rounds before
// its claims may give way to another's.
constexpr std::chrono::seconds kReaffirmPeriod{30};

void nudgeTables(const Deps& deps) {
  static const std::vector<std::string> kTables{"tables"};
  deps.NudgeLink(kTables);
}

// The "data" of the main till's 200 answer; nothing when there is no main
// till or no usable answer (then the local claim stands in).
std::optional<json> askMain(const Context& ctx, const Deps& deps, std::string_view method, std::string_view op,
                            std::string form) {
  if (!deps.SyncTarget(ctx)) return std::nullopt;
  std::string path = op.empty() ? "/api/sync/tables" : "/api/sync/tables/" + std::string(op);
  auto resp = callMainTill(ctx, deps, method, path, std::move(form), kClaimWait, "application/x-www-form-urlencoded");
  if (!resp) {
    logging::L().Debugf("table claim proxy: primary unreachable on {} ({}) — using local claim", op, resp.error());
    return std::nullopt;
  }
  if (resp->status != 200) {
    logging::L().Debugf("table claim proxy: primary answered {} {} on {} — using local claim", resp->status,
                        http::StatusText(resp->status), op);
    return std::nullopt;
  }
  json env = json::parse(resp->body, nullptr, false);
  if (!env.is_object() || !env.contains("data")) {
    logging::L().Debugf("table claim proxy: malformed primary response on {} — using local claim", op);
    return std::nullopt;
  }
  // The value may be of any JSON type, even null, so callers that use it test its shape first.
  return env["data"];
}

// What a support session sees of a claim. A re-affirm repeats every 30 s,
// so each table's periodic outcome is recorded once per session until it
// (or the road it took) changes.
void emitTableClaim(std::string_view table_id, const Result<bool>& claimed, std::string_view via, bool periodic) {
  auto session = diagnostics::CurrentSession();
  if (!session) return;
  std::string outcome = !claimed ? "error" : *claimed ? "claimed" : "refused";
  if (periodic) {
    static std::mutex mu;
    static std::map<std::string, std::string, std::less<>> last;  // table -> session, outcome, via
    // The session id is part of the remembered text, so a new session hears each table's state
    // again. Within one session, claimed by "primary" twice in a row is recorded once, and a later
    // "local" is recorded as a change.
    std::string seen = session->ID + '\n' + outcome + '\n' + std::string(via);
    std::lock_guard lock(mu);
    auto [it, fresh] = last.try_emplace(std::string(table_id), seen);
    if (!fresh && it->second == seen) return;
    it->second = std::move(seen);
  }
  diagnostics::Emit(diagnostics::TableAssignment{
      .TableID = std::string(table_id), .Action = "claim", .Outcome = std::move(outcome), .Via = std::string(via)});
}

std::string formOf(std::initializer_list<std::pair<std::string, std::string>> fields) {
  http::Values v;
  for (const auto& [k, val] : fields) v.Add(k, val);
  return v.Encode();
}

}  // namespace

Result<bool> claimTableWriteThrough(const Context& ctx, const Deps& deps, std::string_view table_id, bool periodic) {
  tables::TablesRepo repo;
  std::string form = periodic ? formOf({{"table_id", std::string(table_id)}, {"periodic", "1"}})
                              : formOf({{"table_id", std::string(table_id)}});
  auto data = askMain(ctx, deps, "POST", "claim", std::move(form));
  Result<bool> out = false;
  // An answer from the main till is final, a refusal included: the local claim is not tried then,
  // or two tills could end up holding one table.
  if (data && data->is_object()) {
    bool granted = data->value("claimed", false) == true;
    if (granted) {
      // A failed copy does not undo the grant, since the main till has already given this till the
      // table.
      if (auto mirrored = repo.ClaimTable(ctx, *deps.Db, table_id); !mirrored) {
        logging::L().Debugf("table claim proxy: local mirror of primary-granted claim {} failed: {}", table_id,
                            mirrored.error());
      }
    }
    out = granted;
    emitTableClaim(table_id, out, "primary", periodic);
  } else {
    // Claims of tills silent since the cutoff may be replaced: at 12:00:00 the cutoff is 11:58:00.
    out = repo.ClaimTableForTill(ctx, *deps.Db, table_id, "", clock::Now() - kClaimLiveness);
    if (!out) {
      logging::L().Debugf("table claim: local reconciling claim of {} failed ({}) — using the plain local claim",
                          table_id, out.error());
      out = repo.ClaimTable(ctx, *deps.Db, table_id);
    }
    emitTableClaim(table_id, out, "local", periodic);
  }
  // Re-affirmations come every round for each held table and would otherwise nudge the link though
  // nothing changed.
  if (!periodic) nudgeTables(deps);
  return out;
}

bool releaseTableClaimWriteThrough(const Context& ctx, const Deps& deps, std::string_view table_id) {
  if (table_id.empty()) return false;
  // The answer decides just the return value; the local release is tried either way, so the table
  // can be freed here even with the main till away.
  bool answered = askMain(ctx, deps, "POST", "release", formOf({{"table_id", std::string(table_id)}})).has_value();
  if (auto st = tables::TablesRepo().ReleaseTableClaim(ctx, *deps.Db, table_id); !st) {
    logging::L().Errorf("table claim: release {} failed: {}", table_id, st.error());
  }
  nudgeTables(deps);
  return answered;
}

bool releaseAllTableClaimsOnPrimary(const Context& ctx, const Deps& deps, std::span<const std::string> keep) {
  http::Values v;
  // A repeated field carries the list: keeping T1 and T2 sends keep_table_id=T1&keep_table_id=T2.
  // The local claims are not touched.
  for (const auto& t : keep) v.Add("keep_table_id", t);
  return askMain(ctx, deps, "POST", "release-all", v.Encode()).has_value();
}

Result<std::vector<tables::TableWithState>> tablesWithStateForDisplay(const Context& ctx, const Deps& deps,
                                                                       Time online_since) {
  auto local = tables::TablesRepo().ListTablesWithState(ctx, *deps.Db, online_since);
  if (!local) return local;
  auto data = askMain(ctx, deps, "GET", "", "");
  if (!data || !data->is_array()) return local;
  std::map<std::string, std::string, std::less<>> occupied;
  for (const json& row : *data) {
    if (row.is_object() && row.value("occupied", false) == true && row.value("id", json()).is_string()) {
      occupied[row["id"].get<std::string>()] = row.value("occupied_since", json()).is_string()
                                                   ? row["occupied_since"].get<std::string>()
                                                   : std::string();
    }
  }
  // The main till can add occupancy but never clear it: a table it calls free stays as the local
  // database has it, and tables unknown here are ignored.
  for (auto& s : *local) {
    auto it = occupied.find(s.T.ID);
    if (it == occupied.end()) continue;
    s.Occupied = true;
    // The earlier start wins, compared as text, which is time order just while both sides write
    // the same format and zone: local 12:25 against the main till's 12:10 gives 12:10.
    if (s.OccupiedSince.empty() || (!it->second.empty() && it->second < s.OccupiedSince)) s.OccupiedSince = it->second;
  }
  return local;
}

void reaffirmHeldOrderTableClaims(const Context& ctx, const Deps& deps, std::span<const heldsales::HeldSale> held,
                                  std::string_view prefix, bool verbose) {
  for (const auto& h : held) {
    if (h.TableID.empty()) continue;
    auto c = claimTableWriteThrough(ctx, deps, h.TableID, true);
    if (c && *c) continue;
    // A refusal means another till has the table, which is expected now and then and stays quiet
    // unless verbose; a claim that failed with an error is logged as one in either case.
    if (c && !verbose) {
      logging::L().Debugf("{}: held order {}'s table {} is currently held by a different, live till — will retry "
                          "next tick", prefix, h.ID, h.TableID);
      continue;
    }
    logging::L().Errorf("{} held order {}'s table {}: claimed={} err={}", prefix, h.ID, h.TableID, c.value_or(false),
                        c ? std::string("<nil>") : c.error().message());
  }
}

void releaseStaleTableClaims(const Context& ctx, const Deps& deps, std::span<const heldsales::HeldSale> held) {
  std::set<std::string, std::less<>> kept;
  for (const auto& h : held) kept.insert(h.TableID);
  if (deps.Engine) kept.insert(deps.Engine->TableID());
  tables::TablesRepo repo;
  // The age limit spares a fresh claim whose basket or order came after the lists above were read;
  // it is judged in a later round.
  auto mine = repo.LocalClaimsBefore(ctx, *deps.Db, clock::Now() - SyncInterval(kReaffirmPeriod));
  if (!mine) return logging::L().Errorf("periodic re-affirm: {}", mine.error());
  for (const auto& table : *mine) {
    if (kept.contains(table)) continue;
    // The main till lets go first: meanwhile the claim here still keeps
    // this till's own baskets off the table.
    (void)askMain(ctx, deps, "POST", "release", formOf({{"table_id", table}}));
    if (auto st = repo.ReleaseTableClaim(ctx, *deps.Db, table); !st) {
      logging::L().Errorf("periodic re-affirm: release {}: {}", table, st.error());
      continue;
    }
    logging::L().Infof("periodic re-affirm: table {} released, no order or basket of this till holds it", table);
  }
}

void tableClaimReaffirmTick(const Context& ctx, const Deps& deps) {
  heldsales::HeldSalesRepo store;
  // Fetching the shop's list drops this till's copies of the orders taken
  // and sold on another till meanwhile: those are neither claimed again here
  // nor keep their tables.
  if (auto shop = heldSalesForDisplay(ctx, deps, store); !shop) {
    return logging::L().Errorf("periodic re-affirm: list held sales: {}", shop.error());
  }
  // Only this till's own orders (those parked here, and on the main till the
  // shop's, which it keeps) hold its claims. An order another till parked
  // is that till's to claim: claimed here it would, whenever the main till
  // missed the call, leave this till a claim of its own that no order of
  // its own keeps.
  auto own = store.List(ctx, *deps.Db);
  // Going on without the list would make the held orders' tables look stale and release them, so
  // the tick stops here.
  if (!own) return logging::L().Errorf("periodic re-affirm: list held sales: {}", own.error());
  releaseStaleTableClaims(ctx, deps, *own);
  reaffirmHeldOrderTableClaims(ctx, deps, *own, "periodic re-affirm", false);
}

void StartTableClaimReaffirm(const Context& ctx, const Deps& deps, tasks::Group& wg) {
  if (!deps.Db) return;
  // deps is captured by reference and must outlive the task. The loop sleeps first, so the first
  // pass comes one period after the start, and it ends once SleepFor returns false.
  wg.Go("pages.tableClaimReaffirm", [ctx, &deps] {
    while (ctx.SleepFor(SyncInterval(kReaffirmPeriod))) tableClaimReaffirmTick(ctx, deps);
  });
}

int64_t elapsedMinutes(std::string_view since, Time now) {
  std::optional<Time> at;
  if (auto t = ParseRFC3339(since)) {
    // The held sales' form is 19 characters with a blank at index 10; putting in "T" and "Z" makes
    // it RFC 3339 in UTC.
    at = t->time;
  } else if (since.size() == 19 && since[10] == ' ') {
    if (auto u = ParseRFC3339(fmt::format("{}T{}Z", since.substr(0, 10), since.substr(11)))) at = u->time;
  }
  if (!at || *at > now) return 0;
  // The cast cuts down to whole minutes: 12:00:00 to 12:07:59 is 479 s and gives 7.
  return std::chrono::duration_cast<std::chrono::minutes>(now - *at).count();
}

}  // namespace cv::pages::checkout
