// Stock levels from the main till: its route, and the additional till's pull
// that writes them, only while none of this till's own sales wait to be
// pushed (they would change the main till's totals once they arrive).

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/test_switches.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"
#include "internal/replication/assets.h"

#include "internal/audit/audit_repo.h"
#include "internal/auth/router.h"
#include "internal/base/time.h"
#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/fleet/rejoin_replay.h"
#include "internal/lantls/peer_transport.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/main_till_contact.h"
#include "internal/pages/page_response.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/replication/routes.h"
#include "internal/pages/sale_support.h"
#include "internal/pages/sync_auth.h"
#include "internal/pos/till_register.h"
#include "internal/settings/replica.h"
#include "internal/db/db.h"
#include "internal/settings/settings_repo.h"
#include "internal/syncstore/admin_bundle.h"
#include "internal/syncstore/plugins_bundle.h"
#include "internal/syncstore/stock_bundle.h"
#include "internal/vouchers/voucher_copy.h"
#include "internal/tasks/group.h"
#include "platform/http/http.h"

namespace cv::pages::replication {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kPullLimit = 60s;
constexpr size_t kStockAnswerCap = 64 * 1024 * 1024;

void syncStock(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!r.tls()) return writeJSON(w, 403, json{{"data", nullptr}, {"error", "tls_required"}});
  syncAuth who = syncTill(w, r, TillsRepo(), *deps.Db);
  if (!who.ok()) return refuseSync(w, who);
  auto rows = syncstore::dumpStock(r.context(), *deps.Db);
  if (!rows) return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_admin", rows.error());
  const std::string version = syncstore::StockFingerprint(*rows);
  const bool unchanged = r.query().Get("have") == version;
  json bundle = unchanged ? json(nullptr) : json{{"rows", json::parse(syncstore::StockRowsJSON(*rows))}};
  writeJSON(w, 200, json{{"data", {{"version", version}, {"unchanged", unchanged}, {"bundle", bundle}}},
                         {"error", nullptr}});
}

// The main till's plug-in set. No built-in plug-in is locked in this build,
// so the set is its marketplace plug-ins.
void syncPlugins(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!r.tls()) return writeJSON(w, 403, json{{"data", nullptr}, {"error", "tls_required"}});
  syncAuth who = syncTill(w, r, TillsRepo(), *deps.Db);
  if (!who.ok()) return refuseSync(w, who);
  auto rows = syncstore::SyncPluginsRepo().DumpActivePluginsWithSystem(r.context(), *deps.Db, {});
  if (!rows) return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_admin", rows.error());
  const std::string version = syncstore::PluginsFingerprint(*rows);
  const bool unchanged = r.query().Get("have") == version;
  json bundle = unchanged ? json(nullptr) : json{{"plugins", json::parse(syncstore::PluginRowsJSON(*rows))}};
  writeJSON(w, 200, json{{"data", {{"version", version}, {"unchanged", unchanged}, {"bundle", bundle}}},
                         {"error", nullptr}});
}

// The bundle a satellite gets: the staff without their PIN hashes (but the
// self-order account's, which the satellite signs in as); its staff sign in
// through the main till. Kept while the shop's bundle stays the same.
std::shared_ptr<const syncstore::SyncAdminRepo::Dump> satelliteDump(std::shared_ptr<const syncstore::SyncAdminRepo::Dump> full) {
  static std::mutex mu;
  static std::shared_ptr<const syncstore::SyncAdminRepo::Dump> from, made;
  std::lock_guard lk(mu);
  if (from && made && from->fingerprint == full->fingerprint) return made;
  json tables = json::parse(full->tables_json, nullptr, false);
  if (tables.is_object() && tables.contains("users") && tables["users"].is_array()) {
    for (json& u : tables["users"]) {
      if (u.is_object() && u.value("id", "") != "kiosk" && u.contains("pin_hash")) u["pin_hash"] = nullptr;
    }
  }
  auto out = std::make_shared<syncstore::SyncAdminRepo::Dump>(*full);
  out->tables_json = tables.dump(-1, ' ', false, json::error_handler_t::replace);
  out->fingerprint = syncstore::BundleFingerprint(out->tables_json);
  from = std::move(full);
  made = out;
  return made;
}

