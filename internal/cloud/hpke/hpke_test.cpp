/*
 * Checks the HPKE code first against a published vector and then against altered inputs. The
 * vector's hex is decoded and given to the receiver and the sender in separate tests, so a mistake
 * that Seal and Open share cannot cancel out, as it could in a round trip. The last test seals
 * with a fresh ephemeral key, changes one input per case and expects Open's single error.
 */
#include "internal/cloud/hpke/hpke.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/hex.h"

namespace cv::hpke {
namespace {

// Unwraps the result unchecked, so it suits only well-formed hex literals like those below.
std::string unhex(std::string_view h) { return HexDecode(h).value(); }

// RFC 9180, Appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM, base mode; the first encryption (sequence number 0).
struct Vector {
  const char* info = "4f6465206f6e2061204772656369616e2055726e";
  const char* skEm = "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736";
  const char* pkEm = "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431";
  const char* skRm = "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8";
  const char* pkRm = "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d";
  const char* shared_secret = "fe03340bc6000a724932d44832fc8a166231d80bebd7d1fd33b4ef0edd3985f2";
  const char* key = "4531685d41d65f03dc48f6b8302c05b0";
  const char* base_nonce = "56d890e5accaaf011cff4b7d";
  const char* aad = "436f756e742d30";
  const char* pt = "4265617574792069732074727574682c20747275746820626561757479";
  const char* ct = "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a";
};

// Checks the schedule before opening, so a failure shows whether key derivation or the AES-GCM
// step went wrong.
TEST(HpkeVectors, TheReceiverDerivesTheAppendixScheduleAndOpensItsCiphertext) {
  Vector v;
  // AsBytes only views its argument, so values used across several statements need named strings;
  // the temporaries passed to Open live until that call ends.
  std::string sk = unhex(v.skRm), enc = unhex(v.pkEm), info = unhex(v.info);
  EXPECT_EQ(HexEncode(*PublicKeyOf(AsBytes(sk))), v.pkRm);
  auto s = SetupBaseR(AsBytes(sk), AsBytes(enc), AsBytes(info));
  ASSERT_TRUE(s);
  EXPECT_EQ(HexEncode(s->SharedSecret), v.shared_secret);
  EXPECT_EQ(HexEncode(s->Key), v.key);
  EXPECT_EQ(HexEncode(s->BaseNonce), v.base_nonce);
  auto pt = Open(AsBytes(sk), AsBytes(enc), AsBytes(info), AsBytes(unhex(v.aad)), AsBytes(unhex(v.ct)));
  ASSERT_TRUE(pt);
  EXPECT_EQ(HexEncode(*pt), v.pt);
}

// Fixing the ephemeral key makes Seal repeatable, which is what allows an exact comparison. The
// enc it answers must be that key's public half, pkEm.
TEST(HpkeVectors, TheSenderWithTheAppendixEphemeralKeySealsTheSameCiphertext) {
  Vector v;
  std::string ske = unhex(v.skEm);
  auto sealed = Seal(AsBytes(unhex(v.pkRm)), AsBytes(unhex(v.info)), AsBytes(unhex(v.aad)), AsBytes(unhex(v.pt)),
                     AsBytes(ske));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(HexEncode(sealed->first), v.pkEm);
  EXPECT_EQ(HexEncode(sealed->second), v.ct);
}

// A round trip with a fresh ephemeral key opens; anything the sender and the
// receiver do not share gives the one error, never a wrong plaintext.
TEST(HpkeVectors, ARoundTripOpensOnlyWithEverythingTheSenderUsed) {
  Vector v;
  std::string sk = unhex(v.skRm), pk = unhex(v.pkRm);
  auto sealed = Seal(AsBytes(pk), AsBytes(std::string_view("info-a")), AsBytes(std::string_view("aad-a")),
                     AsBytes(std::string_view("1234")));
  ASSERT_TRUE(sealed);
  const auto& [enc, ct] = *sealed;
  auto open = [&](std::string_view key, std::string_view e, std::string_view info, std::string_view aad,
                  std::string_view c) { return Open(AsBytes(key), AsBytes(e), AsBytes(info), AsBytes(aad), AsBytes(c)); };
  // The unaltered call has to succeed first; otherwise the failures below would prove nothing
  // about the altered inputs.
  ASSERT_TRUE(open(sk, enc, "info-a", "aad-a", ct));
  EXPECT_EQ(*open(sk, enc, "info-a", "aad-a", ct), "1234");

  // The ciphertext is 20 bytes, 4 of data and then the 16-byte tag, so index 0 alters the data and
  // back() alters the tag.
  std::string flipped_ct = ct, flipped_tag = ct, flipped_enc = enc;
  flipped_ct[0] ^= 1;
  flipped_tag.back() ^= 0x80;
  flipped_enc[5] ^= 1;
  // Each case differs from the working call in one argument. The 15-byte ciphertext is one byte
  // short of a bare tag, so it cannot even be split into data and tag.
  struct Case {
    const char* name;
    std::string key, enc, info, aad, ct;
  } cases[] = {
      {"wrong info", sk, enc, "info-b", "aad-a", ct},
      {"wrong associated data", sk, enc, "info-a", "aad-b", ct},
      {"flipped ciphertext byte", sk, enc, "info-a", "aad-a", flipped_ct},
      {"flipped tag bit", sk, enc, "info-a", "aad-a", flipped_tag},
      {"flipped encapsulated key", sk, flipped_enc, "info-a", "aad-a", ct},
      {"encapsulated key of 31 bytes", sk, enc.substr(0, 31), "info-a", "aad-a", ct},
      {"other private key", unhex(v.skEm), enc, "info-a", "aad-a", ct},
      {"private key of 31 bytes", sk.substr(1), enc, "info-a", "aad-a", ct},
      {"ciphertext shorter than a tag", sk, enc, "info-a", "aad-a", ct.substr(0, 15)},
      {"small-order point", sk, std::string(32, '\0'), "info-a", "aad-a", ct},
  };
  for (const auto& c : cases) {
    auto r = open(c.key, c.enc, c.info, c.aad, c.ct);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrOpenFailed)) << c.name;
  }
}

}  // namespace
}  // namespace cv::hpke
