#pragma once
// The till's selling currency against the one its shop has in the cloud. A
// main or single till that never sold takes the cloud's currency by itself
// after a check-in; otherwise the difference stays a problem for staff (one
// log line per difference) and a status-bar chip, and resolves itself once
// the two agree. The decimals are never changed, only noted. Runs are
// serialised by one process-wide lock.

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::pages {
struct Deps;
struct SaleServices;
}

namespace cv::pages::cloudstatus {

inline constexpr char kShopCurrencyProblem[] = "cloud.shop_currency_mismatch";

// After each check-in, from the sync agent's task.
void reconcileShopCurrency(const Context& ctx, const Deps& deps, const SaleServices& sale);
// A basket with lines (register, kiosk, one of sale's table sessions) or a held sale.
Result<bool> shopCurrencySaleInProgress(const Context& ctx, const Deps& deps, const SaleServices& sale);
// Forgets the remembered mismatch and decimals note (tests only).
void resetShopCurrencyForTest();

// "GET /ui/shop-currency-chip".
void registerShopCurrencyChip(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::cloudstatus
