// The package checks: the content digest, the canonical signed bytes, the
// two signatures with their exact refusals, and the smaller checks beside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/hex.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/plugins/manifest/decode.h"
#include "internal/dbtest/store_test.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/plugins/verify/content_digest.h"
#include "internal/plugins/verify/run_hosts.h"
#include "internal/plugins/verify/testpkg.h"
#include "internal/plugins/verify/verifier.h"

namespace cv::plugins::verify {
namespace {

namespace fs = std::filesystem;
using testpkg::WriteFile;

// The digest of a package with no file beside its root manifest. kManifestFile carries the same
// value, because its test writes nothing else into the folder.
constexpr std::string_view kEmptyDigest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The cast to unsigned char matters: std::toupper is undefined for negative char values.
std::string ToUpperASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Turns an outcome into text, with "(ok)" for success, so one table column can hold both passing
// and failing expectations.
std::string errorOf(const Status& st) { return st ? "(ok)" : st.error().message(); }
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "(ok)" : r.error().message();
}

// The root manifest is left out of the digest. It has to be, since the digest is stored inside it
// and could otherwise never match.
TEST(ContentDigest, ManifestOnlyPackageIsTheDigestOfNoLines) {
  dbtest::TempDir dir;
  WriteFile(dir.path(), "manifest.json", "{}");
  EXPECT_EQ(ComputeContentDigest(dir.path()).value_or("?"), kEmptyDigest);
}

// Fixes the order, the line form and what is left out. Bytes decide the order: "B" (0x42) comes
// before "a" (0x61), and "a.b" before "a/b" because "." is 0x2E and "/" is 0x2F. A walk that sorts
// each directory by itself could give another order.
TEST(ContentDigest, LinesInByteOrderWithNestedManifestHashed) {
  dbtest::TempDir dir;
  WriteFile(dir.path(), "manifest.json", "{\"ignored\":true}");
  WriteFile(dir.path(), "a/b", "y");
  WriteFile(dir.path(), "a.b", "");
  WriteFile(dir.path(), "B", "x");
  WriteFile(dir.path(), "sub/manifest.json", "{}");
  // Directories add no line of their own, so these two empty ones must not show up in the expected
  // text.
  fs::create_directories(dir.Join("empty/inner"));
  // Written by hand: sha256sum's line form, "B" before "a.b" before "a/b".
  std::string lines =
      "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881  B\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  a.b\n"
      "a1fce4363854ff888cff4b8e7875d600c2682390412a8cf79b37d0b11148b0fa  a/b\n"
      "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a  sub/manifest.json\n";
  // Checked twice on purpose: against the hash of the lines, which shows the form, and against a
  // fixed value, which would still catch an error in SHA256Hex shared by both sides.
  EXPECT_EQ(ComputeContentDigest(dir.path()).value_or("?"), "sha256:" + SHA256Hex(lines));
  EXPECT_EQ(ComputeContentDigest(dir.path()).value_or("?"),
            "sha256:93cf589614bfde35cb7b44a5f77e9bca804e10c2f53d7ec7b3c0f71a769bc9f8");
  chmod(dir.Join("B").c_str(), 0600);
  EXPECT_EQ(ComputeContentDigest(dir.path()).value_or("?"),
            "sha256:93cf589614bfde35cb7b44a5f77e9bca804e10c2f53d7ec7b3c0f71a769bc9f8")
      << "modes do not count";
  // The bytes stay the same and only the path changes, which proves that names are part of what is
  // hashed.
  fs::rename(dir.Join("B"), dir.Join("C"));
  EXPECT_NE(ComputeContentDigest(dir.path()).value_or("?"),
            "sha256:93cf589614bfde35cb7b44a5f77e9bca804e10c2f53d7ec7b3c0f71a769bc9f8")
      << "a renamed file does";
}

// Each entry is something the line form could not describe without doubt or that could point
// outside the package. A line feed in a name, for example, could make one file look like two
// lines. The whole package is refused with an error; the offending entry is not skipped.
TEST(ContentDigest, RefusesTreesThatCouldEscapeOrHide) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;
  };
  // The link targets do not matter, as the link itself is refused. The wanted texts show names in
  // quoted form, so a single backslash in a file name appears doubled in the message.
  std::vector<Case> cases = {
      {"link to a file", [](const std::string& d) { fs::create_symlink("/etc/hostname", d + "/host"); },
       "content digest: symlink not allowed in a plugin package: \"host\""},
      {"link deep inside", [](const std::string& d) {
         fs::create_directories(d + "/a/b");
         fs::create_directory_symlink("/tmp", d + "/a/b/up");
       },
       "content digest: symlink not allowed in a plugin package: \"a/b/up\""},
      {"named pipe", [](const std::string& d) { mkfifo((d + "/pipe").c_str(), 0600); },
       "content digest: not a regular file in a plugin package: \"pipe\" (p---------)"},
      {"backslash in a name", [](const std::string& d) { WriteFile(d, "a\\b", "x"); },
       "content digest: path with a newline or backslash in a plugin package: \"a\\\\b\""},
      {"line feed in a name", [](const std::string& d) { WriteFile(d, "a\nb", "x"); },
       "content digest: path with a newline or backslash in a plugin package: \"a\\nb\""},
  };
  // Every case gets its own folder with a plain manifest, so the made entry is the only possible
  // reason for the refusal.
  for (const auto& c : cases) {
    dbtest::TempDir dir;
    WriteFile(dir.path(), "manifest.json", "{}");
    c.make(dir.path());
    EXPECT_EQ(errorOf(ComputeContentDigest(dir.path())), c.want) << c.name;
  }
  // The root itself must be a directory; a regular file is not taken as a package of one file.
  dbtest::TempDir dir;
  WriteFile(dir.path(), "file", "x");
  EXPECT_EQ(errorOf(ComputeContentDigest(dir.Join("file"))),
            "content digest: package root " + dir.Join("file") + " is not a directory");
}

