#include "internal/pages/fleet/reader_pairing.h"
#include "internal/pages/fleet/sync_link.h"

#include <map>
#include <mutex>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/fleet/pairing_repo.h"
#include "internal/fleet/tills_repo.h"
#include "internal/fleet/verification.h"
#include "internal/lantls/cert.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/fleet/pairing_api.h"
#include "internal/pages/page_response.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/replaced_till.h"
#include "internal/pages/sync_auth.h"
#include "internal/pages/till_role.h"
#include "internal/syncstore/admin_bundle.h"
#include "internal/syncstore/plugins_bundle.h"
#include "internal/syncstore/stock_bundle.h"
#include "internal/tasks/group.h"
#include "internal/tilllink/hub.h"
#include "internal/tilllink/pending_hub.h"
#include "internal/tills/registers_repo.h"
#include "platform/http/http.h"

namespace cv::pages::fleet {

namespace {

using namespace std::chrono_literals;
using cv::fleet::TillsRepo;

constexpr auto kHookLimit = 5s;
constexpr std::string_view kFollowMain = "connect to the main till";

// The last unusable name logged per till.
class nameWarnings {
 public:
  // Whether this name is new for the till (and so logged).
  bool note(std::string_view till_id, std::string_view name) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = last_.try_emplace(std::string(till_id), name);
    if (fresh) return true;
    if (it->second == name) return false;
    it->second = std::string(name);
    return true;
  }
  void clear(std::string_view till_id) {
    std::lock_guard lock(mu_);
    if (auto it = last_.find(till_id); it != last_.end()) last_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> last_;
};

nameWarnings& warnedNames() {
  static auto* w = new nameWarnings;
  return *w;
}

// One admin repository per database, for its cache of the dump.
std::shared_ptr<syncstore::SyncAdminRepo> adminRepoOf(db::DB& db) {
  static std::mutex mu;
  static std::map<uint64_t, std::shared_ptr<syncstore::SyncAdminRepo>> repos;
  std::lock_guard lock(mu);
  auto& r = repos[db.ID()];
  if (!r) r = std::make_shared<syncstore::SyncAdminRepo>(db);
  return r;
}

tilllink::Hello mainHello(const Deps& deps, const Context& ctx) {
  tilllink::Hello h;
  if (auto id = cv::fleet::LANTillID(ctx, *deps.Db)) h.till_id = *id;
  h.role = "main";
  h.version = std::string(buildinfo::Version());
  h.platform = tilllink::BuildPlatform();
  h.sync_protocol = 1;
  h.cursors = mainCursors(ctx, deps);
  if (auto cert = lantls::Serving()) {
    h.tls_pin = cert->Pin();
    h.next_pin = cert->NextPin();
  }
  return h;
}

// A till's report confirms the next LAN TLS key it holds; once every till
// that counts did, the next start switches to that key.
void confirmNextPin(const Deps& deps, const std::weak_ptr<tilllink::Hub>& hub_ref, std::string_view till_id,
                    const tilllink::Report& r) {
  auto cert = lantls::Serving();
  if (!cert || r.next_pin.empty() || !cert->NeedsConfirm(till_id, r.next_pin)) return;
  auto [ctx, cancel] = WithTimeout(Context(), kHookLimit);
  auto tills = TillsRepo().ListTills(ctx, *deps.Db);
  cancel();
  if (!tills) {
    logging::L().Warnf("sync link: key rotation: list tills: {}", tills.error());
    return;
  }
  auto hub = hub_ref.lock();
  std::vector<std::string> counted{std::string(till_id)};
  for (const auto& t : *tills) {
    if (t.ID == till_id) continue;
    std::optional<tilllink::Report> last = hub ? hub->ReportOf(t.ID) : std::nullopt;
    // A till that says it does not pin is not waited for.
    if (!last || last->tls_pinned) counted.push_back(t.ID);
  }
  if (auto st = cert->ConfirmNext(till_id, r.next_pin, counted); !st) {
    logging::L().Warnf("sync link: key rotation: record till {}'s confirmation: {}", till_id, st.error());
    return;
  }
  if (!cert->NeedsConfirm(till_id, r.next_pin)) {
    logging::L().Infof("sync link: till {} holds this till's next LAN TLS pin", till_id);
  }
}

void writeLinkRefusal(http::ResponseWriter& w, const syncAuth& who) {
  switch (who.refusal) {
    case peerRefusal::kNone:
    case peerRefusal::kPlainClosed:
      return;
    case peerRefusal::kLockedOut:
      return http::PlainError(w, "too many failed attempts", 429);
    case peerRefusal::kStoreFailed:
      w.header().Set("Retry-After", "5");
      return http::PlainError(w, "temporarily unavailable", 503);
    case peerRefusal::kUnauthorized:
      return http::PlainError(w, "unauthorized", 401);
  }
}

class linkRoute {
 public:
  linkRoute(const Deps& deps, const FleetServices& links, std::shared_ptr<pairRateLimiter> limiter)
      : deps_(deps), links_(links), limiter_(std::move(limiter)) {}

