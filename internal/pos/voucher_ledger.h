#pragma once
// The voucher store as sales reach it: issuing, topping up, redeeming and
// voiding vouchers inside the sale's own transaction. The start installs the
// ledger over the voucher tables (SetVoucherLedger(NewStoreVoucherLedger()));
// until then the default ledger records nothing and says so in the debug log,
// and refuses every redemption, since it cannot tell a real voucher from an
// invented number.
//
// Implementations are shared by every request and must be safe for
// concurrent use; every call runs in the caller's transaction.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/money/money.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::db {
class Tx;
}

namespace cv::pos {

using money::Money;

// The voucher store's own values, so callers of the sale engine test one identity.
inline const Error& ErrVoucherNotFound = vouchers::ErrVoucherNotFound;  // "voucher not found"
// Voiding a sale whose sold voucher has been spent.
inline const Error& ErrVoucherIssuedAlreadyRedeemed = vouchers::ErrVoucherIssuedInSaleRedeemed;

// A voucher sold by a sale.
struct NewVoucher {
  std::string ID;
  std::string HolderLabel;
  Money Amount;  // original amount and opening balance
  std::string Currency;
  std::string Purpose;  // "multi_purpose" or "single_purpose"
  std::optional<int64_t> IssueVATRateBP;  // single-purpose only
  std::string IssuedSaleID;
  std::string CreatedAt;
};

// How a redemption is held to the voucher's balance.
enum class RedemptionCheck {
  // Refused beyond the balance.
  kBalance,
  // The main till reserved it: this till's copy of the voucher follows, down
  // to zero at most (the main till's ledger is the one that counts).
  kReservedOnMain,
  // Another till already took it (a sale it replays here): the sale is taken
  // whole, the voucher gives what it still holds and never goes below zero,
  // and what it no longer held is recorded as the sale's shortfall.
  kTakenElsewhere,
};

class VoucherLedger {
 public:
  virtual ~VoucherLedger() = default;
  // Creates the voucher and records its "issue" entry for the sale.
  virtual Status Issue(const Context& ctx, db::Tx& tx, const NewVoucher& v) = 0;
  // Adds to a multi-purpose voucher's balance (force: void vouchers too, no
  // ceiling) and records the "top_up" entry.
  virtual Status TopUp(const Context& ctx, db::Tx& tx, std::string_view voucher_id, std::string_view sale_id,
                       Money amount, Money ceiling, bool force, std::string_view at) = 0;
  // Whether the sale already holds a "redemption" entry of the voucher (the
  // main till recorded it when this till reserved it).
  virtual Result<bool> HasRedemption(const Context& ctx, db::Tx& tx, std::string_view voucher_id,
                                     std::string_view sale_id) = 0;
  // Lowers the balance and records the "redemption" entry, as check says.
  virtual Status Redeem(const Context& ctx, db::Tx& tx, std::string_view voucher_id, std::string_view sale_id,
                        Money amount, RedemptionCheck check, std::string_view at) = 0;
  virtual Result<bool> SaleHasIssueOrTopUp(const Context& ctx, db::Tx& tx, std::string_view sale_id) = 0;
  // Voids the unspent vouchers the sale issued; ErrVoucherIssuedAlreadyRedeemed
  // (wrapped) for one already used.
  virtual Status VoidIssuedInSale(const Context& ctx, db::Tx& tx, std::string_view sale_id) = 0;
  // Gives back to the voucher what it paid for the sale, once; answers the
  // amount. ErrVoucherNotFound (wrapped) when the sale redeemed nothing of
  // it, vouchers::ErrVoucherNotActive for a voucher voided since.
  virtual Result<int64_t> GiveBack(const Context& ctx, db::Tx& tx, std::string_view voucher_id,
                                   std::string_view sale_id, std::string_view at) = 0;
};

// The ledger sales use now: the installed one, else the default.
std::shared_ptr<VoucherLedger> CurrentVoucherLedger();
// Whether a ledger is installed, so that vouchers sold are recorded.
bool VoucherLedgerInstalled();
// Installs a ledger; null goes back to the default.
void SetVoucherLedger(std::shared_ptr<VoucherLedger> ledger);
// The ledger over the voucher tables (vouchers::VoucherRepo).
std::shared_ptr<VoucherLedger> NewStoreVoucherLedger();

}  // namespace cv::pos