// Paths must already be in their shortest form and are not tidied up: "a/../b" is refused although
// it would end inside the package. Paths that start by climbing out get the message about leaving
// instead. "..x/y" passes, since two dots at the start of a longer name do not mean the parent
// folder.
TEST(ContentDigest, PathRule) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "empty path in a plugin package"},
      {".", "empty path in a plugin package"},
      {"a/../b", "unclean path in a plugin package: \"a/../b\""},
      {"./x", "unclean path in a plugin package: \"./x\""},
      {"a//b", "unclean path in a plugin package: \"a//b\""},
      {"a/", "unclean path in a plugin package: \"a/\""},
      {"/etc/passwd", "absolute path in a plugin package: \"/etc/passwd\""},
      {"..", "path leaves the plugin package: \"..\""},
      {"../x", "path leaves the plugin package: \"../x\""},
      {"a\\b", "path with a newline or backslash in a plugin package: \"a\\\\b\""},
      {"dir/plugin.wasm", "(ok)"},
      {"..x/y", "(ok)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(validateContentPath(c.path)), c.want) << c.path;
}

// Written by hand: the compact record with the signature members emptied,
// unknown members dropped, keys matched without regard to case, and "<", ">"
// and "&" in their six-character form.
constexpr std::string_view kManifestFile = R"({
  "Version": "1.0.0", "id": "com.example.a", "name": "A & <B>", "unknown": 1,
  "entrypoint": "p.wasm", "canonical_type": "integration", "device_arch": "any",
  "permissions": ["storage"],
  "content_digest": "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  "signature": "38e450334e28308c20d47639393a19efdbf265b75399fc924877cca6c41554be7c8b45a36f3c6c6596d7e16905e1da27e3469bf577bdb1ddc59d2aacba7b540f",
  "content_signature": "3e385ba45df5c5bde6d15cc9d2099b37f4a29c76250c0f35882425a5ff144fe237aee420e116eacf586a574bbb2a3111ca8ffaefbf352e21586d72e478515101"
})";
// The members follow the record's own order, not the file's, where "Version" comes before "id".
// Empty texts such as "signature" are still written, but an emptied content_digest vanishes
// altogether.
constexpr std::string_view kLegacyBytes =
    R"({"id":"com.example.a","name":"A \u0026 \u003cB\u003e","version":"1.0.0","description":"","author":"","website":"","entrypoint":"p.wasm","executable":"","runtime":"","canonical_type":"integration","device_arch":"any","min_pos_version":"","signature":"","artifact_hash":"","permissions":["storage"]})";
// Differs from kLegacyBytes only by the content_digest member, placed between artifact_hash and
// permissions.
constexpr std::string_view kContentBytes =
    R"({"id":"com.example.a","name":"A \u0026 \u003cB\u003e","version":"1.0.0","description":"","author":"","website":"","entrypoint":"p.wasm","executable":"","runtime":"","canonical_type":"integration","device_arch":"any","min_pos_version":"","signature":"","artifact_hash":"","content_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","permissions":["storage"]})";
