// The sales copy's routes: on the main till the feed and the full transfer
// another till copies from (pinned TLS and a till of role "additional" only:
// a copy of every sale never crosses the network in clear), the switch and
// the status; on every till the puller's service.

#include <nlohmann/json.hpp>

#include <atomic>

#include "internal/audit/audit_repo.h"
#include "internal/auth/router.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/storage_error.h"
#include "internal/db/uuid.h"
#include "internal/diskspace/diskspace.h"
#include "internal/tilllink/hub.h"
#include "internal/fleet/till_discovery.h"
#include "internal/lantls/peer_transport.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/page_response.h"
#include "internal/pages/replication/journal_held.h"
#include "internal/pages/replication/mirror_routes.h"
#include "internal/pages/replication/routes.h"
#include "internal/pages/sync_auth.h"
#include "internal/replication/mirror.h"
#include "internal/sales/receipt_prefixes.h"
#include "internal/salesmirror/copy_switch.h"
#include "internal/salesmirror/repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/syncstore/outbox.h"
#include "internal/tasks/group.h"
#include "platform/http/http.h"

namespace cv::pages::replication {

namespace {

using nlohmann::json;
namespace rp = ::cv::replication;
using namespace std::chrono_literals;

// Writes a body that is JSON already. Content-Type is set before WriteHeader because headers go
// out with the status.
void raw(http::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

// State shared by the feed, transfer and switch handlers. `busy` counts feed and transfer requests
// together, and `acks` is handed to both serving calls, so one instance must back all of these
// routes.
struct mirrorServer {
  const Deps* d;
  std::atomic<int> busy{0};
  rp::MirrorAcks acks;

  // The admission of the feed and the transfer; frees its slot on release.
  struct admitted {
    rp::MirrorServe serve;
    std::atomic<int>* busy;
    ~admitted() { busy->fetch_sub(1); }
  };
  // Runs the checks shared by the feed and the transfer, in order: TLS, till, role, main gate,
  // free slot. On null the refusal has been written already, so the caller must return without
  // answering. On success the caller holds a slot until the returned object is destroyed.
  std::unique_ptr<admitted> preflight(http::ResponseWriter& w, http::Request& r) {
    if (!r.tls()) {
      raw(w, 403, rp::mirrorErrorJSON("tls_required",
                                      "the sales copy is served over pinned TLS only; pair this till again"));
      return nullptr;
    }
    syncAuth who = syncTill(w, r, TillsRepo(), *d->Db);
    // Satellites pass this test only to be refused just below with a code of their own, so a known
    // satellite can be told from an unknown till.
    if (!who.ok() || (who.till.Role != "additional" && who.till.Role != "satellite")) {
      raw(w, 401, rp::mirrorErrorJSON("unauthorized", "unknown till"));
      return nullptr;
    }
    if (who.till.Role == "satellite") {
      raw(w, 403, rp::mirrorErrorJSON("satellite", "satellites hold no sales copy"));
      return nullptr;
    }
    const Context& ctx = r.context();
    if (!rp::salesMirrorMainGate(ctx, *d->Db)) {
      raw(w, 409, rp::mirrorErrorJSON("sales_mirror_off", "the sales copy is off"));
      return nullptr;
    }
    // fetch_add returns the count before the increment: the first two requests see 0 and 1 and go
    // on, a third sees 2, gives its increment back and is told to retry after 5 seconds. Adding
    // first and checking afterwards keeps two simultaneous arrivals from both taking the last
    // slot.
    if (busy.fetch_add(1) >= 2) {
      busy.fetch_sub(1);
      w.header().Set("Retry-After", "5");
      raw(w, 503, rp::mirrorErrorJSON("busy", "try again shortly"));
      return nullptr;
    }
    auto a = std::make_unique<admitted>();
    // Must be set before any return below, since the destructor dereferences it to free the slot;
    // the epoch failure that follows relies on this.
    a->busy = &busy;
    auto epoch = rp::salesMirrorEpoch(ctx, *d->Db);
    if (!epoch) {
      raw(w, 500, rp::mirrorErrorJSON("server", "could not read the copy epoch"));
      return nullptr;
    }
    // The own ID and name are optional here: missing settings or a failed read leave the ID empty,
    // and the request goes on. Only an unreadable epoch stops it.
    auto own = d->Settings ? ::cv::fleet::TillID(ctx, *d->Settings) : Result<std::string>(std::string());
    a->serve = {.requester = who.till.ID, .epoch = *epoch, .own_id = own.value_or(""),
                .own_name = ::cv::fleet::settingTrim(ctx, *d->Db, "till.name"), .now = clock::Now()};
    return a;
  }

  // Compresses successful answers only; errors go out as plain JSON. `Vary` tells caches that the
  // body depends on the request's Accept-Encoding.
  static void answer(http::ResponseWriter& w, http::Request& r, const rp::MirrorAnswer& a) {
    if (a.status == 200 && r.header().Get("Accept-Encoding").find("gzip") != std::string_view::npos) {
      w.header().Set("Content-Encoding", "gzip");
      w.header().Set("Vary", "Accept-Encoding");
      return raw(w, 200, rp::Gzip(a.json));
    }
    raw(w, a.status, a.json);
  }

  // Answers the change feed. `a` lives to the end of the method, so the slot stays taken while the
  // answer is built, compressed and written.
  void feed(http::ResponseWriter& w, http::Request& r) {
    auto a = preflight(w, r);
    if (!a) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    const auto& q = r.form();
    a->serve.own_whole = q.Get("own") == "whole";
    // Keeps an absent `after` apart from an empty one: the first arrives as nullopt, the second as
    // an empty string.
    std::optional<std::string_view> after;
    if (q.Has("after")) after = q.Get("after");
    answer(w, r, rp::ServeMirrorFeed(r.context(), *d->Db, acks, a->serve, q.Get("epoch"), after, q.Get("limit")));
  }

  // Answers the full transfer under the same admission and slot limit as the feed. Unlike `after`
  // there, parameters left out here are passed on just as q.Get returns them.
  void state(http::ResponseWriter& w, http::Request& r) {
    auto a = preflight(w, r);
    if (!a) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    const auto& q = r.form();
    a->serve.own_whole = q.Get("own") == "whole";
    answer(w, r, rp::ServeMirrorState(r.context(), *d->Db, acks, a->serve, q.Get("epoch"), q.Get("from_date"),
                                      q.Get("cursor"), q.Get("resume_seq"), q.Get("limit")));
  }

  // Switches the copy on or off, on the main till only. Requests carrying HX-Request get the card
  // back, with an error key when permission or storage fails; others get JSON or a localized
  // error.
  void toggle(http::ResponseWriter& w, http::Request& r, bool enable) {
    const bool htmx = !r.header().Get("HX-Request").empty();
    if (!canPerform(*d, r, "sync_management")) {
      if (htmx) return renderSalesMirrorCard(w, r, *d, "common.error.manager_or_admin_required");
      return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    }
    const Context& ctx = r.context();
    if (!d->SyncPrimaryURL(ctx).empty()) {
      return raw(w, 409, rp::mirrorErrorJSON("not_main", "the sales copy is switched on the main till"));
    }
    settings::SettingsRepo repo(*d->Db);
    std::string epoch = ::cv::fleet::settingTrim(ctx, *d->Db, "sales_mirror.epoch");
    Status st = Ok();
    std::string action;
    // Enabling twice must keep the epoch, because a new one would make the acknowledgements held
    // under the old one count for nothing. `action` stays empty, so no audit entry is written
    // either. An enabled switch with an empty epoch falls through and is given one.
    if (enable && ::cv::fleet::settingTrim(ctx, *d->Db, "sales_mirror.enabled") == "1" && !epoch.empty()) {
      // Already on: nothing changes.
    } else if (enable) {
      // Switching on after an off period starts a new epoch, although the old one is still stored.
      // If no UUID can be made, nothing is written and the error is reported below.
      auto id = db::NewUUID();
      st = id ? repo.SetMany(ctx, *d->Db, {{"sales_mirror.enabled", "1"}, {"sales_mirror.epoch", *id}})
              : Status(Fail(id.error()));
      if (id) epoch = *id;
      action = "sales_mirror_enabled";
    } else {
      // Only the switch changes; the stored epoch stays and is returned in the answer.
      st = repo.Set(ctx, *d->Db, "sales_mirror.enabled", "0");
      action = "sales_mirror_disabled";
    }
    if (!st) {
      logging::L().Errorf("sales mirror: switch: {}", st.error());
      if (htmx) return renderSalesMirrorCard(w, r, *d, "sync.error.server");
      return LocalizedError(w, r, 500, "sync.error.server");
    }
    if (!action.empty()) {
      const std::string at = FormatRFC3339UTC(clock::Now()), actor = signedInID(r);
      // The switch is already stored at this point, so a failed audit entry is logged and the
      // request still succeeds.
      if (auto a = audit::AuditRepo().InsertAudit(ctx, *d->Db,
                                                  {.ActorID = actor, .EntityType = "setting",
                                                   .EntityID = "sales_mirror.enabled", .Action = action,
                                                   .CreatedAt = at},
                                                  json());
          !a) {
        logging::L().Errorf("sales mirror: audit {}: {}", action, a.error());
      }
    }
    if (htmx) return renderSalesMirrorCard(w, r, *d, "");
    writeJSON(w, 200, json{{"data", {{"enabled", enable}, {"epoch", epoch}}}, {"error", nullptr}});
  }
};

// 4 << 20 is 4,194,304 bytes, or 4 MiB. The route policy and the ReadAll in the handler share this
// value, so changing it moves both limits.
constexpr int64_t kClosesBodyCap = 4 << 20;

// Takes day closes from an additional till. It makes the same TLS, role and gate checks as
// mirrorServer::preflight but takes no slot, so closes are not held up by running transfers.
void syncPeerCloses(http::ResponseWriter& w, http::Request& r, const Deps& d, const FleetServices& links) {
  if (!r.tls()) return raw(w, 403, rp::mirrorErrorJSON("tls_required", "closes are sent over pinned TLS only"));
  syncAuth who = syncTill(w, r, TillsRepo(), *d.Db);
  if (!who.ok() || (who.till.Role != "additional" && who.till.Role != "satellite")) {
    return raw(w, 401, rp::mirrorErrorJSON("unauthorized", "unknown till"));
  }
  if (who.till.Role == "satellite") {
    return raw(w, 403, rp::mirrorErrorJSON("satellite", "satellites keep no day closes"));
  }
  const Context& ctx = r.context();
  if (!rp::salesMirrorMainGate(ctx, *d.Db)) return raw(w, 409, rp::mirrorErrorJSON("sales_mirror_off", "the sales copy is off"));
  auto body = http::ReadAll(r.body(), kClosesBodyCap);
  // A failed read is carried on as a failed parse, so both end in the same 400 as a batch of more
  // than 20.
  auto closes = body ? salesmirror::ParseMirrorCloses(*body)
                     : Result<std::vector<salesmirror::MirrorClose>>(Fail(body.error()));
  if (!closes || closes->size() > 20) {
    return raw(w, 400, rp::mirrorErrorJSON("bad_request", "a JSON array of at most 20 closes"));
  }
  // Every close is checked before the first is stored: one incomplete close refuses the whole
  // batch, and the answer names its ID.
  for (const auto& c : *closes) {
    if (!salesmirror::validPeerClose(c)) {
      return raw(w, 400, rp::mirrorErrorJSON("bad_request", "close " + c.ID + " is incomplete"));
    }
  }
  std::vector<std::string> others;
  // Closes are filed under the till that authenticated, through `who.till.ID`. `others` collects
  // the IDs that belong elsewhere, for the warnings below.
  auto n = salesmirror::SalesMirrorRepo(*d.Db).InsertPeerCloses(ctx, who.till.ID, *closes, clock::Now(), &others);
  if (!n) {
    logging::L().Errorf("sales mirror: store closes from till {}: {}", who.till.ID, n.error());
    // A full disk gets its own status and code, so the sender can tell it from other storage
    // failures.
    if (db::IsNoSpace(n.error())) return raw(w, 507, rp::mirrorErrorJSON("storage_full", "the disk is full"));
    return raw(w, 500, rp::mirrorErrorJSON("server", "could not store the closes"));
  }
  // Skipped, not refused: the till's later closes go on, and nothing is
  // filed under a till that did not make it.
  for (const auto& id : others) {
    logging::L().Warnf("sales mirror: till {} sent day close {}, which is this till's own or another till's; not "
                       "filed under it",
                       who.till.Name.empty() ? who.till.ID : who.till.Name, id);
  }
  // Wakes the nudge loop only when something was stored; a batch that added nothing causes no
  // wake.
  if (*n > 0 && links.SalesMirrorNudgeNow)
    (void)links.SalesMirrorNudgeNow->TrySend();  // false when a wake is pending already
  const int64_t sent = static_cast<int64_t>(closes->size());
  // With 5 closes sent and 3 applied, `skipped` is 2. `held_through` is added only when
  // journalHeld yields a value, so a reader must cope with its absence.
  json counts{{"applied", *n}, {"skipped", sent - *n}};
  if (auto held = journalHeld(ctx, r, *d.Db, who.till.ID, syncstore::kOutboxClose)) counts["held_through"] = *held;
  writeJSON(w, 200, json{{"data", counts}, {"error", nullptr}});
}

}  // namespace

// The handler refers to both `deps` and `links`, which must outlive the router.
void registerSyncPeerCloses(auth::Router& router, const Deps& deps, const FleetServices& links) {
  router.Handle(
      "POST /api/sync/closes",
      [d = &deps, &links](http::ResponseWriter& w, http::Request& r) { syncPeerCloses(w, r, *d, links); },
      auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kClosesBodyCap});
}

// Describes the main till's side; a till with a primary URL answers `not_main` and nothing else.
// Failed reads of the log and the acknowledgements count as 0 or an empty list, so the status is
// still answered.
json salesMirrorMainStatus(const Context& ctx, const Deps& deps) {
  if (!deps.SyncPrimaryURL(ctx).empty()) return json{{"state", "not_main"}};
  salesmirror::SalesMirrorRepo repo(*deps.Db);
  const std::string epoch = ::cv::fleet::settingTrim(ctx, *deps.Db, "sales_mirror.epoch");
  const int64_t head = repo.LogHead(ctx).value_or(0);
  json acks = json::array();
  for (const auto& a : repo.Acks(ctx).value_or(std::vector<salesmirror::MirrorAck>{})) {
    acks.push_back({{"till_id", a.TillID}, {"epoch", a.Epoch}, {"acked_seq", a.AckedSeq}, {"acked_at", a.AckedAt},
                    {"behind", a.Epoch == epoch && a.AckedSeq < head ? head - a.AckedSeq : 0}});
  }
  // The environment is checked first, so `killed` is reported even when the setting is off. The
  // card differs: it shows killed only while the setting is on.
  return json{{"state", salesmirror::CopyOffInEnvironment()    ? "killed"
                        : salesmirror::CopyOn(ctx, *deps.Db) ? "on"
                                                             : "off"},
              {"epoch", epoch},
              {"head_seq", head},
              {"horizon", repo.LogHorizon(ctx).value_or(0)},
              {"log_rows", repo.LogCount(ctx).value_or(0)},
              {"acks", acks}};
}

// Describes this till's own copy. Without a puller the nullptr becomes a JSON null, which keeps
// "no puller here" apart from a copy with zero sales.
json salesMirrorCopyStatus(const Context& ctx, const Deps& deps) {
  auto p = rp::CurrentSalesMirrorPuller();
  if (!p) return nullptr;
  auto count = [&](std::string_view sql) { return deps.Db->QueryRow(ctx, sql).Get<int64_t>().value_or(0); };
  // What the copy takes on disk, roughly: rows by their usual size and the
  // closes' reports by their length.
  const int64_t bytes = count("SELECT 600 * (SELECT COUNT(*) FROM mirror_sales) + 260 * (SELECT COUNT(*) FROM "
                              "mirror_sale_lines) + 200 * (SELECT COUNT(*) FROM mirror_payments) + 300 * (SELECT "
                              "COUNT(*) FROM mirror_closes) + (SELECT COALESCE(SUM(length(content_json)), 0) FROM "
                              "mirror_closes)");
  return json{{"status", json::parse(rp::SalesMirrorStatusJSON(p->Status(ctx)))},
              {"sales", count("SELECT COUNT(*) FROM mirror_sales")},
              {"closes", count("SELECT COUNT(*) FROM mirror_closes")},
              {"bytes_estimate", bytes},
              {"oldest_local_date", deps.Db->QueryRow(ctx, "SELECT COALESCE(MIN(local_date), '') FROM mirror_sales")
                                        .Get<std::string>()
                                        .value_or("")}};
}

// Registers the feed, the transfer and both switch routes, and hooks the copied prefixes into the
// prefix picker. A failed read is passed on as an error and not as an empty set, which would make
// taken prefixes look free.
void registerSyncSalesMirror(auth::Router& router, const Deps& deps) {
  // A prefix on the copied sales of another till is taken, also before a
  // promotion adopts them: the prefix picker never hands it out again.
  sales::setMirrorReceiptPrefixReader([](const Context& ctx, db::Querier& q) -> Result<std::set<std::string>> {
    auto v = salesmirror::mirrorReceiptPrefixesInUse(ctx, q);
    if (!v) return Fail(v.error());
    return std::set<std::string>(v->begin(), v->end());
  });
  // Each handler holds a shared pointer, so the slot counter and acknowledgements live as long as
  // the routes do. `deps` is only pointed to and must outlive them.
  auto s = std::make_shared<mirrorServer>();
  s->d = &deps;
  router.Handle("GET /api/sync/sales-mirror", [s](http::ResponseWriter& w, http::Request& r) { s->feed(w, r); },
                auth::kPeerRoute);
  router.Handle("GET /api/sync/sales-mirror/state",
                [s](http::ResponseWriter& w, http::Request& r) { s->state(w, r); }, auth::kPeerRoute);
  router.Handle("POST /api/sync/sales-mirror/enable",
                [s](http::ResponseWriter& w, http::Request& r) { s->toggle(w, r, true); }, auth::kSignedInRoute);
  router.Handle("POST /api/sync/sales-mirror/disable",
                [s](http::ResponseWriter& w, http::Request& r) { s->toggle(w, r, false); }, auth::kSignedInRoute);
}

// One route serves both sides: on a copying till `main` says `not_main`, and where no puller runs
// `copy` is null.
void registerSalesMirrorStatus(auth::Router& router, const Deps& deps) {
  router.Handle("GET /api/sync/sales-mirror/status", [d = &deps](http::ResponseWriter& w, http::Request& r) {
    if (!canPerform(*d, r, "sync_management")) {
      return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    }
    writeJSON(w, 200,
              json{{"data", {{"main", salesMirrorMainStatus(r.context(), *d)},
                             {"copy", salesMirrorCopyStatus(r.context(), *d)}}},
                   {"error", nullptr}});
  }, auth::kSignedInRoute);
}

namespace {

// Nullopt means the disk's state is unknown, whether for want of a configured path or because the
// probe failed. It is kept apart from a reading of zero bytes free.
std::optional<rp::diskUsage> databaseDisk(const Deps& d) {
  if (!d.Cfg || d.Cfg->DBPath.empty()) return std::nullopt;
  auto u = diskspace::Probe(d.Cfg->DBPath);
  if (!u) return std::nullopt;
  return rp::diskUsage{u->Free, u->Total};
}

}  // namespace

// Starts the task that copies sales to this till. It captures `deps` and `links` by reference, so
// both must outlive the task group's work.
void StartSalesMirrorPull(const Context& ctx, const Deps& deps, const FleetServices& links, tasks::Group& wg) {
  if (!deps.Db) return;
  auto puller = std::make_shared<rp::SalesMirrorPuller>(*deps.Db, [] { return clock::Now(); });
  // Set before the puller is published and the task starts, so no other thread meets a
  // half-prepared puller.
  puller->disk = [d = &deps]() { return databaseDisk(*d); };
  // Publishes the puller that the card and the copy status find through CurrentSalesMirrorPuller.
  rp::SetSalesMirrorPuller(puller);
  wg.Go("pages.salesMirrorPull", [ctx, d = &deps, &links, puller] {
    netaccess::Client client = lantls::NewPeerClient(60s);
    // Without a shared channel a private one stands in. Nothing else holds it, so the loop then
    // runs on its timeout alone.
    std::shared_ptr<WakeChannel> wake =
        links.SalesMirrorPullNow ? links.SalesMirrorPullNow : std::make_shared<WakeChannel>();
    while (!ctx.Done()) {
      // A linked till polls every 300 seconds and an unlinked one every 30, before SyncInterval is
      // applied. The link is looked at again each round, so the pace follows it.
      const bool linked = d->Links && !d->Links->LinkedMainVersion().empty();
      // Woken or timed out, the round runs the same.
      (void)wake->Wait(ctx, SyncInterval(linked ? std::chrono::nanoseconds(300s) : std::chrono::nanoseconds(30s)));
      if (ctx.Done()) break;
      // Rebuilt each round, so a changed address or bearer takes effect at the next one. `peer`
      // refers to `client` above, so the target must not be kept beyond this task.
      std::optional<rp::MirrorPullTarget> target;
      if (auto t = d->SyncTarget(ctx)) {
        target = rp::MirrorPullTarget{
            .peer = [&client](const Context& c, netaccess::Request& req) { return client.Do(c, req); },
            .base = t->url,
            .bearer = t->bearer,
            .pinned = lantls::PeerPinned(ctx)};
      }
      // Runs even when there is no target; the empty optional tells the puller so.
      puller->Tick(ctx, target);
      // The vouchers follow on the same wake-ups: a promoted till then holds
      // the redemptions of the sales it copied.
      pullVoucherCopy(ctx, *d, client);
    }
  });
}

// Sleeps before the first tick, so nothing is tidied right at start-up. The disk is probed anew
// for each tick.
void StartSalesMirrorMaintenance(const Context& ctx, const Deps& deps, tasks::Group& wg) {
  if (!deps.Db) return;
  wg.Go("pages.salesMirrorMaintenance", [ctx, d = &deps] {
    while (!ctx.Done()) {
      if (!ctx.SleepFor(SyncInterval(600s)) || ctx.Done()) break;
      rp::SalesMirrorMaintenanceTick(ctx, *d->Db, databaseDisk(*d), clock::Now());
    }
  });
}

// Tells linked tills that the change log has grown. Only the head's position is compared, so many
// new records between two rounds cause a single nudge.
void StartSalesMirrorNudge(const Context& ctx, const Deps& deps, const FleetServices& links, tasks::Group& wg) {
  if (!deps.Db) return;
  wg.Go("pages.salesMirrorNudge", [ctx, d = &deps, &links] {
    salesmirror::SalesMirrorRepo repo(*d->Db);
    std::shared_ptr<WakeChannel> wake =
        links.SalesMirrorNudgeNow ? links.SalesMirrorNudgeNow : std::make_shared<WakeChannel>();
    // Starts at the present head, so records from before start-up cause no nudge by themselves.
    int64_t last = repo.LogHead(ctx).value_or(0);
    bool gate = false;
    std::optional<std::chrono::steady_clock::time_point> gate_at, err_at;
    bool busy = false;
    while (!ctx.Done()) {
      // Woken or timed out, the round runs the same.
      (void)wake->Wait(ctx, busy ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(10s));
      if (ctx.Done()) break;
      busy = false;
      // `last` is not moved when a round stops here or at the gate, so growth in the meantime is
      // still announced once a till is linked and the gate is open.
      if (!links.Link || links.Link->Len() == 0) continue;
      auto now = std::chrono::steady_clock::now();
      // The gate is read at most every 10 seconds, which spares the database during one-second
      // rounds; a flipped switch may go unnoticed for that long.
      if (!gate_at || now - *gate_at >= 10s) {
        gate = rp::salesMirrorMainGate(ctx, *d->Db);
        gate_at = now;
      }
      if (!gate) continue;
      busy = true;
      auto head = repo.LogHead(ctx);
      if (!head) {
        // Limits the warning to one a minute, as a lasting read failure would otherwise log every
        // second.
        if (!err_at || now - *err_at >= 60s) {
          logging::L().Warnf("sales mirror: read the change-log head: {}", head.error());
          err_at = now;
        }
        continue;
      }
      // With `last` at 120 and a head of 125, one nudge goes out and `last` becomes 125; the next
      // round stays quiet unless the head passes that.
      if (*head > last) {
        last = *head;
        static const std::vector<std::string> kTopic{"sales_mirror"};
        d->NudgeLink(kTopic);
      }
    }
  });
}

}  // namespace cv::pages::replication
