/*
 * Runs SettingsRepo and its internal helpers against a SQLite database made for each test: gtest
 * builds a new fixture per test, so a closed handle, an added trigger or a registered bearer file
 * stays within the test that made it. Writes go through the repo and are then checked through its
 * own reads, by plain SQL on the tables, or both, which tells what was stored from what the repo
 * answers. The symbology cache and the bearer file hang on the database handle, not on repo_, so
 * tests reach them through fx_->db(). An in-memory bearer file stands in for the one the boot
 * registers.
 */
#include "internal/settings/settings_repo.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/settings/replica.h"
#include "internal/settings/settings_internal.h"
#include "internal/settings/sync_bearer_file.h"

namespace cv::settings {
namespace {

class SettingsRepoTest : public ::testing::Test {
 protected:
  // Tests compare this counter before and after a write. A failed read gives -1, so if both reads
  // failed, a check for before + 1 would compare -1 with 0 and still fail.
  int64_t Generation() {
    return fx_->db()
        .QueryRow(ctx_, "SELECT generation FROM sync_admin_version WHERE id = 1")
        .Get<int64_t>()
        .value_or(-1);
  }
  // The raw column text, not parsed, so a test can also plant a marker that is no time at all.
  // Empty when the row is missing.
  std::string UpdatedAt(std::string_view key) {
    return fx_->db()
        .QueryRow(ctx_, "SELECT updated_at FROM settings WHERE key = ?", key)
        .Get<std::string>()
        .value_or("");
  }
  // Goes straight to the table, past the repo's routing of "sync.bearer", so it shows the row even
  // while a bearer file answers for that key.
  std::optional<std::string> Row(std::string_view key) {
    std::string v;
    if (!fx_->db().QueryRow(ctx_, "SELECT value FROM settings WHERE key = ?", key).Scan(v)) return std::nullopt;
    return v;
  }
  // A trigger that refuses one key, to make a batch fail half-way.
  void RefuseKey(std::string_view key) {
    // The key is pasted between single quotes, so it must not hold one itself. The trigger's name
    // is fixed, so a second call in the same test would fail. RAISE(ABORT) undoes only the failing
    // statement; rows written earlier in the transaction go only if the store rolls back, which is
    // what the batch tests look for.
    ASSERT_TRUE(fx_->db().Exec(ctx_, fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = '{}' "
                                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                                 key)));
  }

  Context ctx_;
  // Must stay above repo_: members are built in declaration order, and repo_ keeps a pointer to
  // the handle that this one owns.
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  SettingsRepo repo_{fx_->db()};
};

TEST_F(SettingsRepoTest, FreshDatabaseSeeds) {
  auto name = repo_.Get(ctx_, fx_->db(), "store.name");
  // Shows only that the read worked. A missing key would pass here too, so the next check compares
  // the whole optional.
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::optional<std::string>("")) << "the seeded name is blanked, the row stays";
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "store.currency").value(), std::optional<std::string>("GBP"));
}

TEST_F(SettingsRepoTest, GetTellsEmptyFromMissing) {
  dbtest::LogCapture log;
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "k.empty", ""));
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "k.empty").value(), std::optional<std::string>(""));
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "k.missing").value(), std::nullopt);
  // A missing key is an ordinary answer, not an error worth a log line.
  EXPECT_TRUE(log.Matching("[ERROR]").empty());
}

