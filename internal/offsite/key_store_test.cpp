/*
 * Runs the key store on real files in a temporary folder and judges it by what Load and Older
 * return, by file names and modes, and by the exact bytes on disk. The fixture turns keys into
 * short texts such as "3:c", so that one string comparison covers both generation and key. Several
 * tests write the key file by hand first, to reach states that Save would not produce. The rename
 * hook is shared by the whole process, so the test that sets it must also put the real rename
 * back.
 */
#include "internal/offsite/key_store.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/read_file.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/offsite/key_store_internal.h"
#include "internal/offsite/test_support.h"

namespace cv::offsite {
namespace {

using testing::KeyOf;
using testing::Str;
using testing::U8;

// Keeps only the nine permission bits. If stat fails, the zeroed struct gives 0, which matches
// neither 0600 nor 0700, so a missing file fails the comparison.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
void WriteText(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
// Sorted because a directory is listed in no fixed order, while the tests compare with fixed
// lists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class OffsiteKeys : public ::testing::Test {
 protected:
  dbtest::TempDir tmp{"cv-keys"};
  // Must stay declared after tmp: members are initialised in order of declaration, and this one
  // takes its folder from tmp.
  KeyStore ks{tmp.Join("keys")};

  // "3:c" for generation 3 with key bytes of 'c'.
  std::string Current(const std::string& store) {
    auto k = ks.Load(store);
    // Every error reads as "none"; tests that care about ErrNoKey call Load themselves.
    if (!k) return "none";
    return std::to_string(k->generation) + ":" + Str(k->key.span()).substr(0, 1);
  }
  std::string OlderText(const std::string& store) {
    std::string out;
    for (const auto& o : ks.Older(store)) out += std::to_string(o.Generation) + ":" + Str(o.DEK.span()).substr(0, 1) + " ";
    return out;
  }
};

TEST_F(OffsiteKeys, SavesMergeSoTheHighestGenerationIsCurrent) {
  struct Step {
    int gen;
    char key;
    std::string current, older;
  };
  // The steps build on one another: each Save merges into the file left by the step before, so
  // their order is part of the test.
  const Step steps[] = {
      {3, 'c', "3:c", ""},
      {2, 'b', "3:c", "2:b "},         // an older key is filed, not promoted
      {3, 'C', "3:C", "2:b "},         // the same generation again replaces it
      {4, 'd', "4:d", "3:C 2:b "},     // a newer key demotes the current one
      {1, 'a', "4:d", "3:C 2:b 1:a "}, // listed newest first
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.gen);
    ASSERT_TRUE(ks.Save("shop-a", s.gen, U8(KeyOf(s.key))));
    EXPECT_EQ(Current("shop-a"), s.current);
    EXPECT_EQ(OlderText("shop-a"), s.older);
  }
}

TEST_F(OffsiteKeys, FoldersAndFilesAreOwnerOnlyAndTheFileIsThePublishedForm) {
  // The folder exists with mode 0755 before the save, so Save has to tighten a folder it did not
  // create.
  std::filesystem::create_directories(ks.dir());
  ::chmod(ks.dir().c_str(), 0755);
  ASSERT_TRUE(ks.Save("shop-a", 1, U8(KeyOf('a'))));
  EXPECT_EQ(ModeOf(ks.dir()), 0700u);
  EXPECT_EQ(ModeOf(ks.path()), 0600u);
  auto text = ReadFile(ks.path());
  ASSERT_TRUE(text);
  // Compared byte for byte, so field order and spacing count too. With no older keys the "older"
  // list is left out altogether.
  EXPECT_EQ(*text, R"({"v":1,"store_id":"shop-a","generation":1,"dek_b64":"YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE="})");
  EXPECT_EQ(Names(ks.dir()), std::vector<std::string>{"offsite-backup.key"});
}

TEST_F(OffsiteKeys, OnlyOneOfTwoThreadsMakesTheFirstKey) {
  // Each thread writes only its own slot and both are joined before the slots are read, so no lock
  // is needed here.
  std::string got[2];
  std::thread t[2];
  for (int i = 0; i < 2; ++i) {
    t[i] = std::thread([&, i] {
      auto k = ks.Generate("shop-a");
      got[i] = k ? Str(k->key.span()) : k.error().message();
    });
  }
  for (auto& th : t) th.join();
  int wins = 0;
  for (const auto& g : got) {
    // The length tells a key from an error text: a key has 32 bytes, the expected message 42.
    if (g.size() == 32) {
      ++wins;
      // The winner's key must also be the one on disk; a second Generate that replaced the file
      // would show here.
      auto k = ks.Load("shop-a");
      ASSERT_TRUE(k);
      EXPECT_EQ(Str(k->key.span()), g);
      EXPECT_EQ(k->generation, 1);
    } else {
      EXPECT_EQ(g, "offsitebackup: a backup key already exists");
    }
  }
  EXPECT_EQ(wins, 1);
}

TEST_F(OffsiteKeys, AFailedCommitLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(ks.Save("shop-a", 1, U8(KeyOf('a'))));
  auto before = ReadFile(ks.path());
  setKeyRenameForTest([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  auto st = ks.Save("shop-a", 2, U8(KeyOf('b')));
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // later tests would then run with the failing rename.
  setKeyRenameForTest(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadFile(ks.path()).value(), before.value());
  EXPECT_EQ(Names(ks.dir()), std::vector<std::string>{"offsite-backup.key"});
}

TEST_F(OffsiteKeys, AnotherShopsKeyIsKeptAsideAndComesBack) {
  ASSERT_TRUE(ks.Save("shop-a", 1, U8(KeyOf('a'))));
  ASSERT_TRUE(ks.Save("shop-b", 5, U8(KeyOf('b'))));
  EXPECT_EQ(Current("shop-a"), "none");
  EXPECT_EQ(Current("shop-b"), "5:b");
  unsigned char d[SHA256_DIGEST_LENGTH];
  // The name of the file put aside carries the first 8 bytes of the store id's SHA-256, as 16
  // hexadecimal digits; 6 is the length of "shop-a".
  SHA256(reinterpret_cast<const unsigned char*>("shop-a"), 6, d);
  std::string aside = "offsite-backup-" + HexEncode(std::span(d, 8)) + ".key";
  // In sorted order the file put aside comes first, since '-' sorts before '.'.
  EXPECT_EQ(Names(ks.dir()), (std::vector<std::string>{aside, "offsite-backup.key"}));
  EXPECT_EQ(ModeOf(ks.dir() + "/" + aside), 0600u);

  // Back at the first shop: its kept keys merge in again, and the second shop's go aside.
  ASSERT_TRUE(ks.Save("shop-a", 2, U8(KeyOf('c'))));
  EXPECT_EQ(Current("shop-a"), "2:c");
  EXPECT_EQ(OlderText("shop-a"), "1:a ");
  // Still two files, not three: shop-a's keys are back in the main file and only shop-b's lie
  // beside it.
  EXPECT_EQ(Names(ks.dir()).size(), 2u);
}

TEST_F(OffsiteKeys, UnusableFilesReadAsNoKeyAndAreKeptWhenReplaced) {
  const std::string ok_b64 = Base64Encode(U8(KeyOf('a')));
  const std::string short_b64 = Base64Encode(U8(std::string(31, 'a')));
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02not json"},
      {"version 2", R"({"v":2,"store_id":"shop-a","generation":1,"dek_b64":")" + ok_b64 + "\"}"},
      {"a key of 31 bytes", R"({"v":1,"store_id":"shop-a","generation":1,"dek_b64":")" + short_b64 + "\"}"},
      {"generation 0", R"({"v":1,"store_id":"shop-a","generation":0,"dek_b64":")" + ok_b64 + "\"}"},
      {"generation as text", R"({"v":1,"store_id":"shop-a","generation":"1","dek_b64":")" + ok_b64 + "\"}"},
      {"another shop", R"({"v":1,"store_id":"shop-x","generation":1,"dek_b64":")" + ok_b64 + "\"}"},
      {"an array", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder, so a file put aside by an earlier case cannot pass
    // for this one's kept bytes.
    std::filesystem::remove_all(ks.dir());
    std::filesystem::create_directories(ks.dir());
    WriteText(ks.path(), c.text);
    EXPECT_TRUE(Is(ks.Load("shop-a").error(), ErrNoKey));
    EXPECT_TRUE(ks.Older("shop-a").empty());
    auto gen = ks.Generate("shop-a");
    ASSERT_TRUE(gen) << gen.error().message();
    EXPECT_EQ(Current("shop-a"), "1:" + Str(gen->key.span()).substr(0, 1));
    // The old bytes are still on disk, in the file or beside it.
    bool kept = false;
    for (const auto& n : Names(ks.dir())) {
      auto t = ReadFile(ks.dir() + "/" + n);
      // The whole old text must turn up in some file. For the 31-byte key its base64 text alone is
      // enough, wherever it stands.
      kept = kept || (t && (t->find(c.text) != std::string::npos ||
                            (c.name == "a key of 31 bytes" && t->find(short_b64) != std::string::npos)));
    }
    EXPECT_TRUE(kept);
  }
}

