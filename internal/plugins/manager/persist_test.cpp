// Writing a manifest into the registry: install, reinstall and update on a
// real database, each refusal leaving every registry table as it was, and
// the grants of a marketplace install.
#include <gtest/gtest.h>

#include <set>

#include "internal/base/hex.h"
#include "internal/dbtest/store_test.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/plugins/manager/lock.h"
#include "internal/plugins/manager/persist.h"
#include "internal/plugins/permission_check.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/plugins/verify/run_hosts.h"
#include "internal/plugins/verify/testpkg.h"

namespace cv::plugins::manager {
namespace {

using manifest::Manifest;

// Values are picked so that an assertion can tell how each was stored: the page has both an icon
// path and an icon name, one hook leaves its priority out, one setting holds an object with its
// keys out of order, and one has no default.
Manifest widget(std::string version = "1.0.0") {
  Manifest m = testpkg::MinimalManifest("com.example.widget", std::move(version));
  m.Entries = {{.Type = "page", .Key = "report", .Label = "Report", .IconPath = "x.svg", .IconName = "receipt",
                .Route = "/plugin/widget/report"},
               {.Type = "button", .Key = "go", .Label = "Go", .IconPath = "go.svg", .IconName = "menu"}};
  m.Hooks = {{.Event = "sale.completed", .Action = "on_sale"}, {.Event = "sale.voided", .Action = "on_void", .Priority = 5}};
  m.Settings = {{.Key = "count", .DefaultValue = "2"}, {.Key = "map", .DefaultValue = R"({"b":1,"a":2})"},
                {.Key = "name"}};
  m.Permissions = {"storage", "ui:page"};
  return m;
}

// Runs PersistManifest on the test store's database and collects the change events it reports, so
// a test can check the stored rows and the events side by side.
class PersistManifestTest : public dbtest::StoreTest {
 protected:
  // opts is a copy and its Recorder is replaced here, so a recorder set by the caller has no
  // effect. The lambda holds this, which is fine because it is called only while the fixture
  // lives.
  Status Persist(const Manifest& m, PersistOptions opts = {}) {
    opts.Recorder = [this](const Context&, db::Querier&, const pluginreg::ChangeEvent& e) { events_.push_back(e); };
    return PersistManifest(ctx_, DB(), m, opts);
  }
  // Every registry table as text, to show that a refusal changed nothing.
  std::string Registry() {
    std::string out;
    for (const char* t : {"plugins", "plugin_catalog", "plugin_entries", "plugin_hooks", "plugin_permissions",
                          "plugin_settings", "plugin_schedules", "plugin_provides", "plugin_markets"}) {
      // Builds the select expression from the table's own columns, so a new column joins the
      // comparison by itself. For columns id and name it yields quote(id) || '|' || quote(name).
      // quote() writes NULL as the text NULL; without it one NULL column would make the whole row
      // NULL, and group_concat would leave the row out.
      std::string row = Text("SELECT group_concat('quote(' || name || ')', ' || ''|'' || ') FROM pragma_table_info(?)", t);
      // Rows are sorted by their text, so two snapshots are equal whenever the contents are,
      // whatever order the rows were written in.
      out += t + (": " + Text(fmt::format("SELECT group_concat(r, char(10)) FROM (SELECT {} AS r FROM {} ORDER BY r)",
                                          row, t))) + "\n";
    }
    return out;
  }
  // Grows over the whole test; the size checks count every event since the fixture was set up.
  std::vector<pluginreg::ChangeEvent> events_;
};

TEST_F(PersistManifestTest, FirstInstallWritesEveryDeclaration) {
  // A non-empty value to start from, so that the check near the end shows the install itself
  // cleared it.
  Exec("INSERT INTO settings (key, value) VALUES ('sync.pull_version', '41')");
  ASSERT_TRUE(Persist(widget(), {.InstalledFrom = "https://market.example/w.zip", .SHA256 = "abc123"}));
  EXPECT_EQ(Text("SELECT version || ' ' || install_state || ' ' || trust_level || ' ' || is_active || ' ' || "
                 "installed_sha256 || ' ' || installed_from_url FROM plugins"),
            "1.0.0 installed untrusted 1 abc123 https://market.example/w.zip");
  EXPECT_EQ(Text("SELECT sha256 || ' ' || package_url FROM plugin_catalog"), "abc123 https://market.example/w.zip");
  EXPECT_EQ(Text("SELECT group_concat(key || '=' || icon_path, ' ') FROM (SELECT * FROM plugin_entries ORDER BY key)"),
            "go=go.svg report=receipt")
      << "a page shows its icon name, every other entry its icon path";
  // on_sale declares no priority and is stored with 100; on_void keeps its own 5.
  EXPECT_EQ(Text("SELECT group_concat(action || ':' || priority, ' ') FROM (SELECT * FROM plugin_hooks ORDER BY action)"),
            "on_sale:100 on_void:5");
  // The default 2 is stored as a JSON number. The object default {"b":1,"a":2} becomes a JSON
  // string holding the object with its keys sorted, a before b. A setting without a default is
  // stored as empty text, not NULL, which would have dropped it from this list.
  EXPECT_EQ(Text("SELECT group_concat(key || '=' || value_json, ' ') FROM (SELECT * FROM plugin_settings ORDER BY key)"),
            R"(count=2 map="{\"a\":2,\"b\":1}" name=)");
  // Writing a manifest only declares permissions: both rows start at 0, and granting is a separate
  // step.
  EXPECT_EQ(Text("SELECT group_concat(permission || ':' || granted, ' ') FROM plugin_permissions"),
            "storage:0 ui:page:0");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'sync.pull_version'"), "");
  ASSERT_EQ(events_.size(), 1u);
  // The old version is empty because nothing was installed before.
  EXPECT_EQ(events_[0], (pluginreg::ChangeEvent{"plugin", "com.example.widget", "install", "", "1.0.0"}));
}

TEST_F(PersistManifestTest, ReinstallAndUpdateKeepWhatTheOperatorDecided) {
  ASSERT_TRUE(Persist(widget()));
  std::string published = Text("SELECT published_at FROM plugin_catalog");
  std::string entry_ids = Text("SELECT group_concat(id) FROM plugin_entries");
  // Each of these three changes moves a value away from what the manifest would write (count 2 to
  // 7, granted 0 to 1, active 1 to 0), so a reinstall that reset any of them would show.
  Exec("UPDATE plugin_settings SET value_json = '7' WHERE key = 'count'");
  Exec("UPDATE plugin_permissions SET granted = 1 WHERE permission = 'storage'");
  Exec("UPDATE plugin_hooks SET is_active = 0 WHERE action = 'on_void'");

  ASSERT_TRUE(Persist(widget()));
  EXPECT_EQ(Text("SELECT published_at FROM plugin_catalog"), published) << "the catalogue row is kept";
  EXPECT_NE(Text("SELECT group_concat(id) FROM plugin_entries"), entry_ids) << "entries are written anew";
  EXPECT_EQ(Text("SELECT value_json FROM plugin_settings WHERE key = 'count'"), "7");
  EXPECT_EQ(Count("SELECT granted FROM plugin_permissions WHERE permission = 'storage'"), 1);
  EXPECT_EQ(events_.size(), 1u) << "a reinstall of the same version records no change";

  // Against 1.0.0 this drops the on_sale hook and ui:page, changes the priority of on_void from 5
  // to 9 and adds the schedule permission, so one update covers rows that are removed, kept and
  // new.
  Manifest v2 = widget("2.0.0");
  v2.Hooks = {{.Event = "sale.voided", .Action = "on_void", .Priority = 9}};
  v2.Permissions = {"storage", "schedule"};
  ASSERT_TRUE(Persist(v2));
  EXPECT_EQ(Text("SELECT group_concat(action || ':' || priority || ':' || is_active, ' ') FROM plugin_hooks"),
            "on_void:9:0")
      << "the dropped hook is gone; the kept one keeps its active flag";
  // storage keeps the operator's grant, schedule is new and waits at 0, and the row of ui:page is
  // gone.
  EXPECT_EQ(Text("SELECT group_concat(permission || ':' || granted, ' ') FROM "
                 "(SELECT * FROM plugin_permissions ORDER BY permission)"),
            "schedule:0 storage:1");
  // The catalogue holds one row per version, so the row of 1.0.0 stays beside that of 2.0.0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_catalog"), 2);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1], (pluginreg::ChangeEvent{"plugin", "com.example.widget", "update", "1.0.0", "2.0.0"}));

  // A version change that would otherwise be an update event; the system trust is what keeps the
  // count at 2.
  ASSERT_TRUE(Persist(widget("3.0.0"), {.Trust = "system", .InstallInactive = true}));
  EXPECT_EQ(events_.size(), 2u) << "system writes record no change event";
  EXPECT_EQ(Count("SELECT is_active FROM plugins"), 0);
}

// Installs the widget, then tries a second plug-in with one thing wrong at a time and compares the
// registry's text before and after each attempt.
TEST_F(PersistManifestTest, EveryRefusalLeavesTheRegistryAsItWas) {
  ASSERT_TRUE(Persist(widget()));
  Manifest other = widget();
  other.ID = "com.example.other";
  // The widget already uses the key report, so the second plug-in gets a key of its own and a case
  // fails on the rule it names, not on a clash.
  other.Entries[0].Key = "other";
  // The revocation has an empty version, yet the case below is refused at 1.0.0: an empty version
  // covers the plug-in's releases whatever their number.
  Exec("INSERT INTO plugin_revoked_releases (manifest_id, version, reason, recorded_at) VALUES "
       "('com.example.revoked', '', 'bad', '2026-01-01T00:00:00Z')");
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string want;  // the start of the refusal
  };
  // An empty want accepts any message. The last case is there for its timing: the store refuses
  // the schedule once other rows have been written, so the registry stays unchanged only if the
  // transaction rolls back.
  std::vector<Case> cases = {
      {"runs in the cloud", [](Manifest& m) { m.Hosts = {"cloud"}; }, "plugin runs in the cloud, not on a till"},
      {"reserved id", [](Manifest& m) { m.ID = "com.corvane.tax-uk"; },
       "plugin id \"com.corvane.tax-uk\" is reserved for built-in plug-ins"},
      {"revoked release", [](Manifest& m) { m.ID = "com.example.revoked"; },
       "com.example.revoked v1.0.0: plugin release revoked by the marketplace (reason: bad)"},
      {"route already taken", [](Manifest& m) { m.Entries[0].Route = "/plugin/widget/report"; },
       "page entry route \"/plugin/widget/report\" is already provided by plugin com.example.widget"},
      {"core route", [](Manifest& m) { m.Entries[0].Route = "/api/x"; }, "page entry route \"/api/x\" is under"},
      {"unknown icon", [](Manifest& m) { m.Entries[0].IconName = "no-such-icon"; }, "page entry \"other\" declares"},
      {"schedule the store refuses after the first writes",
       [](Manifest& m) { m.Schedules = {{.Event = "tick", .EveryS = 5}}; }, ""},
  };
  // Until here other still holds the widget's route from the copy. With its own route set, only
  // the "route already taken" case, which puts the widget's route back, meets that rule.
  other.Entries[0].Route = "/plugin/other/page";
  for (const auto& c : cases) {
    std::string before = Registry();
    // Makes sure the snapshot really holds the widget's rows; two empty texts would compare equal
    // and prove nothing.
    ASSERT_NE(before.find("on_void"), std::string::npos) << before;
    // A fresh copy for each case, so the changes do not add up.
    Manifest m = other;
    c.change(m);
    auto st = Persist(m);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << st.error();
    EXPECT_EQ(Registry(), before) << c.name;
  }
  auto cloud = other;
  cloud.Hosts = {"cloud"};
  // The refusal must also be recognisable by its error value, not just by its text.
  EXPECT_TRUE(Is(Persist(cloud).error(), verify::ErrRunsInCloud));
  // The makers' own plug-ins come from the marketplace too; only a package
  // from anywhere else may not take their ids.
  Manifest first_party = other;
  // The same id that the table above saw refused. Its trust is "trusted", not "system", so it is
  // FromMarketplace that lets it in.
  first_party.ID = "com.corvane.tax-uk";
  ASSERT_TRUE(Persist(first_party, {.Trust = "trusted", .FromMarketplace = true}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugins WHERE id = 'com.corvane.tax-uk'"), 1);
}

// Checks the lookups on the compiled lock, then the parser's rules on small documents, and last
// the match of a module's bytes and path against a lock entry.
TEST(PluginLock, CompiledLockAndItsRules) {
  EXPECT_EQ(IDs(), (std::vector<std::string>{"com.corvane.payment-stripe", "com.corvane.payment-sumup",
                                             "com.corvane.tax-uk"}));
  // The country is trimmed and matched without regard to case, so " gb " finds the plug-in enabled
  // for GB.
  EXPECT_EQ(EnabledByDefaultFor(" gb ").value_or("-"), "com.corvane.tax-uk");
  EXPECT_FALSE(EnabledByDefaultFor("DE"));
  EXPECT_EQ(LockedVersion("com.corvane.payment-sumup").value_or("-"), "1.5.1");
  EXPECT_FALSE(LockedVersion("com.example.x"));
  EXPECT_FALSE(PinningEnabled()) << "the standard build pins nothing";

  std::string sha(64, 'a');
  // Extra fields go in after the standard ones, so a case overrides a field by naming it again;
  // the cases rely on the later of two equal keys winning. sha is captured by reference, so a
  // later change to it shows up in documents built afterwards.
  auto entry = [&](std::string fields) {
    return R"({"schema":1,"plugins":[{"id":"com.corvane.x","version":"1.0.0","repo":"corvane/cv-plugin-x",)"
           R"("release_tag":"v1.0.0","bundle_name":"x.tar.gz","bundle_sha256":")" +
           sha + R"(","manifest_sha256":")" + sha + R"(","wasm_sha256":")" + sha +
           R"(","wasm_path":"bin/plugin.wasm")" + fields + "}]}";
  };
  // Each document differs from the accepted one in a single point. The manifest and the module
  // have digest fields of their own and may not appear under files as well, and digests must be
  // lower-case hex: 64 times "A" is refused.
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"schema":2,"plugins":[]})", "bundled lock: unsupported schema 2"},
      {entry(""), "(ok)"},
      {entry(R"(,"release_tag":"1.0.0")"), "bundled lock: com.corvane.x: release_tag/bundle_name inconsistent"},
      {entry(R"(,"bundle_name":"dir/x.tar.gz")"), "bundled lock: com.corvane.x: release_tag/bundle_name inconsistent"},
      {entry(R"(,"wasm_path":"/bin/plugin.wasm")"), "bundled lock: com.corvane.x: bad wasm_path \"/bin/plugin.wasm\""},
      {entry(R"(,"wasm_path":"bin/../x.wasm")"), "bundled lock: com.corvane.x: bad wasm_path \"bin/../x.wasm\""},
      {entry(R"(,"files":{"manifest.json":")" + sha + "\"}"), "bundled lock: com.corvane.x: bad file \"manifest.json\""},
      {entry(R"(,"files":{"bin/plugin.wasm":")" + sha + "\"}"), "bundled lock: com.corvane.x: bad file \"bin/plugin.wasm\""},
      {entry(R"(,"files":{"a.json":")" + std::string(64, 'A') + "\"}"),
       "bundled lock: com.corvane.x: file a.json: not a lowercase sha256"},
      {entry(R"(,"enable_for_countries":["gb"])"),
       "bundled lock: com.corvane.x: enable_for_countries \"gb\" is not an upper-case ISO 3166-1 alpha-2 code"},
      {entry(R"(,"id":"com.example.x")"), "bundled lock: \"com.example.x\" is not a first-party plugin id"},
  };
  for (const auto& c : cases) {
    auto l = ParseLock(c.doc);
    EXPECT_EQ(l ? "(ok)" : l.error().message(), c.want) << c.doc;
  }
  std::string twice = entry("");
  // Copies the plug-in object, from the second opening brace up to the closing bracket of the
  // list, and inserts it again after a comma, giving a list of two equal entries.
  twice.insert(twice.rfind(']'), "," + twice.substr(twice.find('{', 2), twice.rfind(']') - twice.find('{', 2)));
  EXPECT_EQ(ParseLock(twice).error().message(), "bundled lock: com.corvane.x listed twice");

  std::string module = "module bytes";
  // From here on entry("") carries the real digest of module, so the four calls below differ only
  // in switch, path and bytes.
  sha = SHA256Hex(module);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(module.data()), module.size());
  // Windows separators are accepted too. The refusals that follow each change one thing: a folder
  // named 1.0.1 instead of 1.0.0, no bytes at all, and the first argument false although
  // everything else matches.
  EXPECT_TRUE(verifyWith(true, entry(""), "com.corvane.x", "1.0.0", "C:\\data\\plugins\\com.corvane.x\\1.0.0\\bin\\plugin.wasm", bytes));
  EXPECT_FALSE(verifyWith(true, entry(""), "com.corvane.x", "1.0.0", "/p/com.corvane.x/1.0.1/bin/plugin.wasm", bytes));
  EXPECT_FALSE(verifyWith(true, entry(""), "com.corvane.x", "1.0.0", "/p/com.corvane.x/1.0.0/bin/plugin.wasm", {}));
  EXPECT_FALSE(verifyWith(false, entry(""), "com.corvane.x", "1.0.0", "/p/com.corvane.x/1.0.0/bin/plugin.wasm", bytes));
}