// RFC 8032, section 7.1, tests 1 and 2.
constexpr std::string_view kRFCSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of kRFCSeed1. The two signatures in kManifestFile verify under this key.
constexpr std::string_view kRFCPub1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Reads two digits per byte, so "9d" at the front becomes 157. The text must hold at least 64
// digits; a shorter one makes substr or stoi throw.
std::array<uint8_t, 32> seedOf(std::string_view hex) {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return s;
}

// Pins the signed bytes to literal text and the Signer to published vectors. A change in member
// order, escaping or spacing would make releases signed earlier fail, and this test shows it
// without any package on disk.
TEST(SignedBytes, GoldenFormsAndRFC8032Vectors) {
  auto m = manifest::DecodeManifest(kManifestFile);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(legacySignedBytes(*m).value_or("?"), kLegacyBytes);
  EXPECT_EQ(contentSignedBytes(*m).value_or("?"), kContentBytes);
  EXPECT_FALSE(m->Signature.empty()) << "the caller's record stays as it was";

  // Ed25519 signatures are deterministic, so key and message give one exact value that can be
  // compared as text.
  testpkg::Signer one(seedOf(kRFCSeed1));
  EXPECT_EQ(one.PublicKeyHex(), kRFCPub1);
  EXPECT_EQ(one.SignHex(""),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
            "595bbe24655141438e7a100b");
  testpkg::Signer two(seedOf("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  EXPECT_EQ(two.PublicKeyHex(), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  // The message is the single byte 0x72, beside the empty message of the first vector.
  EXPECT_EQ(two.SignHex("\x72"),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
            "302aeeb00d291612bb0c00");
}

// Uses signatures kept as literals instead of WriteSigned. Tests that sign and verify with the
// same code would still pass if the canonical form changed on both sides; this one would fail.
TEST(SignedBytes, ManifestSignedOverLiteralBytesVerifies) {
  dbtest::TempDir dir;
  WriteFile(dir.path(), "manifest.json", kManifestFile);
  auto v = parseManifestVerifierKey(kRFCPub1);
  ASSERT_TRUE(v) << v.error();
  VerificationResult res;
  auto st = v->VerifyManifest(dir.Join("manifest.json"), res);
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(res.SignatureVerified);
  EXPECT_EQ(res.Manifest.Runtime, "wasm") << "a missing runtime is signed empty and read as wasm";
}

// Gives each test its own folder, a fresh random key and a package signed with it. signed_ keeps
// the signed record, so a test can change a copy and write it back.
class PackageVerify : public ::testing::Test {
 protected:
  // The package files come before WriteSigned, which hashes what is in the folder at that moment.
  void SetUp() override {
    WriteFile(dir_.path(), "plugin.wasm", "\0asm module bytes");
    WriteFile(dir_.path(), "locales/en.json", "{\"hello\":\"Hello\"}");
    signed_ = testpkg::WriteSigned(signer_, testpkg::MinimalManifest(), dir_.path());
  }
  // Passes an empty compiled key, so the given key is the one in use. A key that does not parse
  // comes back as its message, in the same way as a verification failure.
  std::string Verify(const std::string& key, VerificationResult* out = nullptr) {
    auto v = newManifestVerifier("", key);
    // Returning here keeps key errors apart from package errors: no manifest is read with a key
    // that failed to parse.
    if (!v) return v.error().message();
    VerificationResult res;
    auto st = v->VerifyManifest(dir_.Join("manifest.json"), res);
    if (out) *out = res;
    return errorOf(st);
  }
  // Writes the record as it stands, without signing it. A test that wants valid signatures must
  // renew them before the call.
  void Rewrite(const manifest::Manifest& m) { WriteFile(dir_.path(), "manifest.json", *manifest::MarshalManifest(m)); }

  dbtest::TempDir dir_;
  testpkg::Signer signer_;
  manifest::Manifest signed_;
};

// The baseline for the tests below: if the untouched package did not pass, their refusals would
// prove nothing.
TEST_F(PackageVerify, SignedPackagePasses) {
  VerificationResult res;
  EXPECT_EQ(Verify(signer_.PublicKeyHex(), &res), "(ok)");
  EXPECT_TRUE(res.ChecksumVerified && res.SignatureVerified);
  EXPECT_EQ(Verify(ToUpperASCII(signer_.PublicKeyHex())), "(ok)") << "the key reads in either case";
}

// Makes one change at a time to a good package and checks the text, the number of entries and the
// cause. The counts show how the checks divide the work: a changed file leaves both signatures
// good and breaks only the digest, while a changed name breaks both signatures and leaves the
// digest good.
TEST_F(PackageVerify, TamperingsAreRefusedWithTheirText) {
  const std::string digest = signed_.ContentDigest;
  const std::string kFail = "manifest validation failed (";
  struct Case {
    std::string name;
    std::function<void(manifest::Manifest&, const std::string&)> tamper;
    std::string want;
    // Null where the case does not check the cause; the loop then compares only the text.
    const Error* sentinel = nullptr;
  };
  // The wanted texts may be just the start of the message, as the digest of a changed package is
  // not known in advance. The two cut signatures take different paths: 126 digits decode to 63
  // bytes and fail verification, while 127 digits do not decode at all.
  std::vector<Case> cases = {
      {"one flipped byte in a package file",
       [](manifest::Manifest&, const std::string& d) { WriteFile(d, "locales/en.json", "{\"hello\":\"Hellp\"}"); },
       kFail + "1 error(s)): content digest mismatch: package files do not match the signed manifest (expected " +
           digest + ", got "},
      {"an added file", [](manifest::Manifest&, const std::string& d) { WriteFile(d, "extra.js", "x"); },
       kFail + "1 error(s)): content digest mismatch"},
      {"a changed manifest member", [](manifest::Manifest& m, const std::string&) { m.Name = "Widget!"; },
       kFail + "2 error(s)): manifest signature verification failed; manifest content signature verification failed"},
      {"signature removed", [](manifest::Manifest& m, const std::string&) { m.Signature.clear(); },
       "plugin manifest is unsigned: " + kFail +
           "1 error(s)): manifest missing required field: signature (public key is configured)",
       &ErrManifestUnsigned},
      {"content signature removed", [](manifest::Manifest& m, const std::string&) { m.ContentSignature.clear(); },
       "plugin manifest is unsigned: " + kFail +
           "1 error(s)): manifest missing required field: content_digest/content_signature (public key is "
           "configured; the release must be re-signed by the marketplace)",
       &ErrManifestUnsigned},
      {"signature of 63 bytes",
       [](manifest::Manifest& m, const std::string&) { m.Signature = m.Signature.substr(0, 126); },
       kFail + "1 error(s)): manifest signature verification failed"},
      {"signature of an odd number of digits",
       [](manifest::Manifest& m, const std::string&) { m.Signature = m.Signature.substr(0, 127); },
       kFail + "1 error(s)): invalid signature hex: encoding/hex: odd length hex string"},
      {"content signature not hex", [](manifest::Manifest& m, const std::string&) { m.ContentSignature[0] = 'g'; },
       kFail + "1 error(s)): invalid content_signature hex: encoding/hex: invalid byte: U+0067 \"g\""},
      {"digest in capitals",
       [this](manifest::Manifest& m, const std::string&) {
         // Skips the seven characters of "sha256:" and puts only the hex digits in capitals.
         m.ContentDigest = "sha256:" + ToUpperASCII(m.ContentDigest.substr(7));
         // Signed again so that the content signature holds and the text comparison of the digests
         // is the one failure. The first signature needs no renewal, because its bytes leave the
         // digest out.
         m.ContentSignature = signer_.SignHex(*contentSignedBytes(m));
       },
       kFail + "1 error(s)): content digest mismatch: package files do not match the signed manifest (expected "
               "sha256:" + ToUpperASCII(digest.substr(7)) + ", got " + digest + ")"},
  };
  for (const auto& c : cases) {
    // Works on a copy, so no change carries over into the next case.
    dbtest::TempDir copy;
    fs::copy(dir_.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    manifest::Manifest m = signed_;
    // May change the record, the files or both. The record is written right after it, so a change
    // to the record also reaches the file.
    c.tamper(m, copy.path());
    WriteFile(copy.path(), "manifest.json", *manifest::MarshalManifest(m));
    auto v = newManifestVerifier("", signer_.PublicKeyHex());
    ASSERT_TRUE(v);
    VerificationResult res;
    auto st = v->VerifyManifest(copy.Join("manifest.json"), res);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message().substr(0, c.want.size()), c.want) << c.name;
    // False even where the first signature still holds, for instance when only a package file was
    // changed.
    EXPECT_FALSE(res.SignatureVerified) << c.name;
    // Both flags stay set on a refusal: the file could be decoded and the field rules were run.
    EXPECT_TRUE(res.Decoded && res.ChecksumVerified) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(Is(st.error(), *c.sentinel)) << c.name;
    }
  }
}

// Covers a valid key of another signer, keys that do not parse, and no key at all. The last two
// differ in time: a malformed key fails when the verifier is built, a missing one only when a
// package is checked.
TEST_F(PackageVerify, KeysThatCannotVerify) {
  testpkg::Signer other;
  // Two entries and not three, since the files still match the digest; that comparison does not
  // involve the key.
  EXPECT_EQ(Verify(other.PublicKeyHex()),
            "manifest validation failed (2 error(s)): manifest signature verification failed; manifest content "
            "signature verification failed");
  // 62 digits are valid hex for 31 bytes, so the size check answers and not the hex check.
  EXPECT_EQ(Verify(signer_.PublicKeyHex().substr(0, 62)), "invalid public key size: expected 32, got 31");
  EXPECT_EQ(Verify("zz" + signer_.PublicKeyHex().substr(2)),
            "invalid public key hex: encoding/hex: invalid byte: U+007A \"z\"");

  // Building succeeds without a key, and the single entry below shows that the signatures are not
  // looked at in that case.
  auto none = newManifestVerifier("", "");
  ASSERT_TRUE(none);
  VerificationResult res;
  auto st = none->VerifyManifest(dir_.Join("manifest.json"), res);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoMarketplaceKey));
  EXPECT_EQ(st.error().message(),
            "no marketplace signing key configured: manifest validation failed (1 error(s)): no marketplace signing "
            "key configured, so the plugin cannot be verified");
}

