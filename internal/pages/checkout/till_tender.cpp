/*
 * Connects the sale engine's tender to the till. TenderBasket and CompleteTender build an
 * environment and hand it to the engine, and that environment names this same object as both the
 * fiscal signer and the follower of stored sales, so the engine calls back into Gate, Announce,
 * Sign and SaleStored. Env leaves the receipt design and SaleStored the printer settings in
 * members for the answer to reuse. The object must therefore outlive the engine's run and serve
 * one tender only.
 */
#include "internal/pages/checkout/till_tender.h"

#include "internal/fiscal/market_rules.h"
#include "internal/pages/checkout/payment_dispatch.h"
#include "internal/pages/checkout/unrecorded_steps.h"
#include "internal/pages/cloud_link.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/kitchen_print.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/papers/receipt_tracking.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/checkout/journal_wake.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::pages::checkout {

namespace {

// One sale's answer of the signing plug-in, kept for the stored sale.
class signerAnswer final : public pos::FiscalSigning::Signature {
 public:
  signerAnswer(const Deps& deps, signing::fiscalSignResult result) : deps_(deps), result_(std::move(result)) {}
  bool CannotSign() const override { return result_.Outcome == signing::fiscalSignOutcome::kCannotSign; }
  // The answer arrives before the sale has an identifier, so it is held until this call supplies
  // one. The device's evidence is written ahead of the signing outcome.
  void Record(const Context& ctx, std::string_view sale_id, std::string_view actor,
              const std::optional<fiscal::DeviceEvidence>& device) override {
    signing::recordFiscalDeviceEvidence(ctx, deps_, sale_id, actor, device);
    signing::recordFiscalSignOutcome(ctx, deps_, sale_id, actor, result_);
  }

 private:
  const Deps& deps_;
  signing::fiscalSignResult result_;
};

}  // namespace

pos::TenderEnv TillTender::Env(const Context& ctx) {
  // One copy of the state supplies country, currency, tax and service charge, so a settings change
  // midway cannot mix old and new values in one sale.
  const RuntimeState state = deps_.CurrentState();
  const bool forbidden = ServiceChargeForbidden(state.Country);
  const bool follows = deps_.FollowsMainTill(ctx);
  // The receipt that offers tracking finds the token stored with the sale.
  if (!follows && deps_.Db) design_ = papers::receiptDesignFromSettings(ctx, deps_);
  // On a till that follows another, or one without a database, the design is normally empty; the
  // test for it comes first so that it is not dereferenced then, and the sale does not track.
  const bool tracks = design_ && papers::receiptTrackingQROffered(ctx, deps_, "sale", "completed", *design_);
  return {.Payments = paymentEnvOf(deps_, sale_),
          .Shop = {.Currency = state.Currency,
                   .TaxInclusive = state.TaxInclusive,
                   .ServiceChargeRateBP = state.ServiceChargeRateBasisPoints,
                   .ChargesForbidden = forbidden,
                   .AllowNegativeInventory = state.AllowNegativeInventory,
                   .FollowsMainTill = follows,
                   .TracksOrders = tracks},
          .Main = &main_,
          .Fiscal = this,
          .After = this};
}

Result<TenderedSale> TillTender::TenderBasket(const Context& ctx, pos::Service& basket, const TenderAsk& ask) {
  // What the last run left open is settled in the books before a payment of
  // this run is asked (a start on a full disk could not write it).
  sweepLastRun(ctx, deps_, sale_);
  return pos::TenderBasket(ctx, Env(ctx), basket, ask);
}

// Unlike TenderBasket, this does not sweep the last run's open steps first.
Result<std::string> TillTender::CompleteTender(const Context& ctx, pos::Service& basket,
                                               std::vector<pos::PaymentInput>& legs, const CheckedSale& sale) {
  return pos::CompleteTender(ctx, Env(ctx), basket, legs, sale);
}

Result<pos::FiscalSigning::Pass> TillTender::Gate(const Context& ctx) {
  auto gate = signing::enforceFiscalGate(ctx, deps_, sale_);
  if (!gate) return Fail(gate.error());
  Pass pass;
  // The override's end, reason and actor are copied only for an override, so the engine should
  // read them only when this flag is set.
  pass.Override = gate->Decision == signing::GateDecision::kOverride;
  if (pass.Override) {
    pass.OverrideUntil = gate->OverrideUntil;
    pass.OverrideReason = gate->OverrideReason;
    pass.OverrideActor = gate->OverrideActor;
  }
  // Whether the shop must record a fiscal device's receipt with every sale.
  if (fiscal::RequiresPerSaleDeviceReceipt(deps_.CurrentState().Country) &&
      gate->Decision == signing::GateDecision::kOpen) {
    // Asked only when the gate is open, so an override does not set the device requirement. A
    // failed read refuses the sale instead of passing as "not required".
    auto of_record = fiscal::IsSystemOfRecord(ctx, *signing::fiscalRulesReader(deps_));
    if (!of_record) return Fail(of_record.error());
    pass.DeviceLegRequired = *of_record;
  }
  return pass;
}

void TillTender::Announce(const Context& ctx, pos::SaleInput& in) {
  signing::dispatchFiscalSignStart(ctx, deps_, sale_, in);
}

std::unique_ptr<pos::FiscalSigning::Signature> TillTender::Sign(const Context& ctx, pos::SaleInput& in) {
  // The signer is asked at once, while the arguments are built; the returned object only carries
  // the finished answer.
  return std::make_unique<signerAnswer>(deps_, signing::dispatchFiscalSignAsk(ctx, deps_, sale_, in));
}

bool TillTender::WantsStoredDetail() const { return cloudLinkWatchesSales(deps_); }

void TillTender::SaleStored([[maybe_unused]] const Context& ctx, const StoredSale& sale) {
  // The detail is optional, and without it nothing is published.
  if (sale.Detail) publishCloudLinkSale(deps_, "", *sale.Detail);
  static const std::vector<std::string> kChanged{"stock", "orders"};
  deps_.NudgeLink(kChanged);
  if (deps_.FollowsMainTill(ctx)) wakeJournalPush();
  {
    // The read starts from a background context so that the end of the request cannot cut it
    // short, and the receipt task's limit keeps a slow read from holding up the sale's answer
    // indefinitely.
    auto [read_ctx, cancel] = WithTimeout(Context::Background(), papers::receiptPrintTask().limit);
    printer_ = print::printerConfigChecked(read_ctx, papers::printerConfigDeps(deps_));
    cancel();
  }
  // Both prints dereference the settings, so they must come after the read above. Sharing that one
  // read keeps the receipt and the kitchen tickets on the same configuration.
  papers::printReceiptAsync(deps_, sale.ReceiptNo, sale.Actor, sale.CustomerLocale, *printer_);
  papers::printKitchenAsync(deps_, sale.ReceiptNo, sale.Actor, papers::kitchenDeltaFilter(sale.BasketLines), *printer_);
}

}  // namespace cv::pages::checkout
