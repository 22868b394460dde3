#pragma once
// Card money a tender gives back: each captured leg is reversed through the
// payment plug-in that took it, and every leg of unknown outcome is logged
// for a person to check at the provider.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/pos/payment_env.h"
#include "internal/pos/pending_tender.h"

namespace cv::pos {

// A provider's transaction reference as logs may show it: "…" and its last
// four characters, "…" alone for four or fewer, "\"\"" for none.
std::string maskedTransactionRef(std::string_view ref);

// Gives each captured leg back through its plug-in's "refund" action, in
// order, and returns how many were not given back. Only a dispatch a plug-in
// handled without error counts as given back: a method no plug-in took is
// money still on the customer's card. Every failed leg is logged as a keyed
// problem (method, amount, masked reference, request id).
int reversePaymentLegs(const Context& ctx, const PaymentEnv& env, const std::vector<pos::CapturedLeg>& captured,
                       std::string_view label);

// One warning per leg: it was not reversed and must be checked at the provider.
void warnUnknownLegs(const std::vector<pos::UnknownLeg>& unknown, std::string_view label);

}  // namespace cv::pos
