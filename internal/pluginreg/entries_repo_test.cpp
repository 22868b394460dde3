/*
 * Exercises the writers and owner questions of PluginEntriesRepo against a real test database.
 * Each test sets up plug-ins through the fixture, calls the repo, and then checks either its
 * answer or, for writes, the stored rows with plain SQL, so a write is not judged by the repo's
 * own reads. Most fixtures pair a row that should match with near misses that differ in one point,
 * such as an inactive hook or a disabled plug-in. Plug-ins are created before their entries,
 * hooks, markets or capabilities, which refer to them by id.
 */
#include "internal/pluginreg/entries_repo.h"

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::pluginreg {
namespace {

class Entries : public RegistryTest {
 protected:
  // Holds no state, so one object serves whichever querier a test passes: the pool, a transaction
  // or a database of its own.
  PluginEntriesRepo repo_;
};

TEST_F(Entries, ReplacingEntriesStoresThemActiveAndAnEmptyListClearsThem) {
  Plugin({.id = "p"});
  // An inactive row with a key that is not in the new list. Had the replacement only added or
  // updated rows, "o0" would show up in the listing below.
  Exec(
      "INSERT INTO plugin_entries (id, plugin_id, type, key, label, is_active) VALUES ('old', 'p', 'page', 'o', "
      "'O', 0)");
  std::vector<PluginEntryRow> entries{{.Type = "page", .Key = "a", .Label = "A", .SortOrder = 2, .Route = "/a"},
                                      {.ID = "fixed", .Type = "button", .Key = "b", .Label = "B"}};
  ASSERT_TRUE(repo_.ReplacePluginEntries(ctx_, DB(), "p", entries));
  // The coalesce tells NULL from empty text: "a1[]" means key a, active, with an icon path stored
  // as empty text, where a NULL would read "a1[NULL]".
  EXPECT_EQ(Text("SELECT group_concat(key || is_active || '[' || coalesce(icon_path, 'NULL') || ']', ',') FROM "
                 "(SELECT * FROM plugin_entries ORDER BY key)"),
            "a1[],b1[]");
  EXPECT_EQ(Text("SELECT id FROM plugin_entries WHERE key = 'b'"), "fixed");
  // A UUID in text form has 32 hex digits and 4 hyphens, so length 36 shows that the empty ID was
  // filled in, while "fixed" above was kept.
  EXPECT_EQ(Text("SELECT length(id) FROM plugin_entries WHERE key = 'a'"), "36");
  // Both rows carry the same creation time, so one replacement stamps its whole list alike.
  EXPECT_EQ(Count("SELECT count(DISTINCT created_at) FROM plugin_entries"), 1);

  // The type "widget" is refused when the row is inserted, and the error prefix names that step
  // rather than the whole replacement.
  std::vector<PluginEntryRow> bad{{.Type = "widget", .Key = "w", .Label = "W"}};
  auto st = repo_.ReplacePluginEntries(ctx_, DB(), "p", bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("plugin.insert_entry: ")) << st.error();

  ASSERT_TRUE(repo_.ReplacePluginEntries(ctx_, DB(), "p", {}));
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_entries"), 0);
}

TEST_F(Entries, AStoredHookKeepsItsIdAndActiveFlag) {
  Plugin({.id = "p"});
  // The first hook starts inactive under a given id, so the second call has something to preserve;
  // the other leaves its id and priority to the defaults.
  std::vector<PluginHookRow> first{{.ID = "h1", .PluginID = "p", .Event = "sale", .Action = "a", .IsActive = false},
                                   {.PluginID = "p", .Event = "sale", .Action = "b"}};
  ASSERT_TRUE(repo_.InsertPluginHooks(ctx_, DB(), first));
  // Same plug-in, event and action as h1, but every other field differs. The stored row ends as
  // "h1 5 0" plus the config: id and active flag are the old ones, priority and config the new.
  std::vector<PluginHookRow> again{{.ID = "h9",
                                    .PluginID = "p",
                                    .Event = "sale",
                                    .Action = "a",
                                    .Priority = 5,
                                    .IsActive = true,
                                    .ConfigJSON = R"({"x":1})"}};
  ASSERT_TRUE(repo_.InsertPluginHooks(ctx_, DB(), again));
  EXPECT_EQ(Text("SELECT id || ' ' || priority || ' ' || is_active || ' ' || config_json FROM plugin_hooks "
                 "WHERE action = 'a'"),
            R"(h1 5 0 {"x":1})");
  // Hook b was not in the second list and still has the default priority 100, so inserting does
  // not prune.
  EXPECT_EQ(Count("SELECT count(*) FROM plugin_hooks WHERE action = 'b' AND priority = 100"), 1) << "left as it was";
}

TEST_F(Entries, ReplacingMarketsWithARepeatFailsAndRollsBackWithTheCaller) {
  Plugin({.id = "p"});
  std::vector<std::string> before{"AT"};
  ASSERT_TRUE(repo_.ReplacePluginMarkets(ctx_, DB(), "p", before));
  {
    // The transaction lives only in this block and is never committed, so leaving the block undoes
    // the removal of "AT" before the final read.
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    // The second "DE" breaks the primary key after the first one has already been written inside
    // the caller's transaction.
    std::vector<std::string> twice{"DE", "DE"};
    auto st = repo_.ReplacePluginMarkets(ctx_, *tx, "p", twice);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("plugin.replace_markets: ")) << st.error();
  }
  EXPECT_EQ(Text("SELECT group_concat(market) FROM plugin_markets"), "AT");
}

TEST_F(Entries, CapabilityProviders) {
  Plugin({.id = "c-off", .active = false, .name = "Off"});
  Plugin({.id = "b-on", .name = "On"});
  Plugin({.id = "a-self"});
  // Stored in the order c, b, a, so the sorted answers below come from the query and not from
  // insertion order.
  for (std::string_view id : {"c-off", "b-on", "a-self"}) {
    std::vector<std::string> caps{"fiscal.device", "z.other"};
    ASSERT_TRUE(repo_.ReplacePluginProvides(ctx_, DB(), id, caps));
  }
  EXPECT_EQ(repo_.PluginsProviding(ctx_, DB(), "fiscal.device", true).value(),
            (std::vector<std::string>{"a-self", "b-on"}));
  EXPECT_EQ(repo_.PluginsProviding(ctx_, DB(), "fiscal.device", false).value(),
            (std::vector<std::string>{"a-self", "b-on", "c-off"}));
  EXPECT_EQ(repo_.ListPluginProvides(ctx_, DB(), "b-on").value(),
            (std::vector<std::string>{"fiscal.device", "z.other"}));
  // With a-self excluded, b-on and c-off remain, and the lowest id wins. The answer carries the
  // name "On", not the id.
  EXPECT_EQ(repo_.CapabilityProviderOwner(ctx_, DB(), "fiscal.device", "a-self").value(),
            (OwnerAnswer{"b-on", "On", true}));
  Exec("DELETE FROM plugin_provides WHERE plugin_id = 'b-on'");
  EXPECT_EQ(repo_.CapabilityProviderOwner(ctx_, DB(), "fiscal.device", "a-self").value(),
            (OwnerAnswer{"c-off", "Off", true}))
      << "a disabled provider still owns";
  // No match is a successful result holding a default answer with found false, not an error.
  EXPECT_EQ(repo_.CapabilityProviderOwner(ctx_, DB(), "nothing", "").value(), OwnerAnswer{});
}

TEST_F(Entries, EntryTypesForAMarket) {
  struct Case {
    std::string_view name;
    std::vector<std::string> markets;  // of the one plug-in with a tax entry
    std::string_view asked;
    bool want;
  } cases[] = {
      {"lower case with blanks", {"DE"}, "  de ", true}, {"no markets serves all", {}, "FR", true},
      {"other markets", {"AT", "CH"}, "DE", false},      {"empty market, limited plug-in", {"DE"}, "", false},
      {"empty market, unlimited plug-in", {}, "", true},
  };
  for (const auto& c : cases) {
    // A new database for each case lets the same ids be inserted again and keeps one case's
    // markets out of the next.
    auto fx = dbtest::FreshDB::MustMake();
    db::DB& d = fx->db();
    // A failed ASSERT inside a lambda returns from the lambda only, so the case goes on with the
    // failure recorded.
    auto exec = [&](std::string sql) { ASSERT_TRUE(d.Exec(ctx_, sql)) << sql; };
    exec(
        "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
        "api_version, published_at) VALUES ('t', '1', 't', 'wasm', 'e', '', '', '', '', '')");
    exec("INSERT INTO plugins (id, name, version, entrypoint) VALUES ('t', 'T', '1', 'e')");
    exec("INSERT INTO plugin_entries (id, plugin_id, type, key, label) VALUES ('e', 't', 'tax', 'k', 'K')");
    ASSERT_TRUE(repo_.ReplacePluginMarkets(ctx_, d, "t", c.markets));
    EXPECT_EQ(repo_.HasActiveEntryTypeForMarket(ctx_, d, "tax", c.asked).value(), c.want) << c.name;
    // Turning the entry off must make the answer false even where the market matches, so the cases
    // that wanted true are the telling ones here.
    exec("UPDATE plugin_entries SET is_active = 0");
    EXPECT_FALSE(repo_.HasActiveEntryTypeForMarket(ctx_, d, "tax", c.asked).value()) << c.name << ", entry off";
  }
}

TEST_F(Entries, HookOwnersAndBrokenHandlers) {
  Plugin({.id = "a", .name = "Alpha"});
  Plugin({.id = "b-off", .active = false});
  Plugin({.id = "c-broken", .state = "broken"});
  Plugin({.id = "d-broken-off", .active = false, .state = "broken"});
  Exec(
      "INSERT INTO plugin_hooks (id, plugin_id, event, action, is_active) VALUES "
      "('1', 'a', 'fiscal.sign.ask', 'sign', 1), ('2', 'b-off', 'tax.rate.ask', 'x', 1), "
      "('3', 'a', 'tax.rate.ask', 'x', 0), ('4', 'c-broken', 'fiscal.sign.ask', 'sign', 1), "
      "('5', 'd-broken-off', 'tax.rate.ask', 'x', 1)");
  // Hooks 1 and 4 both qualify and "a" sorts before "c-broken". Excluding "a" then yields
  // c-broken, so a broken install state does not end ownership.
  EXPECT_EQ(repo_.ActiveHookOwner(ctx_, DB(), "fiscal.sign.ask", "").value(), (OwnerAnswer{"a", "Alpha", true}));
  EXPECT_EQ(repo_.ActiveHookOwner(ctx_, DB(), "fiscal.sign.ask", "a").value().ID, "c-broken");
  // Hook 2 is active on a disabled plug-in, hook 3 is inactive on an active one, and hook 5
  // belongs to a disabled one.
  EXPECT_FALSE(repo_.ActiveHookOwner(ctx_, DB(), "tax.rate.ask", "").value().found)
      << "a disabled plug-in and an inactive hook own nothing";
  EXPECT_TRUE(repo_.HasBrokenActivePluginForEvent(ctx_, DB(), "fiscal.sign.ask").value());
  // d-broken-off is broken and has an active hook on this event, but is itself disabled and so
  // does not count.
  EXPECT_FALSE(repo_.HasBrokenActivePluginForEvent(ctx_, DB(), "tax.rate.ask").value());
  EXPECT_TRUE(repo_.HasActiveHook(ctx_, DB(), "b-off", "tax.rate.ask").value()) << "the plug-in's flag is not asked";
  EXPECT_FALSE(repo_.HasActiveHook(ctx_, DB(), "a", "tax.rate.ask").value());
}

TEST_F(Entries, LayoutRoles) {
  Plugin({.id = "p"});
  Plugin({.id = "q", .name = "Q"});
  Plugin({.id = "r-off", .active = false});
  // The config is passed with its SQL quotes. This one is not valid JSON and must read as having
  // no role instead of failing the query.
  Entry({.plugin = "p", .type = "layout", .key = "bad", .label = "L", .config = "'{role: preset'"});
  Entry({.plugin = "p", .type = "layout", .key = "none", .label = "L", .config = R"('{"name":"x"}')"});
  Entry({.plugin = "p", .type = "layout", .key = "num", .label = "L", .config = R"('{"role":3}')"});
  Entry({.plugin = "p",
         .type = "layout",
         .key = "off",
         .label = "L",
         .config = R"('{"role":"preset"}')",
         .active = false});
  Entry({.plugin = "p", .type = "page", .key = "page", .label = "L", .config = R"('{"role":"preset"}')"});
  // Each of the five entries misses for one reason: malformed JSON, no role, a numeric role, an
  // inactive entry, or the wrong type.
  EXPECT_FALSE(repo_.HasActiveLayoutRole(ctx_, DB(), "p", "preset").value());
  Entry({.plugin = "r-off", .type = "layout", .key = "x", .label = "L", .config = R"('{"role":"preset"}')"});
  // The two questions differ on a disabled plug-in: it has the role when asked by id, yet it is no
  // owner.
  EXPECT_TRUE(repo_.HasActiveLayoutRole(ctx_, DB(), "r-off", "preset").value());
  EXPECT_FALSE(repo_.ActiveLayoutRoleOwner(ctx_, DB(), "preset", "").value().found);
  Entry({.plugin = "q", .type = "layout", .key = "x", .label = "L", .config = R"('{"role":"preset"}')"});
  EXPECT_EQ(repo_.ActiveLayoutRoleOwner(ctx_, DB(), "preset", "p").value(), (OwnerAnswer{"q", "Q", true}));
  // Excluding q leaves only the disabled r-off, so nobody owns the role.
  EXPECT_FALSE(repo_.ActiveLayoutRoleOwner(ctx_, DB(), "preset", "q").value().found);
}

}  // namespace
}  // namespace cv::pluginreg
