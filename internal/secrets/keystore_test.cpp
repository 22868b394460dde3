/*
 * Checks the sealed text format, the refusals of Open, and where a KeyStore gets its key from.
 * Each store works in its own temporary directory, and fetch callbacks are lambdas that count
 * calls, return prepared answers or block on a flag. Back-off is tested with a hand-moved clock,
 * so no test waits for real time. The test of the default store changes process-wide state and
 * clears it at both ends.
 */
#include "internal/secrets/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/base/base64.h"
#include "internal/base/read_file.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"

namespace cv::secrets {
namespace {

// Different fill characters give distinct keys of valid length, which makes it visible whose key a
// store returned.
std::string key32(char fill = 'k') { return std::string(kKeySize, fill); }

void writeBytes(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Keeps only the permission bits, dropping the file type, so the result compares directly with
// 0600 or 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(SealTest, RoundTripsAndEveryTextIsNew) {
  std::string key = key32();
  // The last text has an explicit length because it starts with a zero byte, which would otherwise
  // end it at once.
  for (std::string_view plain : {std::string_view(""), std::string_view("sk_live_123"), std::string_view("\0\xff\n", 3)}) {
    auto a = Seal(key, plain);
    auto b = Seal(key, plain);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->starts_with("sealed:v1:"));
    EXPECT_NE(*a, *b) << "a new nonce for every seal";
    // 10 is the prefix length and 28 the nonce plus tag; adding 2 before dividing by 3 rounds up
    // to whole Base64 groups. For the 11-character text that is 4 * (41 / 3) = 52.
    EXPECT_EQ(a->size() - 10, 4 * ((28 + plain.size() + 2) / 3));
    auto opened = Open(key, *a);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_EQ(Seal(key, "")->size(), 10u + 40u);
}

TEST(SealTest, RefusesWhatItCannotOpen) {
  std::string key = key32();
  std::string sealed = *Seal(key, "hunter2");
  auto raw = *Base64Decode(sealed.substr(10));
  // "hunter2" gives 12 + 7 + 16 = 35 bytes, so index 17 falls in the ciphertext, which occupies 12
  // to 18.
  raw[raw.size() / 2] ^= 0x01;
  std::string flipped = "sealed:v1:" + Base64Encode(raw);

  struct Case {
    std::string name, key, text, want;
  } cases[] = {
      {"prefix alone", key, "sealed:v1:", "secrets: cannot open sealed value: payload too short (0 bytes)"},
      {"short payload", key, "sealed:v1:" + Base64Encode("abc"), "secrets: cannot open sealed value: payload too short (3 bytes)"},
      {"upper-case prefix", key, "SEALED:V1:" + sealed.substr(10), "secrets: value is not sealed"},
      {"no prefix", key, "plain text", "secrets: value is not sealed"},
      {"bad base64", key, "sealed:v1:not*base64!", "secrets: cannot open sealed value: base64: "},
      {"one flipped byte", key, flipped, "secrets: cannot open sealed value: authentication failed"},
      {"wrong key", key32('x'), sealed, "secrets: cannot open sealed value: authentication failed"},
      {"key of 31 bytes", std::string(31, 'k'), sealed, "secrets: key must be 32 bytes, got 31"},
  };
  for (const auto& c : cases) {
    auto r = Open(c.key, c.text);
    ASSERT_FALSE(r) << c.name;
    // Compared as a prefix, so the Base64 case needn't fix the detail after the colon.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error();
    bool sealedErr = c.want.starts_with("secrets: cannot open");
    // Ties the error's identity to its text: a missing prefix or a bad key length must not count
    // as ErrCannotOpen.
    EXPECT_EQ(Is(r.error(), ErrCannotOpen), sealedErr) << c.name;
  }
}

TEST(SealTest, DefaultStore) {
  dbtest::TempDir dir;
  SetDefault(nullptr);
  // Without the prefix nothing else is looked at, not even the missing store.
  EXPECT_TRUE(Is(OpenWithDefault({}, "SEALED:v1:abc").error(), ErrNotSealed));
  EXPECT_TRUE(Is(SealWithDefault({}, "x").error(), ErrNoKeyStore));
  // The bare prefix passes the first check, so the missing store is reported before the empty
  // payload is examined.
  EXPECT_TRUE(Is(OpenWithDefault({}, "sealed:v1:").error(), ErrNoKeyStore));

  // With no fetch callback and no key file, the first seal generates the key and creates the
  // directory.
  SetDefault(std::make_shared<KeyStore>(dir.Join("secrets/key.bin"), nullptr));
  auto sealed = SealWithDefault({}, "pw");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(*OpenWithDefault({}, *sealed), "pw");
  SetDefault(nullptr);
}

TEST(KeyStoreTest, MakesKeepsAndReadsTheKey) {
  dbtest::TempDir dir;
  std::string path = dir.Join("secrets/plugin_settings_key.bin");
  std::string first;
  {
    // The inner scope destroys this store, so the later one has no cached key and must read the
    // file.
    KeyStore ks(path, nullptr);
    auto k = ks.Load({});
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(k->size(), kKeySize);
    first = *k;
    k->assign(kKeySize, 'z');  // a caller's copy: the cached key stays
    EXPECT_EQ(*ks.Load({}), first);
  }
  EXPECT_EQ(*ReadFile(path), first);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.Join("secrets")), 0700u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // The next start reads the same key.
  KeyStore again(path, [](const Context&) -> Result<std::optional<std::string>> {
    ADD_FAILURE() << "a key file needs no fetch";
    return std::nullopt;
  });
  EXPECT_EQ(*again.Load({}), first);
}

TEST(KeyStoreTest, RefusesAKeyFileOfTheWrongSize) {
  // One byte under and one byte over the required 32.
  for (size_t size : {31u, 33u}) {
    dbtest::TempDir dir;
    std::string path = dir.Join("secrets/key.bin");
    std::string bytes(size, 'q');
    writeBytes(path, bytes);
    KeyStore ks(path, nullptr);
    // The second round shows that a refusal leaves no state behind that would let the next Load
    // accept or replace the file.
    for (int i = 0; i < 2; ++i) {
      auto k = ks.Load({});
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().message(), fmt::format("secrets: key file {} is {} bytes, want 32 — refusing to use or "
                                                 "overwrite it",
                                                 path, size));
    }
    EXPECT_EQ(*ReadFile(path), bytes);
  }
}

