/*
 * Pins the pairing code to fixed vectors, checks which commitments are refused, and shows that the
 * LAN till id stays the same once made. The vectors matter because two tills must compute the same
 * code: a change in joining order, byte order or padding would fail here.
 */
#include "internal/fleet/verification.h"

#include <gtest/gtest.h>

#include "internal/base/hex.h"
#include "internal/dbtest/store_test.h"

namespace cv::fleet {
namespace {

TEST(Verification, CodeVectorsAndCommitments) {
  EXPECT_EQ(derivedVerificationCode("a", "b", "c"), "432319");
  EXPECT_EQ(derivedVerificationCode("", "", ""), "012610") << "the leading zero stays";
  // The three inputs are joined, so only their concatenation counts.
  EXPECT_EQ(derivedVerificationCode("ab", "", "c"), "432319");

  const std::string secret(64, '7');
  const std::string commitment = SHA256Hex(secret);
  EXPECT_TRUE(isLowerHex64(commitment));
  EXPECT_TRUE(commitmentMatches(secret, commitment));
  // Each case changes one thing against the accepted pair above. The capitals case shows that
  // digests are compared as text, not as the bytes they spell.
  struct Case {
    std::string label, secret, commitment;
  } refused[] = {
      {"another secret", std::string(64, '8'), commitment},
      {"no secret", "", commitment},
      {"the commitment in capitals", secret, [&] {
         std::string up = commitment;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }()},
      {"no commitment (an unknown request)", secret, std::string(64, '0')},
      {"a shorter commitment", secret, commitment.substr(0, 63)},
  };
  for (const auto& c : refused) EXPECT_FALSE(commitmentMatches(c.secret, c.commitment)) << c.label;
  EXPECT_EQ(revealDigest("s", "n"), SHA256Hex("sn"));
  // One failure each: a digit short, capital letters, and a letter outside the hex range.
  EXPECT_FALSE(isLowerHex64(std::string(63, 'a')));
  EXPECT_FALSE(isLowerHex64(std::string(64, 'A')));
  EXPECT_FALSE(isLowerHex64(std::string(64, 'g')));
}

class LANTillIDTest : public dbtest::StoreTest {};

TEST_F(LANTillIDTest, MadeOnceAndKept) {
  auto first = LANTillID(ctx_, DB());
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->empty());
  // The second call must return the stored id, not a newly made one.
  EXPECT_EQ(LANTillID(ctx_, DB()).value(), *first);
}

}  // namespace
}  // namespace cv::fleet
