#pragma once
// Where the till's pages find a voucher a till does not hold: the main till.
// Safe from any request.

#include <optional>
#include <string_view>

#include "internal/vouchers/voucher_repo.h"

namespace cv {
class Context;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages {


enum lookupOutcome {
  lookupSkipped,   // no main till to ask
  lookupFound,     // the main till answered with the voucher
  lookupNotFound,  // the main till knows no such voucher
  lookupFailed,    // unreachable or a bad answer
};
struct primaryVoucherLookup {
  lookupOutcome Outcome = lookupSkipped;
  std::optional<vouchers::Voucher> Voucher;
  bool AcceptsTopUp = false;
};
// Asks the main till for the voucher. Tills do not exchange vouchers yet, so
// the look-up is skipped and this till's own store is the whole answer.
primaryVoucherLookup lookupVoucherOnPrimary(const Context& ctx, const Deps& deps, std::string_view id);

}  // namespace cv::pages
