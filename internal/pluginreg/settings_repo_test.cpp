/*
 * Runs the settings store against a database with one plug-in, "p", and checks both what the store
 * answers and what the rows hold afterwards. Most tests place rows with raw SQL, call one repo
 * method, then read the table back as text, so sealing and row placement show as stored and not as
 * the repo reports them. Two things are shared within a test: the default key store, which decides
 * whether sealed values open, and a counter of settings-changed callbacks. Tests swap the key
 * store midway, so the order of their steps matters.
 */
#include "internal/pluginreg/settings_repo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/secrets/keystore.h"

namespace cv::pluginreg {
namespace {

class Settings : public RegistryTest {
 protected:
  // The base set-up comes first because the key file's path is taken from fx_. The callback
  // captures this, which holds because repo_ is a member of the same fixture.
  void SetUp() override {
    RegistryTest::SetUp();
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(fx_->dir() + "/secrets/key.bin", nullptr));
    Plugin({.id = "p"});
    repo_.OnSettingsChanged([this] { ++callbacks_; });
  }
  // The default key store lives outside the fixture, so it is cleared here, whichever store the
  // test left in place.
  void TearDown() override { secrets::SetDefault(nullptr); }
  // Row as stored: "scope/scope_id=value".
  std::string rows(std::string_view key) {
    // coalesce is needed because one NULL scope_id would turn its whole concatenated entry into
    // NULL and drop it from the result. NULL sorts first, so a scope's default row comes before
    // the rows with an id. With no row for the key the aggregate is NULL, which the tests see as
    // "(null)".
    return Text(
        fmt::format("SELECT group_concat(scope || '/' || coalesce(scope_id, '-') || '=' || value_json, ' ') "
                    "FROM (SELECT * FROM plugin_settings WHERE key = '{}' ORDER BY scope, scope_id)",
                    key));
  }
  void row(std::string_view id, std::string_view key, std::string_view value, std::string_view scope,
           std::string_view scope_id, std::string_view updated) {
    // Goes past the repo: nothing is sealed and no callback runs. An empty scope_id becomes an
    // unquoted NULL, which makes the row its scope's default. The arguments are pasted into the
    // SQL unescaped, so they must not hold a single quote.
    Exec(
        fmt::format("INSERT INTO plugin_settings (id, plugin_id, key, value_json, scope, scope_id, updated_at) "
                    "VALUES ('{}', 'p', '{}', '{}', '{}', {}, '{}')",
                    id, key, value, scope, scope_id.empty() ? "NULL" : fmt::format("'{}'", scope_id), updated));
  }
  PluginSettingRow declared(std::string key, std::string def, std::string scope = "global", bool secret = false) {
    // The install time is later than the update times of the rows these tests store, so a declared
    // default that competed by age would win over them; the cases show that a stored value is kept
    // instead.
    return PluginSettingRow{.Key = key,
                            .ValueJSON = def,
                            .Scope = scope,
                            .UpdatedAt = ParseRFC3339("2026-05-01T00:00:00Z")->time,
                            .DeclaredSecret = secret};
  }
  SettingLookup get(std::string_view key, SettingReader who = {}) {
    return repo_.GetPluginSetting(ctx_, DB(), "p", key, who).value();
  }
  PluginSettingsRepo repo_;
  int callbacks_ = 0;
};

TEST_F(Settings, ReconcileKeepsOneValuePerDeclaredKey) {
  // In the first case 5 wins although it is the older row, because it differs from the default 1.
  // In the second the row with 10:00:00.5 is half a second newer, yet its text sorts before the
  // other, since a space comes before "T"; comparing the strings would pick 8 instead of 7.
  struct Case {
    std::string_view name;
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> stored;  // id, value, scope, updated
    PluginSettingRow decl;
    std::string want;  // rows of key k after the reconcile
  } cases[] = {
      {"a changed register value beats the global default",
       {{"g", "1", "global", "2026-04-01 10:00:00"}, {"r", "5", "register", "2026-01-01 10:00:00"}},
       declared("k", "1"),
       "global/-=5"},
      {"of two changed values the newer instant wins, whatever the text form",
       {{"a", "7", "global", "2026-03-01 10:00:00.5 +0000 UTC"}, {"b", "8", "user", "2026-03-01T10:00:00Z"}},
       declared("k", "1"),
       "global/-=7"},
      {"equal times keep the first row read",
       {{"a", "7", "global", "2026-03-01T10:00:00Z"}, {"b", "8", "user", "2026-03-01 10:00:00"}},
       declared("k", "1"),
       "global/-=7"},
      {"a kept value is not replaced by a new default",
       {{"a", "3", "global", "2026-03-01T10:00:00Z"}},
       declared("k", "9"),
       "global/-=3"},
      {"a new key gets its default", {}, declared("k", R"("x")"), R"(global/-="x")"},
  };
  // Each case starts from an empty table, plus one row under a key the manifest does not declare,
  // so the removal is checked next to every outcome.
  for (const auto& c : cases) {
    Exec("DELETE FROM plugin_settings");
    for (const auto& [id, v, scope, updated] : c.stored) row(id, "k", v, scope, "", updated);
    row("gone", "undeclared", "1", "global", "", "2026-01-01 00:00:00");
    std::vector<PluginSettingRow> decl{c.decl};
    ASSERT_TRUE(repo_.ReconcilePluginSettings(ctx_, DB(), "p", decl)) << c.name;
    EXPECT_EQ(rows("k"), c.want) << c.name;
    EXPECT_EQ(rows("undeclared"), "(null)") << c.name;
  }
  EXPECT_EQ(callbacks_, 0) << "the reconcile runs in the caller's transaction";
}

TEST_F(Settings, ReconcileKeepsEachRegistersOwnValue) {
  row("r1", "k", "5", "register", "reg-1", "2026-01-01 10:00:00");
  row("r2", "k", "6", "register", "reg-2", "2026-01-01 10:00:00");
  // This global row equals the default and becomes the register default. The values 5 and 6 do not
  // compete with it or with each other, because each belongs to a named register.
  row("g", "k", "1", "global", "", "2026-01-01 10:00:00");
  std::vector<PluginSettingRow> decl{declared("k", "1", "register")};
  ASSERT_TRUE(repo_.ReconcilePluginSettings(ctx_, DB(), "p", decl));
  EXPECT_EQ(rows("k"), "register/-=1 register/reg-1=5 register/reg-2=6");
  EXPECT_EQ(get("k", {.RegisterID = "reg-2"}).value, "6");
  EXPECT_EQ(get("k", {.RegisterID = "reg-3"}).value, "1") << "the scope's default";
}

TEST_F(Settings, SecretsAreSealedAtRestAndReadBackPlain) {
  // Three routes to compare: pin is secret by declaration, api_key by its name alone, and colour
  // by neither, so only colour stays readable in the table.
  std::vector<PluginSettingRow> decl{declared("pin", R"("0000")", "global", true), declared("api_key", R"("")"),
                                     declared("colour", R"("red")")};
  ASSERT_TRUE(repo_.ReconcilePluginSettings(ctx_, DB(), "p", decl));
  PluginSettingWrite w{.Key = "api_key", .Scope = "global", .ValueJSON = R"("s3cret")"};
  ASSERT_TRUE(repo_.UpsertPluginSettingScoped(ctx_, DB(), "p", w));
  EXPECT_TRUE(Text("SELECT value_json FROM plugin_settings WHERE key = 'api_key'").starts_with("sealed:v1:"))
      << "a key ending _key is secret although not declared so";
  EXPECT_TRUE(Text("SELECT value_json FROM plugin_settings WHERE key = 'pin'").starts_with("sealed:v1:"));
  EXPECT_EQ(Text("SELECT value_json FROM plugin_settings WHERE key = 'colour'"), R"("red")");
  EXPECT_EQ(get("api_key").value, R"("s3cret")");
  EXPECT_EQ(get("pin").value, R"("0000")");

  // Under another sealing key (a till that lost its key file) the secret
  // reads as not configured, and says so for the log.
  secrets::SetDefault(std::make_shared<secrets::KeyStore>(fx_->dir() + "/secrets/other.bin", nullptr));
  auto broken = get("api_key");
  EXPECT_FALSE(broken.found);
  EXPECT_TRUE(broken.unreadable);
  EXPECT_EQ(broken.value, "");
  auto listed = repo_.ListPluginSettings(ctx_, DB(), "p").value();
  // Rows come by key: api_key, colour, pin. An unreadable secret keeps its place in the list with
  // an empty value and does not fail the listing.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].Key, "api_key");
  EXPECT_TRUE(listed[0].Unreadable);
  EXPECT_EQ(listed[0].ValueJSON, "");
  EXPECT_EQ(listed[1].ValueJSON, R"("red")");
  EXPECT_FALSE(listed[1].Unreadable);
  // Back on the first key file the secret opens again, so the failed reads left the stored row as
  // it was.
  secrets::SetDefault(std::make_shared<secrets::KeyStore>(fx_->dir() + "/secrets/key.bin", nullptr));
  EXPECT_EQ(get("api_key").value, R"("s3cret")");

  // A plain value of a setting that became secret is sealed; a sealed value of
  // one that no longer is stays sealed.
  Exec(R"(UPDATE plugin_settings SET value_json = '"plain"' WHERE key = 'colour')");
  // api_key is missing from this declaration, so this reconcile also removes its row; the checks
  // below use only colour and pin.
  std::vector<PluginSettingRow> now_secret{declared("colour", R"("red")", "global", true),
                                           declared("pin", R"("0000")", "global", false)};
  ASSERT_TRUE(repo_.ReconcilePluginSettings(ctx_, DB(), "p", now_secret));
  EXPECT_TRUE(Text("SELECT value_json FROM plugin_settings WHERE key = 'colour'").starts_with("sealed:v1:"));
  EXPECT_TRUE(Text("SELECT value_json FROM plugin_settings WHERE key = 'pin'").starts_with("sealed:v1:"));
  EXPECT_EQ(get("colour").value, R"("plain")");

  // Without a sealing key no secret is written, in the clear or otherwise.
  secrets::SetDefault(nullptr);
  // "token" is not declared secret here; its name alone makes the write need a sealing key. The
  // error names the key but not the value.
  PluginSettingWrite token{.Key = "token", .Scope = "global", .ValueJSON = R"("t")"};
  auto st = repo_.UpsertPluginSettingScoped(ctx_, DB(), "p", token);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("seal plugin setting token: ")) << st.error();
  EXPECT_EQ(rows("token"), "(null)");
}

