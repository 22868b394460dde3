/*
 * Checks the stall rows, the rule for when a stall is in force, and the states read from the
 * supervisor's audit rows. The fixture base supplies the database, the context and the helpers
 * that insert plug-ins; each test then writes through the repository or plain SQL and compares
 * what the queries return. StoppedPaymentMethods is not exercised here.
 */
#include "internal/pluginreg/stalls_repo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::pluginreg {
namespace {

using namespace std::chrono_literals;

class Stalls : public RegistryTest {
 protected:
  // Each call gives equal values for the same id and version, so a fresh Stall("tax-a") can serve
  // as the expected row. The time has no fraction of a second that the stored text could lose.
  PluginStall Stall(std::string id, std::string version = "1.0.0") {
    return {.PluginID = std::move(id),
            .Version = std::move(version),
            .EventType = "tax.rate.ask",
            .Overruns = 3,
            .WindowS = 60,
            .LimitMS = 2000,
            .StalledAt = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 30)) + 14h + 3min};
  }
  PluginStallsRepo repo_;
};

TEST_F(Stalls, AStallIsKeptPerPlugInUntilClearedOrUninstalled) {
  Plugin({.id = "tax-a"});
  Plugin({.id = "tax-b"});
  ASSERT_TRUE(repo_.Record(ctx_, DB(), Stall("tax-b")));
  PluginStall again = Stall("tax-b");
  // Only the event type differs, so the comparison below shows which of the two records was kept.
  again.EventType = "fiscal.sign.ask";
  ASSERT_TRUE(repo_.Record(ctx_, DB(), again)) << "a later stall replaces the row";
  // Recorded last but expected first: the list goes by plug-in id, not by the order of writing.
  ASSERT_TRUE(repo_.Record(ctx_, DB(), Stall("tax-a")));
  auto listed = repo_.List(ctx_, DB());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<PluginStall>{Stall("tax-a"), again}));

  EXPECT_TRUE(repo_.Clear(ctx_, DB(), "tax-a").value());
  EXPECT_FALSE(repo_.Clear(ctx_, DB(), "tax-a").value()) << "nothing left to clear";
  // Clear is not called for tax-b; deleting the plug-in alone has to remove its stall.
  Exec("DELETE FROM plugins WHERE id = 'tax-b'");
  EXPECT_TRUE(repo_.List(ctx_, DB()).value().empty()) << "the row goes with its plug-in";
  EXPECT_FALSE(repo_.Record(ctx_, DB(), Stall("nobody"))) << "only an installed plug-in stalls";
}

// A stopped tax plug-in counts as broken for the fail-closed check, but only
// while its stall names the installed version.
TEST_F(Stalls, AStoppedPlugInCountsAsBrokenForItsVersion) {
  Plugin({.id = "tax-a"});
  Exec("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('h', 'tax-a', 'tax.rate.ask', 'x')");
  PluginEntriesRepo entries;
  // Asked before the stall is recorded, so the change to true below can only come from that row.
  EXPECT_FALSE(entries.HasBrokenActivePluginForEvent(ctx_, DB(), "tax.rate.ask").value());
  ASSERT_TRUE(repo_.Record(ctx_, DB(), Stall("tax-a")));
  EXPECT_TRUE(entries.HasBrokenActivePluginForEvent(ctx_, DB(), "tax.rate.ask").value());
  EXPECT_EQ(repo_.ListInForce(ctx_, DB()).value(), (std::vector<StoppedPlugin>{{Stall("tax-a"), "tax-a"}}));
  Exec("UPDATE plugins SET is_active = 0");
  EXPECT_TRUE(repo_.ListInForce(ctx_, DB()).value().empty()) << "switched off: nothing to tell";
  Exec("UPDATE plugins SET is_active = 1");
  CatalogRow("tax-a", "1.1.0");
  // The stall still names 1.0.0, so neither the list nor the broken check may count it any more.
  Exec("UPDATE plugins SET version = '1.1.0'");
  EXPECT_TRUE(repo_.ListInForce(ctx_, DB()).value().empty());
  EXPECT_FALSE(entries.HasBrokenActivePluginForEvent(ctx_, DB(), "tax.rate.ask").value())
      << "another version was installed since";
}

// The supervisor's last word on a plug-in that runs as a program: refused or
// given up after its restarts is told, a start, restart or stop since is not.
TEST_F(Stalls, AProgramTheSupervisorGaveUpOnIsTold) {
  // want joins state and detail with a space. The cases cover a last word that is a refusal or a
  // give-up, one overtaken by a start or a stop, and a "wasm" plug-in whose refusal is ignored
  // because of its runtime.
  struct Case {
    std::string id;
    std::vector<std::string> actions;  // oldest first
    std::string runtime = "native";
    std::string want;                  // "" for none
  } cases[] = {
      {"refused", {"plugin_start_refused"}, "native", "refused trust level verified may not run a process"},
      {"gave-up", {"plugin_started", "plugin_crashed", "plugin_restart_limit"}, "go", "gave_up max_restarts=3 reached"},
      {"started-again", {"plugin_restart_limit", "plugin_started"}, "native", ""},
      {"stopped", {"plugin_start_refused", "plugin_stopped"}, "native", ""},
      {"a-module", {"plugin_start_refused"}, "wasm", ""},
  };
  for (const auto& c : cases) {
    Plugin({.id = c.id, .runtime = c.runtime});
    for (const auto& a : c.actions) {
      // Stored below as a JSON string, which ProcessStates has to unwrap to give back the bare
      // words.
      std::string detail = a == "plugin_start_refused" ? "trust level verified may not run a process"
                           : a == "plugin_restart_limit" ? "max_restarts=3 reached"
                                                         : "";
      // All rows carry the same time, so only the order of insertion can tell which action came
      // last.
      ASSERT_TRUE(PluginRepo().InsertAuditRaw(ctx_, DB(), a, "plugin", c.id, nlohmann::json(detail), Time{}));
    }
  }
  // One call covers all the plug-ins together, so a mix-up between their audit rows would show as
  // well.
  auto states = repo_.ProcessStates(ctx_, DB());
  ASSERT_TRUE(states) << states.error();
  for (const auto& c : cases) {
    auto it = states->find(c.id);
    EXPECT_EQ(it == states->end() ? "" : it->second.State + " " + it->second.Detail, c.want) << c.id;
  }
}

}  // namespace
}  // namespace cv::pluginreg