class PluginGrants : public dbtest::StoreTest {
 protected:
  // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked failed but runs
  // on.
  void Declare(const Manifest& m) { ASSERT_TRUE(PersistManifest(ctx_, DB(), m, {})); }
  std::string Granted() {
    return Text("SELECT group_concat(permission, ' ') FROM (SELECT permission FROM plugin_permissions "
                "WHERE granted = 1 ORDER BY permission)");
  }
};

// Starts with no earlier rows, so only InstallHoldsBack decides. Of the eight declared permissions
// five wait for a manager: net:*, ai.tools.write:stock, ai.tool.provide, secret:write and
// http:lan. The other three are granted, with one audit row each.
TEST_F(PluginGrants, InstallGrantsAllButWhatNeedsAManager) {
  Manifest m = widget();
  m.Permissions = {"net:*", "ai.agent", "ai.send.sales", "ai.tools.write:stock", "ai.tool.provide", "storage",
                   "secret:write", "http:lan"};
  Declare(m);
  GrantDeclaredPermissions(ctx_, DB(), m, std::set<std::string>{});
  EXPECT_EQ(Granted(), "ai.agent ai.send.sales storage");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_granted'"), 3);

  Manifest no_agent = widget();
  no_agent.ID = "com.example.plain";
  // The widget's page route is taken by the plug-in declared above; keeping the entries would get
  // this manifest refused.
  no_agent.Entries.clear();
  no_agent.Permissions = {"ai.send.sales", "storage"};
  Declare(no_agent);
  GrantDeclaredPermissions(ctx_, DB(), no_agent, std::set<std::string>{"storage"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_permissions WHERE plugin_id = 'com.example.plain' AND granted = 1"), 0)
      << "ai.send without ai.agent waits, and an earlier row keeps its state";
  // A failed read must not count as "no earlier rows": that would grant storage again although its
  // row was there before.
  GrantDeclaredPermissions(ctx_, DB(), no_agent, Result<std::set<std::string>>(Fail(Error("read failed"))));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_permissions WHERE plugin_id = 'com.example.plain' AND granted = 1"), 0);
}

// A person's install grants only what they saw and allowed, and still none
// of what waits for a manager's own grant.
TEST_F(PluginGrants, APersonsInstallGrantsOnlyWhatTheyAllowed) {
  // Of the four declared, only storage passes both tests. net:api.example.com was allowed but
  // waits for a manager, devices:printer and customers:read were not allowed, and items:write was
  // allowed but never declared.
  Manifest m = widget();
  m.Permissions = {"storage", "devices:printer", "net:api.example.com", "customers:read"};
  Declare(m);
  const std::set<std::string> allowed = {"storage", "net:api.example.com", "items:write"};
  GrantDeclaredPermissions(ctx_, DB(), m, std::set<std::string>{}, "", &allowed);
  EXPECT_EQ(Granted(), "storage");
  // An empty set is not the same as no set: a null pointer sets no limit, while this one allows
  // nothing. The earlier names are empty again, so the set alone holds back devices:printer and
  // customers:read.
  const std::set<std::string> none;
  GrantDeclaredPermissions(ctx_, DB(), m, std::set<std::string>{}, "", &none);
  EXPECT_EQ(Granted(), "storage") << "allowing nothing grants nothing";
}

TEST_F(PluginGrants, GrantAndRevokeAreAuditedWithThePerson) {
  Exec("INSERT INTO users (id, username, display_name, role) VALUES ('u-1', 'ada', 'Ada', 'manager')");
  Declare(widget());
  ASSERT_TRUE(GrantPermission(ctx_, DB(), "com.example.widget", "storage", "u-1"));
  ASSERT_TRUE(RevokePermission(ctx_, DB(), "com.example.widget", "storage", "u-1"));
  EXPECT_EQ(Text("SELECT group_concat(action || ' ' || actor_id || ' ' || json_extract(data_json, '$.permission'), ', ') "
                 "FROM (SELECT * FROM audit_log WHERE action LIKE 'permission_%' ORDER BY rowid)"),
            "permission_granted u-1 storage, permission_revoked u-1 storage");
  // The widget never declared schedule, so there is no row to grant; the refused attempt must
  // leave the audit log at two rows.
  auto undeclared = GrantPermission(ctx_, DB(), "com.example.widget", "schedule", "u-1");
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'permission_%'"), 2) << "nothing audited";

  // storage was revoked above, so each check is a refusal, and first_refusal is true only for the
  // first one since the plug-in's refusals were last forgotten.
  auto once = [&] { return CheckPermissionAuditOnce(ctx_, DB(), "com.example.widget", "storage")->first_refusal; };
  EXPECT_TRUE(once());
  EXPECT_FALSE(once());
  ASSERT_TRUE(RevokePermission(ctx_, DB(), "com.example.widget", "ui:page", "u-1"));
  EXPECT_TRUE(once()) << "a grant or revoke of any permission forgets the plug-in's refusals";
}

}  // namespace
}  // namespace cv::plugins::manager
