#include "internal/lantls/cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/clock.h"
#include "internal/lantls/host_id.h"
#include "internal/lantls/pin.h"
#include "internal/lantls/write_atomic.h"
#include "tests/support/files.h"

namespace cv::lantls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::FileMode;
using testsupport::ReadFile;

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Deleter> Parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Time AsTime(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return Time(std::chrono::seconds(timegm(&tm)));
}

Time Whole(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A PKCS #8 "PRIVATE KEY" file holding some other key.
void WriteKeyFile(const std::string& path, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::ofstream(path) << std::string(p, static_cast<size_t>(n));
  BIO_free(bio);
}

TEST(LoadOrCreate, AFreshIdentityInAnEmptyFolder) {
  testsupport::TempDir root;
  Time now = Whole(clock::Now());
  clock::ScopedPin pin(now);
  std::string dir = root / "data/tls";
  auto cert = LoadOrCreate(dir);
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(FileMode(dir), 0700u);
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"cert.pem", "key.pem", "rotation.json"}));
  EXPECT_EQ(FileMode(dir + "/key.pem"), 0600u);
  EXPECT_EQ(FileMode(dir + "/cert.pem"), 0600u);
  EXPECT_THAT(ReadFile(dir + "/key.pem"), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(ReadFile(dir + "/cert.pem"), ::testing::StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ((*cert)->dir(), dir);

  auto x = Parse((*cert)->LeafDER());
  ASSERT_TRUE(x);
  char cn[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Corvane LAN");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1) << "signed by its own key";
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(AsTime(X509_get0_notBefore(x.get())), now - 1h);
  EXPECT_EQ(AsTime(X509_get0_notAfter(x.get())), now + 24h * 1825);
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  int crit = 0;
  EXPECT_EQ(X509_get_ext_d2i(x.get(), NID_subject_alt_name, &crit, nullptr), nullptr);
  EXPECT_EQ(X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr), nullptr);
  EXPECT_EQ(X509_get_ext_count(x.get()), 2);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x.get())), 256);

  // The pin is the SHA-256 of the SubjectPublicKeyInfo.
  unsigned char* spki = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &spki);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<size_t>(len), sum);
  OPENSSL_free(spki);
  std::string hex;
  for (unsigned char b : sum) hex += fmt::format("{:02x}", b);
  EXPECT_EQ((*cert)->Pin(), hex);
  EXPECT_THAT((*cert)->Pin(), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(PinOf((*cert)->LeafDER()).value_or(""), hex);
}

TEST(LoadOrCreate, ReusesTheCertificateUntilThirtyDaysBeforeItsEnd) {
  testsupport::TempDir root;
  Time issued = Whole(clock::Now());
  clock::ScopedPin pin(issued);
  auto first = LoadOrCreate(root.path());
  ASSERT_TRUE(first);
  std::string first_pem = ReadFile(root / "cert.pem");

  pin.Set(issued + 24h * (1825 - 31));
  auto again = LoadOrCreate(root.path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->LeafDER(), (*first)->LeafDER()) << "31 days left: reused";
  EXPECT_EQ(ReadFile(root / "cert.pem"), first_pem);

  pin.Set(issued + 24h * (1825 - 29));
  auto renewed = LoadOrCreate(root.path());
  ASSERT_TRUE(renewed);
  EXPECT_NE((*renewed)->LeafDER(), (*first)->LeafDER()) << "29 days left: re-issued";
  EXPECT_EQ((*renewed)->Pin(), (*first)->Pin()) << "for the same key";
  EXPECT_NE(ReadFile(root / "cert.pem"), first_pem);
}

TEST(LoadOrCreate, ReplacesAForeignOrDamagedCertificate) {
  testsupport::TempDir root, other;
  auto mine = LoadOrCreate(root.path());
  auto theirs = LoadOrCreate(other.path());
  ASSERT_TRUE(mine && theirs);
  for (std::string content : {ReadFile(other / "cert.pem"), std::string("garbage"), std::string()}) {
    std::ofstream(root / "cert.pem") << content;
    auto reloaded = LoadOrCreate(root.path());
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ((*reloaded)->Pin(), (*mine)->Pin());
    EXPECT_NE(ReadFile(root / "cert.pem"), content);
    EXPECT_EQ(PinOf((*reloaded)->LeafDER()).value_or(""), (*mine)->Pin());
  }
  fs::remove(root / "cert.pem");
  auto recreated = LoadOrCreate(root.path());
  ASSERT_TRUE(recreated);
  EXPECT_EQ((*recreated)->Pin(), (*mine)->Pin());
}