TEST_F(SettingsRepoTest, GetManyReadsWhatGetReadsForEachKey) {
  // Each key sets a different trap for the one-read lookup: a twin that differs only in case, a
  // quote that would break pasted SQL, a percent sign that is a LIKE wildcard, a secret that
  // listings hide, and an empty value that must not pass for a missing one.
  ASSERT_TRUE(repo_.SetMany(ctx_, fx_->db(),
                            {{"p.mode", "network"}, {"p.empty", ""}, {"P.MODE", "upper"}, {"smtp_password", "s3cret"},
                             {"p.quote'd", "q"}, {"p.%", "pct"}}));
  // "p.mode" is asked for twice and "p.missing" is not stored: seven entries, six distinct keys,
  // five found.
  const std::string_view keys[] = {"p.mode", "p.empty", "p.missing", "smtp_password", "p.quote'd", "p.%", "p.mode"};
  auto many = repo_.GetMany(ctx_, fx_->db(), keys);
  ASSERT_TRUE(many) << many.error();
  for (std::string_view key : keys) {
    auto one = repo_.Get(ctx_, fx_->db(), key).value();
    // A key absent from the map is turned into nullopt, so both ways of reading compare in the
    // same form.
    auto it = many->find(std::string(key));
    EXPECT_EQ(it == many->end() ? std::nullopt : std::optional<std::string>(it->second), one) << key;
  }
  EXPECT_EQ(many->size(), 5u) << "only the keys asked, exactly: not P.MODE, nothing for the missing one";
  EXPECT_TRUE(repo_.GetMany(ctx_, fx_->db(), {}).value().empty());
}

TEST_F(SettingsRepoTest, SetReplacesTheValueAndMovesTheGenerationOnce) {
  clock::ScopedPin pin(ParseRFC3339("2026-03-14T21:05:00.5Z")->time);
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "store.currency", "EUR"));
  // Taken after the first write, so only the change from EUR to CHF counts towards before + 1.
  int64_t before = Generation();
  // Moves the pinned clock from 21:05:00.5 to 21:05:01.5, so the timestamp below can only come
  // from the second write.
  pin.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "store.currency", "CHF"));
  EXPECT_EQ(Row("store.currency"), "CHF");
  EXPECT_EQ(UpdatedAt("store.currency"), "2026-03-14 21:05:01.5 +0000 UTC");
  EXPECT_EQ(Generation(), before + 1);

  // The same value again, alone or in a batch, leaves the row and the
  // generation as they were.
  pin.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "store.currency", "CHF"));
  ASSERT_TRUE(repo_.SetMany(ctx_, fx_->db(), {{"store.currency", "CHF"}, {"store.locale", "de-CH"}}));
  EXPECT_EQ(UpdatedAt("store.currency"), "2026-03-14 21:05:01.5 +0000 UTC");
  EXPECT_EQ(Row("store.locale"), "de-CH");
  EXPECT_EQ(Generation(), before + 2) << "only the changed locale";
  // Now both values are already stored, so the whole batch changes nothing and the counter stays
  // put.
  ASSERT_TRUE(repo_.SetMany(ctx_, fx_->db(), {{"store.currency", "CHF"}, {"store.locale", "de-CH"}}));
  EXPECT_EQ(Generation(), before + 2);
}

TEST_F(SettingsRepoTest, SettingsTimestamp) {
  struct Case {
    const char* at;
    // The expected text is in UTC with trailing zeros of the fraction cut: .120000000 becomes .12,
    // a whole second has no fraction at all, and 05:04:05 at +02:00 becomes 03:04:05.
    const char* want;
  } cases[] = {{"2026-01-02T03:04:05Z", "2026-01-02 03:04:05 +0000 UTC"},
               {"2026-01-02T03:04:05.120000000Z", "2026-01-02 03:04:05.12 +0000 UTC"},
               {"2026-01-02T05:04:05.000000001+02:00", "2026-01-02 03:04:05.000000001 +0000 UTC"}};
  for (const auto& c : cases) EXPECT_EQ(settingsTimestamp(ParseRFC3339(c.at)->time), c.want) << c.at;
}

