// The voucher ledger in use, and the stand-in for a till without a voucher
// store.
#include "internal/pos/voucher_ledger.h"

#include <atomic>

#include "internal/base/text.h"
#include "internal/logging/logger.h"

namespace cv::pos {

const Error ErrVoucherNotFound("voucher not found");
const Error ErrVoucherIssuedAlreadyRedeemed(
    "voucher issued in this sale has already been redeemed; the sale cannot be voided");

namespace {

class noVoucherLedger final : public VoucherLedger {
 public:
  Status Issue(const Context&, db::Tx&, const NewVoucher& v) override {
    logging::L().Debugf("voucher store not available: voucher {} of sale {} not recorded", v.ID, v.IssuedSaleID);
    return Ok();
  }
  Status TopUp(const Context&, db::Tx&, std::string_view voucher_id, std::string_view sale_id, Money, Money, bool,
               std::string_view) override {
    logging::L().Debugf("voucher store not available: top-up of voucher {} by sale {} not recorded", voucher_id,
                        sale_id);
    return Ok();
  }
  Result<bool> HasRedemption(const Context&, db::Tx&, std::string_view, std::string_view) override { return false; }
  Status Redeem(const Context&, db::Tx&, std::string_view voucher_id, std::string_view sale_id, Money, bool,
                std::string_view) override {
    // Accepting the leg would let any typed number pay for a sale.
    logging::L().Debugf("voucher store not available: redemption of voucher {} by sale {} refused", voucher_id,
                        sale_id);
    return Fail(Errorw(fmt::format("voucher {}: {}", Quote(voucher_id), ErrVoucherNotFound.message()),
                       {ErrVoucherNotFound}));
  }
  Result<bool> SaleHasIssueOrTopUp(const Context&, db::Tx&, std::string_view) override { return false; }
  Status VoidIssuedInSale(const Context&, db::Tx&, std::string_view sale_id) override {
    logging::L().Debugf("voucher store not available: vouchers of voided sale {} not voided", sale_id);
    return Ok();
  }
};

std::atomic<std::shared_ptr<VoucherLedger>>& installed() {
  static std::atomic<std::shared_ptr<VoucherLedger>> ledger;
  return ledger;
}

}  // namespace

std::shared_ptr<VoucherLedger> CurrentVoucherLedger() {
  if (auto l = installed().load()) return l;
  static const auto fallback = std::make_shared<noVoucherLedger>();
  return fallback;
}

bool VoucherLedgerInstalled() { return installed().load() != nullptr; }

void SetVoucherLedger(std::shared_ptr<VoucherLedger> ledger) { installed().store(std::move(ledger)); }

}  // namespace cv::pos
