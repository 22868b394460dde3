#pragma once
// What happens to card money when a basket drops a tender that already took
// some: the sale engine gives each captured leg back and logs every leg of
// unknown outcome (pos/payment_reversal.h), and the basket keeps a notice its
// next render shows as a toast.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/pos/payment_reversal.h"
#include "internal/pos/pending_tender.h"

namespace cv::pos {
class Service;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::checkout {


// The sale engine's reversal of card money (pos/payment_reversal.h).
using pos::maskedTransactionRef;
using pos::warnUnknownLegs;
// pos::reversePaymentLegs over deps' payment plug-ins.
int reversePaymentLegs(const Context& ctx, const Deps& deps, const std::vector<pos::CapturedLeg>& captured,
                       std::string_view label);

// The handler every basket of deps calls when it drops a tender with legs.
std::shared_ptr<const pos::AbandonedTenderHandler> NewTenderReversal(const Deps& deps);

// Installs the handler on the register and kiosk baskets, each when present.
// Installing again replaces it with an equal one.
void wireAbandonedTenderReversal(const Deps* deps);
// The same, and on sale's self-order table sessions when present.
void wireAbandonedTenderReversal(const Deps* deps, const SaleServices& sale);

// The message key of the basket's abandon notice, taking the notice so that
// it is shown once; nothing without a basket or a notice.
std::optional<std::string> abandonToastKey(pos::Service* basket);

}  // namespace cv::pages::checkout
