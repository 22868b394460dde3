// Top-ups, the void of a voucher sale, manual corrections and their mirror,
// on a real migrated database.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/dbtest/store_test.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::vouchers {
namespace {

// Checks how balances, statuses, ledger rows and audit entries move together when a voucher is
// topped up, voided with its sale, or corrected. Vouchers are planted with Give, changed through
// repo_ and then read back with SQL, so that both the returned value and the stored row are seen.
// Calls that demand a transaction go through InTx, which commits on success and otherwise drops
// the transaction. Several tests send the same call twice, because a repeated request must leave
// one ledger row and one change of balance.
class Changes : public dbtest::StoreTest {
 protected:
  // Stores the voucher and its issue row, with balance and status taken as given. They need not
  // agree with the ledger: original 1000 and balance 0 leaves an issue row of 1000 and no
  // redemption, which is enough for testing a single change.
  void Give(std::string id, int64_t original, int64_t balance, std::string status = "active",
            std::string purpose = "multi_purpose", std::string sale = "") {
    ASSERT_TRUE(repo_.CreateVoucher(ctx_, DB(), {.ID = id, .OriginalAmountMinor = original, .BalanceMinor = balance,
                                                 .Currency = "GBP", .Purpose = purpose, .Status = status,
                                                 .IssuedSaleID = sale, .CreatedAt = "2026-03-01T09:00:00Z"}));
    ASSERT_TRUE(repo_.RecordVoucherTransaction(ctx_, DB(), {.ID = "issue-" + id, .VoucherID = id, .SaleID = sale,
                                                            .Type = "issue", .AmountMinor = original,
                                                            .CreatedAt = "2026-03-01T09:00:00Z"}));
  }
  // Reads the stored row, not a returned Voucher, in the form 700/active, so one comparison
  // catches a wrong balance and a wrong status.
  std::string State(std::string_view id) {
    return Text("SELECT balance || '/' || status FROM vouchers WHERE id = ?", id);
  }
  // Runs fn in a transaction, committed only when it succeeds.
  template <class F>
  auto InTx(F fn) {
    auto tx = DB().Begin(ctx_);
    // EXPECT is used because gtest's ASSERT macros return without a value, and this function has
    // to return one.
    EXPECT_TRUE(tx) << tx.error();
    auto out = fn(*tx);
    // On failure tx leaves scope uncommitted and its writes are rolled back, which the
    // nothing-changed checks after a refusal depend on.
    if (out) {
      EXPECT_TRUE(tx->Commit());
    }
    return out;
  }
  Result<Voucher> TopUp(std::string_view id, int64_t amount, bool replayed = false, std::string sale = "s-top") {
    return InTx([&](db::Tx& tx) {
      return repo_.TopUpVoucher(ctx_, tx, id, sale, amount, kMaxVoucherBalanceMinor, replayed, "2026-03-02T10:00:00Z");
    });
  }
  VoucherAdjustment Adjust(std::string id, std::string voucher, int64_t expected, int64_t next,
                           std::string reason = "counted wrong") {
    return {.ID = std::move(id), .VoucherID = std::move(voucher), .ExpectedBalanceMinor = expected,
            .NewBalanceMinor = next, .Reason = std::move(reason), .ActorUserID = "max", .Now = "2026-03-03T08:00:00Z"};
  }
  VoucherRepo repo_;
};

TEST_F(Changes, TopUpsRespectStatusPurposeAndTheMaximum) {
  struct Case {
    std::string name;
    int64_t balance;
    std::string status, purpose;
    int64_t amount;
    bool replayed;
    // Empty means the top-up must succeed. Otherwise the error has to match each one listed, the
    // general refusal as well as its cause.
    std::vector<const Error*> refused;
    std::string after;
  } cases[] = {
      {"redeemed at zero", 0, "redeemed", "multi_purpose", 700, false, {}, "700/active"},
      {"up to the maximum", 99'999'000, "active", "multi_purpose", 1000, false, {}, "100000000/active"},
      {"one unit over", 99'999'001, "active", "multi_purpose", 1000, false,
       {&ErrVoucherTopUpRefused, &ErrVoucherTopUpOverMax}, "99999001/active"},
      {"replayed over", 99'999'001, "active", "multi_purpose", 1000, true, {}, "100000001/active"},
      {"void", 0, "void", "multi_purpose", 500, false, {&ErrVoucherTopUpRefused, &ErrVoucherNotActive}, "0/void"},
      {"replayed onto void", 0, "void", "multi_purpose", 500, true, {}, "500/void"},
      {"single-purpose", 900, "active", "single_purpose", 100, false,
       {&ErrVoucherTopUpRefused, &ErrVoucherNotMultiPurpose}, "900/active"},
      {"single-purpose replayed", 900, "active", "single_purpose", 100, true,
       {&ErrVoucherTopUpRefused, &ErrVoucherNotMultiPurpose}, "900/active"},
  };
  int n = 0;
  // The maximum itself is allowed: 99999000 + 1000 = 100000000 passes, while 99999001 + 1000 is
  // one over and is refused. With replayed set, the limit and the void status no longer stop the
  // top-up, but a single-purpose voucher is still refused.
  for (const auto& c : cases) {
    // A voucher per case keeps the cases apart. V1, the first, ends at 700/active and serves the
    // checks after the loop.
    std::string id = "V" + std::to_string(++n);
    Give(id, 1000, c.balance, c.status, c.purpose);
    auto got = TopUp(id, c.amount, c.replayed);
    if (c.refused.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(std::to_string(got->BalanceMinor) + "/" + got->Status, c.after) << c.name;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE voucher_id = ? AND type = 'top_up' "
                      "AND amount = ? AND sale_id = 's-top'",
                      id, c.amount),
                1)
          << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      for (const Error* e : c.refused) EXPECT_TRUE(Is(got.error(), *e)) << c.name << ": " << got.error();
      EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE voucher_id = ? AND type = 'top_up'", id), 0);
    }
    EXPECT_EQ(State(id), c.after) << c.name;
  }
  auto unknown = TopUp("nope", 100);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrVoucherTopUpRefused) && Is(unknown.error(), ErrVoucherNotFound));
  // V1 exists, is active and has room, so the blank sale id is the one reason left to refuse.
  auto blank_sale = TopUp("V1", 100, false, " ");
  ASSERT_FALSE(blank_sale);
  EXPECT_TRUE(Is(blank_sale.error(), ErrVoucherTopUpInvalid));
  auto pool = repo_.TopUpVoucher(ctx_, DB(), "V1", "s", 100, kMaxVoucherBalanceMinor, false, "");
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "top up voucher: a transaction is required");
}

