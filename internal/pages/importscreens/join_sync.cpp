/*
 * Decides how a till that has just joined a shop stands and lets the waiting page poll for it.
 * Products in the catalogue win over a join still marked as pending, so the wait ends as soon as
 * there is something to sell. The poll turns each step into a status or a redirect that htmx
 * carries out.
 */
#include "internal/pages/importscreens/join_sync.h"

#include "internal/auth/router.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/gift_voucher_item.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/next_steps.h"
#include "platform/http/http.h"

namespace cv::pages::importscreens {

bool joinShopHasProducts(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return false;
  auto seeded = catalog::GiftVoucherItemRepo().SeededGiftVoucherItemID(ctx, *deps.Db);
  // The seeded gift voucher is no sign that the shop's products came in, so it is left out when
  // its id is known. If that lookup fails or finds none, any active item counts.
  auto any = seeded && seeded->Found ? catalog::CatalogRepo().HasOtherActiveItems(ctx, *deps.Db, seeded->ID)
                                     : catalog::CatalogRepo().HasActiveItems(ctx, *deps.Db);
  if (!any) {
    logging::L().Warnf("join sync: read the catalogue: {}", any.error());
    return false;
  }
  return *any;
}

JoinStep joinSyncStep(const Context& ctx, const Deps& deps) {
  if (joinShopHasProducts(ctx, deps)) return JoinStep::kArrived;
  return joinSyncPending(ctx, deps, clock::Now()) ? JoinStep::kPending : JoinStep::kNone;
}

void registerJoinSyncPoll(auth::Router& router, const Deps& deps, JoinStepFn step) {
  router.Handle(
      "GET /ui/join-sync",
      [&deps, step = std::move(step)](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("Cache-Control", "no-store");
        if (!canPerform(deps, r, "import_export")) return w.WriteHeader(403);
        switch (step(r.context(), deps)) {
          case JoinStep::kPending:
            // htmx swaps nothing on a 204, so the waiting card stays and keeps polling.
            return w.WriteHeader(204);
          case JoinStep::kArrived:
            w.header().Set("HX-Redirect", "/");
            break;
          case JoinStep::kNone:
            // Leaves out syncing=1, so the page draws the ordinary welcome and does not ask the
            // step again.
            w.header().Set("HX-Redirect", "/import?welcome=1");
            break;
        }
        w.WriteHeader(200);
      },
      {.background = true});
}

}  // namespace cv::pages::importscreens
