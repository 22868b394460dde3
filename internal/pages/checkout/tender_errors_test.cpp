// What a failed tender shows: the message keys of its errors, the status a
// JSON caller hears, form flags and the fiscal gate.

#include "internal/pages/checkout/tender_errors.h"

#include <gtest/gtest.h>

#include "internal/db/errors.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pos/sales.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::pages::checkout {

// Lets a failed comparison print the status, code and key instead of raw bytes. It stands outside
// the unnamed namespace because the test library finds it by argument lookup, in the namespace of
// the struct itself.
void PrintTo(const tenderFailureClass& c, std::ostream* os) { *os << c.Status << " " << c.Code << " " << c.Key; }

namespace {

using money::Money;

// Checks the key alone, with many of the errors wrapped as they would be on their way up. The
// top-up row carries two identities at once and so pins the order of the tests in the classifier.
// The rows near the end use voucher wording without the matching identity and must fall to the
// general failure, which keeps anyone from replacing the identity tests with text searches.
TEST(TenderErrors, ClassifiedToTheirMessageKeys) {
  struct Case {
    Error err;
    std::string key;
  } cases[] = {
      {Wrap(newTenderAbandonedError(pos::abandonedMoney::kMayStand), "tender"),
       "pos.toast.tender_abandoned_check_provider"},
      {newTenderAbandonedError(pos::abandonedMoney::kGivenBack), "pos.toast.tender_abandoned_given_back"},
      {newTenderAbandonedError(pos::abandonedMoney::kNothingTaken), "pos.toast.tender_abandoned_nothing_taken"},
      {Wrap(Error("insufficient stock for item i1 at location l1 (have 0.00, need 1.00)"), "insert sale"),
       "pos.toast.insufficient_stock"},
      {Wrap(Error("payments (900) do not cover total (1000)"), "complete sale"), "pos.toast.payment_insufficient"},
      {Errorw("voucher \"V1\" (status void): voucher top-up refused: voucher is not active",
              {vouchers::ErrVoucherTopUpRefused, vouchers::ErrVoucherNotActive}),
       "pos.toast.voucher_top_up_failed"},
      {Wrap(vouchers::ErrVoucherTopUpInvalid, "top up voucher \"\""), "pos.toast.voucher_top_up_failed"},
      {Wrap(vouchers::ErrVoucherInsufficientBalance, "voucher \"V1\" (balance 5, tendered 9)"),
       "pos.toast.voucher_insufficient"},
      {Wrap(pos::ErrVoucherNotFound, "redeem voucher"), "pos.toast.voucher_invalid"},
      {Wrap(vouchers::ErrVoucherNotActive, "voucher \"V1\" (status void)"), "pos.toast.voucher_invalid"},
      {Wrap(vouchers::ErrVoucherNotMultiPurpose, "voucher \"V1\" (purpose single_purpose)"),
       "pos.toast.voucher_single_purpose_tender"},
      {Wrap(pos::ErrVoucherRedemptionExceedsDue, "complete sale"), "pos.toast.voucher_overtender"},
      {Wrap(vouchers::ErrVoucherIDExists, "create voucher \"V1\""), "pos.toast.voucher_code_exists"},
      {Wrap(pos::ErrDuplicateVoucherPayment, "complete sale"), "pos.toast.voucher_invalid"},
      {Wrap(vouchers::ErrVoucherRedemptionRecorded, "record voucher transaction"), "pos.toast.voucher_invalid"},
      {Wrap(vouchers::ErrVoucherRedemptionAmountMismatch, "reserve"), "pos.toast.voucher_invalid"},
      // The same words without the store's identity are some other failure.
      {Error("voucher balance does not cover the tendered amount"), "pos.toast.tender_failed"},
      // A text that only mentions a voucher refusal inside another message is not that refusal.
      {Error("lookup of 'voucher not found' failed"), "pos.toast.tender_failed"},
      {newPaymentDeclinedError("card"), "pos.toast.tender_failed"},
  };
  // The message is printed on failure because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(classifyTenderError(c.err), c.key) << c.err.message();
}

// Compares key, status and code together. The last two rows take their errors from the real
// payment check rather than building them by hand: a cash leg of 100 that names a voucher is
// misplaced, and a cash leg of 100 that gives 200 in change is invalid. Both are the caller's 400.
TEST(TenderErrors, AJSONCallerHearsAStatusThatIsNeverSuccess) {
  // The storage code travels as a detail of the error, and the row using it wraps it twice to show
  // that the detail is still found. The I/O error row has the same kind of detail with another
  // code and must stay at 500.
  const Error full = Error("database or disk is full").WithDetail(db::SQLiteError{db::kFull});
  struct Case {
    Error err;
    tenderFailureClass want;
  } cases[] = {
      {Wrap(Error("payments (900) do not cover total (1000)"), "complete sale"),
       {"pos.toast.payment_insufficient", 400, "payment_insufficient"}},
      {Wrap(Error("insufficient stock for item i1 at location l1 (have 0.00, need 1.00)"), "insert sale"),
       {"pos.toast.insufficient_stock", 409, "insufficient_stock"}},
      {Wrap(newTenderAbandonedError(pos::abandonedMoney::kMayStand), "tender"),
       {"pos.toast.tender_abandoned_check_provider", 409, "tender_abandoned"}},
      {Wrap(pos::ErrVoucherNotFound, "redeem voucher"), {"pos.toast.voucher_invalid", 400, "voucher_invalid"}},
      {Wrap(vouchers::ErrVoucherInsufficientBalance, "voucher"), {"pos.toast.voucher_insufficient", 409, "voucher_insufficient"}},
      // The screen keeps its message; the caller learns the disk is full.
      {Wrap(Wrap(full, "commit tx"), "complete sale"), {"pos.toast.tender_failed", 507, "storage_full"}},
      {Error("disk I/O error").WithDetail(db::SQLiteError{db::kIOErr}), {"pos.toast.tender_failed", 500, "tender_failed"}},
      // A leg sent wrongly is the caller's fault, and says what was wrong.
      {Wrap(pos::netPayments({{.MethodID = "cash", .Amount = Money::FromMinor(100), .VoucherID = "GS-1"}},
                             Money::FromMinor(100), false)
                .error(),
            "complete sale"),
       {"pos.toast.payment_voucher_misplaced", 400, "voucher_misplaced"}},
      {Wrap(pos::netPayments({{.MethodID = "cash", .Amount = Money::FromMinor(100), .ChangeGiven = Money::FromMinor(200)}},
                             Money::FromMinor(100), false)
                .error(),
            "complete sale"),
       {"pos.toast.payment_invalid", 400, "payment_invalid"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyTenderFailure(c.err), c.want) << c.err.message();
}

// Covers blanks and letter case on the accepted words, then near misses on the other side.
TEST(TenderErrors, FormFlags) {
  for (std::string_view t : {"1", "on", "yes", "true", "  YES ", "True", "\tON\n"}) EXPECT_TRUE(formFlagTruthy(t)) << t;
  // "truthy" begins with an accepted word and "ye s" has a blank inside, so neither prefix
  // matching nor removing inner blanks would pass.
  for (std::string_view t : {"", "y", "2", "off", "no", "false", "0", "truthy", "ye s"}) {
    EXPECT_FALSE(formFlagTruthy(t)) << t;
  }
}

// A fiscal subsystem whose answer the test sets.
class countryRecordingGate : public signing::FiscalGate {
 public:
  // Starts as a default answer and is replaced by the test before each call; the gate returns it
  // unchanged, whether it is a decision or an error.
  Result<signing::FiscalGateAnswer> answer = signing::FiscalGateAnswer{};
  // Mutable because EvaluateGate is const, yet has to note the country it was asked about.
  mutable std::string country;
  Result<signing::FiscalGateAnswer> EvaluateGate(const Context&, const fiscal::SettingsReader&, std::string_view c,
                                        Time) const override {
    country = std::string(c);
    return answer;
  }
};

// Separates three things: a gate that lets the sale go on (open or overridden), a decision that
// refuses it, and a failure to reach a decision at all.
TEST(FiscalGate, EnforcedDecisions) {
  Deps deps;
  SaleServices sale;
  Context ctx;
  // Has to run before a gate is set on the services, as it covers a shop without one.
  EXPECT_EQ(signing::enforceFiscalGate(ctx, deps, sale)->Decision, signing::GateDecision::kOpen)
      << "no fiscal subsystem: open";

  auto gate = std::make_shared<countryRecordingGate>();
  // The services and the test share this one object, so setting its answer later changes what the
  // next call sees without wiring it again.
  sale.Fiscal = gate;
  deps.UpdateState([](RuntimeState& s) { s.Country = "DE"; });
  struct Case {
    // The answer the gate gives, beside the error that enforcement must raise for it; no error
    // means that the sale may go on.
    Result<signing::FiscalGateAnswer> answer;
    std::optional<Error> refused;
  } cases[] = {
      {signing::FiscalGateAnswer{signing::GateDecision::kOpen}, std::nullopt},
      {signing::FiscalGateAnswer{signing::GateDecision::kOverride, Time{} + std::chrono::hours(1), "device repair", "max"}, std::nullopt},
      {signing::FiscalGateAnswer{signing::GateDecision::kNeverConfigured}, signing::fiscalNeverConfiguredError},
      {signing::FiscalGateAnswer{signing::GateDecision::kFailing}, signing::fiscalTSEFailingError},
  };
  for (const auto& c : cases) {
    gate->answer = c.answer;
    auto got = signing::enforceFiscalGate(ctx, deps, sale);
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.refused));
      // With the same answer, evaluating succeeds where enforcing fails, so a screen can show a
      // refusing state without handling an error.
      EXPECT_TRUE(signing::evaluateFiscalGate(ctx, deps, sale)) << "the decision itself is no error";
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Decision, c.answer->Decision);
      // The reason must come through enforcement intact: the override row expects "device repair"
      // back.
      EXPECT_EQ(got->OverrideReason, c.answer->OverrideReason);
    }
  }
  // Shows that the country is taken from the runtime state set above, since no call here passes
  // it.
  EXPECT_EQ(gate->country, "DE");
  // An error made only for this test, so finding it again proves that enforcement passes the cause
  // on and does not swap in one of its own refusals.
  Error unreadable("fiscal gate: read fiscal.system_of_record: disk I/O error");
  gate->answer = Fail(unreadable);
  auto got = signing::enforceFiscalGate(ctx, deps, sale);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), unreadable)) << "a read failure is never a decision";
}

}  // namespace
}  // namespace cv::pages::checkout