TEST_F(Changes, VoidingASaleUndoesWhatItDidToVouchers) {
  // Sale A sold GV-A and topped up GV-B (issued by sale Z).
  Give("GV-A", 2000, 2000, "active", "multi_purpose", "sale-A");
  Give("GV-B", 1000, 1000, "active", "multi_purpose", "sale-Z");
  // Takes GV-B from 1000 to 1500, so that the void has 500 to take back.
  ASSERT_TRUE(TopUp("GV-B", 500, false, "sale-A"));
  ASSERT_TRUE(InTx([&](db::Tx& tx) { return repo_.SaleHasVoucherIssueOrTopUp(ctx_, tx, "sale-A"); }).value_or(false));
  EXPECT_FALSE(*repo_.SaleHasVoucherIssueOrTopUp(ctx_, DB(), "sale-none"));

  // Both rounds expect the same state. GV-A, sold in the sale, becomes void with 0; GV-B loses the
  // 500 and stays active at 1000. Reversing the top-up again in the second round would bring it to
  // 500.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(InTx([&](db::Tx& tx) { return repo_.VoidVouchersIssuedInSale(ctx_, tx, "sale-A"); }))
        << "a second void finds it done";
    EXPECT_EQ(State("GV-A"), "0/void");
    EXPECT_EQ(State("GV-B"), "1000/active");
    EXPECT_EQ(Text("SELECT amount || '/' || sale_id FROM voucher_transactions WHERE id LIKE 'topup-void:%'"),
              "-500/sale-A");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE id LIKE 'topup-void:%'"), 1);
  }

  // A reversal that takes the balance to exactly 0 marks it redeemed.
  Give("GV-C", 800, 0, "redeemed");
  // Goes from 0/redeemed to 300/active. The void then ends at redeemed rather than void, since
  // sale-C topped the voucher up but did not sell it.
  ASSERT_TRUE(TopUp("GV-C", 300, false, "sale-C"));
  ASSERT_TRUE(InTx([&](db::Tx& tx) { return repo_.VoidVouchersIssuedInSale(ctx_, tx, "sale-C"); }));
  EXPECT_EQ(State("GV-C"), "0/redeemed");

  struct Refusal {
    std::string name;
    std::function<void()> arrange;
    std::string sale;
  } refusals[] = {
      {"a sold voucher spent in part",
       [&] { Give("GV-D", 2000, 1500, "active", "multi_purpose", "sale-D"); }, "sale-D"},
      {"a sold voucher another sale topped up",
       [&] {
         Give("GV-E", 2000, 2000, "active", "multi_purpose", "sale-E");
         ASSERT_TRUE(TopUp("GV-E", 100, false, "sale-F"));
       },
       "sale-E"},
      {"a top-up spent below its amount",
       [&] {
         Give("GV-G", 1000, 1000);
         ASSERT_TRUE(TopUp("GV-G", 400, false, "sale-G"));
         // GV-H was sold in the same sale and is unspent, so by itself it could be voided. The
         // snapshot shows that it is left alone when GV-G blocks the sale.
         Give("GV-H", 700, 700, "active", "multi_purpose", "sale-G");
         // GV-G stood at 1400 after the top-up of 400; at 300 it no longer holds enough to give
         // the 400 back.
         Exec("UPDATE vouchers SET balance = 300 WHERE id = 'GV-G'");
       },
       "sale-G"},
  };
  for (const auto& r : refusals) {
    r.arrange();
    // Taken after arrange and over the whole tables, so a change to a voucher of an earlier case
    // would show too. The ledger is compared by row count.
    const std::string before = Text("SELECT group_concat(id || balance || status, ',') FROM vouchers") +
                               std::to_string(Count("SELECT COUNT(*) FROM voucher_transactions"));
    auto st = InTx([&](db::Tx& tx) { return repo_.VoidVouchersIssuedInSale(ctx_, tx, r.sale); });
    ASSERT_FALSE(st) << r.name;
    EXPECT_TRUE(Is(st.error(), ErrVoucherIssuedInSaleRedeemed)) << r.name << ": " << st.error();
    EXPECT_EQ(Text("SELECT group_concat(id || balance || status, ',') FROM vouchers") +
                  std::to_string(Count("SELECT COUNT(*) FROM voucher_transactions")),
              before)
        << r.name << ": nothing changed";
  }
}