// The admin bundle from the cache of one repository for the process; the
// answer carries the role the main till records for the caller.
void syncAdmin(http::ResponseWriter& w, http::Request& r, const Deps& deps, syncstore::SyncAdminRepo& repo) {
  if (!r.tls()) return writeJSON(w, 403, json{{"data", nullptr}, {"error", "tls_required"}});
  syncAuth who = syncTill(w, r, TillsRepo(), *deps.Db);
  if (!who.ok()) return refuseSync(w, who);
  auto dump = repo.DumpAdmin(r.context());
  if (!dump) return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_admin", dump.error());
  if (who.till.Role != "additional") *dump = satelliteDump(*dump);
  const bool unchanged = r.query().Get("have") == (*dump)->fingerprint;
  // The tables go out as the dump wrote them, without a second encoding.
  std::string body = R"({"data":{"version":)" + json((*dump)->fingerprint).dump() +
                     R"(,"unchanged":)" + (unchanged ? "true" : "false") + R"(,"bundle":)" +
                     (unchanged ? std::string(R"({"tables":null})") : R"({"tables":)" + (*dump)->tables_json + "}") +
                     R"(,"role":)" + json(who.till.Role).dump() + R"(},"error":null})" + "\n";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

// One request of a pull to the main till; the JSON "data" of a 200 answer.
std::optional<json> askMain(const Context& ctx, const Deps& deps, const netaccess::Client& client,
                            const Deps::SyncPeer& target, const std::string& path, std::string_view what) {
  netaccess::Request req;
  req.url = target.url + path;
  req.headers.push_back({"Authorization", "Bearer " + target.bearer});
  req.max_response_body = kStockAnswerCap;
  auto [pctx, done] = WithTimeout(ctx, kPullLimit);
  auto resp = client.Do(pctx, req);
  done();
  reportMainExchange(ctx, deps, resp.has_value(), resp ? "" : resp.error().message());
  if (!resp) {
    logging::L().Infof("sync {} pull: primary unreachable ({}) — will retry", what, resp.error());
    return std::nullopt;
  }
  if (resp->status != 200) {
    logging::L().Warnf("sync {} pull: the main till answered {}", what, resp->status);
    return std::nullopt;
  }
  json j = json::parse(resp->body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_object() || !j["data"].value("version", json()).is_string()) {
    logging::L().Warnf("sync {} pull: unreadable answer — nothing changes", what);
    return std::nullopt;
  }
  return j["data"];
}

// The shop's data: written only as the bundle that matches its version.
void pullAdmin(const Context& ctx, const Deps& deps, const SaleServices& sale, const netaccess::Client& client) {
  auto target = deps.SyncTarget(ctx);
  if (!target) return;
  db::DB& db = *deps.Db;
  const std::string have = cv::fleet::settingTrim(ctx, db, "sync.pull_version");
  auto data = askMain(ctx, deps, client, *target, "/api/sync/admin?have=" + PercentEncode(have), "admin");
  if (!data) return;
  const std::string version = (*data)["version"];
  const auto now = FormatRFC3339UTC(cv::clock::Now());
  settings::SettingsRepo store(db);
  if (data->value("unchanged", false)) {
    if (auto st = store.Set(ctx, db, "sync.last_pull_at", now); !st)
      logging::L().Warnf("admin sync pull: keep the pull time: {}", st.error());
    return;
  }
  const json* tables = data->contains("bundle") && (*data)["bundle"].is_object() ? &(*data)["bundle"]["tables"] : nullptr;
  if (!tables || !tables->is_object()) return logging::L().Warnf("sync admin pull: no tables in the answer");
  const std::string text = tables->dump(-1, ' ', false, json::error_handler_t::replace);
  if (syncstore::BundleFingerprint(text) != version) {
    return logging::L().Warnf("sync admin pull: the bundle does not match its version {} — not applied", version);
  }
  const std::vector<std::string> in_baskets = basketCustomersKnown(ctx, deps);
  auto erased = syncstore::SyncAdminRepo(db).ApplyAdminWithResult(ctx, text);
  if (!erased) {
    if (Is(erased.error(), settings::ErrNotReplica)) return;  // promoted meanwhile
    return logging::L().Errorf("sync admin pull: {}", erased.error());
  }
  // Customers the main till erased leave this till's baskets, and this till's
  // plug-ins hear of it as those of the till where the erasure was made.
  forgetCustomersGoneSince(ctx, deps, in_baskets);
  for (const std::string& id : *erased) announceCustomerErased(sale, id);
  FaultPoint("admin.after_commit_before_version");
  if (auto st = store.SetMany(ctx, db, {{"sync.pull_version", version}, {"sync.last_pull_at", now}}); !st)
    logging::L().Warnf("admin sync pull: keep the pulled version: {}", st.error());
  if (auto st = audit::AuditRepo().InsertAudit(
          ctx, db,
          {.ActorID = "system", .EntityType = "sync", .EntityID = "admin", .Action = "admin_pulled", .CreatedAt = now},
          json{{"version", version}, {"erased_customers", erased->size()}});
      !st)
    logging::L().Warnf("audit admin_pulled: {}", st.error());
  logging::L().Infof("sync admin pull: the shop's data follows the main till ({})", version);
}

// One stock pull; the main till's totals are written only as the bundle that
// matches its own fingerprint.
void pullStock(const Context& ctx, const Deps& deps, const netaccess::Client& client) {
  auto target = deps.SyncTarget(ctx);
  if (!target) return;
  db::DB& db = *deps.Db;
  if (cv::fleet::countUnsentSales(ctx, db) > 0) return;
  // This till's own copy counts too: one that drifted from what the last
  // pull left asks for the whole bundle, which puts it right.
  auto have = syncstore::SyncStockRepo().HeldVersion(ctx, db);
  if (!have) {
    logging::L().Warnf("sync stock pull: this till's copy could not be read ({}) — asking for all", have.error());
  }
  auto found = askMain(ctx, deps, client, *target, "/api/sync/stock?have=" + PercentEncode(have ? *have : ""), "stock");
  if (!found) return;
  const json* data = &*found;
  if (data->value("unchanged", false)) return;
  const std::string version = (*data)["version"];
  const json* bundle = data->contains("bundle") ? &(*data)["bundle"] : nullptr;
  auto rows = bundle && bundle->is_object() && bundle->contains("rows")
                  ? syncstore::ParseStockRows((*bundle)["rows"].dump())
                  : Result<std::vector<syncstore::StockLevelRow>>(std::unexpected(Error("no rows")));
  if (!rows || syncstore::StockFingerprint(*rows) != version) {
    return logging::L().Warnf("sync stock pull: the bundle does not match its version {} — not applied", version);
  }
  auto location = pos::ResolveStockLocationID(ctx, db, cv::fleet::settingTrim(ctx, db, "sync.till_register_id"));
  if (!location) return logging::L().Errorf("sync stock pull: stock location: {}", location.error());
  auto n = syncstore::SyncStockRepo().ApplyStockLevels(ctx, db, *rows, *location, version);
  if (!n) {
    if (Is(n.error(), settings::ErrNotReplica)) return;  // promoted meanwhile
    return logging::L().Errorf("sync stock pull: {}", n.error());
  }
  if (*n > 0) logging::L().Infof("sync stock pull: {} stock level(s) follow the main till", *n);
}

}  // namespace