// The package is signed with the compiled key and the configured one belongs to someone else, so
// it verifies only if the compiled key was chosen.
TEST_F(PackageVerify, CompiledKeyWinsOverTheConfiguredOne) {
  testpkg::Signer other;
  auto v = newManifestVerifier(signer_.PublicKeyHex(), other.PublicKeyHex());
  ASSERT_TRUE(v);
  VerificationResult res;
  EXPECT_TRUE(v->VerifyManifest(dir_.Join("manifest.json"), res));
  // The compiled key's own prefix in the message tells a broken build setting from a broken
  // configured key.
  EXPECT_EQ(errorOf(newManifestVerifier("abc", "")), "compiled marketplace public key: invalid public key hex: "
                                                     "encoding/hex: odd length hex string");
}

// Two emptied members give three entries, because an empty canonical_type counts both as missing
// and as an unknown type.
TEST_F(PackageVerify, RuleFailuresAreCountedAndListedInOrder) {
  manifest::Manifest m = signed_;
  m.CanonicalType.clear();
  m.DeviceArch.clear();
  // Both signatures are renewed after the change, so only rule failures remain. The stored digest
  // still fits, as the root manifest is not hashed.
  m.Signature = signer_.SignHex(*legacySignedBytes(m));
  m.ContentSignature = signer_.SignHex(*contentSignedBytes(m));
  Rewrite(m);
  EXPECT_EQ(Verify(signer_.PublicKeyHex()),
            "manifest validation failed (3 error(s)): manifest missing required field: canonical_type; invalid "
            "canonical_type: ; manifest missing required field: device_arch");
}