TEST(KeyStoreTest, FetchesFromTheMainTillAndBacksOff) {
  dbtest::TempDir dir;
  dbtest::LogCapture log;
  std::string path = dir.Join("secrets/key.bin");
  // Moved by hand below; the store reads it through the lambda that captures it by reference.
  Time now = Time{} + std::chrono::hours(1000);
  int calls = 0;
  // Also captured by reference, so assigning to it changes what the next fetch returns.
  Result<std::optional<std::string>> answer = Fail(Error("dial tcp: connection refused"));
  KeyStore ks(
      path,
      [&](const Context&) {
        ++calls;
        return answer;
      },
      [&] { return now; });

  auto k = ks.Load({});
  ASSERT_FALSE(k);
  EXPECT_TRUE(Is(k.error(), ErrKeyUnavailable));
  EXPECT_EQ(k.error().message(), "secrets: encryption key not available yet: dial tcp: connection refused");
  EXPECT_EQ(log.Matching("could not fetch plugin-settings key from primary: dial tcp: connection refused "
                         "(retrying after 30s)")
                .size(),
            1u);

  // One second short of the 30 s limit: the call count stays at 1 and the message gives the age of
  // the failure.
  now += std::chrono::seconds(29);
  k = ks.Load({});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(k.error().message(),
            "secrets: encryption key not available yet: last fetch from primary failed 29s ago, retrying after 30s");

  // A key of the wrong length is refused, kept nowhere, and backs off too.
  now += std::chrono::seconds(2);
  answer = std::optional<std::string>(std::string(16, 'a'));
  k = ks.Load({});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(k.error().message(), "secrets: encryption key not available yet: primary returned a 16-byte key, want 32");
  EXPECT_FALSE(std::filesystem::exists(path));

  // The wrong-sized key restarted the back-off, so another 31 s must pass before the third fetch.
  now += std::chrono::seconds(31);
  answer = std::optional<std::string>(key32('m'));
  k = ks.Load({});
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(*k, key32('m'));
  EXPECT_EQ(*ReadFile(path), key32('m'));  // no main till needed after a restart
  EXPECT_EQ(calls, 3);
}

TEST(KeyStoreTest, NoMainTillToAskMakesAKey) {
  dbtest::TempDir dir;
  // An empty optional is not a failure: Load goes on to generate a key instead of returning
  // ErrKeyUnavailable.
  KeyStore ks(dir.Join("k.bin"), [](const Context&) -> Result<std::optional<std::string>> { return std::nullopt; });
  auto k = ks.Load({});
  ASSERT_TRUE(k) << k.error();
  EXPECT_TRUE(std::filesystem::exists(dir.Join("k.bin")));
}

TEST(KeyStoreTest, OneFetchAtATime) {
  dbtest::TempDir dir;
  // inside tells the test that the fetch has begun; release lets it finish. Together they hold the
  // first Load in mid-fetch without timing guesses.
  std::atomic<bool> inside{false}, release{false};
  KeyStore ks(dir.Join("k.bin"), [&](const Context&) -> Result<std::optional<std::string>> {
    inside = true;
    while (!release) std::this_thread::yield();
    return std::optional<std::string>(key32('f'));
  });
  std::thread first([&] { EXPECT_EQ(*ks.Load({}), key32('f')); });
  while (!inside) std::this_thread::yield();
  // Runs while the other thread is still in its fetch. If Load kept the mutex during the callback,
  // this call would block and release would never be set.
  auto k = ks.Load({});
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "secrets: encryption key not available yet: fetch from primary in progress");
  release = true;
  first.join();
  // Served from memory, since the first thread has cached its key by the time join returns.
  EXPECT_EQ(*ks.Load({}), key32('f'));
}

TEST(KeyStoreTest, ClearLocalKeyFile) {
  dbtest::TempDir dir;
  std::string path = dir.Join("secrets/key.bin");
  EXPECT_TRUE(ClearLocalKeyFile(path));  // neither file there
  writeBytes(path, key32());
  // Stands for a write that was cut off before its rename.
  writeBytes(path + ".tmp", "half");
  ASSERT_TRUE(ClearLocalKeyFile(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace cv::secrets