TEST_F(SettingsRepoTest, SetManyIsOneOrderedBatchOrNothing) {
  EXPECT_TRUE(repo_.SetMany(ctx_, fx_->db(), {})) << "an empty batch begins nothing";
  ASSERT_TRUE(fx_->db().Exec(ctx_, "CREATE TABLE seen (key TEXT)"));
  ASSERT_TRUE(fx_->db().Exec(
      ctx_, "CREATE TRIGGER order_seen AFTER INSERT ON settings BEGIN INSERT INTO seen VALUES (NEW.key); END"));
  // Byte order puts '.' (0x2E) before '_' (0x5F) before 'b' (0x62), hence a.b, a_b, ab. An order
  // that skips punctuation could place them differently.
  ASSERT_TRUE(repo_.SetMany(ctx_, fx_->db(), {{"ab", "3"}, {"a_b", "2"}, {"a.b", "1"}}));
  std::vector<std::string> order;
  // Nothing is deleted from seen, so its rowids grow with each insert and give back the order in
  // which the trigger fired.
  auto rows = fx_->db().Query(ctx_, "SELECT key FROM seen ORDER BY rowid");
  ASSERT_TRUE(rows);
  while (rows->Next()) order.emplace_back(rows->stmt().Text(0));
  EXPECT_EQ(order, (std::vector<std::string>{"a.b", "a_b", "ab"}));
  EXPECT_EQ(UpdatedAt("a.b"), UpdatedAt("ab")) << "one instant for the batch";

  RefuseKey("m.bad");
  dbtest::LogCapture log;
  // In key order m.a is written before m.bad is refused, so its absence below proves a rollback,
  // while m.c would be absent even without one.
  auto st = repo_.SetMany(ctx_, fx_->db(), {{"m.a", "1"}, {"m.bad", "2"}, {"m.c", "3"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "set setting m.bad: refused");
  EXPECT_FALSE(Row("m.a"));
  EXPECT_FALSE(Row("m.c"));
  EXPECT_TRUE(log.Lines().empty()) << "the store logs nothing; its caller decides";
}

TEST_F(SettingsRepoTest, GetOrCreateKeepsWhatIsThere) {
  // The text 'then' is a value no clock produces. Finding it again after the call shows that
  // GetOrCreate left the existing row alone instead of rewriting it.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE settings SET updated_at = 'then' WHERE key = 'store.currency'"));
  EXPECT_EQ(repo_.GetOrCreate(ctx_, fx_->db(), "store.currency", "EUR").value_or(""), "GBP");
  EXPECT_EQ(UpdatedAt("store.currency"), "then");
  EXPECT_EQ(repo_.GetOrCreate(ctx_, fx_->db(), "install.id", "abc").value_or(""), "abc");
  EXPECT_EQ(Row("install.id"), "abc");
}

TEST_F(SettingsRepoTest, GetByPrefixMatchesTheLeadingTextExactly) {
  // The keys come in pairs, where the one with X would match only if '.', '_' or '%' in the prefix
  // were taken as a wildcard. In LIKE, an unescaped "a_b" also finds "aXb.x" and "100%" also finds
  // "100X.x".
  ASSERT_TRUE(repo_.SetMany(ctx_, fx_->db(),
                            {{"store.locale", "de"},
                             {"storeXlocale", "no"},
                             {"a_b.x", "1"},
                             {"aXb.x", "no"},
                             {"100%.x", "1"},
                             {"100X.x", "no"}}));
  auto keys = [&](std::string_view prefix) {
    std::vector<std::string> out;
    auto got = repo_.GetByPrefix(ctx_, fx_->db(), prefix);
    EXPECT_TRUE(got) << got.error();
    for (auto& [k, v] : got.value_or(SettingsMap{})) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys("store."), (std::vector<std::string>{"store.currency", "store.locale", "store.name"}));
  EXPECT_EQ(keys("STORE."), (std::vector<std::string>{"store.currency", "store.locale", "store.name"}));
  EXPECT_EQ(keys("a_b"), std::vector<std::string>{"a_b.x"});
  EXPECT_EQ(keys("100%"), std::vector<std::string>{"100%.x"});
  EXPECT_EQ(keys("none."), std::vector<std::string>{});
}

// The keys with a meaning of their own to the store.
TEST_F(SettingsRepoTest, SpecialKeys) {
  // "monkey" and "plugin.api_key" both end in "key", yet only the second is hidden, so the ending
  // alone does not make a secret. "sync.primary_url" shows that the sync prefix does not hide a
  // key either.
  struct Case {
    const char* key;
    bool listed;           // in All and GetByPrefix
    bool drops_symbology;  // a write drops the symbology cache
  } cases[] = {
      {"sync.bearer", false, false},    {"marketplace.token", false, false},         {"smtp_password", false, false},
      {"plugin.api_key", false, false}, {"barcode_enabled_symbologies", true, true}, {"sync.primary_url", true, false},
      {"monkey", true, false},
  };
  for (const auto& c : cases) {
    // The text is not a valid symbology list, and the write must still succeed: Set does not check
    // what a value means.
    ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), c.key, "value-of-" + std::string(c.key))) << c.key;
    EXPECT_EQ(repo_.Get(ctx_, fx_->db(), c.key).value(), "value-of-" + std::string(c.key))
        << "Get always reads it: " << c.key;
    auto all = repo_.All(ctx_, fx_->db()).value();
    EXPECT_EQ(all.contains(c.key), c.listed) << "All: " << c.key;
    // An empty prefix matches all keys, so this listing has to hide the same ones as All.
    auto empty = repo_.GetByPrefix(ctx_, fx_->db(), "").value();
    EXPECT_EQ(empty.contains(c.key), c.listed) << "GetByPrefix(\"\"): " << c.key;
    auto own = repo_.GetByPrefix(ctx_, fx_->db(), c.key).value();
    EXPECT_EQ(own.contains(c.key), c.listed) << "GetByPrefix(key): " << c.key;

    Context ctx;
    // Read after the first Set, which is therefore not counted. The generation is compared rather
    // than the cached list, because a drop of an already empty cache would not show in the list.
    uint64_t g0 = barcodeSymbologyCache(fx_->db()).generation;
    ASSERT_TRUE(repo_.Set(ctx, fx_->db(), c.key, "1"));
    ASSERT_TRUE(repo_.SetMany(ctx, fx_->db(), {{c.key, "2"}}));
    // The repo joins a transaction it did not open here, so the drop has to be tied to the
    // caller's commit. The generation is read once WithTx has returned.
    ASSERT_TRUE(WithTx(ctx, fx_->db(), [&](db::Tx& tx) { return repo_.Set(ctx, tx, c.key, "3"); }));
    ASSERT_TRUE(repo_.Delete(ctx, fx_->db(), c.key));
    // Four writes follow g0: Set, SetMany, Set inside a transaction, and Delete. Each moves the
    // generation by one for the symbology key and by none for the others.
    EXPECT_EQ(barcodeSymbologyCache(fx_->db()).generation - g0, c.drops_symbology ? 4u : 0u) << c.key;
    EXPECT_EQ(repo_.Get(ctx, fx_->db(), c.key).value(), std::nullopt) << c.key;
  }
}

