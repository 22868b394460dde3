// The voucher ledger's issue, redemption, reservation and hand-over on a real
// migrated database.

#include "internal/vouchers/voucher_repo.h"

#include <gtest/gtest.h>

#include "internal/dbtest/store_test.h"
#include "internal/vouchers/voucher_internal.h"

namespace cv::vouchers {
namespace {

// Runs the voucher repository's issue, debit, reserve, release, hand-over and local-copy
// operations against a database and checks both what they answer and what they leave stored. Tests
// seed vouchers with Give, call the repository through the pool or through InTx where a
// transaction is required, then read the result back with State and Rows. Those two query the
// tables directly, so a wrong stored value shows even when the returned voucher looks right. The
// steps within a test build on each other: later balances depend on the earlier calls.
class Ledger : public dbtest::StoreTest {
 protected:
  // A voucher with its balance as given and an "issue" row of its original amount.
  void Give(std::string id, int64_t original, int64_t balance, std::string status = "active",
            std::string purpose = "multi_purpose") {
    // Balance and original amount are set separately so a test can start from a partly spent,
    // drained or even negative voucher. The issue row below still carries the original amount, so
    // the ledger need not sum to the balance here.
    Voucher v{.ID = id, .OriginalAmountMinor = original, .BalanceMinor = balance, .Currency = "GBP",
              .Purpose = purpose, .Status = status, .CreatedAt = "2026-03-01T09:00:00Z"};
    // Multi-purpose vouchers keep an empty rate, as the field belongs to single-purpose ones only.
    if (purpose == kSinglePurpose) v.IssueVATRateBP = 1900;
    auto st = repo_.CreateVoucher(ctx_, DB(), v);
    ASSERT_TRUE(st) << st.error();
    st = repo_.RecordVoucherTransaction(
        ctx_, DB(), {.ID = "issue-" + id, .VoucherID = id, .Type = "issue", .AmountMinor = original,
                     .CreatedAt = "2026-03-01T09:00:00Z"});
    ASSERT_TRUE(st) << st.error();
  }
  // Balance and status come back as one string, such as "1000/active", so a single comparison
  // catches a balance that moved without its status, or the reverse.
  std::string State(std::string_view id) {
    return Text("SELECT balance || '/' || status FROM vouchers WHERE id = ?", id);
  }
  int64_t Rows(std::string_view id, std::string_view type) {
    return Count("SELECT COUNT(*) FROM voucher_transactions WHERE voucher_id = ? AND type = ?", id, type);
  }
  // Runs fn in a transaction that is committed when it succeeds.
  template <class F>
  auto InTx(F fn) {
    // Checks in here are EXPECT, since gtest's ASSERT macros need a function returning void and
    // this one hands back fn's result. When fn fails, the transaction goes out of scope
    // uncommitted.
    auto tx = DB().Begin(ctx_);
    EXPECT_TRUE(tx) << tx.error();
    auto out = fn(*tx);
    if (out) {
      EXPECT_TRUE(tx->Commit());
    }
    return out;
  }

  VoucherRepo repo_;
};

TEST_F(Ledger, CreateStoresEveryColumnWithItsDefaults) {
  // Type, purpose and status are left empty on purpose: the read below must find "multi_purpose"
  // twice and "active" in their place.
  ASSERT_TRUE(repo_.CreateVoucher(ctx_, DB(), {.ID = "V1", .OriginalAmountMinor = 2500, .BalanceMinor = 2500,
                                               .Currency = "GBP", .CreatedAt = "2026-03-01T09:00:00Z"}));
  auto v = repo_.GetVoucherBalance(ctx_, DB(), "V1");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, (Voucher{.ID = "V1", .OriginalAmountMinor = 2500, .BalanceMinor = 2500, .Currency = "GBP",
                         .VoucherType = "multi_purpose", .Purpose = "multi_purpose", .Status = "active",
                         .CreatedAt = "2026-03-01T09:00:00Z"}));
  // Read with plain SQL because GetVoucherBalance turns NULL into empty text, which would hide a
  // column stored as '' instead of NULL.
  EXPECT_EQ(Text("SELECT holder_label FROM vouchers WHERE id = 'V1'"), "(null)");
  EXPECT_EQ(Text("SELECT issued_sale_id FROM vouchers WHERE id = 'V1'"), "(null)");
  EXPECT_EQ(Text("SELECT issue_vat_rate_bp FROM vouchers WHERE id = 'V1'"), "(null)");

