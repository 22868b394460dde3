#pragma once
// Test support: a voucher ledger over the vouchers and voucher_transactions
// tables, writing in the caller's transaction, so rollbacks and status rules
// can be seen in the database. A voucher's balance is its entries summed.
// Header-only; tests include it.

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/pos/voucher_ledger.h"

namespace cv::pos::postest {

class TableVoucherLedger final : public VoucherLedger {
 public:
  Status Issue(const Context& ctx, db::Tx& tx, const NewVoucher& v) override {
    auto r = tx.Exec(ctx, "INSERT INTO vouchers (id, holder_label, purpose) VALUES (?, ?, ?)", v.ID, v.HolderLabel,
                     v.Purpose.empty() ? std::string("multi_purpose") : v.Purpose);
    if (!r) return Fail(Wrap(r.error(), "create voucher " + Quote(v.ID)));
    return entry(ctx, tx, v.ID, v.IssuedSaleID, "issue", v.Amount);
  }
  Status TopUp(const Context& ctx, db::Tx& tx, std::string_view voucher_id, std::string_view sale_id, Money amount,
               Money, bool, std::string_view) override {
    return entry(ctx, tx, voucher_id, sale_id, "top_up", amount);
  }
  Result<bool> HasRedemption(const Context& ctx, db::Tx& tx, std::string_view voucher_id,
                             std::string_view sale_id) override {
    auto n = tx.QueryRow(ctx,
                         "SELECT COUNT(*) FROM voucher_transactions WHERE voucher_id = ? AND sale_id = ? "
                         "AND type = 'redemption'",
                         voucher_id, sale_id)
                 .Get<int64_t>();
    if (!n) return Fail(n.error());
    return *n > 0;
  }
  Status Redeem(const Context& ctx, db::Tx& tx, std::string_view voucher_id, std::string_view sale_id, Money amount,
                bool, std::string_view) override {
    auto bal = balance(ctx, tx, voucher_id);
    if (!bal) return Fail(bal.error());
    if (*bal < amount.Minor()) return Fail(Error("debit voucher: balance too low"));
    return entry(ctx, tx, voucher_id, sale_id, "redemption", amount);
  }
  Result<bool> SaleHasIssueOrTopUp(const Context& ctx, db::Tx& tx, std::string_view sale_id) override {
    auto n = tx.QueryRow(ctx,
                         "SELECT COUNT(*) FROM voucher_transactions WHERE sale_id = ? AND type IN ('issue', 'top_up')",
                         sale_id)
                 .Get<int64_t>();
    if (!n) return Fail(n.error());
    return *n > 0;
  }
  Status VoidIssuedInSale(const Context& ctx, db::Tx& tx, std::string_view sale_id) override {
    std::vector<std::pair<std::string, std::string>> found;
    std::vector<int64_t> issued;
    {
      auto rows = tx.Query(ctx,
                           "SELECT v.id, v.status, t.amount FROM voucher_transactions t JOIN vouchers v "
                           "ON v.id = t.voucher_id WHERE t.sale_id = ? AND t.type = 'issue'",
                           sale_id);
      if (!rows) return Fail(rows.error());
      while (rows->Next()) {
        std::string id, status;
        int64_t amount = 0;
        if (auto st = rows->Scan(id, status, amount); !st) return st;
        found.emplace_back(id, status);
        issued.push_back(amount);
      }
    }
    for (size_t i = 0; i < found.size(); ++i) {
      const auto& [id, status] = found[i];
      if (status == "void") continue;
      auto bal = balance(ctx, tx, id);
      if (!bal) return Fail(bal.error());
      if (status != "active" || *bal != issued[i]) {
        return Fail(Errorw(fmt::format("voucher {} (status {}): {}", Quote(id), status,
                                       ErrVoucherIssuedAlreadyRedeemed.message()),
                           {ErrVoucherIssuedAlreadyRedeemed}));
      }
      if (auto r = tx.Exec(ctx, "UPDATE vouchers SET status = 'void' WHERE id = ?", id); !r) return Fail(r.error());
    }
    return Ok();
  }

  Result<int64_t> balance(const Context& ctx, db::Tx& tx, std::string_view voucher_id) {
    return tx
        .QueryRow(ctx,
                  "SELECT COALESCE(SUM(CASE type WHEN 'redemption' THEN -amount ELSE amount END), 0) "
                  "FROM voucher_transactions WHERE voucher_id = ?",
                  voucher_id)
        .Get<int64_t>();
  }

 private:
  Status entry(const Context& ctx, db::Tx& tx, std::string_view voucher_id, std::string_view sale_id,
               std::string_view type, Money amount) {
    auto id = db::NewUUID();
    if (!id) return Fail(id.error());
    auto r = tx.Exec(ctx, "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount) VALUES (?, ?, ?, ?, ?)",
                     *id, voucher_id, sale_id, type, amount.Minor());
    if (!r) return Fail(Wrap(r.error(), "record voucher transaction"));
    return Ok();
  }
};

// Installs a TableVoucherLedger for the life of the object.
class ScopedTableVoucherLedger {
 public:
  ScopedTableVoucherLedger() { SetVoucherLedger(ledger_); }
  ~ScopedTableVoucherLedger() { SetVoucherLedger(nullptr); }
  std::shared_ptr<TableVoucherLedger> ledger() const { return ledger_; }

 private:
  std::shared_ptr<TableVoucherLedger> ledger_ = std::make_shared<TableVoucherLedger>();
};

}  // namespace cv::pos::postest
