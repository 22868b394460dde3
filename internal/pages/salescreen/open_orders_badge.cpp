// The count badge on the sale screen's parked-orders button and the watch
// the screen polls to learn that held sales changed.

#include <fmt/format.h>

#include <chrono>

#include "internal/auth/router.h"
#include "internal/counterorders/kiosk_counter_orders_repo.h"
#include "internal/db/db.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/checkout/held_sale_proxy.h"
#include "internal/pages/deps.h"
#include "internal/pages/salescreen/open_orders.h"
#include "platform/http/http.h"
#include "platform/http/values.h"
#include "platform/template/template.h"

namespace cv::pages::salescreen {

namespace {

// Digits come off the low end and go in at the front: 71 gives 71 % 36 = 35, so "z", then 71 / 36
// = 1, so "1z". The test sits at the end of the loop so that 0 still yields "0".
std::string base36(uint64_t n) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n);
  return out;
}

// Fixed when the program starts, so a restart changes every version.
const std::string& startStamp() {
  // A function-local static is set on the first call and kept, so every caller in one run gets the
  // same stamp.
  static const std::string stamp = base36(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return stamp;
}
// Taken at start-up rather than at the first badge.
[[maybe_unused]] const std::string& kStampAtStart = startStamp();

void badge(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // Read before the lists on purpose. A sale held while they load leaves the watch with the older
  // version, so its next poll fires and the badge is fetched again. Read afterwards, the version
  // could hide a change the count missed.
  const std::string version = heldSalesVersion(deps);
  const Context& ctx = r.context();
  int64_t count = 0;
  // A list that fails adds nothing and is logged, so the badge still answers 200 with the count of
  // the other list.
  if (auto held = checkout::heldSalesForDisplay(ctx, deps, heldsales::HeldSalesRepo())) {
    count += static_cast<int64_t>(held->size());
  } else {
    logging::L().Warnf("open-orders badge: list held sales: {}", held.error());
  }
  if (auto legacy = counterorders::KioskCounterOrdersRepo().ListOpen(ctx, *deps.Db)) {
    count += static_cast<int64_t>(legacy->size());
  } else {
    logging::L().Warnf("open-orders badge: list legacy counter orders: {}", legacy.error());
  }
  const std::string locale = l10n::ResolveLocale(w, r);
  // The text stops at two digits: 99 shows "99" and 100 shows "99+", while data-count keeps the
  // exact number.
  const std::string text = l10n::LocalizeDigits(count >= 100 ? std::string("99+") : std::to_string(count), locale);
  std::string out = fmt::format(
      R"(<span class="count-badge" data-testid="open-orders-badge" data-count="{}" hx-get="/ui/open-orders-badge" )"
      R"(hx-trigger="held-changed from:body" hx-target="this" hx-swap="outerHTML"{}>{}</span>)",
      count, count == 0 ? " hidden" : "", tmpl::HTMLEscapeString(text));
  // Swapped out of band by its id, the watch is replaced along with the badge and polls with the
  // new version. Left with the old one, it would fire on every poll.
  out += fmt::format(
      R"(<span id="open-orders-watch" hidden aria-hidden="true" hx-swap-oob="true" )"
      R"(hx-get="/ui/open-orders-badge/watch?v={}" hx-trigger="every 3s" )"
      R"(hx-swap="none"></span>)",
      tmpl::HTMLEscapeString(http::QueryEscape(version)));
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(out).Ignore("the client hung up; there is no one left to answer");
}

void watch(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  w.header().Set("Cache-Control", "no-store");
  const std::string_view v = r.query().Get("v");
  // Any difference counts, not only a higher number, since the stamp may have changed while the
  // generation is the same. An empty v has nothing to compare and stays quiet.
  if (!v.empty() && v != heldSalesVersion(deps)) w.header().Set("HX-Trigger", "held-changed");
  w.WriteHeader(204);
}

}  // namespace

std::string heldSalesVersion(const Deps& deps) { return startStamp() + "." + std::to_string(deps.HeldGeneration()); }

void registerOpenOrdersBadge(auth::Router& router, const Deps& deps) {
  // The handlers keep a reference to deps, so it must outlive the router.
  router.Handle("GET /ui/open-orders-badge", [&deps](http::ResponseWriter& w, http::Request& r) { badge(w, r, deps); },
                auth::kSignedInRoute);
  router.Handle("GET /ui/open-orders-badge/watch",
                [&deps](http::ResponseWriter& w, http::Request& r) { watch(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::salescreen
