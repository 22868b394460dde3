/*
 * Gives card money back when a basket drops a tender, and turns the outcome into a toast key.
 * Wiring puts one shared handler on the baskets that are present; when one of them drops a tender,
 * the handler reverses the captured legs, warns about the unknown ones and returns the counts,
 * which abandonToastKey later reads from the basket's notice. The handler keeps references to both
 * dependency records, so they must outlive any basket that can still call it.
 */
#include "internal/pages/checkout/tender_abandon.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/checkout/payment_dispatch.h"
#include "internal/pages/sale_services.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"

namespace cv::pages::checkout {

int reversePaymentLegs(const Context& ctx, const Deps& deps, const SaleServices& sale,
                       const std::vector<pos::CapturedLeg>& captured, std::string_view label) {
  return pos::reversePaymentLegs(ctx, paymentEnvOf(deps, sale), captured, label);
}

namespace {

class tenderReversal final : public pos::AbandonedTenderHandler {
 public:
  tenderReversal(const Deps& deps, const SaleServices& sale) : deps_(deps), sale_(sale) {}
  pos::AbandonResult Abandoned(const std::string& reason, const pos::PendingTender& legs) const override {
    std::string label = fmt::format("tender abandoned ({})", reason);
    // The request that dropped the tender may end before the plug-ins answer;
    // the customer's money must still come back.
    int failed = reversePaymentLegs(Context::Background(), deps_, sale_, legs.Captured, label);
    warnUnknownLegs(legs.Unknown, label);
    // The reversal reports only its failures, so the successes are the remainder: three captured
    // legs with one failure give 2 reversed and 1 failed. Unknown legs are counted here but not
    // reversed.
    pos::AbandonResult result{static_cast<int>(legs.Captured.size()) - failed, failed,
                              static_cast<int>(legs.Unknown.size())};
    logging::Printf("{}: {} captured leg(s) reversed, {} failed, {} of unknown outcome", label, result.Reversed,
                    result.Failed, result.Unknown);
    return result;
  }

 private:
  const Deps& deps_;
  const SaleServices& sale_;
};

}  // namespace

std::shared_ptr<const pos::AbandonedTenderHandler> NewTenderReversal(const Deps& deps, const SaleServices& sale) {
  return std::make_shared<tenderReversal>(deps, sale);
}

void wireAbandonedTenderReversal(const Deps* deps, const SaleServices& sale) {
  if (!deps) return;
  auto reversal = NewTenderReversal(*deps, sale);
  if (deps->Engine) deps->Engine->SetAbandonedTenderHandler(reversal);
  if (deps->KioskEngine) deps->KioskEngine->SetAbandonedTenderHandler(reversal);
  if (sale.SelfOrderSessions) sale.SelfOrderSessions->SetAbandonedTenderHandler(reversal);
}

std::optional<std::string> abandonToastKey(pos::Service* basket) {
  if (!basket) return std::nullopt;
  auto notice = basket->TakeAbandonNotice();
  if (!notice) return std::nullopt;
  // A failure outranks a success, so one leg returned and one failed still gives the
  // check-provider key. A notice of unknown legs alone, such as {0, 0, 1}, falls through to the
  // last return and gives that key too.
  if (notice->Failed > 0) return "pos.toast.tender_abandoned_check_provider";
  if (notice->Reversed != 0) return "pos.toast.tender_abandoned_returned_unknown";
  return "pos.toast.tender_abandoned_check_provider";
}

}  // namespace cv::pages::checkout
