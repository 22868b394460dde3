/*
 * Ties the till link client to this till's settings, and starts the tasks that run it and the two
 * watches. The probe learns the main till's link level and version; a hello then records the
 * contact, moves the pinned keys along and wakes the pulls, and later sync messages wake them by
 * scope. The callbacks share state through stored settings such as "sync.main_version" and the two
 * pins, read anew on each call. They hold plain pointers to deps and links, which must outlive the
 * client.
 */
#include "internal/pages/fleet/link_client.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cloudid/cloudid.h"
#include "internal/fleet/join_watch.h"
#include "internal/fleet/primary_watch.h"
#include "internal/fleet/rejoin_replay.h"
#include "internal/fleet/verification.h"
#include "internal/lantls/peer_transport.h"
#include "internal/logging/logger.h"
#include "internal/logging/startup.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/link_status.h"
#include "internal/pages/main_till_contact.h"
#include "internal/pages/stored_setting.h"
#include "internal/replication/push.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"
#include "internal/tilllink/client.h"
#include "platform/http/response.h"

namespace cv::pages::fleet {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 5s;
constexpr auto kJoinWatchEvery = 300s;
// The cap on the ping's response body in bytes; only a link number and a version are read from it.
constexpr size_t kMaxPing = 4096;

// Wakes sent before the receiver takes one merge into a single wake, and a null channel is
// skipped.
void wake(const std::shared_ptr<WakeChannel>& ch) {
  if (ch) (void)ch->TrySend();  // false when a wake is pending already
}

std::string setting(const Context& ctx, const Deps& deps, std::string_view key) {
  return storedSettingTrimmed(ctx, deps, key);
}

// A failed write does not stop the caller, and with an empty warn it is not logged either.
void store(const Context& ctx, const Deps& deps, std::string_view key, std::string_view value, std::string_view warn) {
  auto st = deps.Settings->Set(ctx, key, value);
  if (!st && !warn.empty()) logging::L().Warnf("sync link: {}: {}", warn, st.error());
}

}  // namespace

Result<probeAnswer> probeLinkLevel(const Context& ctx, const netaccess::Client& client, std::string_view base,
                                   std::string_view bearer, bool* answered) {
  std::string_view b = base;
  if (!b.empty() && b.back() == '/') b.remove_suffix(1);
  netaccess::Request req{.url = std::string(b) + "/api/sync/ping",
                         .headers = {{"Authorization", "Bearer " + std::string(bearer)}},
                         .max_response_body = kMaxPing};
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // Set before the status is looked at, so a 500 or an unreadable body still counts as answered. A
  // transport failure leaves it untouched, so the caller must start it at false.
  if (answered) *answered = true;
  if (resp->status == 401) return Fail(tilllink::ErrBearerRefused);
  if (resp->status != 200) {
    return Fail(Errorf("sync link: ping answered {} {}", resp->status, http::StatusText(resp->status)));
  }
  // Parsing without exceptions: bad JSON yields a discarded value, which the check below turns
  // into an error.
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  auto data = j.is_object() ? j.find("data") : j.end();
  // A missing "link" counts as 0 and passes, while a null, "1" or 1.5 is refused. This check also
  // keeps the typed read of the number below from throwing.
  if (j.is_discarded() || !j.is_object() || data == j.end() || !data->is_object() ||
      !data->value("link", nlohmann::json(0)).is_number_integer()) {
    return Fail(Error("sync link: ping answer does not decode"));
  }
  probeAnswer out{.link = data->value("link", 0)};
  // A version that is missing, not text or not a release leaves the field empty; the probe still
  // succeeds.
  auto v = data->value("version", nlohmann::json(""));
  std::string version = v.is_string() ? std::string(TrimSpace(v.get<std::string>())) : std::string();
  if (releaseVersion(version)) out.version = version;
  return out;
}

std::string heldNextPin(const Context& ctx, const Deps& deps) {
  if (!lantls::PeerPinned(ctx)) return "";
  return setting(ctx, deps, "sync.primary_cert_next_pin");
}

