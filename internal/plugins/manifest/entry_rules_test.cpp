/*
 * Puts the manifest validators to work against a registry holding other plug-ins' tenders, pages
 * and layouts, and compares the exact text of each refusal. One fixture stores the tenders and a
 * page, a second builds on it with layouts, and small builders make the entries under trial. The
 * entries are only passed to the validators and not installed by the tests, so a verdict rests on
 * the stored rows and on the plug-in name given. Giving the name of a plug-in that already holds
 * the row stands for a reinstall, which must not clash with itself.
 */
#include "internal/plugins/manifest/entry_rules.h"

#include <gtest/gtest.h>

#include "internal/render/icons.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/pluginreg/tenders_repo.h"
#include "tests/support/log_capture.h"

namespace cv::plugins::manifest {
namespace {

// The till's own tenders, a shop tender "Wallet", one left by an uninstalled
// plug-in, and "pay" (tender "twint") and "rival" (page "orders" at /orders).
class EntryRules : public pluginreg::RegistryTest {
 protected:
  // The base set-up comes first, then the plug-ins before the entries that name them. The tender
  // sync is last because it needs the stored payment entry of "pay".
  void SetUp() override {
    RegistryTest::SetUp();
    Plugin({.id = "pay"});
    Plugin({.id = "rival"});
    // The config and route values carry their own single quotes because they are given as SQL
    // literals, not as plain text.
    Entry({.plugin = "pay", .type = "payment", .key = "twint", .label = "TWINT", .config = R"('{"method_type":"cash"}')"});
    Entry({.plugin = "rival", .type = "page", .key = "orders", .label = "Orders", .route = "'/plugin/orders'"});
    // A NULL plugin_id makes "wallet" the shop's own tender. The owner of "left" has no plug-in
    // row, which is what selects the "no longer installed" wording.
    Exec("INSERT INTO payment_methods (id, name, type, sort_order, plugin_id) VALUES "
         "('wallet', 'Wallet', 'card', 10, NULL), ('left', 'Left Pay', 'card', 100, 'uninstalled')");
    // No row is inserted by hand for "twint", so the installed-owner and reinstall cases depend on
    // this sync. A failure here keeps the test body from running.
    ASSERT_TRUE(pluginreg::PluginTendersRepo{}.SyncPluginPaymentMethods(ctx_, DB()));
  }
  // Folds acceptance and refusal into one string, so that both fit the same want column.
  std::string Verdict(const Status& st) { return st ? "ok" : st.error().message(); }
};

ManifestEntry pay(std::string key, std::string label) {
  return {.Type = "payment", .Key = std::move(key), .Label = std::move(label)};
}
ManifestEntry page(std::string key, std::string route = "") {
  return {.Type = "page", .Key = std::move(key), .Route = std::move(route)};
}

// The rows vary one thing at a time. "twice" gives its equal keys different labels, "label twice"
// does the reverse, and labels such as "Cash 2" and "Twint 2" keep clear of the tender's name so
// that only the key can be refused.
TEST_F(EntryRules, PaymentKeysAndLabels) {
  struct Case {
    const char* name;
    std::string plugin;
    std::vector<ManifestEntry> entries;
    std::string want;
  };
  // A key clash has three wordings, chosen by who holds the tender: no plug-in ("cash"), an
  // installed one ("twint") or one that is gone ("left"). The same "twint" entry is accepted when
  // "pay" itself asks.
  const std::vector<Case> cases = {
      {"empty key", "new", {pay("", "X")}, "payment entry has an empty key"},
      {"padded key", "new", {pay(" x", "X")}, "payment entry key \" x\" has surrounding whitespace"},
      {"colon", "new", {pay("a:b", "X")}, "payment entry key \"a:b\" must not contain ':'"},
      {"upper case", "new", {pay("Card2", "X")}, "payment entry key \"Card2\" must be lowercase"},
      {"reserved", "new", {pay("split", "X")},
       "payment entry key \"split\" is reserved for the till's own \"no payment\"/\"mixed payments\" tender-type label "
       "— pick a different key"},
      {"twice", "new", {pay("a", "A"), pay("a", "B")},
       "payment entry key \"a\" is used by more than one entry in this manifest — pick distinct keys"},
      {"blank label", "new", {pay("a", "  ")}, "payment entry \"a\" has an empty label"},
      {"label twice", "new", {pay("a", "Same"), pay("b", "Same")},
       "payment entry label \"Same\" is used by more than one entry in this manifest — pick distinct labels"},
      {"built-in tender", "new", {pay("cash", "Cash 2")},
       "payment entry key \"cash\" collides with an existing built-in or shop-configured tender — pick a "
       "plugin-specific key"},
      {"installed owner", "new", {pay("twint", "Twint 2")},
       "payment entry key \"twint\" is already provided by plugin pay — pick a different key"},
      {"uninstalled owner", "new", {pay("left", "Left 2")},
       "payment entry key \"left\" belongs to plugin uninstalled, which is no longer installed — its tender row is "
       "retained for sales history; reinstall it or pick a different key"},
      {"shop tender name", "new", {pay("w2", "Wallet")},
       "payment entry label \"Wallet\" collides with an existing built-in or shop-configured tender's name — pick a "
       "distinct label"},
      {"reinstalling its own tender", "pay", {pay("twint", "TWINT")}, "ok"},
      {"no payment entries", "new", {page("x")}, "ok"},
  };
  // A mismatch does not end the loop, so one run reports every failing row by its name.
  for (const auto& c : cases) {
    EXPECT_EQ(Verdict(validatePaymentEntryKeys(ctx_, DB(), c.plugin, c.entries)), c.want) << c.name;
  }
}

TEST_F(EntryRules, PageKeysRoutesAndSettingKeys) {
  EXPECT_EQ(Verdict(validatePageEntryKeys(ctx_, DB(), "new", {page("orders")})),
            "page entry key \"orders\" is already provided by plugin rival — pick a different key");
  // A key that differs from the stored "orders" only in case is refused for its case, so the two
  // can never stand side by side.
  EXPECT_EQ(Verdict(validatePageEntryKeys(ctx_, DB(), "new", {page("Orders")})),
            "page entry key \"Orders\" must be lowercase");
  EXPECT_EQ(Verdict(validatePageEntryKeys(ctx_, DB(), "new", {page("docs"), page("mine")})), "ok");
  // The prefix rule reaches paths beneath "/settings", not just the prefix itself.
  EXPECT_EQ(Verdict(validatePageEntryRoutes(ctx_, DB(), "new", {page("a", "/settings/x")})),
            "page entry route \"/settings/x\" is under the core-reserved prefix \"/settings\"/ — plugin pages may not shadow "
            "core namespaces; pick a different route (e.g. under /plugin/)");
  // The keys differ, so the shared route alone causes the refusal, and the clash lies within the
  // manifest.
  EXPECT_EQ(Verdict(validatePageEntryRoutes(ctx_, DB(), "new", {page("a", "/plugin/a"), page("b", "/plugin/a")})),
            "page entry route \"/plugin/a\" is used by more than one entry in this manifest — pick distinct routes");
  EXPECT_EQ(Verdict(validatePageEntryRoutes(ctx_, DB(), "new", {page("a", "/plugin/orders")})),
            "page entry route \"/plugin/orders\" is already provided by plugin rival — pick a different route");
  // This is the route refused to "new" just above; its holder may declare it again.
  EXPECT_EQ(Verdict(validatePageEntryRoutes(ctx_, DB(), "rival", {page("orders", "/plugin/orders")})), "ok");

  ManifestEntry drawn = page("p"), undrawn = page("q"), button{.Type = "button", .Key = "b", .IconName = "nope"};
  // Taken from the drawn set itself, so the accepted case does not hang on one icon keeping its
  // name. The set must not be empty for front() to be valid.
  drawn.IconName = std::string(render::IconNames().front());
  undrawn.IconName = "unicorn";
  EXPECT_EQ(Verdict(validatePageEntryIcon({drawn, button})), "ok") << "only page entries are asked";
  EXPECT_EQ(Verdict(validatePageEntryIcon({drawn, undrawn})),
            "page entry \"q\" declares icon_name \"unicorn\", which is not in the drawn-icon set (see "
            "httpx.IconNames())");

  // A setting is identified by key and scope together, and a missing scope counts as "global". The
  // first pair therefore differs, the second is a duplicate, and the third shows that a scope
  // other than global is named in the refusal.
  EXPECT_EQ(Verdict(validateSettingKeys({{.Key = "k"}, {.Key = "k", .Scope = "register"}})), "ok");
  EXPECT_EQ(Verdict(validateSettingKeys({{.Key = "k"}, {.Key = "k", .Scope = "global"}})),
            "setting key \"k\" is used by more than one entry in this manifest — pick distinct keys");
  EXPECT_EQ(Verdict(validateSettingKeys({{.Key = "k", .Scope = "user"}, {.Key = "k", .Scope = "user"}})),
            "setting key \"k\" (scope \"user\") is used by more than one entry in this manifest — pick distinct keys");
}

// The config here is plain JSON as a manifest holds it, without the SQL quotes of the stored rows.
ManifestEntry layout(std::string key, std::string config) {
  return {.Type = "layout", .Key = std::move(key), .Config = std::move(config)};
}

// Other plug-ins' layouts: "rival" reorders the menu's reports, "hider" only
// hides its orders, "sleepy" (disabled) relabels its shifts, and "stale" holds
// an entry stored under rules it no longer meets.
class LayoutRules : public EntryRules {
 protected:
  // "rival" already exists from the parent set-up, so only the other three plug-ins are added
  // here.
  void SetUp() override {
    EntryRules::SetUp();
    for (const char* id : {"hider", "stale"}) Plugin({.id = id});
    Plugin({.id = "sleepy", .active = false});
    Entry({.plugin = "rival", .type = "layout", .key = "menu",
           .config = R"('{"amendments":[{"key":"/reports","order":5}]}')"});
    Entry({.plugin = "hider", .type = "layout", .key = "menu",
           .config = R"('{"amendments":[{"key":"/orders","hide":true}]}')"});
    // Both the plug-in and its entry are inactive, so a conflict with it proves that neither state
    // releases the destination.
    Entry({.plugin = "sleepy", .type = "layout", .key = "menu",
           .config = R"('{"amendments":[{"key":"/shifts","label_key":"sleepy.shifts"}]}')", .active = false});
    // "/gone" is no core destination, so this entry fails to parse whenever stored layouts are
    // read for conflicts.
    Entry({.plugin = "stale", .type = "layout", .key = "old",
           .config = R"('{"amendments":[{"key":"/gone","order":1}]}')"});
  }
};

// Two rules of different strictness meet here. Inside one manifest a key may be amended once per
// slot, so ordering and then hiding "/tables" is refused. Against other plug-ins only
// restructuring counts, so reordering "/orders", which "hider" merely hides, is accepted.
TEST_F(LayoutRules, AmendmentsOncePerManifestAndNoRestructuringTwice) {
  struct Case {
    const char* name;
    std::string plugin;
    std::vector<ManifestEntry> entries;
    std::string want;
  };
  const std::string clash =
      " which already restructures that destination — uninstall it first or amend a different key";
  // The conflict goes by destination and not by attribute: "sleepy" only relabels "/shifts" and
  // the new entry only groups it, yet the two clash.
  const std::vector<Case> cases = {
      {"no layout entries", "new", {page("p")}, "ok"},
      {"a configuration that does not parse", "new", {layout("nav", R"({"amendments":[{"key":"/help"}]})")},
       "layout entry \"nav\": layout amendment #1: key \"/help\": amendment does nothing (set hide, order, "
       "label_key, group or icon)"},
      {"one key amended by two entries", "new",
       {layout("a", R"({"amendments":[{"key":"/tables","order":1}]})"),
        layout("b", R"({"amendments":[{"key":"/users","order":2},{"key":"/tables","hide":true}]})")},
       "layout entry \"b\" amends menu-slot key \"/tables\", which layout entry \"a\" of this manifest already "
       "amends — amend each key once"},
      {"an equal key in another slot", "new",
       {layout("a", R"({"amendments":[{"key":"/orders","order":1}]})"),
        layout("b", R"({"slot":"rail","amendments":[{"key":"/orders","order":1}]})")},
       "ok"},
      {"reordering what another plug-in only hides", "new",
       {layout("a", R"({"amendments":[{"key":"/orders","order":1}]})")}, "ok"},
      {"reordering what another plug-in reorders", "new",
       {layout("a", R"({"amendments":[{"key":"/reports","order":1}]})")},
       "layout amendment of key \"/reports\" conflicts with plugin rival," + clash},
      {"a disabled plug-in still holds its destination", "new",
       {layout("a", R"({"amendments":[{"key":"/shifts","group":"g"}]})")},
       "layout amendment of key \"/shifts\" conflicts with plugin sleepy," + clash},
      {"reinstalling the holder", "rival", {layout("menu", R"({"amendments":[{"key":"/reports","order":7}]})")}, "ok"},
  };
  // The logger is shared, so its output is saved and put back after the loop. The checks in
  // between do not leave the test on a mismatch, so the restore is still reached.
  auto capture = std::make_shared<testsupport::LogCapture>();
  auto saved = logging::L().Output();
  logging::L().SetOutput(capture);
  for (const auto& c : cases) {
    EXPECT_EQ(Verdict(validateLayoutEntries(ctx_, DB(), c.plugin, c.entries)), c.want) << c.name;
  }
  logging::L().SetOutput(saved);
  // The "ok" rows show that the stale entry blocks nobody; this shows that it was reported instead
  // of being dropped silently.
  EXPECT_NE(capture->text().find("plugin stale: layout entry \"old\" no longer parses (layout amendment #1: key "
                                 "\"/gone\" is not a core menu-slot destination) — ignored for conflict checking"),
            std::string::npos)
      << capture->text();
}


}  // namespace
}  // namespace cv::plugins::manifest