// The main till's vouchers and ledger, written only as the copy that matches
// its version and only while none of this till's own sales wait to be pushed
// (one may sell or top up a voucher the main till does not count yet).
void pullVoucherCopy(const Context& ctx, const Deps& deps, const netaccess::Client& client) {
  auto target = deps.SyncTarget(ctx);
  if (!target) return;
  db::DB& db = *deps.Db;
  if (cv::fleet::countUnsentSales(ctx, db) > 0) return;
  const std::string have = cv::fleet::settingTrim(ctx, db, "sync.vouchers_version");
  auto found = askMain(ctx, deps, client, *target, "/api/sync/vouchers?have=" + PercentEncode(have), "voucher");
  if (!found || found->value("unchanged", false)) return;
  const std::string version = (*found)["version"];
  const json* bundle = found->contains("bundle") ? &(*found)["bundle"] : nullptr;
  auto copy = bundle && bundle->is_object() ? vouchers::ParseVoucherCopy(bundle->dump())
                                            : Result<vouchers::VoucherCopy>(Fail(Error("no copy in the answer")));
  if (!copy || vouchers::VoucherCopyFingerprint(vouchers::VoucherCopyJSON(*copy)) != version) {
    return logging::L().Warnf("sync voucher pull: the copy does not match its version {} — not applied", version);
  }
  int64_t changed = 0;
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    // A till promoted meanwhile keeps its own ledger.
    if (auto r = settings::requireReplica(ctx, tx); !r) return r;
    auto n = vouchers::ApplyVoucherCopy(ctx, tx, *copy);
    if (!n) return Fail(n.error());
    changed = *n;
    return settings::SettingsRepo(db).Set(ctx, tx, "sync.vouchers_version", version);
  });
  if (!st) {
    if (Is(st.error(), settings::ErrNotReplica)) return;
    return logging::L().Errorf("sync voucher pull: {}", st.error());
  }
  if (changed > 0) logging::L().Infof("sync voucher pull: {} voucher(s) follow the main till", changed);
}