// With pin A current, a hello over A that announces B stores B as next. A later hello over B makes
// B current and clears next. If a hello over A announces nothing instead, B is dropped. A link
// without a verified pin changes nothing.
void applyMainHelloPins(const Context& ctx, const Deps& deps, std::string_view verified_pin,
                        const tilllink::Hello& hello) {
  if (verified_pin.empty() || !deps.Settings) return;
  auto current = deps.Settings->Get(ctx, "sync.primary_cert_pin");
  auto next = deps.Settings->Get(ctx, "sync.primary_cert_next_pin");
  // Both reads must succeed and a current pin must be stored: the handover replaces a pin but
  // never sets the first one.
  if (!current || !next || !*current || TrimSpace(**current).empty()) return;
  const std::string cur(TrimSpace(**current)), nxt = *next ? std::string(TrimSpace(**next)) : std::string();
  if (!nxt.empty() && verified_pin == nxt) {
    // The current pin is written first. If that fails, the next pin is still held and another
    // hello over it tries again. If only the clearing fails, both settings hold the same pin, and
    // the next hello comes through here and clears again.
    if (auto st = deps.Settings->Set(ctx, "sync.primary_cert_pin", nxt); !st) {
      logging::L().Warnf("sync link: adopt the main till's new LAN TLS pin: {}", st.error());
      return;
    }
    store(ctx, deps, "sync.primary_cert_next_pin", "", "clear the main till's next LAN TLS pin");
    logging::L().Infof(
        "sync link: the main till switched to its next LAN TLS key — new pin adopted, the old one no longer trusted");
    return;
  }
  // Only a link verified with the current pin may set or drop the next one.
  if (verified_pin != cur) return;
  const std::string& announced = hello.next_pin;
  // An announced pin that is malformed or equal to the current one matches neither branch, so a
  // next pin already held stays.
  if (!announced.empty() && announced != cur && cv::fleet::isLowerHex64(announced)) {
    // The same announcement comes with each hello during a handover; leaving here saves a write
    // and a log line each time.
    if (announced == nxt) return;
    auto st = deps.Settings->Set(ctx, "sync.primary_cert_next_pin", announced);
    if (!st) {
      logging::L().Warnf("sync link: hold the main till's next LAN TLS pin: {}", st.error());
    } else {
      logging::L().Infof("sync link: the main till announced its next LAN TLS key — trusting it alongside the current one");
    }
  } else if (announced.empty() && !nxt.empty()) {
    auto st = deps.Settings->Set(ctx, "sync.primary_cert_next_pin", "");
    if (!st) {
      logging::L().Warnf("sync link: clear the main till's next LAN TLS pin: {}", st.error());
    } else {
      logging::L().Infof("sync link: the main till no longer announces a next LAN TLS key — dropped it");
    }
  }
}