TEST_F(Settings, ReadingPrefersTheRegisterThenTheUserThenGlobal) {
  row("g", "k", "1", "global", "", "2026-01-01 00:00:00");
  row("u", "k", "2", "user", "u-1", "2026-01-01 00:00:00");
  row("ud", "k", "3", "user", "", "2026-01-01 00:00:00");
  row("r", "k", "4", "register", "reg-1", "2026-01-01 00:00:00");
  // There is no register default, so reg-2 falls through to the user rows: u-1 has its own 2, u-2
  // gets the user default 3. A reader with no ids still gets that default before the global 1.
  struct Case {
    SettingReader who;
    std::string want;
  } cases[] = {
      {{"reg-1", "u-1"}, "4"},
      {{"reg-2", "u-1"}, "2"},
      {{"reg-2", "u-2"}, "3"},
      {{"", ""}, "3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get("k", c.who).value, c.want) << c.who.RegisterID << "/" << c.who.UserID;
  }
  Exec("DELETE FROM plugin_settings WHERE scope = 'user'");
  EXPECT_EQ(get("k", {"reg-2", "u-1"}).value, "1");
  EXPECT_FALSE(get("missing").found);
  // A sealed value that does not open hides nothing below it.
  Exec("UPDATE plugin_settings SET value_json = 'sealed:v1:AAAA' WHERE id = 'r'");
  // The global row still holds 1, but the lookup stops at the register's row and answers not
  // found.
  auto sealed = get("k", {"reg-1", ""});
  EXPECT_FALSE(sealed.found);
  EXPECT_TRUE(sealed.unreadable);
}

// What one reader edits: the global rows, and of each scoped key its own row,
// else the scope's default, under the reader's own register or user.
TEST_F(Settings, ListingForOneReaderPicksItsOwnScopedRows) {
  row("g", "k", "1", "global", "", "2026-01-01 00:00:00");
  row("u", "mine", "2", "user", "u-1", "2026-01-01 00:00:00");
  row("ud", "mine", "3", "user", "", "2026-01-01 00:00:00");
  row("r1", "till", "4", "register", "reg-1", "2026-01-01 00:00:00");
  row("r2", "till", "5", "register", "reg-2", "2026-01-01 00:00:00");
  row("o", "other", "6", "user", "u-2", "2026-01-01 00:00:00");
  auto listed = [&](SettingReader who) {
    std::string out;
    // This local hides the fixture's rows() helper inside the lambda.
    auto rows = repo_.ListPluginSettingsFor(ctx_, DB(), "p", who);
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      out += (out.empty() ? "" : " ") + r.Key + ":" + r.Scope + "/" + r.ScopeID.value_or("-") + "=" + r.ValueJSON;
    }
    return out;
  };
  EXPECT_EQ(listed({"reg-1", "u-1"}), "k:global/-=1 mine:user/u-1=2 till:register/reg-1=4");
  // The default of "mine" is stored without an id but is listed under u-3. "till" and "other" are
  // absent, because they have only rows of other readers and no default to fall back on.
  EXPECT_EQ(listed({"reg-3", "u-3"}), "k:global/-=1 mine:user/u-3=3");
  EXPECT_EQ(listed({"reg-2", "u-2"}), "k:global/-=1 mine:user/u-2=3 other:user/u-2=6 till:register/reg-2=5");
}