TEST_F(SettingsRepoTest, SymbologyCacheIsDroppedOnlyAfterACommit) {
  uint64_t g0 = barcodeSymbologyCache(fx_->db()).generation;
  // A load notes the generation before it reads and hands it back with the list. The list is kept
  // here because nothing was written since g0.
  cacheEnabledSymbologies(fx_->db(), g0, std::make_shared<std::vector<std::string>>(std::vector<std::string>{"EAN13"}));
  ASSERT_TRUE(barcodeSymbologyCache(fx_->db()).list);
  RefuseKey("zz.bad");
  // "barcode_enabled_symbologies" sorts before "zz.bad", so the symbology row has already been
  // written when the batch fails. Dropping the cache at that write instead of after the commit
  // would be caught here.
  ASSERT_FALSE(repo_.SetMany(ctx_, fx_->db(), {{std::string(kBarcodeSymbologiesKey), "[]"}, {"zz.bad", "x"}}));
  EXPECT_TRUE(barcodeSymbologyCache(fx_->db()).list) << "a rolled-back batch leaves the cache alone";
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), kBarcodeSymbologiesKey, "[\"EAN8\"]"));
  EXPECT_FALSE(barcodeSymbologyCache(fx_->db()).list);
  // A load that raced the write cannot bring the old list back.
  cacheEnabledSymbologies(fx_->db(), g0, std::make_shared<std::vector<std::string>>());
  EXPECT_FALSE(barcodeSymbologyCache(fx_->db()).list);
}