  ASSERT_TRUE(repo_.CreateVoucher(ctx_, DB(), {.ID = "S0", .OriginalAmountMinor = 100, .BalanceMinor = 100,
                                               .Currency = "GBP", .Purpose = "single_purpose", .IssueVATRateBP = 0}));
  EXPECT_EQ(repo_.GetVoucherBalance(ctx_, DB(), "S0")->IssueVATRateBP, std::optional<int64_t>(0))
      << "a real rate of 0 stays apart from no rate";

  // Each entry has one fault only, so the message proves which check refused it. A null sentinel
  // means that the failure is known by its text alone.
  struct Case {
    Voucher v;
    std::string error;
    const Error* sentinel;
  } cases[] = {
      {{.ID = "", .OriginalAmountMinor = 1}, "create voucher: id is required", nullptr},
      {{.ID = "V2", .OriginalAmountMinor = 0}, "create voucher: amount must be > 0", nullptr},
      {{.ID = "V1", .OriginalAmountMinor = 5, .BalanceMinor = 5, .Currency = "GBP"},
       "create voucher \"V1\": voucher id already exists", &ErrVoucherIDExists},
  };
  for (const auto& c : cases) {
    auto st = repo_.CreateVoucher(ctx_, DB(), c.v);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    if (c.sentinel) {
      EXPECT_TRUE(Is(st.error(), *c.sentinel));
    }
  }
  // The refused duplicate carried a balance of 5, so 2500 shows that the insert did not replace
  // the stored voucher.
  EXPECT_EQ(State("V1"), "2500/active") << "the taken number keeps its voucher";
  auto missing = repo_.GetVoucherBalance(ctx_, DB(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrVoucherNotFound));
  EXPECT_EQ(missing.error().message(), "voucher \"nope\": voucher not found");
}

TEST_F(Ledger, LedgerRowsAreCheckedAndOneRedemptionPerSale) {
  Give("V1", 1000, 1000);
  // The sale defaults to "s1", so calls that leave it out compete for the same voucher and sale.
  auto row = [&](std::string id, std::string type, int64_t amount, std::string sale = "s1") {
    return repo_.RecordVoucherTransaction(
        ctx_, DB(), {.ID = std::move(id), .VoucherID = "V1", .SaleID = std::move(sale), .Type = std::move(type),
                     .AmountMinor = amount, .CreatedAt = "2026-03-01T10:00:00Z"});
  };
  // The amount is valid, leaving the type as the one reason to refuse. Adjustments have their own
  // operations and must not enter the ledger this way.
  auto adj = row("t1", "adjustment", 5);
  ASSERT_FALSE(adj);
  EXPECT_EQ(adj.error().message(), "record voucher transaction: invalid type \"adjustment\"");
  auto zero = row("t1", "redemption", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "record voucher transaction: amount must be > 0");

  // Reuses the id "t1" of the two refused rows, which works only if neither of them was stored.
  ASSERT_TRUE(row("t1", "redemption", 100));
  // A fresh row id with the same voucher and sale: the refusal comes from the pair, not from the
  // id.
  auto again = row("t2", "redemption", 100);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrVoucherRedemptionRecorded)) << again.error();
  EXPECT_EQ(again.error().message(),
            "record voucher transaction \"V1\"/\"s1\": voucher redemption already recorded for this sale");
  EXPECT_TRUE(row("t3", "issue", 100)) << "an issue row of the same voucher and sale coexists";
  EXPECT_TRUE(row("t4", "redemption", 100, "s2"));
  EXPECT_TRUE(row("t5", "redemption", 100, "")) << "hand-overs without a sale never collide";
  EXPECT_TRUE(row("t6", "redemption", 100, ""));
  // Only the id collides here, as type and sale are both new. If this were reported as a recorded
  // redemption, a caller could take a failed write for a harmless repeat.
  auto dup_id = row("t4", "top_up", 100, "s3");
  ASSERT_FALSE(dup_id);
  EXPECT_FALSE(Is(dup_id.error(), ErrVoucherRedemptionRecorded)) << "a taken row id is another failure";

  EXPECT_TRUE(*repo_.VoucherRedemptionRecorded(ctx_, DB(), "V1", "s1"));
  EXPECT_FALSE(*repo_.VoucherRedemptionRecorded(ctx_, DB(), "V1", "s9"));
  // Rows "t5" and "t6" are redemptions without a sale, yet the answer is still false: an empty
  // sale id matches nothing, not the rows that lack a sale.
  EXPECT_FALSE(*repo_.VoucherRedemptionRecorded(ctx_, DB(), "V1", "")) << "an empty sale is never recorded";
}

