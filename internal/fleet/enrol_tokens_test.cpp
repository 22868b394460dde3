/*
 * Checks the short-code and enrol-code formats and the life of tokens in the store. The store
 * tests run on a clock they move by hand, so expiry is tested to the second without waiting. They
 * observe the store through its public calls alone: valid and resolveShort look without spending,
 * consume and consumeShort spend, and take is followed by the end of a scope to stand for a write
 * that failed.
 */
#include "internal/fleet/enrol_tokens.h"

#include <gtest/gtest.h>

#include "internal/base/base64.h"


namespace cv::fleet {
namespace {

using namespace std::chrono_literals;

class EnrolTokensTest : public ::testing::Test {
 protected:
  Time now_ = ParseRFC3339("2026-12-18T10:00:00Z")->time;
  // The lambda reads now_ at each call, so changing now_ in a test moves the store's time at once.
  enrolTokens tokens_{[this] { return now_; }};
};

TEST(ShortCodes, TypedFormsAndAlphabet) {
  struct Case {
    std::string typed, code;
    bool valid;
  } cases[] = {
      {"ABC-DEF", "ABCDEF", true},
      {" abc def ", "ABCDEF", true},
      {"aBc-dEf\n", "ABCDEF", true},
      {"ABCDE0", "ABCDE0", false},  // no 0, 1, I or O in the alphabet
      {"ABCDE1", "ABCDE1", false},
      {"ABCDEI", "ABCDEI", false},
      {"ABCDEO", "ABCDEO", false},
      {"ABC-DE", "ABCDE", false},
      {"0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF", false},
  };
  for (const auto& c : cases) {
    auto got = normaliseShortCode(c.typed);
    EXPECT_EQ(got.code, c.code) << c.typed;
    EXPECT_EQ(got.valid, c.valid) << c.typed;
  }
  // The codes are random, so one draw would say little about the alphabet; fifty give 300
  // characters.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(normaliseShortCode(newShortCode()).valid);
  EXPECT_TRUE(looksLikeLongToken(newLongEnrolToken()));
}

TEST_F(EnrolTokensTest, ASecondPanelEndsTheFirstShortCodeOnly) {
  auto [first_token, first_code] = tokens_.issueWithShort();
  auto [second_token, second_code] = tokens_.issueWithShort();
  EXPECT_FALSE(tokens_.consumeShort(first_code));
  EXPECT_TRUE(tokens_.valid(first_token)) << "the first panel's full code still works";
  // One second short of the 600 s lifetime: both tokens must still be good.
  now_ += 599s;
  EXPECT_TRUE(tokens_.consume(first_token));
  EXPECT_TRUE(tokens_.consumeShort(second_code));
  EXPECT_FALSE(tokens_.valid(second_token)) << "the code spent its token";
}

TEST_F(EnrolTokensTest, TenMissesEndTheCurrentCode) {
  auto [token, code] = tokens_.issueWithShort();
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(tokens_.consumeShort("ZZZZZZ"));
  // A hit neither spends the code nor counts as a miss, so the next wrong code is the tenth.
  EXPECT_EQ(tokens_.resolveShort(code), token) << "nine misses leave it";
  EXPECT_FALSE(tokens_.consumeShort("ZZZZZZ"));
  EXPECT_FALSE(tokens_.consumeShort(code)) << "the tenth miss ended it";
  auto [fresh_token, fresh_code] = tokens_.issueWithShort();
  // The old code tried above was itself a miss after the count had gone back to 0. Had
  // issueWithShort not reset that 1, these nine would make ten and end the fresh code.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(tokens_.consumeShort("ZZZZZZ"));
  EXPECT_TRUE(tokens_.consumeShort(fresh_code)) << "the count restarted with the new code";
}

TEST_F(EnrolTokensTest, LongTokensAreSpentOnceAndLapse) {
  std::string once = tokens_.issue();
  EXPECT_TRUE(tokens_.consume(once));
  EXPECT_FALSE(tokens_.consume(once));

  auto [token, code] = tokens_.issueWithShort();
  EXPECT_TRUE(tokens_.consume(token));
  EXPECT_FALSE(tokens_.resolveShort(code)) << "spending the token ends its short code";

  std::string late = tokens_.issue();
  // Exactly the lifetime: the expiry instant itself already counts as lapsed.
  now_ += 600s;
  EXPECT_FALSE(tokens_.consume(late));
  // Back inside the lifetime, so only the token's removal can explain the second refusal.
  now_ -= 600s;
  EXPECT_FALSE(tokens_.consume(late)) << "spent although it had lapsed";
}

TEST_F(EnrolTokensTest, ATakenTokenComesBackUnlessKept) {
  auto [token, code] = tokens_.issueWithShort();
  {
    auto taken = tokens_.take(token);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(tokens_.valid(token)) << "a second enrolment cannot take it meanwhile";
    // This take finds nothing, so it yields no Taken that could put the token back early.
    EXPECT_FALSE(tokens_.take(token));
  }
  EXPECT_EQ(tokens_.resolveShort(code), token) << "a failed write left token and code usable";
  {
    auto taken = tokens_.take(token);
    ASSERT_TRUE(taken);
    taken->Keep();
  }
  EXPECT_FALSE(tokens_.valid(token));

  auto [other, other_code] = tokens_.issueWithShort();
  {
    // Not kept, so the end of the scope puts it back, after the newer code has been issued.
    auto taken = tokens_.take(other);
    // Only that a code was issued while the other was taken matters.
    (void)tokens_.issueWithShort();
  }
  EXPECT_TRUE(tokens_.valid(other));
  EXPECT_FALSE(tokens_.resolveShort(other_code)) << "a newer panel's code stays the only one";
}

TEST(EnrolCodes, EncodeDecodeAndRefusals) {
  std::string pin(64, 'a');
  std::string code = encodeEnrollCode("https://192.168.1.10:8080", "0123456789abcdef0123456789abcdef", pin);
  EXPECT_EQ(code.find_first_of("+/="), std::string::npos) << code;
  auto back = decodeEnrollCode("  " + code + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (EnrolCode{"https://192.168.1.10:8080", "0123456789abcdef0123456789abcdef", pin}));

  std::string json = R"({"url":"https://h:1","token":"t","extra":1})";
  auto plain = decodeEnrollCode(json);
  ASSERT_TRUE(plain);
  // The unknown key is ignored and the absent pin reads as empty.
  EXPECT_EQ(*plain, (EnrolCode{"https://h:1", "t", ""}));
  // The JSON is 43 bytes, one more than a multiple of three, so the standard form ends in two
  // padding signs; the assertion below keeps the case meaningful if the text changes.
  std::string padded = Base64Encode(json);
  ASSERT_NE(padded.find('='), std::string::npos);
  // In turn: padded Base64, JSON without a token, a short code, and empty text.
  for (std::string bad : {padded, std::string(R"({"url":"https://h:1"})"), std::string("ABC-DEF"), std::string()}) {
    auto got = decodeEnrollCode(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(Is(got.error(), ErrNotEnrolCode));
  }
}

TEST(EnrolCodes, DisplayedAddress) {
  EXPECT_EQ(displayPrimaryAddress(" http://192.168.1.10:8080/ "), "192.168.1.10:8080");
  EXPECT_EQ(displayPrimaryAddress("https://192.168.1.10:8080/"), "https://192.168.1.10:8080");
}

}  // namespace
}  // namespace cv::fleet
