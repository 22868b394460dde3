/*
 * Shows a main till's waiting pair requests through an event stream, an HTML list and a short
 * notice. The stream only says that something changed; the requests themselves come from the list
 * route. Open streams wait on the broadcaster in FleetServices, and the expiry signals scheduled
 * from the database go through that same broadcaster.
 */
#include "internal/pages/fleet/pending_pairings_ui.h"

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/fleet/pairing_repo.h"
#include "internal/fleet/verification.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/fleet/pairing_api.h"
#include "internal/pages/fleet/reader_pairing.h"
#include "internal/pages/page_response.h"
#include "internal/pairingpush/broadcaster.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::fleet {

namespace {

constexpr std::string_view kUIComponent = "pairings";

// Holds the request open until the client leaves, the broadcaster closes the slot, a write fails
// or the session check fails. Refusals come before startEventStream, while a status can still be
// sent.
void streamPairings(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  if (!canPerform(deps, r, "sync_management")) return w.WriteHeader(403);
  // A till that follows another has no stream to offer. A 204 also tells a browser's EventSource
  // not to reconnect.
  if (!deps.SyncPrimaryURL(r.context()).empty()) return w.WriteHeader(204);
  if (!links.PairingPush) {
    return LogAndLocalizedError(w, r, 500, "pairings.error.server", kUIComponent,
                                Error("pairing stream: no broadcaster wired"));
  }
  auto sub = links.PairingPush->Subscribe();
  if (!sub.Ok) {
    w.header().Set("Retry-After", "60");
    return w.WriteHeader(503);
  }
  // Unsubscribes on every return below. It refers to a function inside sub, so it must be declared
  // after sub in order to be destroyed first.
  struct leave {
    std::function<void()>& fn;
    ~leave() {
      if (fn) fn();
    }
  } left{sub.Unsubscribe};
  auto still = pairingStreamSessionCheck(deps, r);
  if (!startEventStream(w)) return;
  const Context& ctx = r.context();
  const auto every = pairingStreamPingEvery();
  auto next_ping = std::chrono::steady_clock::now() + every;
  for (;;) {
    auto wake = sub.Slot->WaitUntil(ctx, next_ping);
    if (ctx.Done()) return;
    using Wake = pairingpush::Signal::Wake;
    // A signal leaves next_ping alone, so frequent signals cannot put off the ping or the session
    // check. The data line is needed because browsers drop an event without data.
    if (wake == Wake::kSignal) {
      if (!writeStreamFrame(w, "event: pairing\ndata: {}\n\n")) return;
      continue;
    }
    if (wake == Wake::kClosed) return;
    // A wake before the due time just waits again. Missed periods are skipped, not made up: with
    // 20 s, a wake at 65 s moves the next ping from 20 to 80 and sends one.
    auto now = std::chrono::steady_clock::now();
    if (now < next_ping) continue;
    while (next_ping <= now) next_ping += every;
    // A sign-out, an expired session or another user ends the stream here.
    if (!still(ctx)) return;
    // A line that starts with a colon is a comment in an event stream: pages ignore it, but a
    // failed write ends the loop.
    if (!writeStreamFrame(w, ": ping\n\n")) return;
  }
}

void pendingList(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, "sync_management")) return w.WriteHeader(403);
  auto rows = cv::fleet::PairingRepo().ListPending(r.context(), *deps.Db);
  if (!rows) return LogAndLocalizedError(w, r, 500, "pairings.error.server", kUIComponent, rows.error());
  // The verification codes depend on this till's id as well as the request, so without it the
  // whole list fails.
  auto till_id = cv::fleet::LANTillID(r.context(), *deps.Db);
  if (!till_id) return LogAndLocalizedError(w, r, 500, "pairings.error.server", kUIComponent, till_id.error());
  tmpl::List pending;
  for (const auto& p : *rows) {
    if (p.RequestedRole == cv::fleet::kRoleCardReader) continue;
    pending.push_back(tmpl::Value(tmpl::Map{
        {"ID", tmpl::Value(p.ID)},
        {"DeviceName", tmpl::Value(p.DeviceName)},
        {"VerificationCode", tmpl::Value(verificationCodeFor(p, *till_id))},
        {"RequestedRole", tmpl::Value(p.RequestedRole)},
    }));
  }
  w.header().Set("Cache-Control", "no-store");
  render::RenderPartial("ui/partials/pending_pairings.html",
                        tmpl::Value(tmpl::Map{{"Pending", tmpl::Value(std::move(pending))}}))(w, r);
}

