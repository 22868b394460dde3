// The main till's vouchers copied onto a till that follows it, and the ledger
// that till carries on when it is promoted, on two real migrated databases.

#include "internal/vouchers/voucher_copy.h"

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::vouchers {
namespace {

class Copies : public ::testing::Test {
 protected:
  void Exec(db::DB& d, std::string_view sql) {
    auto r = d.Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  std::string Text(db::DB& d, std::string_view sql) {
    std::optional<std::string> v;
    auto st = d.QueryRow(ctx_, sql).Scan(v);
    return st ? v.value_or("(null)") : "(no row)";
  }
  std::string State(db::DB& d, std::string_view id) {
    return Text(d, "SELECT balance || '/' || status FROM vouchers WHERE id = '" + std::string(id) + "'");
  }
  // The voucher's ledger as type:sale:amount, in the order it was written.
  std::string Ledger(db::DB& d, std::string_view id) {
    return Text(d, "SELECT COALESCE(group_concat(type || ':' || COALESCE(sale_id, '-') || ':' || amount, ' '), '') "
                   "FROM (SELECT * FROM voucher_transactions WHERE voucher_id = '" +
                       std::string(id) + "' ORDER BY rowid)");
  }
  Result<VoucherCopy> Pulled() {
    auto c = ReadVoucherCopy(ctx_, main_->db());
    if (!c) return c;
    return ParseVoucherCopy(VoucherCopyJSON(*c));
  }
  Status ApplyOnBar(const VoucherCopy& c) {
    return db::WithTx(ctx_, bar_->db(), [&](db::Tx& tx) -> Status {
      auto n = ApplyVoucherCopy(ctx_, tx, c);
      if (!n) return Fail(n.error());
      return Ok();
    });
  }
  Result<LedgerAdoption> Adopt() {
    LedgerAdoption out;
    auto st = db::WithTx(ctx_, bar_->db(), [&](db::Tx& tx) -> Status {
      auto r = AdoptVoucherLedgerCopy(ctx_, tx);
      if (!r) return Fail(r.error());
      out = *r;
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  // The shop of the fault report: V sold on A for 20.00, 5.00 spent on Bar,
  // 10.00 on A; W imported at 10.00 and corrected to 8.00 on the main till;
  // X sold with V and voided unspent. Bar's copies are what Bar saw itself.
  void SetUp() override {
    Exec(main_->db(),
         "INSERT INTO vouchers (id, original_amount, balance, currency, status, issued_sale_id, created_at) VALUES "
         "('V', 2000, 500, 'EUR', 'active', 'sA1', '2026-12-01T09:00:00Z'), "
         "('W', 1000, 800, 'EUR', 'active', NULL, '2026-12-01T09:00:00Z'), "
         "('X', 300, 0, 'EUR', 'void', 'sA1', '2026-12-01T09:00:00Z')");
    Exec(main_->db(),
         "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at, reason) VALUES "
         "('m1', 'V', 'sA1', 'issue', 2000, '2026-12-01T09:00:00Z', NULL), "
         "('m2', 'X', 'sA1', 'issue', 300, '2026-12-01T09:00:00Z', NULL), "
         "('m3', 'W', NULL, 'issue', 1000, '2026-12-01T09:00:00Z', NULL), "
         "('m4', 'V', 'sB1', 'redemption', 500, '2026-12-01T10:00:00Z', NULL), "
         "('adj-1', 'W', NULL, 'adjustment', -200, '2026-12-01T10:30:00Z', 'counted'), "
         "('m5', 'V', 'sA2', 'redemption', 1000, '2026-12-01T11:00:00Z', NULL), "
         "('m6', 'V', 'sB9', 'redemption', 100, '2026-12-01T11:30:00Z', NULL)");
    // Bar: V copied at the main till's balance before its own 5.00, W
    // corrected from a copy that had drifted; a tender for sB9 that reserved
    // and never stored its sale.
    Exec(bar_->db(),
         "INSERT INTO vouchers (id, original_amount, balance, currency, status, issued_sale_id, created_at) VALUES "
         "('V', 2000, 1500, 'EUR', 'active', 'sA1', '2026-12-01T09:00:00Z'), "
         "('W', 1000, 800, 'EUR', 'active', NULL, '2026-12-01T09:00:00Z'), "
         "('LOCAL', 700, 700, 'EUR', 'active', 'sB2', '2026-12-01T12:00:00Z')");
    Exec(bar_->db(),
         "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('sB1', 'B-1', 500, 500), "
         "('sB2', 'B-2', 700, 700), ('sA1', 'A-1', 0, 0), ('sA2', 'A-2', 1000, 1000)");
    Exec(bar_->db(),
         "INSERT INTO payments (id, sale_id, method_id, amount, voucher_id, paid_at) VALUES "
         "('pB1', 'sB1', 'voucher', 500, 'V', '2026-12-01T10:00:00Z'), "
         "('pA2', 'sA2', 'voucher', 1000, 'V', '2026-12-01T11:00:00Z')");
    Exec(bar_->db(),
         "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at, reason) VALUES "
         "('b1', 'V', 'sB1', 'redemption', 500, '2026-12-01T10:00:00Z', NULL), "
         "('adj-1', 'W', NULL, 'adjustment', -100, '2026-12-01T10:30:00Z', 'counted'), "
         "('b2', 'LOCAL', 'sB2', 'issue', 700, '2026-12-01T12:00:00Z', NULL)");
    Exec(bar_->db(),
         "INSERT INTO voucher_reservations_out (voucher_id, sale_id, amount_minor, state, created_at) VALUES "
         "('V', 'sB9', 100, 'release', '2026-12-01T11:30:00Z')");
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> main_ = dbtest::FreshDB::MustMake(), bar_ = dbtest::FreshDB::MustMake();
};

TEST_F(Copies, AFollowingTillShowsTheMainTillsBalancesAndKeepsItsOwnLedger) {
  auto c = Pulled();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->Vouchers.size(), 3u);
  EXPECT_EQ(c->Ledger.size(), 7u);
  EXPECT_EQ(c->Ledger.front().ID, "m1") << "the ledger in the order it was written";
  const std::string print = VoucherCopyFingerprint(VoucherCopyJSON(*c));
  auto signature = [&] { return VoucherCopySignature(ctx_, main_->db()).value_or("(error)"); };
  const std::string signed_before = signature();
  Exec(main_->db(), "UPDATE vouchers SET balance = 400 WHERE id = 'V'");
  auto moved = Pulled();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_NE(VoucherCopyFingerprint(VoucherCopyJSON(*moved)), print) << "a balance that moved is a new copy";
  EXPECT_NE(signature(), signed_before);
  // A release takes a row away and a new reservation adds one of the same
  // amount: the signature still moves.
  const std::string signed_moved = signature();
  Exec(main_->db(), "DELETE FROM voucher_transactions WHERE id = 'm6'");
  EXPECT_NE(signature(), signed_moved);
  const std::string signed_released = signature();
  Exec(main_->db(), "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at) VALUES "
                    "('m7', 'V', 'sC1', 'redemption', 100, '2026-12-01T12:00:00Z')");
  EXPECT_NE(signature(), signed_released);
  EXPECT_NE(signature(), signed_moved);
  Exec(main_->db(), "DELETE FROM voucher_transactions WHERE id = 'm7'");
  Exec(main_->db(), "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at) VALUES "
                    "('m6', 'V', 'sB9', 'redemption', 100, '2026-12-01T11:30:00Z')");
  moved = Pulled();
  ASSERT_TRUE(moved) << moved.error();

  const std::string own_ledger = Text(bar_->db(), "SELECT group_concat(id, ' ') FROM voucher_transactions");
  ASSERT_TRUE(ApplyOnBar(*moved));
  EXPECT_EQ(State(bar_->db(), "V"), "400/active");
  EXPECT_EQ(State(bar_->db(), "X"), "0/void") << "a voucher Bar never saw is copied";
  EXPECT_EQ(State(bar_->db(), "LOCAL"), "700/active") << "one the main till does not hold yet stays";
  EXPECT_EQ(Text(bar_->db(), "SELECT group_concat(id, ' ') FROM voucher_transactions"), own_ledger)
      << "Bar's reports count Bar's own ledger";
  EXPECT_EQ(Text(bar_->db(), "SELECT COUNT(*) FROM voucher_ledger_copy"), "7");
  ASSERT_TRUE(ApplyOnBar(*moved));
  EXPECT_EQ(Text(bar_->db(), "SELECT COUNT(*) FROM voucher_ledger_copy"), "7") << "the kept copy is replaced";

  for (const char* bad : {R"({"vouchers":[{"id":"V"}],"ledger":[]})", R"({"vouchers":[],"ledger":[{"id":"r"}]})",
                          R"({"vouchers":{}})", "[]"}) {
    EXPECT_FALSE(ParseVoucherCopy(bad)) << bad;
  }
}

// Promoted, Bar's ledger holds each voucher's issue and every redemption of
// the main till's ledger and of the adopted sales once, and every balance is
// what its ledger sums to: the 1.00 Bar reserved for a sale it never stored
// stays with the voucher.
TEST_F(Copies, APromotedTillCarriesTheMainTillsLedgerOn) {
  auto c = Pulled();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(ApplyOnBar(*c));
  auto a = Adopt();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->FromCopy, 4) << "V's issue and A's redemption, W's issue, X's issue";
  EXPECT_EQ(a->FromSales, 0) << "the copy held every adopted sale's redemption";
  EXPECT_EQ(Ledger(bar_->db(), "V"), "redemption:sB1:500 issue:sA1:2000 redemption:sA2:1000");
  EXPECT_EQ(State(bar_->db(), "V"), "500/active");
  EXPECT_EQ(Ledger(bar_->db(), "W"), "adjustment:-:-200 issue:-:1000") << "the main till's correction counts";
  EXPECT_EQ(State(bar_->db(), "W"), "800/active");
  EXPECT_EQ(State(bar_->db(), "X"), "0/void");
  EXPECT_EQ(State(bar_->db(), "LOCAL"), "700/active");
  EXPECT_EQ(Text(bar_->db(), "SELECT COUNT(*) FROM voucher_ledger_copy"), "0");

  // A sale adopted later (the pass that finishes by itself) adds its own
  // redemption; nothing else is counted twice.
  Exec(bar_->db(), "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('sA3', 'A-3', 300, 300)");
  Exec(bar_->db(), "INSERT INTO payments (id, sale_id, method_id, amount, voucher_id, paid_at) VALUES "
                   "('pA3', 'sA3', 'voucher', 300, 'V', '2026-12-01T12:30:00Z')");
  auto again = Adopt();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (LedgerAdoption{.FromCopy = 0, .FromSales = 1, .Rebalanced = 1, .WithoutIssue = 0}));
  EXPECT_EQ(State(bar_->db(), "V"), "200/active");
  auto idle = Adopt();
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(*idle, LedgerAdoption{});
}

// A main till that never sent its ledger: Bar's stale copy of V loses what
// the adopted sales spent on it, once.
TEST_F(Copies, WithoutTheMainTillsLedgerTheAdoptedSalesStillCount) {
  auto a = Adopt();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->FromSales, 1);
  EXPECT_EQ(a->WithoutIssue, 1);
  EXPECT_EQ(State(bar_->db(), "V"), "500/active");
  EXPECT_EQ(Ledger(bar_->db(), "V"), "redemption:sB1:500 redemption:sA2:1000");
  ASSERT_TRUE(Adopt());
  EXPECT_EQ(State(bar_->db(), "V"), "500/active");
}

}  // namespace
}  // namespace cv::vouchers
