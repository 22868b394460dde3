// The enable refusals on a real registry: one table of plug-ins and their
// rivals, each case on a registry of its own.
#include "internal/pages/pluginmgmt/enable_refusal.h"

#include <gtest/gtest.h>

#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::pages::pluginmgmt::refusaltest {
namespace {

// The signing events in the order the refusal lists them. The message is compared whole, so
// another order or an added event fails the rival case.
constexpr std::string_view kHooks =
    "fiscal.sign.ask, fiscal.sign.start, fiscal.sign.reconcile.ask, fiscal.order.start, fiscal.order.cancel";

// Writes hooks, capabilities and presets straight into the registry tables, so a case can set up
// rivals side by side without going through an install.
class EnableRefusals : public pluginreg::RegistryTest {
 public:  // the cases' set-ups call these
  using RegistryTest::Entry;
  using RegistryTest::Exec;
  using RegistryTest::Plugin;
  // active is the hook's own switch, apart from the plug-in's: one case needs a running plug-in
  // whose hook is off.
  void Hook(std::string_view plugin, std::string_view event, bool active = true) {
    Exec(fmt::format("INSERT INTO plugin_hooks (id, plugin_id, event, action, is_active) "
                     "VALUES ('{0}/{1}', '{0}', '{1}', 'sign', {2})",
                     plugin, event, active ? 1 : 0));
  }
  void Provides(std::string_view plugin, std::string_view cap) {
    Exec(fmt::format("INSERT INTO plugin_provides (plugin_id, capability) VALUES ('{}', '{}')", plugin, cap));
  }
  // The role in the config is what the preset check looks for; the entry type alone does not make
  // a preset.
  void Preset(std::string_view plugin) {
    Entry({.plugin = std::string(plugin), .type = "layout", .key = "main", .config = R"('{"role":"preset"}')"});
  }
  // The plugins table is emptied last, after the tables whose rows name a plug-in, so the order
  // also holds where foreign keys are enforced.
  void Clear() {
    for (const char* t : {"plugin_hooks", "plugin_entries", "plugin_provides", "plugin_revoked_releases", "plugins"}) {
      Exec(fmt::format("DELETE FROM {}", t));
    }
  }
};

TEST_F(EnableRefusals, SingleOwnerPlacesAndWithdrawnReleases) {
  // setup fills the registry and plugin is the one asked about. text is compared with GuardKey
  // when the refusal carries one, else with Msg.
  struct Case {
    const char* name;
    std::function<void(EnableRefusals&)> setup;
    std::string plugin;
    int status;  // 0: no refusal
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no registry row", [](auto&) {}, "com.example.ghost", 0, ""},
      {"withdrawn release",
       [](auto& t) {
         t.Plugin({.id = "com.example.sign"});
         t.Exec("INSERT INTO plugin_revoked_releases (manifest_id, version, recorded_at) "
                "VALUES ('com.example.sign', '1.0.0', '2026-01-01T00:00:00Z')");
       },
       "com.example.sign", 409, "plugins.manage.error.revoked"},
      {"another release withdrawn",
       [](auto& t) {
         t.Plugin({.id = "com.example.sign"});
         // The plug-in is at 1.0.0, the version the case before withdraws, so a withdrawn 0.9.0
         // must leave it alone.
         t.Exec("INSERT INTO plugin_revoked_releases (manifest_id, version, recorded_at) "
                "VALUES ('com.example.sign', '0.9.0', '2026-01-01T00:00:00Z')");
       },
       "com.example.sign", 0, ""},
      {"active signing rival",
       [](auto& t) {
         t.Plugin({.id = "com.example.holder", .name = "Holder Signing"});
         t.Hook("com.example.holder", "fiscal.sign.start");
         t.Plugin({.id = "com.example.new", .active = false});
         // sale.completed is no signing event, so the message has to name fiscal.order.cancel as
         // the plug-in's own hook. The two plug-ins hook different signing events and still clash,
         // which shows that the whole group has one owner.
         t.Hook("com.example.new", "sale.completed");
         t.Hook("com.example.new", "fiscal.order.cancel");
       },
       "com.example.new", 409,
       fmt::format("cannot enable com.example.new: Holder Signing (com.example.holder) is already the active fiscal "
                   "signing provider (holds fiscal.sign.start) \u2014 fiscal.order.cancel is an exclusive extension "
                   "point, one owner across {}; disable the active provider first",
                   kHooks)},
      {"the only signing provider itself",
       [](auto& t) {
         // Enabling the holder again must not find the holder as its own rival.
         t.Plugin({.id = "com.example.holder"});
         t.Hook("com.example.holder", "fiscal.sign.start");
       },
       "com.example.holder", 0, ""},
      {"inactive rival or inactive hook",
       [](auto& t) {
         // Two ways of not holding the place: the whole plug-in off with its hook on, and the
         // plug-in on with its hook off.
         t.Plugin({.id = "com.example.off", .active = false});
         t.Hook("com.example.off", "fiscal.sign.ask");
         t.Plugin({.id = "com.example.idle"});
         t.Hook("com.example.idle", "fiscal.sign.ask", false);
         t.Plugin({.id = "com.example.new", .active = false});
         t.Hook("com.example.new", "fiscal.sign.ask");
       },
       "com.example.new", 0, ""},
      {"preset rival",
       [](auto& t) {
         t.Plugin({.id = "com.example.layout", .name = "Shop Layout"});
         t.Preset("com.example.layout");
         t.Plugin({.id = "com.example.grid", .active = false});
         // The asked plug-in is off while its layout entry is on; the check has to count that
         // entry, or the clash would show up only after enabling.
         t.Preset("com.example.grid");
       },
       "com.example.grid", 409,
       "cannot enable com.example.grid: Shop Layout (com.example.layout) is already the active layout preset \u2014 "
       "only one preset can be active at a time; disable the active preset first"},
      {"inactive capability rival still refuses; first capability, smallest rival",
       [](auto& t) {
         // Both rivals are off, since for capabilities being installed is enough. b goes in before
         // a, so the answer Alpha comes from the order of ids and not of insertion. The new
         // plug-in declares fiscal.tse first, yet fiscal.receipts is reported, the first by name.
         t.Plugin({.id = "com.example.b", .active = false});
         t.Provides("com.example.b", "fiscal.receipts");
         t.Plugin({.id = "com.example.a", .active = false, .name = "Alpha"});
         t.Provides("com.example.a", "fiscal.receipts");
         t.Provides("com.example.a", "fiscal.tse");
         t.Plugin({.id = "com.example.new", .active = false});
         t.Provides("com.example.new", "fiscal.tse");
         t.Provides("com.example.new", "fiscal.receipts");
       },
       "com.example.new", 409,
       "cannot enable com.example.new: Alpha (com.example.a) already provides fiscal.receipts \u2014 only one installed "
       "plugin may provide each fiscal.* capability; uninstall it first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    auto r = pluginEnableRefusal(ctx_, DB(), c.plugin);
    // No refusal counts as 0, so one comparison covers both outcomes and a wrong one still shows
    // its case name through the trace.
    EXPECT_EQ(r ? r->Status : 0, c.status);
    if (r) { EXPECT_EQ(r->GuardKey.empty() ? r->Msg : r->GuardKey, c.text); }
    // The loop stays on one fixture, so without this the rivals of one case would refuse the
    // plug-in of the next.
    Clear();
  }
}

// Dropping plugin_hooks makes the first hook query fail. The answer must then be a 500 refusal,
// because nullopt would let the plug-in be enabled. The message names fiscal.sign.ask, the first
// event the loop asks about.
TEST_F(EnableRefusals, AFailedCheckNeverLetsThePluginThrough) {
  Plugin({.id = "com.example.new"});
  Exec("DROP TABLE plugin_hooks");
  auto r = pluginEnableRefusal(ctx_, DB(), "com.example.new");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_TRUE(r->Msg.starts_with("cannot enable com.example.new: exclusivity check for fiscal.sign.ask failed: "))
      << r->Msg;
}

}  // namespace
}  // namespace cv::pages::pluginmgmt::refusaltest