std::shared_ptr<tilllink::Client> newSyncLinkClient(const Deps& deps, const FleetServices& links,
                                                    std::shared_ptr<UpdateFollower> follower) {
  const Deps* d = &deps;
  const FleetServices* l = &links;
  // The client itself, for the main till's version its "fleet" message is weighed against.
  auto self = std::make_shared<std::weak_ptr<tilllink::Client>>();
  // One peer client serves all probes, kept alive by the callback that captures it.
  auto probe = std::make_shared<netaccess::Client>(lantls::NewPeerClient(kProbeTimeout));
  tilllink::ClientOptions o;
  o.TargetOf = [d](const Context& ctx) -> std::optional<tilllink::Target> {
    auto t = d->SyncTarget(ctx);
    if (!t) return std::nullopt;
    return tilllink::Target{t->url, t->bearer};
  };
  // Until the pulls of shop data report their contacts, the probe is the
  // exchange that tells the main-till watch how the main till answers.
  o.Probe = [d, probe](const Context& ctx, const tilllink::Target& t) -> Result<int> {
    bool answered = false;
    auto a = probeLinkLevel(ctx, *probe, t.BaseURL, t.Bearer, &answered);
    // A refused bearer still proves that the main till is there, so the contact is marked and the
    // failure is not reported as a bad exchange. The error is passed on for the client to act on.
    if (!a && Is(a.error(), tilllink::ErrBearerRefused)) {
      markLinkContact(ctx, *d);
      return Fail(a.error());
    }
    // A 500 is reported as answered with an error text, a timeout as not answered, and a success
    // with an empty text.
    reportMainExchange(ctx, *d, answered, a ? std::string() : a.error().message());
    if (!a) return Fail(a.error());
    // Written only on a change, and an empty version does not erase the stored one. A failed write
    // is logged and the link level is returned all the same.
    if (!a->version.empty() && a->version != setting(ctx, *d, "sync.main_version")) {
      if (auto st = d->Settings->Set(ctx, "sync.main_version", a->version); !st)
        logging::L().Warnf("till link: keep the main till's version: {}", st.error());
    }
    return a->link;
  };
  o.HelloOf = [d](const Context& ctx) {
    tilllink::Hello h;
    h.till_id = setting(ctx, *d, "sync.till_id");
    h.role = "replica";
    h.version = std::string(buildinfo::Version());
    h.platform = fmt::format("{}/{}", logging::BuildOS(), logging::BuildArch());
    h.sync_protocol = 1;
    // The values fill the cursors by position, so their order must stay admin, plugins, stock, the
    // three that OnHello compares.
    h.cursors = {setting(ctx, *d, "sync.pull_version"), setting(ctx, *d, "sync.plugins_version"),
                 setting(ctx, *d, "sync.stock_version")};
    h.cloud_device_id = cloudid::Current().DeviceID;
    return h;
  };
  o.ReportOf = [d, follower](const Context& ctx) {
    tilllink::Report r;
    r.version = std::string(buildinfo::Version());
    r.update_state = follower ? follower->ReportState(ctx) : std::string("idle");
    r.push_queue_depth = d->Db ? cv::fleet::countUnsentSales(ctx, *d->Db) : 0;
    r.tls_pinned = lantls::PeerPinned(ctx);
    r.name = setting(ctx, *d, "sync.till_name");
    r.next_pin = heldNextPin(ctx, *d);
    return r;
  };
  o.OnHello = [d, l](const Context& ctx, const tilllink::Hello& h, std::string_view pin) {
    markLinkContact(ctx, *d);
    primaryContactOK(ctx, *d);
    // The pins are settled before any pull is woken, so a pull set off by this hello finds them up
    // to date.
    applyMainHelloPins(ctx, *d, pin, h);
    // Any difference counts, not just a newer version: with "7" stored, a main till that says "5"
    // also sets off a pull.
    if (h.cursors.admin != setting(ctx, *d, "sync.pull_version") ||
        h.cursors.plugins != setting(ctx, *d, "sync.plugins_version") ||
        h.cursors.stock_version != setting(ctx, *d, "sync.stock_version")) {
      wake(l->SyncPullNow);
    }
    logging::L().Infof("sync link: linked to the main till {} ({})", h.till_id, h.version);
    // Woken on every hello, as no cursor is compared for the sales copy.
    wake(l->SalesMirrorPullNow);
    // A main till that started again may have been put back from a backup:
    // it says at once how far it holds this till's journal, and what it
    // lost goes again now rather than with this till's next sale.
    ::cv::replication::WakePush(true);
  };
  o.OnSync = [d, l](const Context&, const std::vector<std::string>& scopes) {
    auto has = [&](std::string_view s) { return std::find(scopes.begin(), scopes.end(), s) != scopes.end(); };
    // These scopes share one pull, so a message with both "admin" and "stock" wakes it once.
    // Scopes not named here are ignored.
    if (has("admin") || has("plugins") || has("stock")) wake(l->SyncPullNow);
    // The vouchers are copied with the sales copy.
    if (has("sales_mirror") || has("vouchers")) wake(l->SalesMirrorPullNow);
    if (has("held_sales")) d->HeldChanged();
  };
  o.OnCloudCheckin = [d](const Context&) { wake(d->CloudSyncNow); };
  o.OnFleet = [follower, self](const Context&, const tilllink::FleetPayload& f) {
    // The lock fails once the client is being destroyed, and the message is then dropped.
    auto client = self->lock();
    if (!follower || !client) return;
    follower->FleetUpdate(f.target, f.now, client->Status().MainVersion);
  };
  o.OnLost = [d](const Context& ctx, std::string_view reason) { primaryContactFailed(ctx, *d, reason); };
  o.OnRevoked = [](const Context&) { linkPairingRevoked(); };
  o.WhileLinked = [d](const Context& ctx) { refreshLinkContact(ctx, *d); };
  // The callbacks are moved in before the client exists, so self is filled afterwards. It is a
  // weak pointer because a shared one would make the client own itself and never be freed.
  auto client = std::make_shared<tilllink::Client>(std::move(o));
  *self = client;
  return client;
}

// Parts that are absent are skipped. Each task copies the shared pointer, which keeps its object
// alive while the task runs.
void StartSyncLinkClient(const Context& ctx, const Deps& deps, const FleetServices& links, tasks::Group& wg) {
  if (auto client = deps.LinkClient) {
    wg.Go("pages.syncLinkClient", [client, ctx] { client->Run(ctx); });
  }
  if (auto watch = deps.PrimaryWatch) {
    wg.Go("pages.primaryWatch", [watch, ctx] { watch->Run(ctx); });
  }
  if (auto join = links.JoinWatch) {
    wg.Go("pages.joinWatch", [join, ctx] {
      while (!ctx.Done()) {
        // The first search runs at start, not after the first interval. The wait begins when Tick
        // returns, so a 4 s search makes a round of about 304 s.
        join->Tick(ctx);
        ctx.SleepFor(kJoinWatchEvery);
      }
    });
  }
}

}  // namespace cv::pages::fleet
