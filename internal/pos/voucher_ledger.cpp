// The voucher ledger in use, and the stand-in for a till without a voucher
// store.
#include "internal/pos/voucher_ledger.h"

#include <atomic>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"

namespace cv::pos {

namespace {

// Keeps no members, so one object can serve concurrent calls. Methods that would only record
// something answer Ok and let the sale carry on; Redeem and GiveBack fail with the same
// ErrVoucherNotFound the store uses, so a caller tests one error whichever ledger is in use.
class noVoucherLedger final : public VoucherLedger {
 public:
  // Ok here does not mean a voucher row exists; VoucherLedgerInstalled() tells the two cases
  // apart.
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
  // False agrees with Redeem below, which never lets a redemption through.
  Result<bool> HasRedemption(const Context&, db::Tx&, std::string_view, std::string_view) override { return false; }
  Status Redeem(const Context&, db::Tx&, std::string_view voucher_id, std::string_view sale_id, Money,
                RedemptionCheck, std::string_view) override {
    // Accepting the leg would let any typed number pay for a sale.
    logging::L().Debugf("voucher store not available: redemption of voucher {} by sale {} refused", voucher_id,
                        sale_id);
    // The message carries the quoted id for the reader, while the wrapped error keeps Is(err,
    // ErrVoucherNotFound) true.
    return Fail(Errorw(fmt::format("voucher {}: {}", Quote(voucher_id), ErrVoucherNotFound.message()),
                       {ErrVoucherNotFound}));
  }
  Result<bool> SaleHasIssueOrTopUp(const Context&, db::Tx&, std::string_view) override { return false; }
  Status VoidIssuedInSale(const Context&, db::Tx&, std::string_view sale_id) override {
    logging::L().Debugf("voucher store not available: vouchers of voided sale {} not voided", sale_id);
    return Ok();
  }
  Result<int64_t> GiveBack(const Context&, db::Tx&, std::string_view voucher_id, std::string_view sale_id,
                           std::string_view) override {
    // It took no redemption either.
    return Fail(Errorw(fmt::format("voucher {} of sale {}: {}", Quote(voucher_id), sale_id,
                                   ErrVoucherNotFound.message()),
                       {ErrVoucherNotFound}));
  }
};

// Passes the caller's transaction to every repository call, so balances and ledger entries commit
// or roll back with the sale. Issue and Redeem change the voucher first and then write their entry
// through entry(); the other changes are handed to the repository whole, with the sale id.
class storeVoucherLedger final : public VoucherLedger {
 public:
  // Can be repeated for the same sale: the second call finds the voucher, leaves its balance alone
  // and adds the "issue" entry only when it is missing.
  Status Issue(const Context& ctx, db::Tx& tx, const NewVoucher& v) override {
    // The balance starts at the original amount. A VAT rate is kept for a single-purpose voucher
    // only: 1900 given with "multi_purpose" is stored as no rate.
    vouchers::Voucher row{.ID = v.ID,
                          .HolderLabel = v.HolderLabel,
                          .OriginalAmountMinor = v.Amount.Minor(),
                          .BalanceMinor = v.Amount.Minor(),
                          .Currency = v.Currency,
                          .Purpose = v.Purpose,
                          .IssueVATRateBP = v.Purpose == vouchers::kSinglePurpose ? v.IssueVATRateBP : std::nullopt,
                          .IssuedSaleID = v.IssuedSaleID,
                          .CreatedAt = v.CreatedAt};
    auto made = repo_.CreateVoucher(ctx, tx, row);
    if (made) return entry(ctx, tx, v.ID, v.IssuedSaleID, "issue", v.Amount, v.CreatedAt);
    // Only a taken id may turn out to be a repeat; any other error goes back as it came.
    if (!Is(made.error(), vouchers::ErrVoucherIDExists)) return made;
    // A till promoted to main till holds the vouchers it copied from the old
    // one, also those whose sale had not reached it yet: the sale that issued
    // this very voucher, sent again, finds it here and issues it no second
    // time. Any other voucher of that id is another one, and refused.
    auto held = repo_.GetVoucherBalance(ctx, tx, v.ID);
    if (!held) return Fail(held.error());
    // The original amount is compared, not the balance, because the voucher may have been spent
    // since: one issued at 2000 with 1200 left still matches a sale that issues 2000. A held
    // voucher that names no sale never matches, even if the new one names none either.
    if (held->IssuedSaleID.empty() || held->IssuedSaleID != v.IssuedSaleID ||
        held->OriginalAmountMinor != v.Amount.Minor()) {
      // The caller gets the first error, ErrVoucherIDExists, and not a result of the lookup.
      return made;
    }
    auto rows = repo_.VoucherTransactions(ctx, tx, v.ID);
    if (!rows) return Fail(rows.error());
    // The voucher may have been copied without its entry. Writing one unchecked would count the
    // issued amount twice in the voucher's ledger.
    for (const auto& r : *rows) {
      if (r.T.Type == "issue") return Ok();
    }
    return entry(ctx, tx, v.ID, v.IssuedSaleID, "issue", v.Amount, v.CreatedAt);
  }
  // Ceiling and force are left to the repository to apply. The sale id and time go along because
  // no entry is written here; the voucher it answers is dropped.
  Status TopUp(const Context& ctx, db::Tx& tx, std::string_view voucher_id, std::string_view sale_id, Money amount,
               Money ceiling, bool force, std::string_view at) override {
    auto v = repo_.TopUpVoucher(ctx, tx, voucher_id, sale_id, amount.Minor(), ceiling.Minor(), force, at);
    if (!v) return Fail(v.error());
    return Ok();
  }
  Result<bool> HasRedemption(const Context& ctx, db::Tx& tx, std::string_view voucher_id,
                             std::string_view sale_id) override {
    return repo_.VoucherRedemptionRecorded(ctx, tx, voucher_id, sale_id);
  }
  Status Redeem(const Context& ctx, db::Tx& tx, std::string_view voucher_id, std::string_view sale_id, Money amount,
                RedemptionCheck check, std::string_view at) override {
    // The last argument lets the debit stop at zero instead of failing, for both checks other than
    // kBalance. With 400 held and 1000 asked, kBalance fails and leaves 400; the others leave 0
    // and answer a shortfall of 600.
    auto shortfall =
        repo_.DebitVoucherForRedemption(ctx, tx, voucher_id, amount.Minor(), check != RedemptionCheck::kBalance);
    if (!shortfall) return Fail(shortfall.error());
    // The entry holds the full amount the sale took, not just what the voucher still had. In the
    // example above it says 1000, and the shortfall of 600 recorded below brings the ledger back
    // to the balance: 400 - 1000 + 600 = 0.
    if (auto st = entry(ctx, tx, voucher_id, sale_id, "redemption", amount, at); !st) return st;
    // A leg reserved on the main till ends here even with a shortfall, since that till's ledger is
    // the one that counts.
    if (*shortfall == 0 || check != RedemptionCheck::kTakenElsewhere) return Ok();
    logging::L().Warnf("voucher shortfall: {} held {} less than sale {} took from it (spent on two tills while "
                       "apart); the sale stands, the voucher is left at 0 and listed for a manager",
                       Quote(voucher_id), *shortfall, sale_id);
    return repo_.RecordVoucherShortfall(ctx, tx, voucher_id, sale_id, *shortfall, at);
  }
  Result<bool> SaleHasIssueOrTopUp(const Context& ctx, db::Tx& tx, std::string_view sale_id) override {
    return repo_.SaleHasVoucherIssueOrTopUp(ctx, tx, sale_id);
  }
  Status VoidIssuedInSale(const Context& ctx, db::Tx& tx, std::string_view sale_id) override {
    return repo_.VoidVouchersIssuedInSale(ctx, tx, sale_id);
  }
  Result<int64_t> GiveBack(const Context& ctx, db::Tx& tx, std::string_view voucher_id, std::string_view sale_id,
                           std::string_view at) override {
    return repo_.GiveBackRedemption(ctx, tx, voucher_id, sale_id, at);
  }