TEST_F(SettingsRepoTest, ReplicaGuard) {
  EXPECT_EQ(repo_.IsReplica(ctx_, fx_->db()).value(), false);
  auto st = repo_.SetIfReplica(ctx_, fx_->db(), {{"sync.pull_version", "7"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotReplica));
  EXPECT_FALSE(Row("sync.pull_version")) << "nothing written on a stand-alone till";

  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.primary_url", "   "));
  EXPECT_EQ(repo_.IsReplica(ctx_, fx_->db()).value(), false) << "blanks are no main till";
  // Even an empty batch is refused, so the replica check comes before any shortcut for having
  // nothing to write. The same empty batch succeeds further down, once a main till is set.
  EXPECT_TRUE(Is(repo_.SetIfReplica(ctx_, fx_->db(), {}).error(), ErrNotReplica));

  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.primary_url", "https://main.local:8080"));
  EXPECT_EQ(repo_.IsReplica(ctx_, fx_->db()).value(), true);
  EXPECT_TRUE(repo_.SetIfReplica(ctx_, fx_->db(), {}));
  ASSERT_TRUE(repo_.SetIfReplica(ctx_, fx_->db(), {{"sync.pull_version", "7"}}));
  EXPECT_EQ(Row("sync.pull_version"), "7");
}

TEST_F(SettingsRepoTest, RequireReplicaSeesItsOwnTransaction) {
  // The lambda returns a Status, so it uses EXPECT only: a gtest ASSERT returns void and would not
  // compile here.
  ASSERT_TRUE(WithTx(ctx_, fx_->db(), [&](db::Tx& tx) -> Status {
    EXPECT_TRUE(Is(requireReplica(ctx_, tx).error(), ErrNotReplica));
    if (auto st = repo_.Set(ctx_, tx, "sync.primary_url", "https://main.local"); !st) return st;
    // Passes only if the check reads through tx, as the address written just above is not
    // committed yet.
    return requireReplica(ctx_, tx);
  }));
}

TEST_F(SettingsRepoTest, ShopStockUntracked) {
  struct Case {
    std::optional<std::string> value;
    // Text that does not parse as a boolean means false, not an error, and is not trimmed first:
    // "T" and "1" count as true, while " true" with its leading blank does not.
    bool want;
  } cases[] = {{std::nullopt, false}, {"true", true}, {"1", true},     {"T", true},
               {" true", false},      {"yes", false}, {"false", false}};
  for (const auto& c : cases) {
    if (c.value) {
      ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "pos.allow_negative_inventory", *c.value));
    } else {
      ASSERT_TRUE(repo_.Delete(ctx_, fx_->db(), "pos.allow_negative_inventory"));
    }
    EXPECT_EQ(repo_.ShopStockUntracked(ctx_, fx_->db()).value(), c.want) << c.value.value_or("(missing)");
  }
}

TEST_F(SettingsRepoTest, FailuresAreWrappedWithTheOperation) {
  fx_->db().Close();
  dbtest::LogCapture log;
  auto got = repo_.Get(ctx_, fx_->db(), "store.locale");
  ASSERT_FALSE(got);
  // The message names the key, while the batch below names its operation. Wrapping adds text but
  // keeps the cause, so Is still finds ErrConnDone.
  EXPECT_EQ(got.error().message(), "get setting store.locale: sql: connection is already closed");
  EXPECT_TRUE(Is(got.error(), db::ErrConnDone));
  auto many = repo_.SetMany(ctx_, fx_->db(), {{"a", "b"}});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "settings.set_many: sql: connection is already closed");
  EXPECT_TRUE(log.Lines().empty()) << "the store logs nothing; its caller decides";
}

