#pragma once
// What happens to card money when a basket drops a tender that already took
// some: each captured leg is reversed through the payment plug-in that took
// it, every leg of unknown outcome is logged for a person to check at the
// provider, and the basket keeps a notice its next render shows as a toast.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/pos/pending_tender.h"

namespace cv::pos {
class Service;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::checkout {


// A provider's transaction reference as logs may show it: "…" and its last
// four characters, "…" alone for four or fewer, "\"\"" for none.
std::string maskedTransactionRef(std::string_view ref);

// Gives each captured leg back through its plug-in's "refund" action, in
// order, and returns how many were not given back. Only a dispatch a plug-in
// handled without error counts as given back: a method no plug-in took is
// money still on the customer's card. Every failed leg is logged as a keyed
// problem (method, amount, masked reference, request id).
int reversePaymentLegs(const Context& ctx, const Deps& deps, const std::vector<pos::CapturedLeg>& captured,
                       std::string_view label);

// One warning per leg: it was not reversed and must be checked at the provider.
void warnUnknownLegs(const std::vector<pos::UnknownLeg>& unknown, std::string_view label);

// The handler every basket of deps calls when it drops a tender with legs.
pos::AbandonedTenderHandler abandonedTenderHandler(const Deps& deps);

// Installs the handler on the register and kiosk baskets and the self-order
// sessions, each when present. Installing again replaces it with an equal one.
void wireAbandonedTenderReversal(const Deps* deps);

// The message key of the basket's abandon notice, taking the notice so that
// it is shown once; nothing without a basket or a notice.
std::optional<std::string> abandonToastKey(pos::Service* basket);

}  // namespace cv::pages::checkout