TEST_F(OffsiteKeys, OlderSkipsUnusableEntriesAndDuplicatesGoAtTheNextSave) {
  std::filesystem::create_directories(ks.dir());
  auto b = [](char c) { return Base64Encode(U8(KeyOf(c))); };
  WriteText(ks.path(), R"({"v":1,"store_id":"shop-a","generation":5,"dek_b64":")" + b('e') +
                           R"(","older":[{"generation":2,"dek_b64":")" + b('b') + R"("},{"generation":3,"dek_b64":"c2hvcnQ="},)" +
                           R"({"generation":4,"dek_b64":")" + b('d') + R"("},{"generation":2,"dek_b64":")" + b('x') + R"("}]})");
  // Generation 3 is skipped because 8 base64 characters hold at most 6 bytes, not 32. Reading
  // alone does not remove duplicates: both keys of generation 2 are listed, in file order.
  EXPECT_EQ(OlderText("shop-a"), "4:d 2:b 2:x ");
  ASSERT_TRUE(ks.Save("shop-a", 1, U8(KeyOf('a'))));
  // The save keeps the first of the two generation 2 keys, b, and drops x. The new generation 1 is
  // below the current 5, so it is filed last.
  EXPECT_EQ(OlderText("shop-a"), "4:d 2:b 1:a ");
}