// The verifier has no key here, which shows that these three checks work without one.
TEST(PackageChecks, ArtifactExecutableAndCompatibility) {
  dbtest::TempDir dir;
  WriteFile(dir.path(), "pkg.zip", "zip bytes");
  WriteFile(dir.path(), "bin/tool", "#!/bin/sh\n");
  fs::create_directories(dir.Join("bin/dir"));
  ManifestVerifier v;
  std::string hash = SHA256Hex("zip bytes");
  EXPECT_EQ(errorOf(v.VerifyArtifact(dir.Join("pkg.zip"), hash)), "(ok)");
  EXPECT_EQ(errorOf(v.VerifyArtifact(dir.Join("pkg.zip"), "00")), "artifact checksum mismatch: expected sha256:00, got sha256:" + hash);
  // The first 26 characters end just inside the system's part of the message, before the temporary
  // folder's name, which differs from run to run.
  EXPECT_EQ(errorOf(v.VerifyArtifact(dir.Join("missing.zip"), hash)).substr(0, 26), "failed to open artifact: o");

  // Modes are set explicitly, so the expected permission text does not depend on the umask of the
  // test run.
  chmod(dir.Join("bin/tool").c_str(), 0644);
  EXPECT_EQ(errorOf(v.VerifyExecutable(dir.path(), "bin/tool")),
            "file is not executable: bin/tool (permissions: -rw-r--r--)");
  // 0754 gives execute to owner and group only, which is enough to pass.
  chmod(dir.Join("bin/tool").c_str(), 0754);
  EXPECT_EQ(errorOf(v.VerifyExecutable(dir.path(), "bin/tool")), "(ok)");
  EXPECT_EQ(errorOf(v.VerifyExecutable(dir.path(), "bin/none")), "executable not found: bin/none");
  EXPECT_EQ(errorOf(v.VerifyExecutable(dir.path(), "bin/dir")), "executable is a directory: bin/dir");
  // Refused by the path rule before the file system is asked, so the message is about the path and
  // not about a missing file.
  EXPECT_EQ(errorOf(v.VerifyExecutable(dir.path(), "../bin/tool")), "path leaves the plugin package: \"../bin/tool\"");

  // Every row runs against linux-amd64 and version 2.5.0. "2.5" passes because the missing part
  // counts as 0, and "2.10" is refused because 10 is above 5, although as text it would sort
  // lower.
  struct Case {
    std::string arch, min, want;
  } cases[] = {
      {"any", "", "(ok)"},
      {"linux-amd64", "2.5", "(ok)"},
      {"any", "v2.5", "(ok)"},
      {"any", "2.5.1", "incompatible POS version: plugin requires >= 2.5.1, system is 2.5.0"},
      {"any", "2.10", "incompatible POS version: plugin requires >= 2.10, system is 2.5.0"},
      {"linux-arm64", "", "incompatible architecture: plugin requires linux-arm64, system is linux-amd64"},
  };
  for (const auto& c : cases) {
    manifest::Manifest m;
    m.DeviceArch = c.arch;
    m.MinPosVersion = c.min;
    EXPECT_EQ(errorOf(v.VerifyCompatibility(m, "linux-amd64", "2.5.0")), c.want) << c.arch << " " << c.min;
  }
}

