// The tender's error kinds, its signature and the readers of a payment
// plug-in's answer.

#include "internal/pos/tender_errors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/pos/sales.h"

namespace cv::pos {

namespace {

using money::Money;

// Wrap puts its text in front of the message and leaves the detail reachable. Asking for a kind
// that was not attached gives null, which is what lets callers try one kind after another.
TEST(TenderErrors, KindsAreFoundThroughWrapping) {
  Error declined = Wrap(newPaymentDeclinedError("card"), "complete tender");
  ASSERT_NE(As<paymentDeclinedError>(declined), nullptr);
  EXPECT_EQ(As<paymentDeclinedError>(declined)->Method, "card");
  EXPECT_EQ(declined.message(), "complete tender: payment declined: card");
  EXPECT_EQ(As<paymentOutcomeUnknownError>(declined), nullptr);
  // The log says what holds the basket, never a sentence cut off at its colon.
  EXPECT_EQ(newPaymentOutcomeUnknownError("").message(),
            "payment outcome unknown: the basket is held on an earlier tender whose outcome is open; only that tender "
            "may be paid again");
  EXPECT_NE(As<tenderAbandonedError>(Wrap(newTenderAbandonedError(abandonedMoney::kGivenBack), "x")), nullptr);
}

TEST(TenderErrors, SignatureNamesEveryLegInOrder) {
  // Without a reader argument the leg takes the two-field form of the signature.
  auto leg = [](std::string method, int64_t amount, std::string reader = "") {
    pos::PaymentInput p;
    p.MethodID = std::move(method);
    p.Amount = Money::FromMinor(amount);
    p.ReaderRowID = std::move(reader);
    return p;
  };
  EXPECT_EQ(tenderSignature({leg("cash", 1250)}), "cash:1250;");
  EXPECT_EQ(tenderSignature({leg("card", 1000, "rdr-1"), leg("cash", 250)}), "card:1000:rdr-1;cash:250;");
  // One minor unit of difference, 1000 against 1001, already makes another tender.
  EXPECT_NE(tenderSignature({leg("card", 1000), leg("cash", 250)}), tenderSignature({leg("card", 1001), leg("cash", 250)}));
  EXPECT_EQ(tenderSignature({}), "");
}

TEST(TenderErrors, AnswerReaders) {
  struct Case {
    std::string answer;
    std::optional<int64_t> tip;
    std::optional<std::string> ref;
  } cases[] = {
      {R"({"tip_amount": 150, "transaction_ref": "txn-1"})", 150, "txn-1"},
      {R"({"tip_amount": 0})", 0, std::nullopt},
      {R"({"tip_amount": -5})", std::nullopt, std::nullopt},
      {R"({"tip_amount": 1.5})", std::nullopt, std::nullopt},
      {R"({"tip_amount": "150"})", std::nullopt, std::nullopt},
      {R"({"tip_amount": null})", std::nullopt, std::nullopt},
      {R"({"tip_amount": 18446744073709551615})", std::nullopt, std::nullopt},
      {R"({"transaction_ref": "  txn-77 \n"})", std::nullopt, "txn-77"},
      {R"({"transaction_ref": "txn 77"})", std::nullopt, std::nullopt},
      {R"({"transaction_ref": ""})", std::nullopt, std::nullopt},
      {R"({"transaction_ref": "   "})", std::nullopt, std::nullopt},
      {R"({"transaction_ref": 77})", std::nullopt, std::nullopt},
      {R"({"transaction_ref": "tx\u00e9"})", std::nullopt, std::nullopt},
      {fmt::format(R"({{"transaction_ref": "{}"}})", std::string(128, 'a')), std::nullopt, std::string(128, 'a')},
      {fmt::format(R"({{"transaction_ref": "{}"}})", std::string(129, 'a')), std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {R"([{"tip_amount": 5}])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The answer is streamed into the failure text because the rows have no names; EXPECT lets the
    // remaining rows run after a mismatch.
    EXPECT_EQ(pluginReportedTipAmount(c.answer), c.tip) << c.answer;
    EXPECT_EQ(pluginReportedTransactionRef(c.answer), c.ref) << c.answer;
  }
}

}  // namespace
}  // namespace cv::pos
