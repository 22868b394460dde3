#pragma once
// Card money a tender gives back because its sale did not go through: each
// captured leg is reversed through the payment plug-in that took it, under a
// "reversal" payment attempt written before the plug-in is asked, and every
// leg of unknown outcome is logged for a person to check at the provider. A
// reversal that did not plainly go through (the plug-in failed, ran out of
// time, was stopped, refused, answered something unreadable, or no plug-in
// takes it) leaves its attempt open on the payments-needing-attention list
// until the plug-in gives it back when asked again or a person confirms it
// went back. Holds nothing; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/pos/payment_env.h"
#include "internal/pos/pending_tender.h"
#include "internal/pos/recorded_step.h"

namespace cv::pos {

// A provider's transaction reference as logs may show it: "…" and its last
// four characters, "…" alone for four or fewer, "\"\"" for none.
std::string maskedTransactionRef(std::string_view ref);

// Gives each captured leg back through its plug-in's "refund" action, in
// order, and returns how many were not given back. Only a clean, readable
// answer of the plug-in counts as given back: a method no plug-in took is
// money still on the customer's card. Every leg not given back is logged as
// a keyed problem (method, amount, masked reference, request id) and stays
// open as its attempt. A leg's attempt is "reversal:" and its request id,
// which is also the event id the plug-in is asked under; a leg without one
// is asked under a key drawn for it, which is its event id too.
int reversePaymentLegs(const Context& ctx, const PaymentEnv& env, const std::vector<pos::CapturedLeg>& captured,
                       std::string_view label);

// Asks the plug-in again for a reversal attempt left open, under the key and
// event id it was first asked with, so a plug-in that gave it back before
// knows the question. kAnswered: it was given back now and the attempt is
// settled, unless SettleErr says that could not be written (it then stays
// open on the list); anything else leaves it open (kNotRun: the plug-in is
// stopped or not loaded, see NotRunWhy). An attempt that is not an open reversal
// (missing, settled, another kind) is refused without asking anyone.
Result<RecordedStepResult> retryReversal(const Context& ctx, const PaymentEnv& env,
                                         const payments::PaymentAttempt& attempt);

// Card money a plug-in (or the broker) took for a sale that was never stored
// (the till stopped between the charge and the sale): its reversal, owed to
// the customer, as an open attempt ("unknown", reason "no_sale_stored") that
// nothing has asked yet, for a person to have its plug-in give it back
// (retryReversal) or to confirm it went back on the terminal. method is the
// payment method whose plug-in takes it back (charged.Method when empty).
// An attempt already under the reversal's key is left as it is.
Status OweReversal(const Context& ctx, db::Querier& q, const payments::PaymentAttempt& charged,
                   std::string_view method = {});

// A person settled the reversal (it went back): its problem is resolved.
void reversalSettled(const payments::PaymentAttempt& attempt);

// One warning per leg: it was not reversed and must be checked at the provider.
void warnUnknownLegs(const std::vector<pos::UnknownLeg>& unknown, std::string_view label);

}  // namespace cv::pos