// On the other channels listed, code of any kind passes both checks. On "appstore" runtime and
// type are judged separately, so each of the last two rows is refused by one check and passed by
// the other.
TEST(CodeGate, OnlyAppstoreRestrictsCode) {
  struct Case {
    std::string channel, runtime, type, want_runtime, want_type;
  } cases[] = {
      {"direct", "wasm", "integration", "(ok)", "(ok)"},
      {"play", "native", "payment", "(ok)", "(ok)"},
      {"sideload", "wasm", "tax", "(ok)", "(ok)"},
      {"appstore", "none", "layout", "(ok)", "(ok)"},
      {"appstore", "wasm", "layout", "code plugins cannot be installed on this build (runtime \"wasm\")", "(ok)"},
      {"appstore", "none", "payment", "(ok)", "code plugins cannot be installed on this build (type \"payment\")"},
  };
  for (const auto& c : cases) {
    auto r = refuseCodeRuntimeOn(c.channel, c.runtime);
    EXPECT_EQ(errorOf(r), c.want_runtime) << c.channel << " " << c.runtime;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrCodePluginsRefused));
    }
    EXPECT_EQ(errorOf(refuseCodeCanonicalTypeOn(c.channel, c.type)), c.want_type) << c.channel << " " << c.type;
  }
  // Counts the calls to Approved, to show when the approval is consulted as well as what it
  // answers.
  int asked = 0;
  struct onlyA final : BundledCode {
    explicit onlyA(int& n) : asked(n) {}
    // A reference, so the const method below can still count in the test's own variable.
    int& asked;
    bool Approved(std::string_view id, std::string_view, std::string_view, std::span<const uint8_t>) const override {
      // The comma counts the call first and then returns the comparison, so refused questions are
      // counted too.
      return ++asked, id == "com.corvane.a";
    }
  };
  // The approver is shared state set through UseBundledCode. Clearing it first gives a known
  // start, and clearing it at the end keeps it from reaching later tests.
  UseBundledCode(nullptr);
  EXPECT_FALSE(codeLoadAllowedOn("appstore", "com.corvane.a", "1.0.0", "a.wasm", {})) << "no verifier: nothing loads";
  UseBundledCode(std::make_shared<onlyA>(asked));
  // An id that the approver would turn down still loads on "direct", and the count of 0 confirms
  // that it was not asked.
  EXPECT_TRUE(codeLoadAllowedOn("direct", "x", "1", "a.wasm", {}));
  EXPECT_EQ(asked, 0) << "other channels never ask";
  EXPECT_TRUE(codeLoadAllowedOn("appstore", "com.corvane.a", "1.0.0", "a.wasm", {}));
  EXPECT_FALSE(codeLoadAllowedOn("appstore", "com.example.b", "1.0.0", "b.wasm", {}));
  UseBundledCode(nullptr);
}