TEST_F(Settings, TwoRegistersWriteOneKeyAndGlobalStaysUntouched) {
  row("g", "k", R"("shop")", "global", "", "2026-01-01 00:00:00");
  for (std::string_view reg : {"reg-1", "reg-2"}) {
    PluginSettingWrite w{
        .Key = "k", .Scope = "register", .ScopeID = std::string(reg), .ValueJSON = fmt::format(R"("{}")", reg)};
    ASSERT_TRUE(repo_.UpsertPluginSettingScoped(ctx_, DB(), "p", w));
  }
  // A second write for the same key, scope and id replaces the row's value, so reg-1 still has one
  // row below.
  PluginSettingWrite again{.Key = "k", .Scope = "register", .ScopeID = "reg-1", .ValueJSON = R"("reg-1b")"};
  ASSERT_TRUE(repo_.UpsertPluginSettingScoped(ctx_, DB(), "p", again));
  EXPECT_EQ(get("k", {.RegisterID = "reg-1"}).value, R"("reg-1b")");
  EXPECT_EQ(get("k", {.RegisterID = "reg-2"}).value, R"("reg-2")");
  EXPECT_EQ(rows("k"), R"(global/-="shop" register/reg-1="reg-1b" register/reg-2="reg-2")");
  PluginSettingWrite nobody{.Key = "k", .Scope = "register", .ValueJSON = "1"};
  auto st = repo_.UpsertPluginSettingScoped(ctx_, DB(), "p", nobody);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "plugin setting k: scope register needs its register id");
  // Two writes in the loop and one replacement make three; the refused write adds none.
  EXPECT_EQ(callbacks_, 3);
}

