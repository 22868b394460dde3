/*
 * Turns a tender's error into a message key, a status and a code, and reads form flags.
 * classifyTenderFailure is one ordered chain in which the first match wins, and
 * classifyTenderError returns just its key, so the screen and a JSON caller cannot disagree on the
 * message. Most kinds are matched by identity, which survives wrapping; two are matched by words
 * in the message. Whatever matches nothing ends as a plain 500.
 */
#include "internal/pages/checkout/tender_errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/db/storage_error.h"
#include "internal/pages/voucher_lookup.h"
#include "internal/pos/sales.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::pages::checkout {

std::string classifyTenderError(const Error& err) { return classifyTenderFailure(err).Key; }

tenderFailureClass classifyTenderFailure(const Error& err) {
  if (const auto* abandoned = As<tenderAbandonedError>(err)) {
    switch (abandoned->Money) {
      case pos::abandonedMoney::kNothingTaken:
        return {"pos.toast.tender_abandoned_nothing_taken", 409, "tender_abandoned"};
      case pos::abandonedMoney::kGivenBack:
        return {"pos.toast.tender_abandoned_given_back", 409, "tender_abandoned"};
      // Leaves the switch for the return below it, so money that may still stand gets the cautious
      // message, as would a value outside the three cases.
      case pos::abandonedMoney::kMayStand:
        break;
    }
    return {"pos.toast.tender_abandoned_check_provider", 409, "tender_abandoned"};
  }
  // These two kinds are found by their wording anywhere in the text, so a prefix added by wrapping
  // does no harm, but rewording the message where it is raised would turn the answer into a 500.
  const std::string& text = err.message();
  if (text.find("insufficient stock") != std::string::npos) return {"pos.toast.insufficient_stock", 409, "insufficient_stock"};
  if (text.find("do not cover total") != std::string::npos) {
    return {"pos.toast.payment_insufficient", 400, "payment_insufficient"};
  }
  // A top-up refusal also carries its cause; the refusal decides the toast.
  if (Is(err, vouchers::ErrVoucherTopUpRefused) || Is(err, vouchers::ErrVoucherTopUpInvalid)) {
    // An error carrying both the refusal and ErrVoucherNotActive therefore answers 409 here; moved
    // below the inactive-voucher test, it would answer 400 as an invalid voucher.
    return {"pos.toast.voucher_top_up_failed", 409, "voucher_top_up_failed"};
  }
  if (Is(err, ErrVoucherPersonUnproven)) return {"pos.toast.voucher_unproven", 403, "voucher_unproven"};
  if (Is(err, ErrVoucherUnconfirmed)) return {"pos.toast.voucher_unconfirmed", 503, "voucher_unconfirmed"};
  if (Is(err, vouchers::ErrVoucherInsufficientBalance)) return {"pos.toast.voucher_insufficient", 409, "voucher_insufficient"};
  if (Is(err, vouchers::ErrVoucherNotFound) || Is(err, vouchers::ErrVoucherNotActive)) {
    return {"pos.toast.voucher_invalid", 400, "voucher_invalid"};
  }
  if (Is(err, vouchers::ErrVoucherNotMultiPurpose)) {
    return {"pos.toast.voucher_single_purpose_tender", 400, "voucher_single_purpose"};
  }
  if (Is(err, pos::ErrVoucherRedemptionExceedsDue)) return {"pos.toast.voucher_overtender", 400, "voucher_overtender"};
  if (Is(err, vouchers::ErrVoucherIDExists)) return {"pos.toast.voucher_code_exists", 409, "voucher_code_exists"};
  if (Is(err, pos::ErrDuplicateVoucherPayment) || Is(err, vouchers::ErrVoucherRedemptionRecorded) ||
      Is(err, vouchers::ErrVoucherRedemptionAmountMismatch)) {
    return {"pos.toast.voucher_invalid", 400, "voucher_invalid"};
  }
  // A payment leg sent wrongly is the sender's, never the till's: nothing was taken.
  if (Is(err, pos::ErrVoucherIDNotVoucherPayment)) {
    return {"pos.toast.payment_voucher_misplaced", 400, "voucher_misplaced"};
  }
  if (Is(err, pos::ErrInvalidPayment)) return {"pos.toast.payment_invalid", 400, "payment_invalid"};
  // A full disk changes only the status and code; the key stays that of the general failure.
  if (db::IsNoSpace(err)) return {"pos.toast.tender_failed", 507, "storage_full"};
  return {"pos.toast.tender_failed", 500, "tender_failed"};
}

// The whole trimmed word must match: "  YES " becomes "yes" and is true, while "ye s", "y" and an
// empty text are false.
bool formFlagTruthy(std::string_view text) {
  std::string v = ToLowerASCII(TrimSpace(text));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace cv::pages::checkout