class RevokedReleases : public dbtest::StoreTest {};

// A row without a version revokes each version of its plugin: 9.9.9 is refused though no row names
// it. A row with a version stops at that one, so 1.2.1 passes beside the revoked 1.2.0. Without a
// stored reason the message keeps its form with an empty reason part.
TEST_F(RevokedReleases, EveryVersionOrOneAndTheReasonPart) {
  Exec("INSERT INTO plugin_revoked_releases (manifest_id, version, listing_id, reason, action, recorded_at) VALUES "
       "('com.example.all', '', 'l1', 'malware', 'disable', '2026-01-01T00:00:00Z'), "
       "('com.example.one', '1.2.0', 'l2', '', 'disable', '2026-01-01T00:00:00Z')");
  struct Case {
    std::string id, version, want;
  } cases[] = {
      {"com.example.all", "9.9.9", "com.example.all v9.9.9: plugin release revoked by the marketplace (reason: malware)"},
      {"com.example.one", "1.2.0", "com.example.one v1.2.0: plugin release revoked by the marketplace (reason: )"},
      {"com.example.one", "1.2.1", "(ok)"},
  };
  for (const auto& c : cases) {
    auto st = CheckNotRevoked(ctx_, DB(), c.id, c.version);
    EXPECT_EQ(errorOf(st), c.want) << c.id << " " << c.version;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrReleaseRevoked));
    }
  }
}

// Checks two separate answers for the same hosts: whether the plugin may run on a till, and
// whether its manifest is well formed. They can differ: a channel plugin with "cloud" and "till"
// is not turned away by the first, yet breaks the second.
TEST(RunHosts, TillAndCloudPlugins) {
  struct Case {
    std::vector<std::string> hosts;
    std::string type, refuse, rule;
    // Tells an omitted hosts member from an empty list. The first two rows differ in nothing else,
    // and only the empty list breaks the manifest rule.
    bool absent = false;
  } cases[] = {
      {{}, "tax", "(ok)", "(ok)", true},
      {{}, "tax", "(ok)", "manifest hosts must not be empty (omit it for a till plugin)"},
      {{"till"}, "tax", "(ok)", "(ok)"},
      {{"till", "cloud"}, "tax", "(ok)", "manifest hosts \"cloud\" is only allowed on a plugin of canonical_type \"channel\""},
      {{"till", "till"}, "tax", "(ok)", "manifest hosts lists \"till\" twice"},
      {{"edge"}, "tax", "plugin runs in the cloud, not on a till: com.example.p declares hosts [edge]",
       "manifest hosts \"edge\" is not \"till\" or \"cloud\""},
      {{"cloud"}, "channel", "plugin runs in the cloud, not on a till: com.example.p declares hosts [cloud]",
       "manifest channel_contract 0 is not served; this till knows channel_contract 1"},
      {{"cloud", "till"}, "channel", "(ok)", "a channel plugin must declare hosts [\"cloud\"] (got [cloud till])"},
  };
  for (const auto& c : cases) {
    manifest::Manifest m;
    m.ID = "com.example.p";
    // Left unset for the absent row, as assigning even an empty list would count as a hosts member
    // that is present.
    if (!c.absent) m.Hosts = c.hosts;
    m.CanonicalType = c.type;
    auto st = RefuseOnTill(m);
    EXPECT_EQ(errorOf(st), c.refuse) << c.type;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrRunsInCloud));
    }
    // The record sets no channel contract, so the cloud-only channel row gets past the hosts rules
    // and stops at contract 0.
    EXPECT_EQ(errorOf(manifest::validateChannelFields(m)), c.rule) << c.type;
  }
}

}  // namespace
}  // namespace cv::plugins::verify