TEST_F(Ledger, DebitGuardsStatusPurposeAndBalance) {
  // Shows how the debit splits an amount. With beyond set, 500 from a balance of 300 takes 300,
  // answers 200 and leaves "0/redeemed". A balance of -100 gives nothing, so all 500 is short and
  // the row stays as it was, status included. Purpose is judged before status: a void
  // single-purpose voucher is refused for its purpose.
  struct Case {
    std::string name;
    int64_t balance;
    std::string status, purpose;
    int64_t amount;
    bool beyond;
    const Error* refused;  // nullptr: accepted
    std::string after;     // balance/status afterwards
    int64_t short_by = 0;  // what the voucher could not give
  } cases[] = {
      {"exactly the balance", 1500, "active", "multi_purpose", 1500, false, nullptr, "0/redeemed"},
      {"part of it", 1500, "active", "multi_purpose", 500, false, nullptr, "1000/active"},
      {"one unit more", 1500, "active", "multi_purpose", 1501, false, &ErrVoucherInsufficientBalance, "1500/active"},
      {"redeemed without going beyond", 0, "redeemed", "multi_purpose", 1, false, &ErrVoucherNotActive, "0/redeemed"},
      {"beyond, within the balance", 1500, "active", "multi_purpose", 500, true, nullptr, "1000/active"},
      {"beyond, on a redeemed voucher", 0, "redeemed", "multi_purpose", 700, true, nullptr, "0/redeemed", 700},
      {"beyond an active balance: down to zero", 300, "active", "multi_purpose", 500, true, nullptr, "0/redeemed", 200},
      {"beyond, on one an older build left below zero", -100, "active", "multi_purpose", 500, true, nullptr,
       "-100/active", 500},
      {"void, even beyond", 0, "void", "multi_purpose", 100, true, &ErrVoucherNotActive, "0/void"},
      {"single-purpose, even void", 0, "void", "single_purpose", 100, false, &ErrVoucherNotMultiPurpose, "0/void"},
      {"single-purpose active", 900, "active", "single_purpose", 100, true, &ErrVoucherNotMultiPurpose,
       "900/active"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new voucher per case keeps one debit from changing the starting balance of the next.
    std::string id = "V" + std::to_string(++n);
    Give(id, 1500, c.balance, c.status, c.purpose);
    auto st = repo_.DebitVoucherForRedemption(ctx_, DB(), id, c.amount, c.beyond);
    if (c.refused) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(Is(st.error(), *c.refused)) << c.name << ": " << st.error();
    } else {
      ASSERT_TRUE(st) << c.name << ": " << st.error();
      EXPECT_EQ(*st, c.short_by) << c.name;
    }
    EXPECT_EQ(State(id), c.after) << c.name;
    EXPECT_EQ(Rows(id, "redemption"), 0) << c.name << ": the debit writes no ledger row";
  }
  auto unknown = repo_.DebitVoucherForRedemption(ctx_, DB(), "nope", 1, false);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrVoucherNotFound));
  // V1 is redeemed by now, but going beyond the balance is allowed, so the zero amount is what
  // gets refused.
  auto nothing = repo_.DebitVoucherForRedemption(ctx_, DB(), "V1", 0, true);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "debit voucher: amount must be > 0");
}