// A missing permission, a following till and a failed query all get 200 with an empty body, so a
// polling page simply shows nothing.
void pairingNotice(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  if (!canPerform(deps, r, "sync_management") || !deps.SyncPrimaryURL(r.context()).empty()) return w.WriteHeader(200);
  auto rows = cv::fleet::PairingRepo().ListPendingReadOnly(r.context(), *deps.Db);
  if (!rows) {
    logging::L().Errorf("list pending pairings (read-only): {}", rows.error());
    return w.WriteHeader(200);
  }
  // The joined ids, such as "a,b", change when one request replaces another, even if the count
  // stays the same.
  std::string fingerprint;
  for (const auto& p : *rows) {
    if (!fingerprint.empty()) fingerprint += ",";
    fingerprint += p.ID;
  }
  render::RenderPartial("ui/partials/pairing_notice.html",
                        tmpl::Value(tmpl::Map{{"Count", tmpl::Value(int64_t(rows->size()))},
                                              {"Fingerprint", tmpl::Value(fingerprint)}}))(w, r);
}

}  // namespace

std::chrono::milliseconds& pairingStreamPingEvery() {
  static std::chrono::milliseconds every = std::chrono::seconds(20);
  return every;
}

std::function<bool(const Context&)> pairingStreamSessionCheck(const Deps& deps, http::Request& r) {
  auto cookie = r.Cookie("cv_session");
  if (!deps.AuthSvc || !cookie || cookie->empty()) return [](const Context&) { return true; };
  std::string user = auth::UserID(r);
  auto check = deps.AuthSvc->SessionCheck(*cookie);
  // Holds the user id by value from the stream's opening. A lookup that yields no user ends the
  // stream, as does a different user.
  return [check, user](const Context& ctx) {
    auto now = check(ctx);
    return now && now->ID == user;
  };
}

// The handlers keep references to deps and links, so both must outlive the router.
void registerPendingPairingsUI(auth::Router& router, const Deps& deps, const FleetServices& links) {
  router.Handle("GET /api/pairings/stream",
                [&deps, &links](http::ResponseWriter& w, http::Request& r) { streamPairings(w, r, deps, links); },
                {.background = true});
  router.Handle(
      "GET /ui/tills/pending-pairings",
      [&deps](http::ResponseWriter& w, http::Request& r) { pendingList(w, r, deps); }, {.background = true});
  registerReaderManagement(router, deps, links);
  router.Handle(
      "GET /ui/pairing-notice", [&deps](http::ResponseWriter& w, http::Request& r) { pairingNotice(w, r, deps); },
      {.background = true, .board = auth::Board::kFragment});
}

void schedulePendingPairingExpiryNudges(const Context& ctx, const Deps& deps, const FleetServices& links) {
  if (!links.PairingPush || !deps.Db || !deps.SyncPrimaryURL(ctx).empty()) return;
  auto rows = cv::fleet::PairingRepo().ListPendingReadOnly(ctx, *deps.Db);
  if (!rows) {
    logging::L().Errorf("pairing expiry nudges: {}", rows.error());
    return;
  }
  // Expiry times are wall-clock, but PublishAt takes steady time, so the time left is carried
  // over. An expiry 90 s ahead signals after 91 s, and one already past after 1 s. The extra
  // second lets the request lapse before screens ask again.
  auto steady_now = std::chrono::steady_clock::now();
  auto wall_now = std::chrono::system_clock::now();
  for (const auto& p : *rows) {
    auto at = ParseRFC3339(p.ExpiresAt);
    // A request with an unreadable expiry gets no signal, and the others still do.
    if (!at) continue;
    auto left = std::max<std::chrono::nanoseconds>(at->time - ToTime(wall_now), std::chrono::nanoseconds::zero());
    links.PairingPush->PublishAt(steady_now + left + std::chrono::seconds(1));
  }
}

}  // namespace cv::pages::fleet