TEST_F(Settings, BatchListsChangedKeysOnceAndIsAllOrNothing) {
  row("a", "a", "1", "global", "", "2026-01-01 00:00:00");
  std::vector<PluginSettingWrite> same{{.Key = "a", .Scope = "global", .ValueJSON = "1"}};
  EXPECT_TRUE(repo_.SavePluginSettingsBatch(ctx_, DB(), "p", same).value().empty());
  EXPECT_EQ(callbacks_, 0);

  // z is written twice but reported once, and a already holds 1, so it is not reported. The result
  // is sorted, not in the order written, and the whole batch makes one callback.
  std::vector<PluginSettingWrite> batch{{.Key = "z", .Scope = "global", .ValueJSON = "1"},
                                        {.Key = "b", .Scope = "global", .ValueJSON = "2"},
                                        {.Key = "z", .Scope = "global", .ValueJSON = "3"},
                                        {.Key = "a", .Scope = "global", .ValueJSON = "1"},
                                        {.Key = "secret", .Scope = "global", .ValueJSON = R"("x")"}};
  EXPECT_EQ(repo_.SavePluginSettingsBatch(ctx_, DB(), "p", batch).value(),
            (std::vector<std::string>{"b", "secret", "z"}));
  EXPECT_EQ(callbacks_, 1);
  std::vector<PluginSettingWrite> secret_again{{.Key = "secret", .Scope = "global", .ValueJSON = R"("x")"}};
  EXPECT_EQ(repo_.SavePluginSettingsBatch(ctx_, DB(), "p", secret_again).value(), (std::vector<std::string>{"secret"}))
      << "a fresh nonce makes every secret write a change";

  // A write the schema refuses (a second global row of a key through a
  // scope "global" that is not spelled so) rolls the whole batch back.
  Exec("DROP INDEX ux_plugin_settings_global");
  // The rows so far hold different values, so the index can be built. It then refuses 42 for both
  // c and d, and c must be gone too when the batch fails.
  Exec("CREATE UNIQUE INDEX ux_test_one_value ON plugin_settings (plugin_id, value_json)");
  std::vector<PluginSettingWrite> failing{{.Key = "c", .Scope = "global", .ValueJSON = "42"},
                                          {.Key = "d", .Scope = "global", .ValueJSON = "42"}};
  int before = callbacks_;
  auto st = repo_.SavePluginSettingsBatch(ctx_, DB(), "p", failing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("plugin.save_settings_batch: ")) << st.error();
  EXPECT_EQ(rows("c"), "(null)");
  EXPECT_EQ(callbacks_, before);
}

