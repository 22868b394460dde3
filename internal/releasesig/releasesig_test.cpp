/*
 * Checks key list parsing and signature verification with fresh Ed25519 keys from Signer, so no
 * key or signature is stored here. Each test runs a table of inputs against exact error texts,
 * which makes the wording of the errors part of what is tested. The signature table also checks
 * that an error still tests as its fixed Error after detail is added.
 */
#include "internal/releasesig/releasesig.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/releasesig/test_signer_test.h"

namespace cv::releasesig {
namespace {

using testing::Signer;

TEST(ReleaseKeys, ParseTheListOrRefuseIt) {
  // Four keys fill the list to kMaxKeys; the fifth takes it one over.
  Signer a, b, c, d, e;
  EXPECT_TRUE(ParseKeys("")->empty());
  auto four = ParseKeys(a.hex + "," + b.hex + "," + c.hex + "," + d.hex);
  ASSERT_TRUE(four);
  ASSERT_EQ(four->size(), 4u);
  EXPECT_EQ((*four)[1].ID, b.id);
  EXPECT_EQ(KeyID((*four)[1].Pub), b.id);
  std::string upper = a.hex;
  // Subtracting 32 turns 'a' to 'f' into upper case. A leading digit has no case, so it is
  // replaced by 'A'; the list is refused for its case either way.
  upper[0] = upper[0] >= 'a' ? static_cast<char>(upper[0] - 32) : 'A';
  // Nothing is trimmed: the space after a comma makes a part of 65 characters, and a trailing
  // comma leaves an empty last part.
  struct Case {
    std::string list, err;
  } refused[] = {
      {a.hex + "," + b.hex + "," + c.hex + "," + d.hex + "," + e.hex, "more than 4 release keys"},
      {upper, "release key is not 64 lowercase hex characters"},
      {a.hex + ", " + b.hex, "release key is not 64 lowercase hex characters"},
      {a.hex + ",", "release key is not 64 lowercase hex characters"},
      {a.hex.substr(0, 63), "release key is not 64 lowercase hex characters"},
      {a.hex + "," + a.hex, "duplicate release key"},
  };
  for (const auto& r : refused) {
    auto keys = ParseKeys(r.list);
    ASSERT_FALSE(keys) << r.list;
    EXPECT_EQ(keys.error().message(), r.err);
  }
}

TEST(ReleaseSignature, VerifiesByTheFirstListedKeyThatSigned) {
  Signer listed, other, stranger;
  auto keys = *ParseKeys(listed.hex + "," + other.hex);
  const std::string msg = "0123  corvane-pos_0.36.4_linux_amd64.tar.gz\n";
  // Carries the ID of a configured key but signs other bytes, which leads to ErrMismatch instead
  // of ErrUntrusted.
  std::string wrong = listed.Line("another message");
  struct Case {
    std::string label, file;
    std::string id;        // the key that verified, when it does
    const Error* err;      // else the fixed error it tests as
    std::string text;      // and its text
  } cases[] = {
      {"one line", listed.Line(msg) + "\n", listed.id, nullptr, ""},
      {"blank lines skipped", "\n\n" + other.Line(msg) + "\n\n", other.id, nullptr, ""},
      {"a stranger first", stranger.Line(msg) + "\n" + listed.Line(msg), listed.id, nullptr, ""},
      {"empty file", "", "", &ErrMalformed, "malformed release signature: want 1..8 lines"},
      {"too large", std::string(16385, '\n'), "", &ErrMalformed, "malformed release signature: file too large"},
      {"nine lines", [&] {
         std::string s;
         // Each of the nine lines would verify alone, so only the count can refuse the file.
         for (int i = 0; i < 9; ++i) s += listed.Line(msg) + "\n";
         return s;
       }(), "", &ErrMalformed, "malformed release signature: want 1..8 lines"},
      {"windows line ends", listed.Line(msg) + "\r\n", "", &ErrMalformed, "malformed release signature: bad line"},
      {"another form", "minisign " + listed.id + " abc", "", &ErrMalformed, "malformed release signature: bad line"},
      {"a bad line fails the file", listed.Line(msg) + "\nhello", "", &ErrMalformed,
       "malformed release signature: bad line"},
      {"stray bits", listed.Line(msg).substr(0, 110) + "B==", "", &ErrMalformed,
       "malformed release signature: bad signature encoding"},
      {"known id, wrong signature", wrong, "", &ErrMismatch, "release signature does not match checksums.txt"},
      {"only unknown ids", stranger.Line(msg), "", &ErrUntrusted, "release signature is by no trusted key"},
  };
  for (const auto& c : cases) {
    auto got = Verify(keys, msg, c.file);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().message();
      EXPECT_EQ(*got, c.id) << c.label;
      continue;
    }
    ASSERT_FALSE(got) << c.label;
    EXPECT_TRUE(Is(got.error(), *c.err)) << c.label;
    EXPECT_EQ(got.error().message(), c.text) << c.label;
  }
  // An empty key set is reported before the file is looked at.
  EXPECT_TRUE(Is(Verify({}, msg, listed.Line(msg)).error(), ErrNoKeys));
  EXPECT_FALSE(Verify(keys, msg + " ", listed.Line(msg))) << "the signature covers the message byte for byte";
}

}  // namespace
}  // namespace cv::releasesig
