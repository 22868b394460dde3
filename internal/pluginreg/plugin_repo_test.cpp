/*
 * Checks the plug-in record store against the fixture's database, by what its calls return and by
 * what the rows then hold. The fixture adds a release to the catalogue before it hands out a
 * record, because an install is refused without one. Its repo appends each change event to a
 * vector, which tests compare as a whole, so a surplus or misplaced event fails as surely as a
 * missing one. Columns that the look-ups do not return are read with plain SQL.
 */
#include "internal/pluginreg/plugin_repo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/pluginreg/registry_fixture_test.h"

namespace cv::pluginreg {
namespace {

class PluginRecords : public RegistryTest {
 protected:
  // Adds the catalogue row as a side effect, so the record can be installed straight away;
  // repeating an id and version is harmless because that insert ignores duplicates. Both times are
  // the same instant, so a test about times must set its own.
  PluginRecord rec(std::string id, std::string version, std::string trust = "untrusted") {
    CatalogRow(id, version);
    Time t = ParseRFC3339("2026-03-01T10:00:00Z")->time;
    return PluginRecord{.ID = id,
                        .Name = "Name " + id,
                        .Version = version,
                        .InstallState = "installed",
                        .Entrypoint = "plugin.wasm",
                        .Runtime = "wasm",
                        .TrustLevel = trust,
                        .InstalledAt = t,
                        .UpdatedAt = t};
  }
  std::vector<ChangeEvent> events_;
  // The recorder captures this, so the repo must not be used after the fixture is gone.
  PluginRepo repo_{[this](const Context&, db::Querier&, const ChangeEvent& e) { events_.push_back(e); }};
};

TEST_F(PluginRecords, ARowNeedsItsReleaseInTheCatalogue) {
  // Built by hand, since rec() would add the release whose absence is tested here.
  PluginRecord r{.ID = "p",
                 .Name = "P",
                 .Version = "1.0.0",
                 .InstallState = "installed",
                 .Entrypoint = "p.wasm",
                 .Runtime = "wasm",
                 .TrustLevel = "untrusted"};
  auto st = repo_.UpsertPluginManifest(ctx_, DB(), r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert plugin p: ")) << st.error();
  // A refused write must not report an install that never happened.
  EXPECT_TRUE(events_.empty());
  // The unchanged record goes through once its release exists, so the catalogue row was all that
  // was missing.
  CatalogRow("p", "1.0.0");
  EXPECT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), r));
}

TEST_F(PluginRecords, ChangeEventsFollowInstallUpdateAndRemove) {
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("p", "1.0.0")));
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("p", "1.0.0")));  // same version: nothing
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("p", "1.1.0")));
  ASSERT_TRUE(repo_.UpdatePluginVersion(ctx_, DB(), "p", "1.1.0", "plugin.wasm", "installed"));  // unchanged
  // Going back to an older release is recorded as an "update" too; 1.0.0 is still in the catalogue
  // from the first rec() call.
  ASSERT_TRUE(repo_.UpdatePluginVersion(ctx_, DB(), "p", "1.0.0", "old.wasm", "installed"));
  ASSERT_TRUE(repo_.DeletePlugin(ctx_, DB(), "p"));
  ASSERT_TRUE(repo_.DeletePlugin(ctx_, DB(), "p"));  // gone already: no error, no event
  // The same steps with trust "system": install, update, step back and removal all succeed and
  // leave no event.
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("sys", "1.0.0", "system")));
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("sys", "2.0.0", "system")));
  ASSERT_TRUE(repo_.UpdatePluginVersion(ctx_, DB(), "sys", "1.0.0", "plugin.wasm", "installed"));
  ASSERT_TRUE(repo_.DeletePlugin(ctx_, DB(), "sys"));
  EXPECT_EQ(events_, (std::vector<ChangeEvent>{{"plugin", "p", "install", "", "1.0.0"},
                                               {"plugin", "p", "update", "1.0.0", "1.1.0"},
                                               {"plugin", "p", "update", "1.1.0", "1.0.0"},
                                               {"plugin", "p", "remove", "1.0.0", ""}}));
}

TEST_F(PluginRecords, AReinstallKeepsItsFirstInstallTimeAndComesBackActive) {
  auto first = rec("p", "1.0.0");
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), first));
  // Switched off first, so that an is_active of 1 at the end can only come from the re-install.
  ASSERT_TRUE(repo_.SetPluginActive(ctx_, DB(), "p", false));
  auto again = rec("p", "1.0.0");
  // Both times move to April. Afterwards installed_at must still say March while updated_at says
  // April, which shows that the upsert treats the two columns differently.
  again.InstalledAt = again.UpdatedAt = ParseRFC3339("2026-04-01T08:00:00Z")->time;
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), again));
  EXPECT_EQ(Text("SELECT installed_at || ' ' || updated_at || ' ' || is_active FROM plugins"),
            "2026-03-01T10:00:00Z 2026-04-01T08:00:00Z 1");
}

