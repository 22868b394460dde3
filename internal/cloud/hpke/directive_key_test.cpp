/*
 * Runs Store against real files in temporary folders, with SealTo as the sending side. The tests
 * hold two kinds of failure apart: a malformed text is ErrBadSealed, while a well-formed one that
 * the present key cannot open, or that meets no usable key, is ErrStaleKey. Log output is captured
 * because what is logged, and how often, is part of the behaviour checked.
 */
#include "internal/cloud/hpke/directive_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/cloud/hpke/hpke.h"
#include "internal/cloud/hpke/labels.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace cv::directivekey {
namespace {

using testsupport::Logged;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteTextFile;

// What the cloud does: seal to the reported key, in the sealed-text form.
std::string SealTo(const std::map<std::string, std::string>& report, std::string_view plain, std::string_view info,
                   std::string_view aad) {
  // Takes only the two reported fields, so a successful round trip also shows that the report is
  // enough to seal with.
  auto pub = Base64Decode(report.at("public_key"), kBase64URL);
  auto s = hpke::Seal(hpke::AsBytes(*pub), hpke::AsBytes(info), hpke::AsBytes(aad), hpke::AsBytes(plain));
  // The base64url alphabet has no ".", so the text splits into exactly four parts again.
  return "v1." + report.at("kid") + "." + Base64Encode(s->first, kBase64URL) + "." + Base64Encode(s->second, kBase64URL);
}

TEST(DirectiveKey, TheFirstReportCreatesAnOwnerOnlyKeyAndEveryLaterOneAnswersTheSame) {
  TempDir tmp("dkey");
  std::string path = tmp / "secrets/directive-x25519.key";
  Store store(path);
  std::optional<std::map<std::string, std::string>> first;
  std::string log = Logged([&] { first = store.Report(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(ReadFile(path).size(), 32u);
  // load refuses a file with any group or other bit set, so a wider mode here would make the next
  // report fail.
  EXPECT_EQ(testsupport::FileMode(path), 0600u);
  EXPECT_EQ(testsupport::FileMode(tmp / "secrets"), 0700u);
  EXPECT_EQ(first->at("kid").size(), 16u);
  // 32 bytes without padding: ten groups of 3 bytes give 40 characters, the last 2 bytes give 3
  // more.
  EXPECT_EQ(first->at("public_key").size(), 43u);
  auto pub = Base64Decode(first->at("public_key"), kBase64URL);
  EXPECT_EQ(KID(*pub), first->at("kid"));
  EXPECT_NE(log.find("directive key created (kid " + first->at("kid") + ")"), std::string::npos) << log;

  // A new Store shares nothing with the first but the path, so an equal report means the key was
  // read back from the file.
  std::string again_log = Logged([&] { EXPECT_EQ(Store(path).Report(), first); });
  EXPECT_EQ(again_log.find("created"), std::string::npos);
  // The private key never reaches the log.
  EXPECT_EQ(log.find(Base64Encode(ReadFile(path), kBase64URL)), std::string::npos);
}

TEST(DirectiveKey, AValueSealedToTheReportedKeyOpensOnlyWithItsLabelAndData) {
  TempDir tmp("dkey");
  Store store(tmp / "secrets/directive-x25519.key");
  auto report = store.Report();
  ASSERT_TRUE(report);
  std::string aad = "store-1\nd-1\nset_user_pin\nu-1";
  std::string sealed = SealTo(*report, "4711", kUserPINLabel, aad);
  auto plain = store.OpenSealed(sealed, kUserPINLabel, aad);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "4711");

  std::string upper_kid = sealed;
  // Positions 3 to 18 hold the key id, right after "v1.".
  for (size_t i = 3; i < 19; ++i) upper_kid[i] = static_cast<char>(std::toupper(upper_kid[i]));
  std::string other_kid = sealed;
  other_kid.replace(3, 16, "0123456789abcdef");
  struct Case {
    const char* name;
    std::string sealed, info, aad;
  } stale[] = {
      {"other associated data", sealed, std::string(kUserPINLabel), "store-1\nd-2\nset_user_pin\nu-1"},
      {"other label", sealed, std::string(kCustomerRowsLabel), aad},
      {"key id of another key", other_kid, std::string(kUserPINLabel), aad},
      {"key id in upper case", upper_kid, std::string(kUserPINLabel), aad},
  };
  // Each case changes one input and leaves the rest valid. The first two reach the decryption and
  // fail there, the two key id cases stop at the comparison before it; the caller sees the same
  // error for all four.
  for (const auto& c : stale) {
    auto r = store.OpenSealed(c.sealed, c.info, c.aad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrStaleKey)) << c.name;
  }
}

TEST(DirectiveKey, MalformedSealedTextsAreBadWithoutTouchingTheKey) {
  TempDir tmp("dkey");
  Store store(tmp / "secrets/directive-x25519.key");
  // Creates the key, so that a usable one is present and the altered form alone explains each
  // refusal below.
  auto report = store.Report();
  std::string good = SealTo(*report, "1234", kUserPINLabel, "a");
  auto parts = [&](int i) { return std::string(Split(good, '.')[static_cast<size_t>(i)]); };
  // 31 bytes encode to 42 valid characters, so decoding succeeds and the size check has to refuse
  // it.
  std::string enc31 = Base64Encode(Base64Decode(parts(2), kBase64URL)->substr(0, 31), kBase64URL);
  // Each entry but the last is a good text with one part changed. The "+" entry keeps the usual 43
  // characters, so its length does not give it away.
  const std::string bad[] = {
      parts(0) + "." + parts(1) + "." + parts(2),                                  // three parts
      good + ".x",                                                                 // five parts
      "v2." + parts(1) + "." + parts(2) + "." + parts(3),                          // other version
      "v1." + parts(1).substr(1) + "." + parts(2) + "." + parts(3),                // key id of 15
      "v1." + parts(1) + "." + enc31 + "." + parts(3),                             // 31-byte encapsulated key
      "v1." + parts(1) + "." + parts(2) + "=." + parts(3),                         // padding
      "v1." + parts(1) + "." + parts(2).substr(0, 42) + "+." + parts(3),           // outside the alphabet
      "v1." + parts(1) + "." + parts(2) + ".",                                     // empty ciphertext
      "",
  };
  for (const auto& s : bad) {
    auto r = store.OpenSealed(s, kUserPINLabel, "a");
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(Is(r.error(), ErrBadSealed)) << s;
  }
}

TEST(DirectiveKey, AnUnusableFileIsKeptWarnedOnceAndOpensNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    const char* reason;
  } cases[] = {
      {"31 bytes", std::string(31, 'k'), 0600, "31 bytes, want 32"},
      {"readable by the group", std::string(32, 'k'), 0640, "readable by others"},
  };
  // The second case has the right size of 32 bytes, which leaves its mode as the only ground for
  // refusal.
  for (const auto& c : cases) {
    TempDir tmp("dkey");
    std::string path = tmp / "secrets/directive-x25519.key";
    WriteTextFile(path, c.bytes);
    ::chmod(path.c_str(), c.mode);
    // A new Store for each case, because the flag that silences repeated warnings belongs to the
    // Store.
    Store store(path);
    std::string log = Logged([&] { EXPECT_FALSE(store.Report()) << c.name; });
    EXPECT_NE(log.find("directive key file " + path + " is unusable ("), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    std::string second = Logged([&] {
      EXPECT_FALSE(store.Report());
      // Well formed on purpose: the key id has 16 characters, the encapsulated key 32 bytes, and
      // "AAAA" decodes to 3 bytes. Parsing passes, so the answer depends on the key file.
      auto r = store.OpenSealed("v1.0123456789abcdef." + Base64Encode(std::string(32, 'e'), kBase64URL) + ".AAAA", kUserPINLabel, "");
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrStaleKey));
    });
    // Report and OpenSealed share the one warning through load, so neither may log again.
    EXPECT_EQ(second, "") << c.name;
    // An unusable file must survive unchanged; Report may not put a new key in its place.
    EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
  }
}

TEST(DirectiveKey, OpeningWithoutAKeyFileCreatesNone) {
  TempDir tmp("dkey");
  std::string path = tmp / "secrets/directive-x25519.key";
  Store store(path);
  auto r = store.OpenSealed("v1.0123456789abcdef." + Base64Encode(std::string(32, 'e'), kBase64URL) + ".AAAA", kUserPINLabel, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrStaleKey));
  // OpenSealed uses load and not LoadOrCreate: a key made now could not open a value sealed
  // earlier.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace cv::directivekey