TEST_F(Ledger, ReservationIsIdempotentAndReleaseUndoesIt) {
  Give("V1", 5000, 5000);
  auto first = InTx([&](db::Tx& tx) { return repo_.ReserveVoucherRedemption(ctx_, tx, "V1", "s1", 1200, "t1"); });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->BalanceMinor, 5000) << "the answer is the voucher before the debit";
  // The stored balance is already 3800, yet the retry must answer 5000, the state before the first
  // debit. A till that lost the first answer can therefore ask again and get the same one, without
  // a second debit.
  auto retry = InTx([&](db::Tx& tx) { return repo_.ReserveVoucherRedemption(ctx_, tx, "V1", "s1", 1200, "t2"); });
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(*retry, *first) << "a retry answers the same row";
  EXPECT_EQ(State("V1"), "3800/active");
  EXPECT_EQ(Rows("V1", "redemption"), 1);

  // The same sale at another amount is neither a retry nor a new reservation. It is refused whole,
  // and the difference of 100 is not debited.
  auto other = InTx([&](db::Tx& tx) { return repo_.ReserveVoucherRedemption(ctx_, tx, "V1", "s1", 1300, "t3"); });
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrVoucherRedemptionAmountMismatch));
  EXPECT_EQ(other.error().message(),
            "reserve voucher redemption \"V1\" for sale s1 (recorded 1200, retried at 1300): voucher redemption "
            "already recorded for this sale at a different amount");
  EXPECT_EQ(State("V1"), "3800/active");

  // Spending the whole rest makes it redeemed; releasing brings it back.
  ASSERT_TRUE(InTx([&](db::Tx& tx) { return repo_.ReserveVoucherRedemption(ctx_, tx, "V1", "s2", 3800, "t4"); }));
  EXPECT_EQ(State("V1"), "0/redeemed");
  // The voucher was drained by "s2", so the refusal names its status rather than its balance. A
  // new reservation does not go beyond what is held.
  auto over = InTx([&](db::Tx& tx) { return repo_.ReserveVoucherRedemption(ctx_, tx, "V1", "s3", 1, "t5"); });
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrVoucherNotActive));
  // The first pass deletes the "s2" row and credits 3800, which also turns the status back to
  // active. The second finds no row and succeeds without crediting; otherwise the balance would
  // reach 7600.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(InTx([&](db::Tx& tx) { return repo_.ReleaseVoucherRedemption(ctx_, tx, "V1", "s2"); }));
    EXPECT_EQ(State("V1"), "3800/active") << "released once, whatever the number of calls";
  }
  EXPECT_TRUE(InTx([&](db::Tx& tx) { return repo_.ReleaseVoucherRedemption(ctx_, tx, "V1", "never"); }));
  // The row left is the 1200 of "s1": releasing one sale leaves the voucher's other reservations
  // alone.
  EXPECT_EQ(Rows("V1", "redemption"), 1);

  // A void voucher loses its ledger row but is not credited.
  Exec("UPDATE vouchers SET status = 'void', balance = 0 WHERE id = 'V1'");
  EXPECT_TRUE(InTx([&](db::Tx& tx) { return repo_.ReleaseVoucherRedemption(ctx_, tx, "V1", "s1"); }));
  EXPECT_EQ(State("V1"), "0/void");
  EXPECT_EQ(Rows("V1", "redemption"), 0);

  // On the pool each statement commits by itself, so a failure between the debit and its ledger
  // row would leave one without the other. Both operations refuse it up front.
  auto pool = repo_.ReserveVoucherRedemption(ctx_, DB(), "V1", "s9", 1, "t");
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "reserve voucher redemption: a transaction is required");
  auto pool_release = repo_.ReleaseVoucherRedemption(ctx_, DB(), "V1", "s9");
  ASSERT_FALSE(pool_release);
  EXPECT_EQ(pool_release.error().message(), "release voucher redemption: a transaction is required");
  auto unknown = InTx([&](db::Tx& tx) { return repo_.ReserveVoucherRedemption(ctx_, tx, "nope", "s1", 1, "t"); });
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrVoucherNotFound));
}

