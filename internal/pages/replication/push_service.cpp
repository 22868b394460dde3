// The additional till's push task: wakes after every sale or every 30 s and
// sends this till's journal to its main till, over the pinned peer client,
// with word of the held orders it sold while the main till was away.

#include "internal/base/test_switches.h"
#include "internal/clock/clock.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/lantls/peer_transport.h"
#include "internal/logging/logger.h"
#include "internal/pages/checkout/held_sale_proxy.h"
#include "internal/pages/deps.h"
#include "internal/pages/main_till_contact.h"
#include "internal/pages/replication/routes.h"
#include "internal/replication/mirror.h"
#include "internal/replication/push.h"
#include "internal/tasks/group.h"

namespace cv::pages::replication {

namespace {

using namespace std::chrono_literals;
namespace rp = ::cv::replication;

constexpr auto kPushBeat = 30s;
constexpr auto kSoonAgain = 6s;

// Answers whether the push asked to run again shortly.
bool pushTick(const Context& ctx, const Deps& deps, const netaccess::Client& client, rp::pushState& state) {
  auto target = deps.SyncTarget(ctx);
  if (!target) return false;
  bool soon = false;
  rp::pushPeer peer{
      .peer = [&client](const Context& c, netaccess::Request& req) { return client.Do(c, req); },
      .base = target->url,
      .bearer = target->bearer,
      .contact = [&ctx, &deps](Time t) { return recordMainContact(ctx, deps, t); },
      .wake_soon = [&soon] { soon = true; },
  };
  // Before the sales: once those have arrived, so has word of any held
  // order among them that the main till still lists.
  checkout::heldSaleSettleSoldApart(ctx, deps, heldsales::HeldSalesRepo());
  const bool asked = rp::TakeHeldAsk();
  const bool check = rp::takeHeldCheck(state, clock::Now()) || asked;
  rp::syncPushSales(ctx, *deps.Db, peer, state, check);
  rp::syncPushNoSales(ctx, *deps.Db, peer, check);
  rp::syncPushClearedBaskets(ctx, *deps.Db, peer, check);
  rp::syncPushCloses(ctx, *deps.Db, peer.peer, peer.base, peer.bearer, lantls::PeerPinned(ctx), check);
  return soon;
}

}  // namespace

void StartSyncPush(const Context& ctx, const Deps& deps, tasks::Group& wg) {
  if (!deps.Db) return;
  wg.Go("pages.syncLoop", [ctx, d = &deps] {
    netaccess::Client client = lantls::NewPeerClient(kPushBeat);
    rp::pushState state;
    // The first round runs at once: sales a till took before it stopped (or
    // was stopped) go to the main till as it starts, not a beat later.
    bool soon = pushTick(ctx, *d, client, state);
    while (!ctx.Done()) {
      // Woken or timed out, the round runs the same.
      (void)rp::WaitPushWake(ctx, SyncInterval(soon ? std::chrono::nanoseconds(kSoonAgain) : std::chrono::nanoseconds(kPushBeat)));
      if (ctx.Done()) break;
      soon = pushTick(ctx, *d, client, state);
    }
  });
}

}  // namespace cv::pages::replication