  void serve(http::ResponseWriter& w, http::Request& r) {
    bool pending = !r.header().Get("X-CV-Pair-Request-Id").empty() ||
                   !r.header().Get("X-CV-Pair-Request-Secret").empty();
    if (pending) {
      if (!r.header().Get("Authorization").empty()) return http::PlainError(w, "unauthorized", 401);
      return servePending(w, r);
    }
    if (auto reader = authReader(r, deps_); reader.cred) return serveReaderLink(w, r, deps_, links_, *reader.cred);
    syncAuth who = syncTill(w, r, TillsRepo(), *deps_.Db);
    if (!who.ok()) return writeLinkRefusal(w, who);
    if (!deps_.SyncPrimaryURL(r.context()).empty()) return http::PlainError(w, kFollowMain, 409);
    if (refuseIfReplaced(w, r, deps_)) return;
    if (!links_.Link) return http::PlainError(w, "link unavailable", 503);
    links_.Link->Serve(w, r, who.till.ID);
  }

 private:
  void servePending(http::ResponseWriter& w, http::Request& r) {
    if (!r.tls() || !r.raw_query().empty() || r.target().find('?') != std::string::npos) {
      return http::PlainError(w, "unauthorized", 401);
    }
    if (!limiter_->allow(sourceOf(r))) {
      w.header().Set("Retry-After", "60");
      return writeJSON(w, 429, {{"data", nullptr}, {"error", "too many requests"}});
    }
    if (!deps_.SyncPrimaryURL(r.context()).empty()) return http::PlainError(w, kFollowMain, 409);
    if (refuseIfReplaced(w, r, deps_)) return;
    if (!links_.PendingLinks) return http::PlainError(w, "link unavailable", 503);
    std::string id(r.header().Get("X-CV-Pair-Request-Id"));
    std::string secret(r.header().Get("X-CV-Pair-Request-Secret"));
    cv::fleet::PairingLookup got;
    if (!id.empty() && id.size() <= 64) {
      auto read = cv::fleet::PairingRepo().GetByID(r.context(), *deps_.Db, id);
      if (!read) return LogAndLocalizedError(w, r, 500, "pairings.error.server", "sync_link", read.error());
      got = std::move(*read);
    }
    bool match = cv::fleet::commitmentMatches(secret, got.found ? got.row.Commitment : std::string(64, '0'));
    if (!got.found || got.row.Status != "pending" || secret.empty() || !match) {
      return http::PlainError(w, "unauthorized", 401);
    }
    noteReveal(r, deps_, links_, got.row, secret);
    auto parsed = ParseRFC3339(got.row.ExpiresAt);
    Time expires = parsed ? parsed->time : clock::Now() + 600s;
    const Deps* deps = &deps_;
    auto recheck = [deps, id, expires]() -> std::string {
      auto [ctx, cancel] = WithTimeout(Context(), kHookLimit);
      auto now = cv::fleet::PairingRepo().GetByID(ctx, *deps->Db, id);
      cancel();
      if (!now) return {};
      if (now->found) {
        if (now->row.Status == "approved") return "approved";
        if (now->row.Status == "denied") return "denied";
        return {};
      }
      // Gone before it lapsed: a manager turned it down.
      return clock::Now() < expires ? "denied" : "expired";
    };
    links_.PendingLinks->Serve(w, r, id, std::chrono::time_point_cast<std::chrono::system_clock::duration>(expires),
                               recheck);
  }