// A release gives back what a tender held: once the sale is in the books,
// its redemption stands (a refund or a correction changes it), whoever asks.
TEST_F(Ledger, AReleaseLeavesTheRedemptionOfAStoredSale) {
  Give("V1", 5000, 5000);
  ASSERT_TRUE(
      InTx([&](db::Tx& tx) { return repo_.ReserveVoucherRedemption(ctx_, tx, "V1", "s1", 4800, "t1", "u-bo"); }));
  EXPECT_EQ(Text("SELECT actor_user_id FROM voucher_transactions WHERE sale_id = 's1'"), "u-bo")
      << "the ledger names whom it was reserved for";
  // The stored sale is what turns the reservation into a final redemption; the ledger row itself
  // does not change. The release below names no till and is refused all the same.
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s1', 'A-000001', 4800, 4800)");
  auto release = InTx([&](db::Tx& tx) { return repo_.ReleaseVoucherRedemption(ctx_, tx, "V1", "s1"); });
  ASSERT_FALSE(release);
  EXPECT_TRUE(Is(release.error(), ErrVoucherRedemptionOfStoredSale)) << release.error();
  EXPECT_EQ(State("V1"), "200/active");
  EXPECT_EQ(Rows("V1", "redemption"), 1);
}

// On a till's word alone only what that till reserved goes back: not
// another till's reservation, nor one reserved for no till it can name (made
// before the ledger kept which till), and never a stored sale's redemption.
TEST_F(Ledger, ATillsWordReleasesOnlyItsOwnReservation) {
  Give("V1", 5000, 5000);
  // Three reservations of 1000 bring 5000 down to 2000. The empty till stands for a row that does
  // not say whom it was reserved for.
  for (auto [sale, till] : {std::pair{"bar-1", "till-bar"}, {"cafe-1", "till-cafe"}, {"old-1", ""}}) {
    ASSERT_TRUE(InTx([&](db::Tx& tx) {
      return repo_.ReserveVoucherRedemption(ctx_, tx, "V1", sale, 1000, "t1", "u-ann", till);
    }));
  }
  ASSERT_EQ(State("V1"), "2000/active");
  // The cases run in order on one voucher, so each balance includes the earlier releases. The
  // repeated "bar-1" finds no row, which counts as success and not as another till's reservation,
  // and the balance stays at 3000.
  struct Case {
    const char* sale;
    const Error* refusal;  // nullptr: released
    std::string after;
  } cases[] = {
      {"cafe-1", &ErrVoucherReservationOfAnotherTill, "2000/active"},
      {"old-1", &ErrVoucherReservationOfAnotherTill, "2000/active"},
      {"bar-1", nullptr, "3000/active"},
      {"bar-1", nullptr, "3000/active"},  // nothing left to give back
  };
  for (const Case& c : cases) {
    auto st = InTx([&](db::Tx& tx) -> Status {
      return repo_.ReleaseVoucherRedemption(ctx_, tx, "V1", c.sale, std::string_view("till-bar"));
    });
    if (c.refusal) {
      ASSERT_FALSE(st) << c.sale;
      EXPECT_TRUE(Is(st.error(), *c.refusal)) << c.sale << ": " << st.error();
    } else {
      EXPECT_TRUE(st) << c.sale << ": " << st.error();
    }
    EXPECT_EQ(State("V1"), c.after) << c.sale;
  }
  // The "cafe-1" reservation survived the refusal above. Now its own till asks, so only the stored
  // sale can be the reason to refuse.
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('cafe-1', 'C-000001', 1000, 1000)");
  auto stored = InTx([&](db::Tx& tx) -> Status {
    return repo_.ReleaseVoucherRedemption(ctx_, tx, "V1", "cafe-1", std::string_view("till-cafe"));
  });
  ASSERT_FALSE(stored);
  EXPECT_TRUE(Is(stored.error(), ErrVoucherRedemptionOfStoredSale)) << stored.error();
  // Without a till the ownership check does not apply, so the row with no till is released too:
  // 3000 plus 1000 gives 4000, with "cafe-1" still debited.
  EXPECT_TRUE(InTx([&](db::Tx& tx) { return repo_.ReleaseVoucherRedemption(ctx_, tx, "V1", "old-1"); }))
      << "a person's release frees any reservation";
  EXPECT_EQ(State("V1"), "4000/active");
}

