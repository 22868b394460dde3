/*
 * Checks the paper code in both directions: what is encoded must decode to the same generation and
 * key, and fixed vectors must give their exact text. The second test takes one good code, alters
 * it in many ways and runs each variant through the decoder. Variants with harmless typing
 * differences must still give the key, the others the one shared error.
 */
#include "internal/offsite/recovery_code.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "internal/offsite/test_support.h"

namespace cv::offsite {
namespace {

using testing::KeyOf;
using testing::Str;
using testing::U8;


TEST(RecoveryCode, RoundTripsAndHasItsFixedShape) {
  for (int gen : {1, 2, 65535}) {
    SCOPED_TRACE(gen);
    std::string key = testing::Pattern(32);
    // Gives each round a different key; 65535 is cut to the byte 0xff.
    key[0] = static_cast<char>(gen);
    std::string code = EncodeRecovery(gen, U8(key));
    EXPECT_EQ(code.size(), kRecoveryCodeSize);
    EXPECT_TRUE(code.starts_with("CVK1-"));
    EXPECT_EQ(code[code.size() - 2], '-');  // a last group of one character
    auto back = DecodeRecovery(code);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->generation, gen);
    EXPECT_EQ(Str(back->key.span()), key);
  }
  // A round trip would still pass if encoder and decoder changed together; the fixed vectors catch
  // that.
  for (const auto& v : testing::Vectors()) {
    std::string key = testing::Unhex(v["key_hex"].get<std::string>());
    EXPECT_EQ(EncodeRecovery(v["generation"].get<int>(), U8(key)), v["recovery_code"].get<std::string>());
  }
}

// A code whose check bytes are right for the payload, whatever it holds.
std::string CodeFor(int gen_field, const std::string& key) {
  std::string code = EncodeRecovery(gen_field == 0 ? 1 : gen_field, U8(key));
  if (gen_field != 0) return code;
  // Rebuild the payload with generation 0 and a matching check.
  unsigned char p[38] = {};
  // The first two bytes stay zero and are the generation field.
  std::memcpy(p + 2, key.data(), 32);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(p, 34, d);
  std::memcpy(p + 34, d, 4);
  static constexpr char A[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string t;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : p) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) t += A[(acc >> ((bits -= 5))) & 31];
  }
  // 38 bytes leave four bits over, so one more character, the 61st, is needed.
  t += A[(acc << (5 - bits)) & 31];
  std::string out = "CVK1";
  for (size_t i = 0; i < t.size(); i += 4) out += "-" + t.substr(i, 4);
  return out;
}

TEST(RecoveryCode, ForgivesHowItWasTypedAndRefusesEveryMistake) {
  const std::string key = testing::Pattern(32);
  const std::string code = EncodeRecovery(7, U8(key));
  std::string bare;
  for (char c : code) {
    if (c != '-') bare += c;
  }
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto replaceAll = [](std::string s, char from, char to) {
    for (auto& c : s) {
      if (c == from) c = to;
    }
    return s;
  };
  auto changed = [&](size_t at, char to) {
    std::string s = code;
    s[at] = to;
    return s;
  };
  // The last character carries one spare bit: the next letter in the alphabet sets it.
  std::string stray = code;
  static constexpr std::string_view A = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // In a valid code the last character's value is even, so setting its low bit picks the next
  // letter: 6 becomes 7, for example.
  stray.back() = A[A.find(code.back()) | 1];

  // Three characters follow the prefix directly, then come groups of five, so no dash stands where
  // the encoder puts one.
  std::string moved = "CVK1" + bare.substr(4, 3);
  for (size_t i = 7; i < bare.size(); i += 5) moved += "-" + bare.substr(i, 5);

  struct Case {
    std::string name, text;
    bool ok;
  };
  // The search starts after "CVK1-", because the prefix's own 1 may not be replaced by a
  // look-alike.
  size_t digit_at = code.find_first_of("01", 5);
  ASSERT_NE(digit_at, std::string::npos);
  // The refused rows reach different tests in the decoder. The stray bit leaves the payload and
  // its checksum intact, so only the spare-bit rule can catch it, and generation 0 comes with a
  // matching checksum, so only the generation rule can. Taking one character off or adding one
  // gives 60 or 62 instead of 61. U and * have no value in the alphabet, while A is a valid
  // character that makes the checksum fail.
  std::vector<Case> cases = {
      {"as printed", code, true},
      {"lower case", lower(code), true},
      {"spaces for dashes", replaceAll(code, '-', ' '), true},
      {"line breaks for dashes", replaceAll(code, '-', '\n'), true},
      {"no dashes", bare, true},
      {"dashes moved", moved, true},
      {"white space around", "  \t" + code + "\r\n", true},
      {"O, I and L for 0 and 1", [&] { std::string s = code; s[digit_at] = s[digit_at] == '0' ? 'O' : (digit_at % 2 ? 'I' : 'l'); return s; }(), true},
      {"another prefix", "CVK2" + code.substr(4), false},
      {"no prefix", code.substr(5), false},
      {"a U", changed(6, 'U'), false},
      {"one character changed", changed(6, code[6] == 'A' ? 'B' : 'A'), false},
      {"a stray low bit", stray, false},
      {"generation 0", CodeFor(0, key), false},
      {"80 characters", code.substr(0, 80), false},
      {"82 characters", code + "0", false},
      {"a character outside the alphabet", changed(6, '*'), false},
      {"empty", "", false},
  };
  // Makes sure the stray-bit row really differs from the good code.
  ASSERT_NE(stray, code);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeRecovery(c.text);
    // Must be an ASSERT: the lines below read the value or the error, and only one of them exists.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->generation, 7);
      EXPECT_EQ(Str(got->key.span()), key);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrBadRecoveryCode));
    }
  }
}

}  // namespace
}  // namespace cv::offsite
