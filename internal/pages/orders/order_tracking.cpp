/*
 * Serves a customer's order page and the status fragment that the page polls. Both handlers first
 * pass one shared per-address limiter, then check the token's form, then look the order up, and
 * only then render. The look-up turns a sale or a held order into the same small view, so
 * rendering need not know which it was. A poll that finds nothing keeps going only while its
 * counter "w" is in range, and each answer hands the next counter to the template.
 */
#include "internal/pages/orders/order_tracking.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pos/order_status.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/sales/order_tracking_repo.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::orders {

namespace {

// Not read from a sale: lookupTracked sets it for held orders, and orderTrackingStatusData chooses
// both the text key and the starting counter by it.
constexpr std::string_view kAwaitingPayment = "awaiting_payment";
// A held self-order is shown while it was written within this time.
constexpr auto kHeldOrderWindow = std::chrono::hours(2);

// The full page needs the status partial as well, since both show the same block. The list is
// built once and returned by reference.
const std::vector<std::string>& pageFiles() {
  static const std::vector<std::string> files{"ui/pages/order_tracking.html", "ui/partials/order_tracking_status.html"};
  return files;
}
// A poll renders the partial alone, without the page around it.
const std::vector<std::string>& statusFiles() {
  static const std::vector<std::string> files{"ui/partials/order_tracking_status.html"};
  return files;
}

// For a held order Status is kAwaitingPayment and UpdatedAt is empty; for a sale both come from
// its row.
struct trackedView {
  std::string ReceiptNo, DisplayNo, Status, UpdatedAt;
};

// The order behind the token as its customer may see it now; nullopt when
// there is none, or it is no longer shown.
Result<std::optional<trackedView>> lookupTracked(const Context& ctx, const Deps& deps, std::string_view token) {
  // One reading of the clock serves both look-ups, so the sale's visibility and the held order's
  // window are judged at the same instant.
  sales::OrderTrackingRepo repo;
  Time now = clock::Now();
  auto sale = repo.LookupOrderByTrackingToken(ctx, *deps.Db, token);
  if (!sale) return Fail(sale.error());
  if (*sale) {
    const sales::TrackedOrder& o = **sale;
    // A sale that is no longer shown ends the search here; the held orders are not asked about its
    // token.
    if (!pos::OrderTrackingVisible(o.Status, o.StatusUpdatedAt, o.CreatedAt, now)) return std::nullopt;
    return trackedView{o.ReceiptNo, o.DisplayNo, o.Status, o.StatusUpdatedAt};
  }
  // Reached only when no sale has the token. With the clock at 12:00 the bound is 10:00, so a held
  // order written at 09:00 is not found.
  auto held = repo.LookupHeldOrderByTrackingToken(ctx, *deps.Db, token, now - kHeldOrderWindow);
  if (!held) return Fail(held.error());
  if (!*held) return std::nullopt;
  return trackedView{(*held)->ReceiptNo, (*held)->DisplayNo, std::string(kAwaitingPayment), ""};
}

// Poll false ends the refreshing, and Wait 0 leaves no counter to carry on. There is no status or
// number, because no order was found.
tmpl::Value expiredData(std::string_view token) {
  return tmpl::Value(tmpl::Map{{"Token", tmpl::Value(std::string(token))},
                               {"Expired", tmpl::Value(true)},
                               {"Poll", tmpl::Value(false)},
                               {"Wait", tmpl::Value(int64_t{0})}});
}

// The details go to the log only; the customer gets a fixed text with status 500.
void lookupFailed(http::ResponseWriter& w, const Error& err) {
  logging::L().Errorf("[order-tracking] {}", err);
  http::PlainError(w, "lookup failed", 500);
}

// Shared by the page and the poll: files and name choose what is rendered. "no-store" keeps a
// cached copy from standing in for the current status. Only a status other than 200 is written
// explicitly, after the headers are set.
void renderTracking(http::ResponseWriter& w, http::Request& r, int status, const std::vector<std::string>& files,
                    std::string_view name, tmpl::Value data) {
  std::string locale = l10n::ResolveLocale(w, r);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  if (status != 200) w.WriteHeader(status);
  render::RenderWith(files, render::FuncsFor(locale))(name, std::move(data))(w, r);
}

// Holds what the two look-up handlers share. Because there is one limiter, page loads and polls
// from an address count against the same quota. deps_ is a reference, so the Deps passed in must
// outlive the registered routes.
class trackingRoutes {
 public:
  explicit trackingRoutes(const Deps& deps)
      : deps_(deps), limiter_(std::make_shared<pairRateLimiter>(std::chrono::minutes(1), kTrackingLookupsPerMinute)) {}

  void page(http::ResponseWriter& w, http::Request& r) {
    std::string token;
    // Admission comes before the form check, so requests with malformed tokens use up the quota
    // too. A refusal has already been answered, hence the bare return.
    if (!admitted(w, r, token)) return;
    if (!wellFormedTrackingToken(token)) return notFound(w, r);
    auto found = lookupTracked(r.context(), deps_, token);
    if (!found) return lookupFailed(w, found.error());
    if (!*found) return notFound(w, r);
    const trackedView& o = **found;
    renderTracking(w, r, 200, pageFiles(), "order_tracking.html",
                   orderTrackingStatusData(token, o.ReceiptNo, o.DisplayNo, o.Status, o.UpdatedAt));
  }