TEST_F(OffsiteKeys, SaveRefusesWhatCannotBeAKeyAndDeleteForStoreKeepsOthers) {
  // Each row breaks one rule: an empty store id, a generation just below and just above the range
  // 1 to 65535, and a key one byte short.
  for (auto [store, gen, len] : {std::tuple{"", 1, 32}, {"s", 0, 32}, {"s", 65536, 32}, {"s", 1, 31}}) {
    auto st = ks.Save(store, gen, U8(std::string(static_cast<size_t>(len), 'k')));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "offsitebackup: refusing to save an invalid key");
  }
  // The highest generation is itself allowed.
  EXPECT_TRUE(ks.Save("s", 65535, U8(KeyOf('k'))));
  // Neither an empty id nor another shop's may remove the file, which the next check shows is
  // still there.
  ks.DeleteForStore("");
  ks.DeleteForStore("other");
  EXPECT_EQ(Current("s"), "65535:k");
  ks.DeleteForStore("s");
  EXPECT_EQ(Current("s"), "none");
  ks.Delete();  // nothing there: fine
}

TEST_F(OffsiteKeys, FingerprintAndDerivation) {
  std::string fp = Fingerprint(U8(KeyOf('a')));
  EXPECT_EQ(fp.size(), 32u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(fp, Fingerprint(U8(KeyOf('b'))));
  // Both derivations use the same key and backup id, so different results can come only from the
  // store id.
  BackupID id{};
  auto a = DeriveKey(U8(KeyOf('a')), "shop-a", id);
  auto b = DeriveKey(U8(KeyOf('a')), "shop-b", id);
  ASSERT_TRUE(a && b);
  EXPECT_NE(Str(a->span()), Str(b->span()));
  auto bad = DeriveKey(U8(std::string(31, 'a')), "shop-a", id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "offsitebackup: backup key must be 32 bytes");
}

}  // namespace
}  // namespace cv::offsite