TEST(LoadOrCreate, AnUnusableKeyFailsAndIsLeftAsItIs) {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  struct Case {
    std::string label;
    std::function<void(const std::string&)> write;
    std::string message;  // after the file's path
  } cases[] = {
      {"rsa", [&](const std::string& p) { WriteKeyFile(p, rsa); }, " is not an ECDSA P-256 key (left as is)"},
      {"p-384", [&](const std::string& p) { WriteKeyFile(p, p384); }, " is not an ECDSA P-256 key (left as is)"},
      {"no pem", [](const std::string& p) { std::ofstream(p) << "not a key\n"; }, " is not PEM (left as is)"},
      {"bad pkcs8",
       [](const std::string& p) { std::ofstream(p) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"; },
       ""},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    c.write(dir / "key.pem");
    std::string before = ReadFile(dir / "key.pem");
    auto cert = LoadOrCreate(dir.path());
    ASSERT_FALSE(cert) << c.label;
    if (c.message.empty()) {
      EXPECT_THAT(cert.error().message(), HasSubstr("lantls: parse key " + (dir / "key.pem") + " (left as is): "));
    } else {
      EXPECT_EQ(cert.error().message(), "lantls: " + (dir / "key.pem") + c.message) << c.label;
    }
    EXPECT_EQ(ReadFile(dir / "key.pem"), before) << c.label;
    EXPECT_FALSE(fs::exists(dir / "cert.pem")) << c.label;
  }
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(p384);
}

TEST(LoadOrCreate, AFolderThatCannotBeMade) {
  testsupport::TempDir root;
  std::ofstream(root / "tls") << "a file where the folder belongs";
  auto cert = LoadOrCreate(root / "tls");
  ASSERT_FALSE(cert);
  EXPECT_THAT(cert.error().message(), ::testing::StartsWith("lantls: create " + (root / "tls") + ": "));
}

TEST(Serving, PublishedAndRestored) {
  testsupport::TempDir root;
  auto cert = LoadOrCreate(root.path());
  ASSERT_TRUE(cert);
  auto restore = SetServing(*cert);
  EXPECT_EQ(Serving(), *cert);
  auto restore_none = SetServing(nullptr);
  EXPECT_EQ(Serving(), nullptr);
  restore_none();
  EXPECT_EQ(Serving(), *cert);
  restore();
  EXPECT_EQ(Serving(), nullptr);
}

TEST(WriteAtomic, LeavesNoTemporaryFile) {
  testsupport::TempDir root;
  ASSERT_TRUE(writeAtomic(root / "f.pem", "one", 0600));
  ASSERT_TRUE(writeAtomic(root / "f.pem", "two", 0640));
  EXPECT_EQ(ReadFile(root / "f.pem"), "two");
  EXPECT_EQ(FileMode(root / "f.pem"), 0640u);
  EXPECT_EQ(Files(root.path()), std::vector<std::string>{"f.pem"});

  fs::create_directories(root / "dir.pem");
  auto st = writeAtomic(root / "dir.pem", "x", 0600);
  ASSERT_FALSE(st) << "a folder is in the way of the rename";
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("lantls: write " + (root / "dir.pem") + ": rename "));
  EXPECT_EQ(Files(root.path()), (std::vector<std::string>{"dir.pem", "f.pem"}));
}

TEST(HostTag, KeyedAndUnambiguous) {
  EXPECT_EQ(HostTag(HostTagLabel(), "", "x"), "");
  EXPECT_EQ(HostTag(HostTagLabel(), "machine-id", ""), "");
  std::string tag = HostTag(HostTagLabel(), "machine-id", "4c4c4544");
  EXPECT_THAT(tag, MatchesRegex("machine-id:[0-9a-f]{64}"));
  EXPECT_NE(HostTag(HostTagLabel(), "ab", "c"), HostTag(HostTagLabel(), "a", "bc"));
  EXPECT_NE(HostTag("another label", "machine-id", "4c4c4544"), tag);
  EXPECT_EQ(HostTagLabel().size(), 32u);

  struct Case {
    std::string raw, clean;
  } cases[] = {{std::string("\0\0 4c4c-4544 \n\0", 16), "4c4c-4544"},
               {"uninitialized\n", ""},
               {"0000-0000-00", ""},
               {"   \n", ""},
               {"a0-", "a0-"}};
  for (const auto& c : cases) EXPECT_EQ(cleanHostID(c.raw), c.clean) << c.raw;
}

}  // namespace
}  // namespace cv::lantls
