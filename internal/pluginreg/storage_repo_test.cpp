/*
 * Tests the size limits, the key quota, the separation between plug-ins and the literal matching
 * of prefixes. Rows come either from StorageSet or, for a nearly full store, straight from SQL
 * through fill. The tests use plug-in ids that they never register, so storage rows need no
 * plug-in row. Two tests run eight threads against one repository and count the outcomes in
 * atomics that are checked after the join.
 */
#include "internal/pluginreg/storage_repo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/db/db.h"
#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::pluginreg {
namespace {

class Storage : public RegistryTest {
 protected:
  // n keys "k0000"... in one statement.
  void fill(std::string_view plugin, int n) {
    // Writes past StorageSet, so no quota check runs. The first row is made unconditionally, so n
    // must be at least 1; fill("p", 1024) gives "k0000" to "k1023".
    Exec(
        fmt::format("WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n + 1 < {}) "
                    "INSERT INTO plugin_storage (plugin_id, key, value) SELECT '{}', printf('k%04d', n), x'00' FROM i",
                    n, plugin));
  }
  std::vector<std::string> keys(std::string_view prefix) {
    std::vector<std::string> out;
    auto entries = repo_.ListStorageByPrefix(ctx_, DB(), "p", prefix);
    EXPECT_TRUE(entries) << entries.error();
    // A failed listing has already been reported above; the fallback lets the test go on with an
    // empty list.
    for (auto& e : entries.value_or(std::vector<StorageEntry>{})) out.push_back(e.Key);
    return out;
  }
  PluginStorageRepo repo_;
};

TEST_F(Storage, Limits) {
  struct Case {
    std::string_view name;
    size_t key_len;
    size_t value_len;
    bool accepted;
  } cases[] = {
      {"key of 128 bytes", 128, 1, true},
      {"key of 129 bytes", 129, 1, false},
      {"empty key", 0, 1, false},
      {"value of 65,536 bytes", 1, 65536, true},
      {"value of 65,537 bytes", 2, 65537, false},
      {"empty value", 3, 0, true},
  };
  for (const auto& c : cases) {
    std::string key(c.key_len, 'k' + static_cast<char>(c.key_len % 7));
    // Bytes of 0xff are not valid UTF-8, so the value only comes back intact if it is handled as
    // bytes.
    std::string value(c.value_len, '\xff');
    auto st = repo_.StorageSet(ctx_, DB(), "p", key, value);
    EXPECT_EQ(st.has_value(), c.accepted) << c.name;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrStorageLimit)) << c.name;
    } else {
      EXPECT_EQ(repo_.StorageGet(ctx_, DB(), "p", key).value(), value) << c.name;
    }
  }
}

TEST_F(Storage, ValuesAreBytesAndPrivateToTheirPlugin) {
  // The explicit length is needed because the literal starts with a zero byte, where a plain C
  // string would end.
  std::string bytes("\x00\x01\xfe\x00z", 5);
  ASSERT_TRUE(repo_.StorageSet(ctx_, DB(), "p", "k", bytes));
  ASSERT_TRUE(repo_.StorageSet(ctx_, DB(), "other", "k", "theirs"));
  EXPECT_EQ(repo_.StorageGet(ctx_, DB(), "p", "k").value(), bytes);
  ASSERT_TRUE(repo_.StorageSet(ctx_, DB(), "p", "k", "new"));
  EXPECT_EQ(repo_.StorageGet(ctx_, DB(), "p", "k").value(), "new");
  EXPECT_TRUE(Is(repo_.StorageGet(ctx_, DB(), "p", "never").error(), ErrStorageNotFound));
  // Read after both writes to the same key of "p", to show that neither reached the other
  // plug-in's row.
  EXPECT_EQ(repo_.StorageGet(ctx_, DB(), "other", "k").value(), "theirs");
}

TEST_F(Storage, TheQuotaCountsKeysOtherThanTheOneWritten) {
  fill("p", 1024);
  EXPECT_TRUE(Is(repo_.StorageSet(ctx_, DB(), "p", "one-more", "x").error(), ErrStorageLimit));
  // "k0007" is among the keys that fill created, so this is an overwrite and not key number 1,025.
  EXPECT_TRUE(repo_.StorageSet(ctx_, DB(), "p", "k0007", "overwrite"));
  EXPECT_TRUE(repo_.StorageSet(ctx_, DB(), "other", "k", "x")) << "each plug-in has its own quota";
}

TEST_F(Storage, ConcurrentWritersNeverPassTheQuota) {
  // Leaves room for exactly one key while eight threads each bring a different one: one must
  // succeed and seven must get the limit.
  fill("p", 1023);
  constexpr int kWriters = 8;
  std::atomic<int> limited{0}, failed{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto st = repo_.StorageSet(ctx_, DB(), "p", fmt::format("new-{}", i), "v");
      // Keeps other errors, such as a locked database, apart from the limit; failed must stay 0,
      // so writers have to wait their turn and not give up.
      if (!st) (Is(st.error(), ErrStorageLimit) ? limited : failed)++;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_storage WHERE plugin_id = 'p'"), 1024);
  EXPECT_EQ(limited.load(), kWriters - 1);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(Storage, ConcurrentWritersAtTheQuotaAllGetTheLimit) {
  fill("p", 1024);
  constexpr int kWriters = 8;
  std::atomic<int> limited{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto st = repo_.StorageSet(ctx_, DB(), "p", fmt::format("new-{}", i), "v");
      // Any other outcome, success included, is left out of the count, so the comparison with
      // kWriters fails for it.
      if (!st && Is(st.error(), ErrStorageLimit)) ++limited;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_storage WHERE plugin_id = 'p'"), 1024);
  EXPECT_EQ(limited.load(), kWriters);
}

TEST_F(Storage, PrefixesMatchLiterally) {
  // Each special key has a partner that would match if its character were a wildcard: "axb" for
  // "a_b", "azc" for "a%c" and "fiscalXregister:3" for the reserved prefix.
  for (std::string_view k :
       {"a_b", "axb", "a%c", "azc", "a\\d", "FISCAL_REGISTER:1", "fiscal_register:2", "fiscalXregister:3", "z"}) {
    ASSERT_TRUE(repo_.StorageSet(ctx_, DB(), "p", k, "v"));
  }
  ASSERT_TRUE(repo_.StorageSet(ctx_, DB(), "other", "a_b", "v"));
  EXPECT_EQ(keys("a_"), (std::vector<std::string>{"a_b"}));
  EXPECT_EQ(keys("a%"), (std::vector<std::string>{"a%c"}));
  EXPECT_EQ(keys("a\\"), (std::vector<std::string>{"a\\d"}));
  EXPECT_EQ(keys("").size(), 9u);
  // Keys sort by byte value, so capitals come before small letters.
  EXPECT_EQ(keys("").front(), "FISCAL_REGISTER:1") << "by key";

  ASSERT_TRUE(repo_.DeleteStorageExceptPrefix(ctx_, DB(), "p", ""));
  EXPECT_EQ(keys("").size(), 9u) << "an empty prefix keeps everything";
  // What uninstalling does: the fiscal register records stay.
  ASSERT_TRUE(repo_.DeleteStorageExceptPrefix(ctx_, DB(), "p", kFiscalRegisterPrefix));
  // The key in capitals stays because LIKE ignores ASCII case; "fiscalXregister:3" goes because
  // the underscore is literal.
  EXPECT_EQ(keys(""), (std::vector<std::string>{"FISCAL_REGISTER:1", "fiscal_register:2"}));
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_storage WHERE plugin_id = 'other'"), 1);
}

}  // namespace
}  // namespace cv::pluginreg