TEST_F(Changes, CorrectionsAreCheckedBeforeAnythingIsWritten) {
  Give("V1", 5000, 4000);
  Give("VOID", 5000, 0, "void");
  struct Case {
    std::string name;
    VoucherAdjustment a;
    const Error* refused;
    std::string text;  // a part of the message
  } cases[] = {
      {"no id", Adjust(" ", "V1", 4000, 3000), &ErrVoucherAdjustmentInvalid, "are required"},
      {"no voucher", Adjust("a1", "", 4000, 3000), &ErrVoucherAdjustmentInvalid, "are required"},
      {"a billion", Adjust("a1", "V1", 4000, 1'000'000'000), &ErrVoucherAdjustmentInvalid, "out of range"},
      {"negative", Adjust("a1", "V1", 4000, -1), &ErrVoucherAdjustmentInvalid, "out of range"},
      {"blank reason", Adjust("a1", "V1", 4000, 3000, "   "), &ErrVoucherAdjustmentReason, "reason of 0 characters"},
      {"201 characters", Adjust("a1", "V1", 4000, 3000, std::string(201, 'x')), &ErrVoucherAdjustmentReason,
       "reason of 201 characters"},
      {"stale screen", Adjust("a1", "V1", 4100, 3000), &ErrVoucherBalanceChanged, "(balance 4000, expected 4100)"},
      {"no change", Adjust("a1", "V1", 4000, 4000), &ErrVoucherAdjustmentNoChange, ""},
      {"void voucher", Adjust("a1", "VOID", 0, 100), &ErrVoucherNotActive, "(status void)"},
      {"unknown voucher", Adjust("a1", "nope", 0, 100), &ErrVoucherNotFound, ""},
  };
  // Most cases share the id a1. Nothing is stored under it, so one refusal cannot make the next
  // case a repeat. DB() is passed directly, as this method, unlike TopUpVoucher, does not demand a
  // transaction from the caller.
  for (const auto& c : cases) {
    auto got = repo_.AdjustVoucherBalance(ctx_, DB(), c.a);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), *c.refused)) << c.name << ": " << got.error();
    // An empty text is found at position 0, so those cases rest on the kind of error alone.
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << c.name << ": " << got.error();
  }
  EXPECT_EQ(State("V1"), "4000/active");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE type = 'adjustment'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'voucher'"), 0);

  std::string accented;
  // The letter takes two bytes in UTF-8, so this reason is 400 bytes long but 200 characters. It
  // passes only if the limit counts characters.
  for (int i = 0; i < 200; ++i) accented += "é";
  // 999999999 is one below the refused billion and far above the top-up maximum of 100000000,
  // which does not bind corrections.
  auto top = repo_.AdjustVoucherBalance(ctx_, DB(), Adjust("a2", "V1", 4000, 999'999'999, accented));
  EXPECT_TRUE(top) << "200 accented letters and the highest balance: " << top.error();
}

