/*
 * Runs the ownership checks against a real registry database set up by the fixture. Each test
 * first seeds plug-ins, hooks, entries or capabilities, then compares the full refusal text, and
 * later changes the rows to show when a holder stops counting. The last part writes a manifest's
 * capabilities and reads them back.
 */
#include "internal/plugins/manifest/owners.h"

#include <gtest/gtest.h>

#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::plugins::manifest {
namespace {

class Owners : public pluginreg::RegistryTest {
 protected:
  // Writes the hook row directly, so a test can pair any active or inactive hook with an active or
  // inactive plug-in.
  void Hook(std::string_view plugin, std::string_view event, bool active = true) {
    Exec(fmt::format("INSERT INTO plugin_hooks (id, plugin_id, event, action, is_active) VALUES ('{}/{}', '{}', '{}', "
                     "'sign', {})",
                     plugin, event, plugin, event, active ? 1 : 0));
  }
  // Folds success and failure into one string, so a single comparison covers both and a mismatch
  // prints the message.
  std::string Verdict(const Status& st) { return st ? "ok" : st.error().message(); }
};

// Spelled out by hand and not joined from FiscalSignEvents, so a change to that list or its order
// fails the test.
constexpr std::string_view kSignEvents =
    "fiscal.sign.ask, fiscal.sign.start, fiscal.sign.reconcile.ask, fiscal.order.start, fiscal.order.cancel";

// Two decoys hook fiscal.sign.ask, which is looked up before the holder's fiscal.sign.start: one
// plug-in is disabled, the other has an inactive hook. If either counted, it would be reported in
// place of the holder.
TEST_F(Owners, FiscalSigningHasOneActiveOwner) {
  Plugin({.id = "holder", .name = "Holder Signing"});
  Hook("holder", "fiscal.sign.start");
  Plugin({.id = "off", .active = false});
  Hook("off", "fiscal.sign.ask");
  Plugin({.id = "idle"});
  Hook("idle", "fiscal.sign.ask", false);
  struct Case {
    const char* name;
    std::string plugin;
    std::vector<std::string> events;
    std::string want;
  };
  // In the first case sale.completed is not exclusive, so the message has to name the second hook,
  // fiscal.order.cancel.
  const std::vector<Case> cases = {
      {"another active holder", "newcomer", {"sale.completed", "fiscal.order.cancel"},
       fmt::format("Holder Signing (holder) is already the active fiscal signing provider (holds fiscal.sign.start) — "
                   "fiscal.order.cancel is an exclusive extension point, one owner across {}; disable or uninstall it "
                   "before installing newcomer",
                   kSignEvents)},
      {"reinstalling the holder", "holder", {"fiscal.sign.start"}, "ok"},
      {"no fiscal hook asks nothing", "newcomer", {"sale.completed"}, "ok"},
  };
  for (const auto& c : cases) {
    std::vector<ManifestHook> hooks;
    for (const auto& e : c.events) hooks.push_back({.Event = e, .Action = "a"});
    EXPECT_EQ(Verdict(validateExclusiveHookOwnership(ctx_, DB(), c.plugin, hooks)), c.want) << c.name;
  }
  // A disabled holder and an inactive hook hold nothing.
  Exec("UPDATE plugins SET is_active = 0 WHERE id = 'holder'");
  // With the holder disabled, each seeded hook has either an inactive plug-in or an inactive row.
  EXPECT_FALSE(FiscalSignExclusiveOwner(ctx_, DB(), "newcomer").value().found);
}

TEST_F(Owners, OnePresetLayoutAndOneProviderOfEachFiscalCapability) {
  Plugin({.id = "shop.layout", .name = "Shop Layout"});
  Entry({.plugin = "shop.layout", .type = "layout", .key = "main", .config = R"('{"role":"preset"}')"});
  Plugin({.id = "fisc", .active = false});
  pluginreg::PluginEntriesRepo entries;
  ASSERT_TRUE(entries.ReplacePluginProvides(ctx_, DB(), "fisc", std::vector<std::string>{"fiscal.device"}));

  std::vector<ManifestEntry> preset = {{.Type = "layout", .Key = "grid", .Config = R"({"role":"preset"})"}};
  // An array that contains "preset" is not the role "preset", so this layout may be installed
  // beside the active one.
  std::vector<ManifestEntry> other = {{.Type = "layout", .Key = "grid", .Config = R"({"role":["preset"]})"}};
  EXPECT_EQ(Verdict(validateLayoutPresetExclusivity(ctx_, DB(), "newcomer", preset)),
            "Shop Layout (shop.layout) is already the active layout preset — layout entry \"grid\" declares "
            "role:\"preset\", and only one preset can be active at a time; disable or uninstall it before installing "
            "newcomer");
  // The owner itself may be reinstalled with the same preset.
  EXPECT_EQ(Verdict(validateLayoutPresetExclusivity(ctx_, DB(), "shop.layout", preset)), "ok");
  EXPECT_EQ(Verdict(validateLayoutPresetExclusivity(ctx_, DB(), "newcomer", other)), "ok");

  // A provider counts while installed, active or not.
  EXPECT_EQ(Verdict(validateFiscalProvidesExclusivity(ctx_, DB(), "newcomer", {"ai", "fiscal.device"})),
            "fisc (fisc) already provides fiscal.device — only one installed plugin may provide each fiscal.* "
            "capability; uninstall it before installing newcomer");
  // A different fiscal capability is free even though fisc provides another one, so ownership is
  // per capability.
  EXPECT_EQ(Verdict(validateFiscalProvidesExclusivity(ctx_, DB(), "newcomer", {"fiscal.register"})), "ok");
  // Only the plugins row is deleted here; the capability has to become free without a separate
  // delete of its own row.
  Exec("DELETE FROM plugins WHERE id = 'fisc'");
  EXPECT_EQ(Verdict(validateFiscalProvidesExclusivity(ctx_, DB(), "newcomer", {"fiscal.device"})), "ok")
      << "an uninstalled provider holds nothing";

  Manifest m;
  m.Provides = {"ai", "fiscal.register"};
  m.Markets = {"DE"};
  ASSERT_TRUE(persistProvidesAndMarkets(ctx_, DB(), "shop.layout", m));
  EXPECT_EQ(entries.ListPluginProvides(ctx_, DB(), "shop.layout").value(),
            (std::vector<std::string>{"ai", "fiscal.register"}));
  // The part after the colon is required: a shop type such as cafe passes, an empty one does not.
  EXPECT_TRUE(IsKnownCapability("layout.shop_type:cafe"));
  EXPECT_FALSE(IsKnownCapability("layout.shop_type:"));
}

}  // namespace
}  // namespace cv::plugins::manifest