TEST_F(Settings, MergingAMapAddsOnlyNewMembers) {
  auto merge = [&](std::map<std::string, int64_t> add) {
    return repo_.MergeAdditiveJSONMapSetting(ctx_, DB(), "p", "takeaway_rate_overrides", add);
  };
  EXPECT_EQ(merge({{"b", 7}, {"a", 19}}).value(), 2);
  std::string stored = Text("SELECT value_json FROM plugin_settings WHERE key = 'takeaway_rate_overrides'");
  // The map is stored as a JSON string whose content is itself JSON, hence the escaped quotes.
  EXPECT_EQ(stored, R"("{\"a\":19,\"b\":7}")");
  EXPECT_EQ(DecodeMapSettingValue(stored), R"({"a":19,"b":7})");
  EXPECT_EQ(merge({{"a", 5}, {"c", 1}}).value(), 1) << "a keeps 19";
  EXPECT_EQ(DecodeMapSettingValue(Text("SELECT value_json FROM plugin_settings WHERE key = 'takeaway_rate_overrides'")),
            R"({"a":19,"b":7,"c":1})");
  int before = callbacks_;
  EXPECT_EQ(merge({{"a", 1}}).value(), 0);
  EXPECT_EQ(callbacks_, before) << "nothing added, nothing written";

  // The members are 64-bit integers, so 1.5 is refused with the same error as malformed text.
  Exec(R"(UPDATE plugin_settings SET value_json = '"{\"a\":1.5}"' WHERE key = 'takeaway_rate_overrides')");
  auto bad = merge({{"z", 1}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("existing value for p/takeaway_rate_overrides is not valid JSON: "))
      << bad.error();
  // Merging into a value that cannot be read would lose its members, so the call fails instead of
  // starting from an empty map.
  Exec("UPDATE plugin_settings SET value_json = 'sealed:v1:AAAA' WHERE key = 'takeaway_rate_overrides'");
  EXPECT_EQ(merge({{"z", 1}}).error().message(),
            "existing value for p/takeaway_rate_overrides is sealed and cannot be opened");
  // A stored JSON null counts as an empty map, so z is added and the count is 1.
  Exec("UPDATE plugin_settings SET value_json = 'null' WHERE key = 'takeaway_rate_overrides'");
  EXPECT_EQ(merge({{"z", 1}}).value(), 1);
}

TEST(MapSettingValue, EncodesTwiceAndDecodesOnlyAString) {
  EXPECT_EQ(EncodeMapSettingValue(nlohmann::json{{"b", 1}, {"a", "x"}}).value(), R"("{\"a\":\"x\",\"b\":1}")");
  // Whitespace around the string is accepted. An object and a string without its closing quote are
  // not JSON strings, so both come back unchanged and without an error.
  EXPECT_EQ(DecodeMapSettingValue(R"(  "{\"a\":1}" )"), R"({"a":1})");
  EXPECT_EQ(DecodeMapSettingValue(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(DecodeMapSettingValue(R"("unterminated)"), R"("unterminated)");
}

}  // namespace
}  // namespace cv::pluginreg