// A bearer file as the boot registers it, kept in memory.
class FakeBearerFile final : public SyncBearerFile {
 public:
  // An empty value reads as missing, so storing "" works as a delete. The fail flag is looked at
  // first, so a broken file gives an error even when it holds a value.
  Result<std::optional<std::string>> Read() override {
    std::lock_guard lock(mu);
    if (fail) return Fail(Error("read sync bearer file: broken"));
    if (value.empty()) return std::nullopt;
    return std::optional<std::string>(value);
  }
  // A failed store leaves the old value in place.
  Status Store(std::string_view v) override {
    std::lock_guard lock(mu);
    if (fail) return Fail(Error("write failed"));
    value = v;
    ++stores;
    return Ok();
  }
  // The first value wins: with "b1" held, a call with "other" answers "b1".
  Result<std::string> GetOrCreate(std::string_view v) override {
    std::lock_guard lock(mu);
    if (value.empty()) value = v;
    return value;
  }
  // This and the next two give fixed answers: no previous bearer, no rotation, no adoption.
  Result<std::string> Prev() override { return std::string(); }
  Result<bool> Rotate(std::string_view, std::string_view) override { return false; }
  Result<Adopted> AdoptPrev(std::string_view) override { return Adopted{}; }
  std::mutex mu;
  std::string value;
  int stores = 0;
  bool fail = false;
};

TEST_F(SettingsRepoTest, RegisteredBearerFileTakesTheKeyAndTheRowIsNeverTouched) {
  // Written before a file is registered, so it lands in the table. The rest of the test checks
  // that this row is neither read nor changed afterwards.
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", "row-value"));
  auto file = std::make_shared<FakeBearerFile>();
  // Registered on the handle, so the already built repo_ uses it from the next call on.
  registerSyncBearerFile(fx_->db(), file);

  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "sync.bearer").value(), std::nullopt) << "the file is missing";
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.bearer", "b1"));
  EXPECT_EQ(file->value, "b1");
  EXPECT_EQ(repo_.Get(ctx_, fx_->db(), "sync.bearer").value(), "b1");
  EXPECT_EQ(repo_.GetOrCreate(ctx_, fx_->db(), "sync.bearer", "other").value_or(""), "b1");
  // One batch is split between two places: the bearer goes to the file and the till name to the
  // table.
  ASSERT_TRUE(repo_.SetMany(ctx_, fx_->db(), {{"sync.bearer", "b2"}, {"sync.till_name", "Till 2"}}));
  EXPECT_EQ(file->value, "b2");
  EXPECT_EQ(Row("sync.till_name"), "Till 2");
  EXPECT_FALSE(repo_.All(ctx_, fx_->db()).value().contains("sync.bearer")) << "never listed, from the file either";

  // Makes this till a replica first, so that the refusal below comes from the bearer and not from
  // ErrNotReplica.
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.primary_url", "https://main.local"));
  auto refused = repo_.SetIfReplica(ctx_, fx_->db(), {{"sync.bearer", "b3"}, {"sync.x", "1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "set if replica: sync.bearer is file-backed");
  EXPECT_FALSE(Row("sync.x"));

  ASSERT_TRUE(repo_.Delete(ctx_, fx_->db(), "sync.bearer"));
  EXPECT_EQ(file->value, "");
  EXPECT_EQ(Row("sync.bearer"), "row-value") << "the table row is left alone";

  // The batch commits, then the file write fails: the rows stay.
  file->fail = true;
  // "sync.bearer" sorts before "sync.till_role", yet the row is stored although the bearer fails,
  // so the file is written after the rows are committed, not in key order.
  auto st = repo_.SetMany(ctx_, fx_->db(), {{"sync.bearer", "b4"}, {"sync.till_role", "additional"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "set setting sync.bearer: write failed");
  EXPECT_EQ(Row("sync.till_role"), "additional");
  // The old row still holds "row-value", but a broken file must give an error, not fall back to
  // it.
  EXPECT_FALSE(repo_.Get(ctx_, fx_->db(), "sync.bearer")) << "a read failure of the file is the answer";
}

}  // namespace
}  // namespace cv::settings