 private:
  // Writes one ledger row under a fresh id. The amount is stored as given, positive for a
  // redemption too, and the type says which way it counts: "issue" 2000 and "redemption" 700 stand
  // for a balance of 1300.
  Status entry(const Context& ctx, db::Tx& tx, std::string_view voucher_id, std::string_view sale_id,
               std::string_view type, Money amount, std::string_view at) {
    // Without an id no row is written, and the failure goes up so that the caller does not keep a
    // balance change without its entry.
    auto id = db::NewUUID();
    if (!id) return Fail(id.error());
    return repo_.RecordVoucherTransaction(ctx, tx,
                                          {.ID = *id,
                                           .VoucherID = std::string(voucher_id),
                                           .SaleID = std::string(sale_id),
                                           .Type = std::string(type),
                                           .AmountMinor = amount.Minor(),
                                           .CreatedAt = std::string(at)});
  }
  vouchers::VoucherRepo repo_;
};

// Which of this package's own ledgers sales use: the start switches to the
// one over the voucher tables; no package above is called through it.
std::atomic<std::shared_ptr<VoucherLedger>>& installed() {
  // Created on first use, which C++ makes thread-safe. The atomic pointer lets a ledger be swapped
  // while other threads read it.
  static std::atomic<std::shared_ptr<VoucherLedger>> ledger;
  return ledger;
}

}  // namespace

// The returned pointer keeps its ledger alive even if another is installed meanwhile. Two calls
// may answer different ledgers, so work that must stay on one should hold on to one pointer.
std::shared_ptr<VoucherLedger> CurrentVoucherLedger() {
  // Loaded once and tested on that copy; a second load could find null after a reset.
  if (auto l = installed().load()) return l;
  static const auto fallback = std::make_shared<noVoucherLedger>();
  return fallback;
}

bool VoucherLedgerInstalled() { return installed().load() != nullptr; }

// The ledger replaced is destroyed only when its last holder lets go.
void SetVoucherLedger(std::shared_ptr<VoucherLedger> ledger) { installed().store(std::move(ledger)); }

std::shared_ptr<VoucherLedger> NewStoreVoucherLedger() { return std::make_shared<storeVoucherLedger>(); }

}  // namespace cv::pos