TEST_F(Ledger, SinglePurposeHandOverTakesTheWholeValueOnce) {
  Give("S1", 3000, 3000, "active", "single_purpose");
  Give("M1", 3000, 3000);
  // Unlike a reservation, this answers the voucher as it stands afterwards, and it writes its own
  // redemption row.
  auto v = repo_.RedeemSinglePurposeVoucher(ctx_, DB(), "S1", "", "2026-03-02T10:00:00Z");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->Status, "redeemed");
  EXPECT_EQ(v->BalanceMinor, 0);
  // COALESCE gives 'none' only for NULL, so this also proves that an empty sale id is stored as
  // NULL and not as empty text.
  EXPECT_EQ(Text("SELECT amount || '/' || COALESCE(sale_id, 'none') || '/' || created_at FROM voucher_transactions "
                 "WHERE voucher_id = 'S1' AND type = 'redemption'"),
            "3000/none/2026-03-02T10:00:00Z")
      << "the original amount, no sale";
  auto twice = repo_.RedeemSinglePurposeVoucher(ctx_, DB(), "S1", "", "t");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), ErrVoucherNotActive));
  // The wrong purpose must be refused before anything is written; the state check below confirms
  // that the 3000 is untouched.
  auto multi = repo_.RedeemSinglePurposeVoucher(ctx_, DB(), "M1", "", "t");
  ASSERT_FALSE(multi);
  EXPECT_TRUE(Is(multi.error(), ErrVoucherNotSinglePurpose));
  EXPECT_EQ(State("M1"), "3000/active");
  auto unknown = repo_.RedeemSinglePurposeVoucher(ctx_, DB(), "nope", "", "t");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrVoucherNotFound));
}

TEST_F(Ledger, LocalCopyNeverOverwritesTheStoredRow) {
  Give("V1", 5000, 1200);
  // The copy claims the full 5000 while the stored row holds 1200. Overwriting it would bring back
  // 3800 already spent.
  ASSERT_TRUE(repo_.EnsureVoucherLocalRow(ctx_, DB(), {.ID = "V1", .OriginalAmountMinor = 5000,
                                                       .BalanceMinor = 5000, .Currency = "GBP"}));
  EXPECT_EQ(State("V1"), "1200/active");
  // The original amount is 0 here, which CreateVoucher refuses.
  ASSERT_TRUE(repo_.EnsureVoucherLocalRow(ctx_, DB(), {.ID = "V2", .BalanceMinor = 0, .Currency = "GBP",
                                                       .Status = "redeemed"}))
      << "a copy carries no amount check";
  EXPECT_EQ(State("V2"), "0/redeemed");
  // The id is still required, since it decides whether a copy is stored already.
  auto blank = repo_.EnsureVoucherLocalRow(ctx_, DB(), {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "ensure voucher local row: id is required");
}

}  // namespace
}  // namespace cv::vouchers