void registerSyncStock(auth::Router& router, const Deps& deps) {
  router.Handle("GET /api/sync/stock", [d = &deps](http::ResponseWriter& w, http::Request& r) { syncStock(w, r, *d); },
                auth::RoutePolicy{.access = auth::Access::kPeer});
}

void registerSyncAdminBundle(auth::Router& router, const Deps& deps) {
  auto repo = std::make_shared<syncstore::SyncAdminRepo>(*deps.Db);
  router.Handle("GET /api/sync/admin",
                [d = &deps, repo](http::ResponseWriter& w, http::Request& r) { syncAdmin(w, r, *d, *repo); },
                auth::RoutePolicy{.access = auth::Access::kPeer});
}

void registerSyncPlugins(auth::Router& router, const Deps& deps) {
  router.Handle("GET /api/sync/plugins",
                [d = &deps](http::ResponseWriter& w, http::Request& r) { syncPlugins(w, r, *d); },
                auth::RoutePolicy{.access = auth::Access::kPeer});
}

namespace {
bool stillReplica(const Context& ctx, const Deps& deps) {
  auto r = settings::SettingsRepo(*deps.Db).IsReplica(ctx, *deps.Db);
  return r && *r;
}
}  // namespace

// The main till's plug-in set, followed on every tick: an "unchanged" answer
// runs the pass again on the recorded set, so drift here is corrected too.
// The set is recorded only once the pass got through, so an unfinished one
// asks for the whole set again next time.
void syncPullPlugins(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                     const netaccess::Client& client) {
  if (!plugins.Plugins) return;
  auto target = deps.SyncTarget(ctx);
  if (!target) return;
  db::DB& db = *deps.Db;
  settings::SettingsRepo store(db);
  netaccess::Request req;
  req.url = target->url + "/api/sync/plugins?have=" + PercentEncode(cv::fleet::settingTrim(ctx, db, "sync.plugins_version"));
  req.headers.push_back({"Authorization", "Bearer " + target->bearer});
  req.max_response_body = kStockAnswerCap;
  auto [pctx, done] = WithTimeout(ctx, kPullLimit);
  auto resp = client.Do(pctx, req);
  done();
  if (!resp || resp->status == 404) return;
  if (resp->status != 200) return logging::L().Errorf("plugin sync pull rejected: {}", resp->status);
  json j = json::parse(resp->body, nullptr, false);
  const json* data = j.is_object() && j.contains("data") && j["data"].is_object() ? &j["data"] : nullptr;
  if (!data || !data->value("version", json()).is_string()) {
    return logging::L().Errorf("plugin sync pull: bad response: {}", "no version in the answer");
  }
  if (data->value("unchanged", false)) {
    auto saved = store.Get(ctx, db, "sync.plugins_bundle");
    json kept = saved && *saved ? json::parse(**saved, nullptr, false) : json();
    auto rows = kept.is_object() && kept.contains("plugins") ? syncstore::ParsePluginRows(kept["plugins"].dump())
                                                              : Fail(Error("no recorded plug-in set"));
    if (!rows) {
      if (auto st = store.SetIfReplica(ctx, db, {{"sync.plugins_version", ""}}); !st)
        logging::L().Warnf("plugin sync pull: clear the version: {}", st.error());
      return;
    }
    // A set not yet followed is followed at the next pull.
    if (stillReplica(ctx, deps)) (void)plugins.Plugins->FollowPluginSet(ctx, *rows);
    return;
  }
  const json* bundle = data->contains("bundle") && (*data)["bundle"].is_object() ? &(*data)["bundle"] : nullptr;
  auto rows = bundle && bundle->contains("plugins") ? syncstore::ParsePluginRows((*bundle)["plugins"].dump())
                                                    : Fail(Error("no plugins in the answer"));
  if (!rows) return logging::L().Errorf("plugin sync pull: bad response: {}", rows.error());
  if (!stillReplica(ctx, deps) || !plugins.Plugins->FollowPluginSet(ctx, *rows)) return;
  if (auto st =
          store.SetIfReplica(ctx, db,
                             {{"sync.plugins_version", (*data)["version"].get<std::string>()},
                              {"sync.plugins_bundle", R"({"plugins":)" + syncstore::PluginRowsJSON(*rows) + "}"}});
      !st)
    logging::L().Warnf("plugin sync pull: keep the version: {}", st.error());
}