  const Deps& deps_;
  const FleetServices& links_;
  std::shared_ptr<pairRateLimiter> limiter_;
};

// The admin generation; none when it cannot be read.
std::optional<int64_t> adminGeneration(const Context& ctx, const Deps& deps) {
  auto g = deps.Db->QueryRow(ctx, "SELECT generation FROM sync_admin_version WHERE id = 1").Get<int64_t>();
  if (!g) return std::nullopt;
  return *g;
}

}  // namespace

void applyReportedTillName(const Deps& deps, std::string_view till_id, std::string_view name) {
  if (TrimSpace(name).empty()) return;
  auto clean = validateTillName(name);
  if (!clean) {
    if (warnedNames().note(till_id, name)) {
      logging::L().Warnf("sync link: till {} reported an unusable name: {}", till_id, clean.error());
    }
    return;
  }
  warnedNames().clear(till_id);
  auto [ctx, cancel] = WithTimeout(Context(), kHookLimit);
  auto changed = TillsRepo().UpdateName(ctx, *deps.Db, till_id, *clean);
  if (!changed) {
    cancel();
    logging::L().Warnf("sync link: rename till {}: {}", till_id, changed.error());
    return;
  }
  if (!*changed) {
    cancel();
    return;
  }
  logging::L().Infof("sync link: till {} now reports the name {}", till_id, Quote(*clean));
  tills::RegistersRepo registers;
  auto reg = registers.EnrolledRegisterID(ctx, *deps.Db, till_id);
  if (!reg) {
    logging::L().Warnf("sync link: find register of till {}: {}", till_id, reg.error());
  } else if (!reg->empty()) {
    if (auto renamed = registers.RenameRegisterToFollowTill(ctx, *deps.Db, *reg, *clean); !renamed) {
      logging::L().Warnf("sync link: rename register {} after till {}: {}", *reg, till_id, renamed.error());
    }
  }
  cancel();
}

std::shared_ptr<tilllink::Hub> newSyncLinkHub(const Deps& deps) {
  auto cell = std::make_shared<std::weak_ptr<tilllink::Hub>>();
  const Deps* d = &deps;
  tilllink::HubOptions opts;
  opts.Hello = [d](const Context& ctx, std::string_view) { return mainHello(*d, ctx); };
  opts.OnFrame = [d](std::string_view till_id) {
    auto [ctx, cancel] = WithTimeout(Context(), kHookLimit);
    if (auto st = TillsRepo().TouchLastSeen(ctx, *d->Db, till_id); !st) {
      logging::L().Warnf("sync link: touch last seen for {}: {}", till_id, st.error());
    }
    cancel();
  };
  opts.OnReport = [d, cell](std::string_view till_id, const tilllink::Report& r) {
    applyReportedTillName(*d, till_id, r.name);
    confirmNextPin(*d, *cell, till_id, r);
  };
  auto hub = std::make_shared<tilllink::Hub>(std::move(opts));
  *cell = hub;
  return hub;
}

void registerSyncLink(auth::Router& router, const Deps& deps, const FleetServices& links,
                      std::shared_ptr<pairRateLimiter> limiter) {
  if (!limiter) limiter = std::make_shared<pairRateLimiter>(60s, 5);
  auto route = std::make_shared<linkRoute>(deps, links, std::move(limiter));
  router.Handle(
      "GET /api/sync/link", [route](http::ResponseWriter& w, http::Request& r) { route->serve(w, r); },
      auth::kPeerRoute);
}

void runLinkAdminWatch(const Context& ctx, const Deps& deps, const FleetServices& links, tasks::Group& wg,
                       std::chrono::nanoseconds period) {
  // The baseline is read before the first till can link and each reading
  // before the hub's length: a hello carries the state of its own moment, so
  // a change after any reading is nudged, however soon after a hello it came.
  // (Dropping the baseline while no till was linked lost the changes made
  // between a till's hello and the watch's next tick.)
  auto first = adminGeneration(ctx, deps);
  wg.Go("pages.linkAdminWatch", [ctx, &deps, period, first, &links] {
    // No optional here: g++ 12 takes its value for uninitialised in this loop.
    int64_t baseline = first.value_or(0);
    bool has_baseline = first.has_value();
    while (ctx.SleepFor(period)) {
      auto gen = adminGeneration(ctx, deps);
      if (!gen) continue;
      if (has_baseline && baseline != *gen && links.Link && links.Link->Len() > 0) links.Link->Nudge({"admin"});
      baseline = *gen;
      has_baseline = true;
    }
  });
}

void StartSyncLink(const Context& ctx, const Deps& deps, const FleetServices& links, tasks::Group& wg) {
  if (links.PendingLinks) {
    wg.Go("pages.pendingLinkClose", [ctx, pending = links.PendingLinks] {
      while (!ctx.Done()) ctx.SleepFor(std::chrono::hours(1));
      pending->Close();
    });
  }
  if (links.Link) {
    runLinkAdminWatch(ctx, deps, links, wg, 1s);
    wg.Go("pages.syncLinkClose", [ctx, hub = links.Link] {
      while (!ctx.Done()) ctx.SleepFor(std::chrono::hours(1));
      hub->Close();
    });
  }
}

tilllink::Cursors mainCursors(const Context& ctx, const Deps& deps) {
  tilllink::Cursors c;
  if (!deps.Db) return c;
  db::DB& db = *deps.Db;
  if (auto f = adminRepoOf(db)->AdminFingerprint(ctx)) c.admin = *f;
  if (auto rows = syncstore::SyncPluginsRepo().DumpActivePluginsWithSystem(ctx, db, {})) {
    c.plugins = syncstore::PluginsFingerprint(*rows);
  }
  if (auto rows = syncstore::dumpStock(ctx, db)) c.stock_version = syncstore::StockFingerprint(*rows);
  return c;
}

}  // namespace cv::pages::fleet