TEST_F(Changes, ACorrectionSentTwiceCountsOnce) {
  Exec("INSERT INTO users (id, username, display_name, role) VALUES ('max', 'max', 'Max', 'manager')");
  Give("V1", 5000, 4000);
  // On the second pass the stored balance is 3500 while the request still expects 4000. It
  // succeeds because the repeated id is recognised ahead of the stale-balance check, and it
  // reports the same before and after.
  for (int i = 0; i < 2; ++i) {
    auto got = repo_.AdjustVoucherBalance(ctx_, DB(), Adjust("adj-1", "V1", 4000, 3500, "  torn card  "));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Before.BalanceMinor, 4000);
    EXPECT_EQ(got->After.BalanceMinor, 3500);
    EXPECT_EQ(got->After.Status, "active");
  }
  EXPECT_EQ(State("V1"), "3500/active");
  // The amount is the change, 3500 - 4000 = -500, and the reason is stored trimmed. The correction
  // belongs to no sale, so sale_id stays NULL.
  EXPECT_EQ(Text("SELECT amount || '/' || actor_user_id || '/' || reason || '/' || created_at || '/' || "
                 "COALESCE(sale_id, 'none') FROM voucher_transactions WHERE id = 'adj-1'"),
            "-500/max/torn card/2026-03-03T08:00:00Z/none");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'voucher' AND action = 'adjust'"), 1);
  EXPECT_EQ(Text("SELECT actor_id FROM audit_log WHERE entity_type = 'voucher'"), "max");
  auto data = nlohmann::json::parse(Text("SELECT data_json FROM audit_log WHERE entity_type = 'voucher'"));
  EXPECT_EQ(data, (nlohmann::json{{"adjustment_id", "adj-1"}, {"old", 4000}, {"new", 3500}, {"delta", -500},
                                  {"reason", "torn card"}, {"actor", "max"}}));

  // The id and the voucher match the stored correction but the new balance differs, 3000 against
  // 3500, so this is not taken as a repeat.
  auto other = repo_.AdjustVoucherBalance(ctx_, DB(), Adjust("adj-1", "V1", 4000, 3000, "torn card"));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("already used for a different correction"), std::string::npos);
  Give("V2", 100, 100);
  auto elsewhere = repo_.AdjustVoucherBalance(ctx_, DB(), Adjust("adj-1", "V2", 100, 50));
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(Is(elsewhere.error(), ErrVoucherAdjustmentInvalid));

  // To zero it is redeemed; an actor who is no user is kept only in the data.
  auto zero = repo_.AdjustVoucherBalance(
      ctx_, DB(), {.ID = "adj-2", .VoucherID = "V2", .ExpectedBalanceMinor = 100, .NewBalanceMinor = 0,
                   .Reason = "lost", .ActorUserID = "ghost"});
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(State("V2"), "0/redeemed");
  EXPECT_EQ(Text("SELECT COALESCE(actor_id, 'none') FROM audit_log WHERE entity_id = 'V2'"), "none");
  EXPECT_EQ(nlohmann::json::parse(Text("SELECT data_json FROM audit_log WHERE entity_id = 'V2'"))["actor"], "ghost");

  // In the caller's transaction nothing is committed for it.
  {
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo_.AdjustVoucherBalance(ctx_, *tx, Adjust("adj-3", "V1", 3500, 1000)));
  }
  EXPECT_EQ(State("V1"), "3500/active") << "rolled back with the caller's transaction";
}

TEST_F(Changes, AMirroredCorrectionAppliesOncePerId) {
  Give("V1", 5000, 4000);
  Give("V2", 5000, 0, "void");
  auto mirror = [&](std::string_view voucher, std::string_view id, int64_t balance) {
    return InTx([&](db::Tx& tx) {
      return repo_.MirrorVoucherAdjustment(ctx_, tx, voucher, id, balance, " counted ", " max ", "2026-03-03T09:00:00Z");
    });
  };
  // The first call records 2500 - 4000 = -1500; the second must succeed without adding a row or
  // moving the balance.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(mirror("V1", "adj-1", 2500));
  EXPECT_EQ(State("V1"), "2500/active");
  EXPECT_EQ(Text("SELECT amount || '/' || actor_user_id || '/' || reason FROM voucher_transactions WHERE id = 'adj-1'"),
            "-1500/max/counted");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE type = 'adjustment'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), 0) << "the main till audited it";

  // Already at the new balance: no ledger row, but the status follows, even on a void copy.
  ASSERT_TRUE(mirror("V2", "adj-2", 0));
  EXPECT_EQ(State("V2"), "0/redeemed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM voucher_transactions WHERE id = 'adj-2'"), 0);

  auto unknown = mirror("nope", "adj-3", 10);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrVoucherNotFound));
  auto pool = repo_.MirrorVoucherAdjustment(ctx_, DB(), "V1", "adj-4", 1, "r", "", "");
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "mirror voucher adjustment: a transaction is required");
}

}  // namespace
}  // namespace cv::vouchers