void StartSyncPull(const Context& ctx, const Deps& deps, const PluginServices& plugins, const FleetServices& links,
                   const SaleServices& sale, tasks::Group& wg) {
  if (!deps.Db) return;
  wg.Go("pages.syncPull", [ctx, d = &deps, &plugins, &links, &sale] {
    netaccess::Client client = lantls::NewPeerClient(kPullLimit);
    std::shared_ptr<WakeChannel> wake = links.SyncPullNow ? links.SyncPullNow : std::make_shared<WakeChannel>();
    ::cv::replication::AssetCopier pictures(
        *d->Db, d->Cfg ? d->Cfg->DataDir : "",
        [d, &sale] {
          return (d->Engine && d->Engine->HasItemsOrByHand()) || (d->KioskEngine && d->KioskEngine->HasItemsOrByHand()) ||
                 (sale.SelfOrderSessions && sale.SelfOrderSessions->HasItems());
        },
        [] { return clock::Now(); });
    while (!ctx.Done()) {
      const bool linked = d->Links && !d->Links->LinkedMainVersion().empty();
      // Woken or timed out, the round runs the same.
      (void)wake->Wait(ctx, SyncInterval(linked ? std::chrono::nanoseconds(300s) : std::chrono::nanoseconds(30s)));
      if (ctx.Done()) break;
      if (auto t = d->SyncTarget(ctx); t && d->Cfg && !d->Cfg->DataDir.empty()) {
        // A picture missed is copied at the next round.
        (void)pictures.Sync(ctx, [&client](const Context& c, netaccess::Request& req) { return client.Do(c, req); },
                            t->url, t->bearer);
      }
      pullAdmin(ctx, *d, sale, client);
      pullStock(ctx, *d, client);
      try {
        syncPullPlugins(ctx, *d, plugins, client);
      } catch (const std::exception& e) {
        logging::L().Errorf("plugin sync: recovered from panic (will retry next tick): {}", e.what());
      }
    }
  });
}

}  // namespace cv::pages::replication
