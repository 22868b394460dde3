/*
 * Checks the PIN functions against each other and against the openssl command line, which is run
 * through a shell so that expected values come from a separate derivation. Small helpers build
 * stored forms as text, and the tests feed these to parsing, validation, verification and
 * matching. Running them needs a POSIX shell and an openssl that knows the kdf command. Tables
 * list the edge cases, and each assertion prints its case or input where a bare failure would not
 * tell which one it was.
 */
#include "internal/auth/pin.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "internal/base/text.h"

namespace cv::auth {
namespace {

// Runs a shell command and returns what it printed; the test fails when the
// command does.
std::string Shell(const std::string& cmd) {
  // The text goes to the shell as it stands, with no quoting added, so callers build it from
  // digits, hex and octal escapes only. Standard output alone is captured.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return {};
  }
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the shell and gives a wait status, not an exit code, so WIFEXITED has to hold
  // before WEXITSTATUS means anything. For a pipeline the shell reports the status of its last
  // command.
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << " failed: " << out;
  return out;
}

// Stored forms carry Base64 without padding, while openssl pads: a 16-byte salt comes as 24
// characters ending in "==" and is cut to 22, a 32-byte key as 44 ending in "=" and is cut to 43.
std::string Unpadded(std::string b64) {
  while (!b64.empty() && (b64.back() == '=' || b64.back() == '\n')) b64.pop_back();
  return b64;
}

// Two digits for each byte, with the leading zero kept: byte 10 gives "0a". Without it the hexsalt
// option would read another salt.
std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The key field for a PIN as the openssl command line derives it, so the
// fixture does not share a line of code with what it checks.
std::string OpenSSLKey(std::string_view pin, std::string_view hex_salt, int iterations, int key_bytes) {
  return Unpadded(Shell(fmt::format("openssl kdf -keylen {} -kdfopt digest:SHA256 -kdfopt pass:{} -kdfopt hexsalt:{} "
                                    "-kdfopt iter:{} -binary PBKDF2 | openssl base64 -A",
                                    key_bytes, pin, hex_salt, iterations)));
}

std::string OpenSSLBase64OfHex(std::string_view hex) {
  // An empty salt gives an empty field, which the "empty salt" case needs.
  if (hex.empty()) return "";
  std::string bytes;
  // /bin/sh's printf knows octal escapes only.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // The string collects escape text, not raw bytes: hex "33" is 51 and becomes "\063", "ff"
    // becomes "\377". Three digits each time keep the next escape from running into this one.
    bytes += fmt::format("\\{:03o}", std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return Unpadded(Shell(fmt::format("printf '{}' | openssl base64 -A", bytes)));
}

// A stored form made entirely by the openssl command line.
std::string OpenSSLStored(std::string_view pin, std::string_view hex_salt, int iterations, int key_bytes = 32) {
  return fmt::format("pbkdf2$sha256${}${}${}", iterations, OpenSSLBase64OfHex(hex_salt),
                     OpenSSLKey(pin, hex_salt, iterations, key_bytes));
}

// 32 hex digits, so 16 bytes, the salt length HashPIN writes.
constexpr std::string_view kSalt16 = "00112233445566778899aabbccddeeff";

TEST(PIN, FourToEightASCIIDigits) {
  struct Case {
    const char* pin;
    bool valid;
  } cases[] = {
      {"0000", true},  {"12345678", true}, {"123", false},       {"123456789", false},
      {"12a4", false}, {"12 34", false},   {"", false},          {"\u0661\u0662\u0663\u0664", false},
      {"\uff11\uff12\uff13\uff14", false}, {"1234\n", false},    {"-123", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidPIN(c.pin), c.valid) << Quote(c.pin);
    auto h = HashPIN(c.pin);
    if (c.valid) {
      EXPECT_TRUE(h) << c.pin;
    } else {
      // An ASSERT, because the lines after it read the error, which exists only when hashing was
      // refused.
      ASSERT_FALSE(h) << c.pin;
      EXPECT_TRUE(Is(h.error(), ErrPINFormat));
      EXPECT_EQ(h.error().message(), "pin must be 4-8 digits");
    }
  }
}

TEST(PIN, HashingSaltsFreshlyAndVerifies) {
  auto a = HashPIN("4821");
  auto b = HashPIN("4821");
  ASSERT_TRUE(a && b);
  // One PIN hashed twice must differ, and only the salt can make it so.
  EXPECT_NE(*a, *b);
  for (const std::string& h : {*a, *b}) {
    // 14 characters of "pbkdf2$sha256$", 7 of "100000$", 22 of salt, one "$" and 43 of key make
    // 87.
    EXPECT_EQ(h.size(), 87u) << h;
    EXPECT_TRUE(h.starts_with("pbkdf2$sha256$100000$")) << h;
    EXPECT_TRUE(ValidatePINHash(h)) << h;
    EXPECT_TRUE(VerifyPIN("4821", h));
    EXPECT_FALSE(VerifyPIN("4822", h));
    EXPECT_FALSE(VerifyPIN("48210", h));
    EXPECT_FALSE(VerifyPIN("", h));
  }
}

// Hashes made elsewhere with the same parameters verify here, and ours are
// what the reference derivation gives for their salt.
TEST(PIN, AgreesWithTheOpenSSLCommandLine) {
  std::string theirs = OpenSSLStored("4821", kSalt16, kPINIterations);
  EXPECT_EQ(theirs.size(), 87u) << theirs;
  EXPECT_TRUE(ValidatePINHash(theirs)) << theirs;
  EXPECT_TRUE(VerifyPIN("4821", theirs));
  EXPECT_FALSE(VerifyPIN("4812", theirs));

  auto ours = HashPIN("90210");
  ASSERT_TRUE(ours);
  auto parsed = parsePINHash(*ours);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->salt.size(), 16u);
  // The derivation is fixed once PIN, salt and count are, so the whole line can be compared. That
  // checks the field order and the encoding along with the key.
  EXPECT_EQ(*ours, OpenSSLStored("90210", Hex(parsed->salt), kPINIterations));
}

TEST(PIN, StoredForms) {
  // Low iteration counts keep the table quick; the rules do not depend on them.
  const std::string key = OpenSSLKey("1234", kSalt16, 1000, 32);
  const std::string salt = OpenSSLBase64OfHex(kSalt16);
  // The rows below mostly change one part of this form, so a refusal points at that part. Adding
  // "AA" to the 43-character key gives 45, one more than a multiple of four, a length no Base64
  // text has. The "!" row drops a character first, so the salt's length stays the same.
  const std::string good = "pbkdf2$sha256$1000$" + salt + "$" + key;
  struct Case {
    std::string name;
    std::string stored;
    // The three results are apart because the functions differ in strictness: a 7-byte salt parses
    // and verifies but is not valid, since only ValidatePINHash sets a least length.
    bool parses;
    bool valid;
    bool verifies;  // with "1234"
  } cases[] = {
      {"well formed", good, true, true, true},
      {"a sign on the count", "pbkdf2$sha256$+1000$" + salt + "$" + key, true, true, true},
      {"zero iterations", "pbkdf2$sha256$0$" + salt + "$" + key, false, false, false},
      {"negative iterations", "pbkdf2$sha256$-1000$" + salt + "$" + key, false, false, false},
      {"iterations not a number", "pbkdf2$sha256$many$" + salt + "$" + key, false, false, false},
      {"iterations with a blank", "pbkdf2$sha256$ 1000$" + salt + "$" + key, false, false, false},
      {"iterations beyond 64 bits", "pbkdf2$sha256$99999999999999999999$" + salt + "$" + key, false, false, false},
      {"more iterations than a peer may send", "pbkdf2$sha256$1000001$" + salt + "$" + key, true, false, false},
      {"the most a peer may send", "pbkdf2$sha256$1000000$" + salt + "$" + key, true, true, false},
      {"padded salt", "pbkdf2$sha256$1000$" + salt + "==$" + key, false, false, false},
      {"padded key", "pbkdf2$sha256$1000$" + salt + "$" + key + "=", false, false, false},
      {"salt with a foreign character", "pbkdf2$sha256$1000$" + salt.substr(1) + "!$" + key, false, false, false},
      {"key of impossible length", "pbkdf2$sha256$1000$" + salt + "$" + key + "AA", false, false, false},
      {"empty key", "pbkdf2$sha256$1000$" + salt + "$", false, false, false},
      {"empty salt", OpenSSLStored("1234", "", 1000), true, false, true},
      {"7-byte salt", OpenSSLStored("1234", "00112233445566", 1000), true, false, true},
      {"8-byte salt", OpenSSLStored("1234", "0011223344556677", 1000), true, true, true},
      {"16-byte key", OpenSSLStored("1234", kSalt16, 1000, 16), true, false, true},
      {"a sixth field", good + "$", false, false, false},
      {"four fields", "pbkdf2$sha256$1000$" + key, false, false, false},
      {"scheme in capitals", "PBKDF2$sha256$1000$" + salt + "$" + key, false, false, false},
      {"another hash function", "pbkdf2$sha512$1000$" + salt + "$" + key, false, false, false},
      {"nothing", "", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePINHash(c.stored).has_value(), c.parses) << c.name << ": " << c.stored;
    auto v = ValidatePINHash(c.stored);
    EXPECT_EQ(v.has_value(), c.valid) << c.name;
    if (!v) {
      EXPECT_TRUE(Is(v.error(), ErrPINHashInvalid)) << c.name;
      EXPECT_EQ(v.error().message(), "pin hash is not a valid pbkdf2$sha256 hash");
    }
    // A count beyond the peer limit would cost a second for nothing here.
    if (c.name != "the most a peer may send" && c.name != "more iterations than a peer may send") {
      EXPECT_EQ(VerifyPIN("1234", c.stored), c.verifies) << c.name;
    }
  }
}

TEST(PIN, MatchFindsTheFirstFormInOrder) {
  std::vector<std::string> stored;
  for (const char* pin : {"1111", "2222", "3333", "4444", "5555"}) stored.push_back(HashPIN(pin).value());
  // The order becomes 1111, "not a hash", 2222, 3333, 4444, 5555, so 3333 sits at index 3 and 5555
  // at 5. A form that does not parse must be passed over and still keep its place in the count.
  stored.insert(stored.begin() + 1, "not a hash");
  stored.push_back(stored[3]);  // "3333" again, last
  // One thread, fewer threads than the seven forms, and more threads than forms must all give the
  // same index.
  for (unsigned workers : {1u, 3u, 16u}) {
    EXPECT_EQ(MatchPIN("1111", stored, workers), 0u) << workers;
    EXPECT_EQ(MatchPIN("3333", stored, workers), 3u) << workers << ": the first of two matches";
    EXPECT_EQ(MatchPIN("5555", stored, workers), 5u) << workers;
    EXPECT_EQ(MatchPIN("9999", stored, workers), std::nullopt) << workers;
  }
  EXPECT_EQ(MatchPIN("1111", std::span<const std::string>(), 4), std::nullopt);
}

}  // namespace
}  // namespace cv::auth
