/*
 * Checks the amount readers against tables of accepted and refused texts, then the checked
 * addition at both ends of the 64-bit range. Refused rows must yield the shared error and its
 * detail, not merely fail. A few exact messages are compared as well, which fixes the wording and
 * the units the limits are shown in.
 */
#include "internal/money/amount_bound.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv::money {
namespace {

// What a client may send for an amount, and what the till reads: the
// amount, or a refusal that names the field and the range.
TEST(AmountBound, HostileAmountsAreRefusedWithTheFieldNamed) {
  // The two texts of a row need not be the same number: "2.5" sits beside a long decimal. They
  // share only the expected outcome.
  struct Case {
    std::string json;  // as the JSON body carries it
    std::string form;  // as a form carries it; "" to skip
    std::optional<int64_t> want;
  } cases[] = {
      {"0", "0", 0},
      {"250", " 250 ", 250},
      {"100000000000", "100000000000", kMaxAmountMinor},
      {"100000000001", "100000000001", std::nullopt},
      {"-1", "-1", std::nullopt},
      {"9223372036854775807", "9223372036854775807", std::nullopt},
      {"9300000000000000000", "9300000000000000000", std::nullopt},  // beyond 64 bits, unsigned in JSON
      {"18446744073709551615", "", std::nullopt},
      {"9.3e18", "9.3e18", std::nullopt},
      {"2.5", "92233720368547758.07", std::nullopt},
      {"1e2", "1e2", std::nullopt},
      {"\"250\"", "twelve", std::nullopt},
      {"null", "", std::nullopt},
      {"true", "+", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json + " | " + c.form);
    auto j = AmountFromJSON("payments[0].amount", nlohmann::json::parse(c.json));
    // Without a form text the JSON result stands in, so the loop below checks it twice and needs
    // no special case.
    auto f = c.form.empty() ? j : ParseAmountMinor("amount", c.form);
    for (const auto* got : {&j, &f}) {
      if (c.want) {
        ASSERT_TRUE(*got) << got->error().message();
        EXPECT_EQ(**got, *c.want);
      } else {
        ASSERT_FALSE(*got);
        EXPECT_TRUE(Is(got->error(), ErrAmountOutOfRange));
        const auto* d = As<AmountOutOfRange>(got->error());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->Max, kMaxAmountMinor);
      }
    }
  }
  // A JSON -5 is an integer, so it passes the type check and is refused by the range check.
  auto named = AmountFromJSON("payments[1].tip", nlohmann::json(-5));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "payments[1].tip must be a whole number of minor units from 0 to 100000000000");
  // A minus is refused elsewhere only because min defaults to 0; with a negative min the same
  // reader accepts it.
  auto signed_range = ParseAmountMinor("amount", "-500", -kMaxAmountMinor);
  ASSERT_TRUE(signed_range);
  EXPECT_EQ(*signed_range, -500);
}

// An amount typed in major units: read in the currency's decimals up to
// the one bound, anything else refused with the field and the range named.
TEST(AmountBound, TypedAmountsAreReadInTheCurrencysDecimalsUpToTheBound) {
  // The same bound is reached through different texts: "1000000000.00" with two decimals and
  // "100000000.000" with three both give 100000000000. "1000000000.01" gives 100000000001, one
  // unit too many.
  struct Case {
    std::string typed;
    int decimals;
    std::optional<int64_t> want;
  } cases[] = {
      {"12.50", 2, 1250},
      {" 12,5 ", 2, 1250},
      {"7", 2, 700},
      {"0", 2, 0},
      {"1000000000", 2, kMaxAmountMinor},
      {"1000000000.00", 2, kMaxAmountMinor},
      {"1000000000.01", 2, std::nullopt},
      {"100000000000", 0, kMaxAmountMinor},
      {"100000000001", 0, std::nullopt},
      {"100000000.000", 3, kMaxAmountMinor},
      {"92233720368547758.07", 2, std::nullopt},  // past 64 bits: refused, not wrapped
      {"99999999999999999999999", 0, std::nullopt},
      {"12.345", 2, std::nullopt},
      {"12.", 2, std::nullopt},
      {".5", 2, std::nullopt},
      {"5.5", 0, std::nullopt},
      {"1.2.3", 2, std::nullopt},
      {"-5", 2, std::nullopt},
      {"+5", 2, std::nullopt},
      {"1 000", 2, std::nullopt},
      {"1e3", 2, std::nullopt},
      {"", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = ParseAmountMajor("cost", c.typed, c.decimals);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
      // Accepted rows leave here, since everything after this reads the error.
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrAmountOutOfRange));
    const auto* d = As<AmountOutOfRange>(got.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Field, "cost");
    EXPECT_EQ(d->Max, kMaxAmountMinor);
  }
  // The limits appear in major units, padded to the currency's places, so a min of 0 reads "0.00".
  EXPECT_EQ(ParseAmountMajor("cost", "1000000000.01", 2).error().message(),
            "cost must be an amount from 0.00 to 1000000000.00 with at most 2 decimals");
  // Without decimals the limits print as they are; "x" serves only to bring about the refusal.
  EXPECT_EQ(ParseAmountMajor("fee", "x", 0, 100, 5000).error().message(),
            "fee must be an amount from 100 to 5000 with at most 0 decimals");
}

// Reaching the largest value exactly is still a sum; one step past either end gives none.
TEST(AmountBound, SumsOfSumsAreRightOrRefused) {
  EXPECT_EQ(AddChecked(INT64_MAX - 1, 1), INT64_MAX);
  EXPECT_EQ(AddChecked(INT64_MAX, 1), std::nullopt);
  EXPECT_EQ(AddChecked(INT64_MIN, -1), std::nullopt);
  EXPECT_EQ(AddChecked(-5, 3), -2);
}

}  // namespace
}  // namespace cv::money