  // The page without an order: an unknown or expired token, and every other
  // address under "/o/", which a guest reaches signed out like the page.
  static void notFound(http::ResponseWriter& w, http::Request& r) {
    renderTracking(w, r, 404, pageFiles(), "order_tracking.html",
                   tmpl::Value(tmpl::Map{{"NotFound", tmpl::Value(true)}}));
  }

  void status(http::ResponseWriter& w, http::Request& r) {
    std::string token;
    if (!admitted(w, r, token)) return;
    if (!wellFormedTrackingToken(token)) {
      // A malformed token gets the expired fragment with 404, while a well-formed one that finds
      // nothing gets it with 200.
      return renderTracking(w, r, 404, statusFiles(), "order_tracking_status", expiredData(token));
    }
    auto found = lookupTracked(r.context(), deps_, token);
    if (!found) return lookupFailed(w, found.error());
    if (*found) {
      const trackedView& o = **found;
      return renderTracking(w, r, 200, statusFiles(), "order_tracking_status",
                            orderTrackingStatusData(token, o.ReceiptNo, o.DisplayNo, o.Status, o.UpdatedAt));
    }
    // The counter matters only once the look-up has come back empty; for a found order "w" is
    // ignored.
    int grace = orderTrackingResumeGrace(r);
    if (grace == 0) return renderTracking(w, r, 200, statusFiles(), "order_tracking_status", expiredData(token));
    // Gone for a moment while being paid: shown as not started, and waited for.
    tmpl::Map m{{"Token", tmpl::Value(token)},
                {"Status", tmpl::Value("")},
                {"StatusKey", tmpl::Value("orders.status.none")},
                {"UpdatedAt", tmpl::Value("")},
                {"Wait", tmpl::Value(static_cast<int64_t>(grace + 1))},
                {"Poll", tmpl::Value(true)},
                {"Expired", tmpl::Value(false)}};
    renderTracking(w, r, 200, statusFiles(), "order_tracking_status", tmpl::Value(std::move(m)));
  }

 private:
  // The token of the path, trimmed, when the caller's address may look one up now.
  bool admitted(http::ResponseWriter& w, http::Request& r, std::string& token) {
    // On refusal the 429 response is written here and token stays untouched, so a caller must
    // return at once when this gives false.
    if (!limiter_->allow(sourceOf(r))) {
      std::string locale = l10n::ResolveLocale(w, r);
      w.header().Set("Retry-After", "60");
      http::PlainError(w, l10n::T(locale, "tracking.too_many").str(), 429);
      return false;
    }
    token = std::string(TrimSpace(r.PathValue("token")));
    return true;
  }

  const Deps& deps_;
  std::shared_ptr<pairRateLimiter> limiter_;
};

}  // namespace

// Checked before any look-up, so other text never reaches the database. Upper-case digits are
// refused, not folded.
bool wellFormedTrackingToken(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The template receives a translation key, not text: "ready" becomes "orders.status.ready". A held
// order starts with Wait 1, so its next poll carries w=1 and is already within the grace if the
// order has left the held sales and no sale is found yet. Poll stays true until the status is a
// terminal one.
tmpl::Value orderTrackingStatusData(std::string_view token, std::string_view receipt_no, std::string_view display_no,
                                    std::string_view status, std::string_view status_at) {
  std::string key;
  if (status == kAwaitingPayment) {
    key = "tracking.awaiting_payment";
  } else if (status.empty()) {
    key = "orders.status.none";
  } else {
    key = "orders.status." + std::string(status);
  }
  return tmpl::Value(tmpl::Map{{"Token", tmpl::Value(std::string(token))},
                               {"ReceiptNo", tmpl::Value(std::string(receipt_no))},
                               {"DisplayNo", tmpl::Value(std::string(display_no))},
                               {"Status", tmpl::Value(std::string(status))},
                               {"StatusKey", tmpl::Value(std::move(key))},
                               {"UpdatedAt", tmpl::Value(std::string(status_at))},
                               {"Wait", tmpl::Value(int64_t{status == kAwaitingPayment ? 1 : 0})},
                               {"Poll", tmpl::Value(!pos::IsTerminalOrderStatus(status))},
                               {"Expired", tmpl::Value(false)}});
}

// The whole value must be a number: "x1", "5x", an empty value and one too large for an int all
// give 0, as do -1 and 40.
int orderTrackingResumeGrace(const http::Request& r) {
  std::string_view w = r.query().Get("w");
  int n = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
  if (ec != std::errc() || end != w.data() + w.size() || n < 1 || n > kTrackingGracePolls) return 0;
  return n;
}

// Each handler holds a shared_ptr to the same object, which keeps the limiter alive and common to
// both. The "/o/" route takes the addresses below it that match neither of the other two.
void registerOrderTracking(auth::Router& router, const Deps& deps) {
  auto routes = std::make_shared<trackingRoutes>(deps);
  router.Handle(
      "GET /o/{token}", [routes](http::ResponseWriter& w, http::Request& r) { routes->page(w, r); },
      auth::kPublicRoute);
  router.Handle(
      "GET /o/{token}/status", [routes](http::ResponseWriter& w, http::Request& r) { routes->status(w, r); },
      auth::kPublicRoute);
  router.Handle(
      "GET /o/", [](http::ResponseWriter& w, http::Request& r) { trackingRoutes::notFound(w, r); },
      auth::kPublicRoute);
}

}  // namespace cv::pages::orders