TEST_F(PluginRecords, StatesAndLookups) {
  // Five plug-ins start out alike and each then gets one change: a is verified, b breaks, c is
  // revoked, d gets a change meant for another version, and e is switched off.
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("a", "1.0.0")));
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("b", "1.0.0")));
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("c", "1.0.0")));
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("d", "1.0.0")));
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("e", "1.0.0")));
  ASSERT_TRUE(repo_.UpdatePluginInstallState(ctx_, DB(), "b", "broken"));
  ASSERT_TRUE(repo_.SetPluginState(ctx_, DB(), "c", "1.0.0", "revoked", false));
  // The row of d is at 1.0.0, so nothing matches 0.9.0. The call still succeeds: a version that
  // does not match is no error.
  ASSERT_TRUE(repo_.SetPluginState(ctx_, DB(), "d", "0.9.0", "revoked", false));  // moved on: untouched
  ASSERT_TRUE(repo_.SetPluginActive(ctx_, DB(), "e", false));
  ASSERT_TRUE(repo_.UpdatePluginTrust(ctx_, DB(), "a", "verified"));

  // b is active but broken, e is installed but off, and c fails both conditions, so a and d are
  // left, in order of id.
  EXPECT_EQ(repo_.ListAutoStartPlugins(ctx_, DB()).value(),
            (std::vector<AutoStartRow>{{"a", "plugin.wasm", "wasm"}, {"d", "plugin.wasm", "wasm"}}));
  EXPECT_EQ(Text("SELECT install_state || is_active FROM plugins WHERE id = 'c'"), "revoked0");
  EXPECT_EQ(Text("SELECT install_state || is_active FROM plugins WHERE id = 'd'"), "installed1");

  auto any = repo_.GetPlugin(ctx_, DB(), "b", "").value();
  EXPECT_TRUE(any.found);
  // The last field stays true: marking a plug-in broken does not switch it off.
  EXPECT_EQ(any.row, (PluginInfoRow{"b", "1.0.0", "plugin.wasm", "wasm", "broken", true}));
  EXPECT_FALSE(repo_.GetPlugin(ctx_, DB(), "b", "2.0.0").value().found);
  EXPECT_TRUE(repo_.GetPlugin(ctx_, DB(), "b", "1.0.0").value().found);
  EXPECT_FALSE(repo_.GetPlugin(ctx_, DB(), "zz", "").value().found);

  EXPECT_EQ(repo_.PluginTrustLevel(ctx_, DB(), "a").value(), (TextLookup{"verified", true}));
  EXPECT_EQ(repo_.PluginTrustLevel(ctx_, DB(), "zz").value(), (TextLookup{}));
  // e is off, so the active look-up finds nothing, while the installed look-up below still gives
  // its version.
  EXPECT_EQ(repo_.GetActivePluginVersion(ctx_, DB(), "e").value(), (TextLookup{}));
  EXPECT_EQ(repo_.GetInstalledPluginVersion(ctx_, DB(), "e").value(), (TextLookup{"1.0.0", true}));
  EXPECT_FALSE(repo_.PluginActive(ctx_, DB(), "e").value());
  EXPECT_TRUE(repo_.PluginActive(ctx_, DB(), "a").value());
}

// A refusal about a plug-in that has gone still names it as staff knew it:
// by the name of the release this till recorded last.
TEST_F(PluginRecords, AnUninstalledPlugInKeepsTheNameOfItsLastRelease) {
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("p", "1.0.0")));
  // Three different names are set up, one in the plugins row and one for each release, so the
  // answer shows which row it came from. Only 1.0.0 is in the catalogue at this point.
  Exec("UPDATE plugin_catalog SET name = 'Zap Pay (old)' WHERE id = 'p'");
  ASSERT_TRUE(repo_.UpsertPluginManifest(ctx_, DB(), rec("p", "1.1.0")));
  // Limited to 1.1.0, so that the older release keeps its own name and a look-up that picked it
  // would be caught.
  Exec("UPDATE plugin_catalog SET name = 'Zap Pay' WHERE id = 'p' AND version = '1.1.0'");
  ASSERT_TRUE(repo_.SetPluginActive(ctx_, DB(), "p", false));
  EXPECT_EQ(repo_.PluginName(ctx_, DB(), "p").value(), (TextLookup{"Name p", true})) << "off, by its own name";
  ASSERT_TRUE(repo_.DeletePlugin(ctx_, DB(), "p"));
  // Removing the plug-in leaves its catalogue rows, and of the two releases the later one gives
  // the name.
  EXPECT_EQ(repo_.PluginName(ctx_, DB(), "p").value(), (TextLookup{"Zap Pay", true}));
  EXPECT_EQ(repo_.PluginName(ctx_, DB(), "zz").value(), (TextLookup{}));
}

TEST_F(PluginRecords, AuditRowsCommitAndRollBackWithTheirTransaction) {
  // 11:00 at +01:00 is 10:00 UTC, which is the form expected in created_at below.
  Time at = ParseRFC3339("2026-03-01T11:00:00+01:00")->time;
  ASSERT_TRUE(repo_.InsertAudit(ctx_, DB(), "permission_granted", "p", {{"permission", "net"}}, at));
  // Joining NULL with || makes the whole text NULL, so a missing actor has to be turned into a
  // word first.
  EXPECT_EQ(Text("SELECT entity_type || '|' || entity_id || '|' || action || '|' || data_json || '|' || created_at || "
                 "'|' || coalesce(actor_id, 'none') FROM audit_log"),
            R"(plugin|p|permission_granted|{"permission":"net"}|2026-03-01T10:00:00Z|none)");
  {
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx);
    // Written through the transaction, not DB(), so the rollback takes the row with it and only
    // the first audit row is counted below.
    ASSERT_TRUE(repo_.InsertAuditRaw(ctx_, *tx, "event_published", "event", "sale.completed", "x", at));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log"), 1);
}

TEST_F(PluginRecords, WithoutARecorderNothingIsKept) {
  // A default recorder is an empty std::function, and calling one throws std::bad_function_call,
  // so these calls passing shows that neither an install nor a removal calls it.
  PluginRepo quiet;
  ASSERT_TRUE(quiet.UpsertPluginManifest(ctx_, DB(), rec("p", "1.0.0")));
  ASSERT_TRUE(quiet.DeletePlugin(ctx_, DB(), "p"));
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace cv::pluginreg
