#pragma once
// The sale engine's tender (pos/tender.h) over the till's shared
// dependencies: the shop's state, the main till, fiscal signing and what
// follows a stored sale, each the engine's declared interface implemented
// over Deps and the sale services (the fiscal gate, the signer and the
// payment plug-ins). One value serves one tender; it reads both records as
// it is asked.

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pages/checkout/main_till_link.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pos/tender.h"
#include "internal/print/printer_config.h"

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::checkout {

// The tender's kinds as the screens name them.
using pos::CheckedSale;
using pos::FormLegAsked;
using pos::TenderAsk;
using pos::TenderedSale;
using pos::TenderLegAsked;
using pos::TenderRefusal;
using pos::TenderRights;

class TillTender final : public pos::FiscalSigning, public pos::SaleAftermath {
 public:
  TillTender(const Deps& deps, const SaleServices& sale) : deps_(deps), sale_(sale), main_(deps) {}

  // The engine's surroundings for one tender, the shop's state read now.
  pos::TenderEnv Env(const Context& ctx);

  // Completes the register or kiosk basket (pos::TenderBasket).
  Result<TenderedSale> TenderBasket(const Context& ctx, pos::Service& basket, const TenderAsk& ask);
  // Completes a checked sale (pos::CompleteTender).
  Result<std::string> CompleteTender(const Context& ctx, pos::Service& basket, std::vector<pos::PaymentInput>& legs,
                                     const CheckedSale& sale);

  // pos::FiscalSigning: the gate, the signer and the records of the signing screens.
  Result<Pass> Gate(const Context& ctx) override;
  void Announce(const Context& ctx, pos::SaleInput& in) override;
  std::unique_ptr<Signature> Sign(const Context& ctx, pos::SaleInput& in) override;

  // pos::SaleAftermath: the live cloud link, the linked tills, the journal
  // push, the receipt and the kitchen tickets.
  void SaleStored(const Context& ctx, const StoredSale& sale) override;
  // Only the cloud link is told the stored sale itself, while the cloud
  // watches live sales.
  bool WantsStoredDetail() const override;

  // The printer's settings as they were read once the sale was stored: the
  // receipt's print, the kitchen's tickets and the answer's receipt share
  // this one read. None before a sale is stored.
  const std::optional<print::ConfigRead>& Printer() const { return printer_; }
  // The shop's receipt design as Env read it for the sale (whether receipts
  // offer tracking), for the receipt the answer draws. None where Env did not
  // read it.
  const std::optional<papers::receiptDesign>& Design() const { return design_; }

 private:
  const Deps& deps_;
  const SaleServices& sale_;
  MainTillLink main_;  // the tender's pos::MainTill
  std::optional<print::ConfigRead> printer_;
  std::optional<papers::receiptDesign> design_;
};

}  // namespace cv::pages::checkout
