#pragma once
// Where the till's pages find a voucher: this till's own store, and the main
// till for a voucher this till does not hold. Safe from any request.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

// A voucher as the till's pages read it.
struct voucherFacts {
  std::string ID;
  std::string HolderLabel;
  std::string Status;   // "active", "redeemed" or "void"
  std::string Purpose;  // "multi_purpose" or "single_purpose"
};

// This till's voucher of that id; pos::ErrVoucherNotFound (wrapped) when it
// holds none.
Result<voucherFacts> localVoucher(const Context& ctx, const Deps& deps, std::string_view id);

enum lookupOutcome {
  lookupSkipped,   // no main till to ask
  lookupFound,     // the main till answered with the voucher
  lookupNotFound,  // the main till knows no such voucher
  lookupFailed,    // unreachable or a bad answer
};
struct primaryVoucherLookup {
  lookupOutcome Outcome = lookupSkipped;
  std::optional<voucherFacts> Voucher;
  bool AcceptsTopUp = false;
};
// Asks the main till for the voucher. Tills do not yet exchange vouchers, so
// the look-up is skipped and this till's own store is the whole answer.
primaryVoucherLookup lookupVoucherOnPrimary(const Context& ctx, const Deps& deps, std::string_view id);

}  // namespace cv::pages
