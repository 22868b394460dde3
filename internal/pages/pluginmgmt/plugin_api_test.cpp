// The management API on the real server: who may call each route, what an
// additional till and a cross-site request get, and what each route changes.
#include "internal/pages/fake_deps_parts_test.h"
#include "internal/pages/pluginmgmt/plugin_api.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <functional>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/eventbus/bus.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/manager/versions.h"
#include "internal/plugins/market/catalog.h"
#include "internal/plugins/market/fake_market_test.h"
#include "internal/plugins/verify/testpkg.h"
#include "tests/support/files.h"

namespace cv::pages::pluginmgmt::apitest {
namespace {

namespace fs = std::filesystem;
using testing::Fields;

// Runs the plug-in management routes on a served router and checks each answer against what is
// left in the database, the plug-ins folder and the audit log. The fixture builds small signed
// packages, uploads them through the import route as a browser form would, and reads the registry
// back as one short string that tests compare. The routes get the fixture's config by pointer, so
// a test can change the signing key or the marketplace address while the server runs. Several
// tests are one continuous story in which a step starts from the state the previous one left, so
// their order matters.
class PluginAPI : public testing::PagesTest {
 protected:
  // The base set-up comes first because the settings store needs its database. The public key,
  // config pointer and settings must be in place before the routes are registered and served. The
  // public key belongs to signer_, so what Package() signs is accepted by the import.
  void SetUp() override {
    PagesTest::SetUp();
    paths::SetDataDir(data_.path());
    cfg_.Marketplace.PublicKey = signer_.PublicKeyHex();
    deps_.Cfg = &cfg_;
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerPluginAPI(router_, deps_, plugins_);
    Serve();
  }
  // The data folder is a process-wide setting, so it is put back to "./data" for whatever test
  // runs next; otherwise it would go on pointing into data_, which ends with this fixture.
  void TearDown() override {
    PagesTest::TearDown();
    paths::SetDataDir("./data");
  }
  // A signed package of the widget as a tar.gz file; its bytes.
  // change: what the test changes in the manifest before it is signed;
  // after: what it changes in the folder once signed.
  std::string Package(const std::string& version = "1.0.0",
                      const std::function<void(plugins::manifest::Manifest&)>& change = {},
                      const std::string& id = "com.example.widget",
                      const std::function<void(const std::string&)>& after = {}) {
    // The package is put together in a folder of its own for each call, so files of an earlier
    // package cannot end up under this one's signature.
    testsupport::TempDir stage{"stage"};
    // The version is part of the module's content, so packages of two versions differ in their
    // files and not just in their manifests.
    plugins::testpkg::WriteFile(stage.path(), "plugin.wasm", "module " + version);
    auto m = plugins::testpkg::MinimalManifest(id, version);
    m.Permissions = {"storage", "ui:page"};
    if (change) change(m);
    // Signing sits between the two hooks: what change does is covered by the signature, while what
    // after does to the folder is not, which is how a test gets a package that no longer matches
    // its signature.
    plugins::testpkg::WriteSigned(signer_, m, stage.path());
    if (after) after(stage.path());
    // Pack it as an export does: a version folder below a plug-ins folder.
    std::string base = data_ / "stage-base";
    fs::create_directories(base + "/" + id);
    // data_ lives for the whole test, so an earlier call with the same id and version has left its
    // folder here. It has to go first, because fs::copy without an overwrite option fails on files
    // that already exist.
    fs::remove_all(base + "/" + id + "/" + version);
    fs::copy(stage.path(), base + "/" + id + "/" + version, fs::copy_options::recursive);
    // Each call writes the same pkg.tar.gz, so the bytes are read back at once and the caller
    // keeps a copy that the next call does not touch. The check is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    auto r = plugins::manager::ExportPlugin(base, id, version, data_ / "pkg.tar.gz");
    EXPECT_TRUE(r);
    return testsupport::ReadFile(data_ / "pkg.tar.gz");
  }
  // Builds the form by hand: the trust level part comes first, then the file, then the closing
  // boundary with its two extra dashes. The trust part is sent even when trust is empty, and an
  // empty token sends no session cookie. The returned status is left for the caller to check.
  http::testing::CurlResult Upload(const std::string& token, const std::string& bytes, const std::string& file_name,
                                   const std::string& trust, std::vector<std::string> headers) {
    const std::string b = "cvboundary42";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"trust_level\"\r\n\r\n" + trust + "\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"plugin_file\"; filename=\"" + file_name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    headers.push_back("Content-Type: multipart/form-data; boundary=" + b);
    if (!token.empty()) headers.push_back(Cookie(token));
    return client_.Do("POST", URL("/api/plugins/import-from-file"), body, headers);
  }
  // The query must give one row with one text that is not null. Row() and Granted() wrap theirs in
  // coalesce for that reason, so "nothing there" arrives as "-" and not as a failed scan.
  std::string Text(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(fx_->db().QueryRow(ctx_, sql).Scan(out));
    return out;
  }
  // Gives version, trust level and active flag, such as "1.0.0 verified 1". The inner select names
  // no plug-in, so the result is only meaningful while at most one is installed.
  std::string Row() {
    return Text("SELECT coalesce((SELECT version || ' ' || trust_level || ' ' || is_active FROM plugins), '-')");
  }
  // group_concat over no rows yields null, which becomes "-". It promises no order of the names,
  // so an exact comparison is reliable for a single grant only.
  std::string Granted() {
    return Text("SELECT coalesce((SELECT group_concat(permission) FROM plugin_permissions WHERE granted = 1), '-')");
  }

  testsupport::TempDir data_{"pluginapi"};
  config::Config cfg_;
  plugins::testpkg::Signer signer_;
};

// Each case is called four times: by a cashier, by the manager from another site, by the manager
// on an additional till, and last by the manager on the main till. Only that last call may change
// anything.
TEST_F(PluginAPI, RoutesByCaller) {
  const std::string pkg = Package();
  const std::string origin = "Origin: " + Origin();
  ASSERT_EQ(Upload(manager_token_, pkg, "widget.tar.gz", "verified", {origin}).status, 200);
  // An import alone is not relied on to fill the version store: a copy of the installed folder is
  // stored here for the "versions" case, which expects 1.0.0 in its list.
  ASSERT_TRUE(plugins::manager::RollbackManager(fx_->db(), paths::Plugins())
                  .StoreVersion("com.example.widget", "1.0.0", paths::Plugins({"com.example.widget", "1.0.0"})));

  // An empty body matches any answer, as the export case needs for its binary content. The changes
  // flag counts for POST cases only, so the GET on the grant route can leave it at true.
  struct Case {
    std::string label, method, path;
    Fields form;
    int manager;            // the manager's status on the main till
    std::string body;       // what the manager's answer holds
    std::string row_after;  // the registry after it
    bool changes = true;    // refused on an additional till
  };
  // The cases share one installed plug-in and must stay in this order, since row_after is also the
  // next case's starting point. The trust case moves the row to "1.0.0 trusted 1", the refused
  // level after it must leave it there, disable makes it "1.0.0 trusted 0" and enable brings back
  // the 1. Uninstall comes last because the others need the plug-in. A new case has to carry the
  // row of its predecessor unless it changes it.
  const std::vector<Case> cases = {
      {"grant", "POST", "/api/plugins/permissions/grant", {{"plugin_id", "com.example.widget"}, {"permission", "storage"}},
       200, "Permission granted", "1.0.0 verified 1"},
      {"grant undeclared", "POST", "/api/plugins/permissions/grant",
       {{"plugin_id", "com.example.widget"}, {"permission", "secret:write"}}, 500, "Could not grant the permission.",
       "1.0.0 verified 1"},
      {"grant with a field missing", "POST", "/api/plugins/permissions/grant", {{"plugin_id", "com.example.widget"}}, 400,
       "missing required fields: plugin_id, permission", "1.0.0 verified 1"},
      {"grant by GET", "GET", "/api/plugins/permissions/grant", {}, 405, "method not allowed", "1.0.0 verified 1"},
      {"trust", "POST", "/api/plugins/trust", {{"plugin_id", "com.example.widget"}, {"trust_level", "trusted"}}, 200,
       "Trust level updated", "1.0.0 trusted 1"},
      {"unknown trust", "POST", "/api/plugins/trust", {{"plugin_id", "com.example.widget"}, {"trust_level", "system"}},
       500, "Could not update the trust level.", "1.0.0 trusted 1"},
      {"disable", "POST", "/api/plugins/com.example.widget/disable", {}, 200,
       R"({"data":{"message":"Plugin com.example.widget disabled"},"error":null})", "1.0.0 trusted 0"},
      {"enable", "POST", "/api/plugins/com.example.widget/enable", {}, 200,
       R"({"data":{"message":"Plugin com.example.widget enabled"},"error":null})", "1.0.0 trusted 1"},
      {"enable unknown id", "POST", "/api/plugins/com.example.none/enable", {}, 200, "Plugin com.example.none enabled",
       "1.0.0 trusted 1"},
      {"versions", "GET", "/api/plugins/com.example.widget/versions", {}, 200, R"("version":"1.0.0")",
       "1.0.0 trusted 1", false},
      {"versions of a bad id", "GET", "/api/plugins/..bad/versions", {}, 400, "invalid plugin id", "1.0.0 trusted 1",
       false},
      {"rollback to the installed version", "POST", "/api/plugins/com.example.widget/rollback", {}, 400,
       "Invalid request body", "1.0.0 trusted 1"},
      {"export", "GET", "/api/plugins/com.example.widget/export?version=1.0.0", {}, 200, "", "1.0.0 trusted 1", false},
      {"export of a missing version", "GET", "/api/plugins/com.example.widget/export?version=9.0.0", {}, 404,
       "export failed: plugin com.example.widget v9.0.0 not found on disk", "1.0.0 trusted 1", false},
      {"revoke", "POST", "/api/plugins/permissions/revoke", {{"plugin_id", "com.example.widget"}, {"permission", "storage"}},
       200, "Permission revoked", "1.0.0 trusted 1"},
      {"revoked is an operator's trust level", "POST", "/api/plugins/trust",
       {{"plugin_id", "com.example.widget"}, {"trust_level", "revoked"}}, 200, "Trust level updated", "1.0.0 revoked 1"},
      {"uninstall", "POST", "/api/plugins/com.example.widget/uninstall", {}, 200,
       "Plugin com.example.widget uninstalled", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto call = [&](const std::string& token, std::vector<std::string> headers) {
      if (c.method == "GET") return Get(c.path, token, headers);
      return PostForm(c.path, token, c.form, headers);
    };
    // Taken before the three calls that must not change anything and compared after them. Grants
    // are included because a grant or revoke that slipped through would not show in the plug-in
    // row.
    const std::string before = Row() + " " + Granted();
    auto cashier = call(cashier_token_, {origin});
    // A wrong method is answered before the permission is looked at, so even the cashier gets 405
    // for a GET on the grant route. In the other cases the cashier gets 403, and as the origin is
    // the till's own, the missing permission is the reason.
    EXPECT_EQ(cashier.status, c.path.ends_with("grant") && c.method == "GET" ? 405 : 403);
    // The session is a valid manager's, so a 403 here comes from the foreign origin alone. The
    // status is checked for POST only; for a GET just the unchanged state below counts.
    auto cross = call(manager_token_, {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"});
    if (c.method == "POST") { EXPECT_EQ(cross.status, 403); }
    // A non-empty main till address turns this till into an additional one for a single call. It
    // must be cleared again before the last call, which would otherwise get the 409 as well.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.example"));
    auto replica = call(manager_token_, {origin});
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", ""));
    // The additional till refuses before it looks at the input: the grant with a missing field
    // gives 400 on the main till but 409 here. Reading routes answer as they do on the main till.
    if (c.changes && c.method == "POST") {
      EXPECT_EQ(replica.status, 409);
      EXPECT_EQ(replica.body, "{\"data\":null,\"error\":\"plugins.manage.error.replica_use_primary\"}\n");
    } else {
      EXPECT_EQ(replica.status, c.manager);
    }
    EXPECT_EQ(Row() + " " + Granted(), before) << "refused calls change nothing";

    // The bus is shared by the whole process, so its generation has no fixed starting value and
    // can only be compared with a reading taken just before the call. Among the cases, only a
    // successful grant and a successful revoke reach the comparison.
    const uint64_t generation = eventbus::SharedBus().Generation();
    auto got = call(manager_token_, {origin});
    if (c.path.find("/permissions/") != std::string::npos && got.status == 200) {
      EXPECT_GT(eventbus::SharedBus().Generation(), generation) << "plug-ins see the new grants";
    }
    EXPECT_EQ(got.status, c.manager) << got.body;
    EXPECT_NE(got.body.find(c.body), std::string::npos) << got.body;
    EXPECT_EQ(Row(), c.row_after);
    if (c.label == "grant") { EXPECT_EQ(Granted(), "storage"); }
    if (c.label == "revoke") { EXPECT_EQ(Granted(), "-"); }
    if (c.label == "export") {
      EXPECT_EQ(got.Header("Content-Type"), "application/gzip");
      // A SHA-256 is 256 bits, which makes 64 hexadecimal digits.
      EXPECT_EQ(got.Header("X-CV-SHA256").size(), 64u);
      EXPECT_EQ(got.Header("Content-Disposition"), "attachment; filename=\"com.example.widget-1.0.0.tar.gz\"");
    }
  }
  // The plug-in's whole folder must be gone, not just the version folder. The single audit row
  // also shows that the three refused uninstall calls before the real one were not recorded as
  // uninstalls.
  EXPECT_FALSE(fs::exists(paths::Plugins({"com.example.widget"})));
  EXPECT_EQ(AuditRows("plugin_uninstall").size(), 1u);
  auto grants = AuditRows("permission_granted");
  ASSERT_EQ(grants.size(), 1u) << "the refused and the undeclared grants wrote nothing";
  EXPECT_EQ(grants[0].ActorID, manager_) << "a grant names the manager";
}

// Removing the tax plug-in the till installed on its own declines it, so it
// is not installed again by itself; removing any other plug-in does not.
TEST_F(PluginAPI, UninstallingTheAutomaticTaxPlugInDeclinesIt) {
  std::vector<std::string> declined;
  auto decline = std::make_shared<::cv::pages::testing::FakeTaxDecline>();
  decline->decline = [&](const Context&, std::string_view id) { declined.emplace_back(id); };
  // Set after the fixture has registered the routes, so they must pick up the plug-in services as
  // they are when the request comes in.
  plugins_.TaxDecline = decline;
  const std::string origin = "Origin: " + Origin();
  const std::string pkg = Package();
  for (const char* installed_for_nl : {"com.example.other", "com.example.widget"}) {
    SCOPED_TRACE(installed_for_nl);
    ASSERT_EQ(Upload(manager_token_, pkg, "w.tar.gz", "verified", {origin}).status, 200);
    // The doubled braces are fmt's way to write a literal one; the first pass stores
    // {"Market":"NL","State":"installed","PluginID":"com.example.other"}. The widget is
    // uninstalled in both passes, but only in the second does the stored id name it, so the final
    // list must hold it once.
    ASSERT_TRUE(deps_.Settings->Set(
        ctx_, "setup.tax_autoinstall.status",
        fmt::format(R"({{"Market":"NL","State":"installed","PluginID":"{}"}})", installed_for_nl)));
    EXPECT_EQ(PostForm("/api/plugins/com.example.widget/uninstall", manager_token_, {}, {origin}).status, 200);
  }
  EXPECT_EQ(declined, std::vector<std::string>{"com.example.widget"});
}

TEST_F(PluginAPI, ImportAnswers) {
  const std::string origin = "Origin: " + Origin();
  std::string pkg = Package();
  // Damaged where it says what it is: no gzip stream at all. (A byte changed
  // further in may still unpack, to files the signature then refuses.)
  std::string tampered = pkg;
  // A gzip stream starts with the bytes 1f 8b. The change turns 8b into d1, so the file is refused
  // as an archive before its content or signature can matter.
  tampered[1] ^= 0x5a;
  // The same intact bytes fail as "W.ZIP" and pass as "widget.tgz", so the file name takes part in
  // how a package is read. The good package comes last because the checks after the loop look at
  // what it installed, including that an empty trust level became "untrusted".
  struct Case {
    std::string label, bytes, name, trust;
    int status;
    std::string body;
  } cases[] = {
      {"revoked is no import level", pkg, "w.tar.gz", "revoked", 400, "invalid trust_level"},
      {"damaged package", tampered, "w.tar.gz", "untrusted", 400,
       "Import failed. Check that the file is a valid plugin bundle and try again."},
      {"tar.gz named as zip", pkg, "W.ZIP", "untrusted", 400,
       "Import failed. Check that the file is a valid plugin bundle and try again."},
      {"good package", pkg, "widget.tgz", "", 200,
       R"({"data":{"message":"Plugin Widget v1.0.0 imported successfully","plugin":"com.example.widget","version":"1.0.0","warnings":null},"error":null})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = Upload(manager_token_, c.bytes, c.name, c.trust, {origin});
    EXPECT_EQ(got.status, c.status);
    EXPECT_NE(got.body.find(c.body), std::string::npos) << got.body;
    std::vector<std::string> left;
    // The tmp folder itself must exist after every case, also after a refusal, because
    // directory_iterator throws when its folder is missing.
    for (auto& e : fs::directory_iterator(paths::Plugins({"tmp"}))) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "no upload or import folder stays";
  }
  EXPECT_EQ(Row(), "1.0.0 untrusted 1");
  EXPECT_EQ(Granted(), "-") << "an import grants nothing";

  // A body cut short before its closing boundary is refused whole.
  const std::string b = "cvboundary42";
  // Half the package and no closing boundary. The folder check after it makes sure that the part
  // already received does not stay on disk.
  auto cut = client_.Do("POST", URL("/api/plugins/import-from-file"),
                        "--" + b + "\r\nContent-Disposition: form-data; name=\"plugin_file\"; filename=\"w.tar.gz\"\r\n\r\n" +
                            pkg.substr(0, pkg.size() / 2),
                        {"Content-Type: multipart/form-data; boundary=" + b, Cookie(manager_token_), origin});
  EXPECT_EQ(cut.status, 400) << cut.body;
  EXPECT_TRUE(fs::is_empty(paths::Plugins({"tmp"}))) << "the cut upload left nothing";

  // The same bytes were imported a moment ago, so the refusal can only come from the key that is
  // now missing. The message has to say so and not blame the file.
  cfg_.Marketplace.PublicKey = "";
  auto nokey = Upload(manager_token_, pkg, "w.tar.gz", "", {origin});
  EXPECT_EQ(nokey.status, 400);
  EXPECT_NE(nokey.body.find("no marketplace signing key yet"), std::string::npos) << nokey.body;
}

// Imports the registry rules or the package checks refuse say why in the
// manager's language, naming what stands in the way; nothing is installed.
TEST_F(PluginAPI, ImportRefusalsSayWhy) {
  const std::string origin = "Origin: " + Origin();
  using M = plugins::manifest::Manifest;
  // The returned function holds its own copy of the config text, as it is called later, inside
  // Package(), when this helper's argument is gone.
  auto layout = [](std::string config) {
    return [config](M& m) { m.Entries.push_back({.Type = "layout", .Key = "shelf", .Label = "Shelf", .Config = config}); };
  };
  // This plug-in stays installed for the whole test. Its change to "/reports" and its signing hook
  // are what the first and third cases below run into; the other cases are refused for what their
  // own package holds.
  ASSERT_EQ(Upload(manager_token_,
                   Package("1.0.0",
                           [](M& m) {
                             m.Name = "First Signer";
                             m.Entries.push_back({.Type = "layout", .Key = "first", .Label = "First",
                                                  .Config = R"({"amendments":[{"key":"/reports","order":50}]})"});
                             m.Hooks.push_back({.Event = "fiscal.sign.ask", .Action = "sign"});
                           },
                           "com.example.first"),
                   "first.tar.gz", "", {origin})
                .status,
            200);
  struct Case {
    std::string label;
    std::string package;
    std::string want;  // the beginning of the answer
  } cases[] = {
      {"a layout another plug-in rearranges",
       Package("1.0.0", layout(R"({"amendments":[{"key":"/reports","order":10}]})")),
       "This plugin rearranges “\u2068/reports\u2069” in the menus, which the plugin \u2068com.example.first\u2069 "
       "already rearranges."},
      {"a destination the till keeps", Package("1.0.0", layout(R"({"amendments":[{"key":"/journal","hide":true}]})")),
       "This plugin tries to hide or rename “\u2068/journal\u2069”, which the till always keeps in place"},
      {"a second fiscal signer",
       Package("1.0.0", [](M& m) { m.Hooks.push_back({.Event = "fiscal.sign.ask", .Action = "sign"}); }),
       "\u2068First Signer\u2069 already takes care of this till's fiscal signing, and only one plugin can."},
      {"a button that raises the till's own event",
       Package("1.0.0",
               [](M& m) {
                 m.Entries.push_back({.Type = "button", .Key = "close-day", .Label = "Close", .TriggerEvent = "sale.completed"});
               }),
       "The button “\u2068close-day\u2069” of this plugin would raise \u2068sale.completed\u2069, which is not one of "
       "the plugin's own events"},
      {"a hide the navigation rail cannot undo",
       Package("1.0.0", layout(R"({"slot":"rail","amendments":[{"key":"/orders","hide":true}]})")),
       "This plugin hides “\u2068/orders\u2069” in the navigation rail, where the till has no way to show it again."},
      {"an icon the navigation rail does not draw",
       Package("1.0.0", layout(R"({"slot":"rail","amendments":[{"key":"/orders","icon":"scissors"}]})")),
       "This plugin gives “\u2068/orders\u2069” an icon in the navigation rail, which shows no icons."},
      {"a setting of a type the till does not know",
       Package("1.0.0", [](M& m) { m.Settings.push_back({.Key = "colour", .Type = "rainbow"}); }),
       "This plugin's settings are not valid, so it was not installed: \u2068manifest setting \"colour\" has invalid "
       "type \"rainbow\""},
      {"files changed after signing",
       Package("1.0.0", {}, "com.example.widget",
               [](const std::string& folder) { plugins::testpkg::WriteFile(folder, "plugin.wasm", "other module"); }),
       "This plugin bundle's signature does not match its contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The language is fixed because the expected beginnings are the English texts.
    auto got = Upload(manager_token_, c.package, "w.tar.gz", "", {origin, "Accept-Language: en"});
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_TRUE(got.body.starts_with(c.want)) << got.body;
    EXPECT_FALSE(fs::exists(paths::Plugins({"com.example.widget", "1.0.0"})));
  }
  // A version the marketplace withdrew says so, not that the import failed.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_revoked_releases (manifest_id, version, listing_id, reason, "
                                   "action, recorded_at) VALUES ('com.example.widget', '1.0.0', 'acme/widget', "
                                   "'unsafe', 'block', '2026-12-01T00:00:00Z')"));
  // An unchanged package that would otherwise be fit to import; the row just added for its id and
  // version is the one thing against it.
  auto withdrawn = Upload(manager_token_, Package(), "w.tar.gz", "", {origin, "Accept-Language: en"});
  EXPECT_EQ(withdrawn.status, 400) << withdrawn.body;
  EXPECT_TRUE(withdrawn.body.starts_with("The marketplace has withdrawn this plugin version")) << withdrawn.body;
  // The package uploaded next has the same id and version, so with this row left in place its
  // answer could be about the withdrawal and not about the fiscal signer.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM plugin_revoked_releases"));
  // Sends the second fiscal signer, cases[2], again, with the language chosen by the address and
  // not by a header. The form has no trust level part at all, which must not keep the request from
  // reaching the signer check.
  auto ar = [&] {
    const std::string b = "cvboundary42";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"plugin_file\"; filename=\"w.tar.gz\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" + cases[2].package + "\r\n--" + b + "--\r\n";
    return client_.Do("POST", URL("/api/plugins/import-from-file?lang=ar"), body,
                      {origin, Cookie(manager_token_), "Content-Type: multipart/form-data; boundary=" + b});
  }();
  EXPECT_EQ(ar.status, 400);
  EXPECT_NE(ar.body.find("تتولّى"), std::string::npos) << "in the manager's language: " << ar.body;
}

TEST_F(PluginAPI, RollbackToAStoredVersion) {
  const std::string origin = "Origin: " + Origin();
  ASSERT_EQ(Upload(manager_token_, Package("1.0.0"), "w.tar.gz", "", {origin}).status, 200);
  // The copy must be taken while 1.0.0 is the installed version, before 2.0.0 is uploaded; it is
  // what the rollback goes back to.
  ASSERT_TRUE(plugins::manager::RollbackManager(fx_->db(), paths::Plugins())
                  .StoreVersion("com.example.widget", "1.0.0", paths::Plugins({"com.example.widget", "1.0.0"})));
  ASSERT_EQ(Upload(manager_token_, Package("2.0.0"), "w.tar.gz", "", {origin}).status, 200);
  auto listed = nlohmann::json::parse(Get("/api/plugins/com.example.widget/versions", manager_token_).body);
  // Only the stored copy is listed. Version 2.0.0 is installed but was not stored, and 1.0.0 is
  // inactive because 2.0.0 has taken its place.
  ASSERT_EQ(listed["data"]["versions"].size(), 1u);
  EXPECT_EQ(listed["data"]["versions"][0]["version"], "1.0.0");
  EXPECT_EQ(listed["data"]["versions"][0]["is_active"], false);

  auto rollback = [&](const std::string& body) {
    return client_.Do("POST", URL("/api/plugins/com.example.widget/rollback"), body,
                      {Cookie(manager_token_), "Content-Type: application/json", origin});
  };
  auto back = rollback(R"({"version":"1.0.0"})");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, R"({"data":{"message":"Plugin rolled back to version 1.0.0","version":"1.0.0"},"error":null})"
                       "\n");
  EXPECT_EQ(Row(), "1.0.0 untrusted 1");

  // The row gives neither reason nor action, and the version must still count as revoked. It is
  // added after the rollback, so 2.0.0 is refused as a target while 1.0.0 is the active version.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_revoked_releases (manifest_id, version, recorded_at) "
                                   "VALUES ('com.example.widget', '2.0.0', '2026-01-01T00:00:00Z')"));
  auto refused = rollback(R"({"version":"2.0.0"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"data\":null,\"error\":\"plugins.manage.error.revoked\"}\n");
  // Three stages of reading the body: a valid object without a version, a version that would lead
  // out of the plug-in's folder if used in a path, and valid JSON that is not an object. These
  // come back as plain texts, unlike the revoked version above, which gets the JSON envelope.
  for (auto [body, want] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "version is required\n"}, {R"({"version":"../x"})", "invalid plugin id or version\n"},
           {"[1]", "Invalid request body\n"}}) {
    auto bad = rollback(body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, want) << body;
  }
  EXPECT_EQ(Row(), "1.0.0 untrusted 1");
}

// Turning the German tax plug-in on takes the catalogue's takeaway rates
// into its overrides; turning another plug-in on does not.
TEST_F(PluginAPI, EnablingTheGermanTaxPluginTakesTheTakeawayRates) {
  // The plug-in starts inactive and there is one tax code with a takeaway rate: 1900 basis points
  // are 19 %, 700 are 7 %.
  for (const char* sql :
       {"INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
        "api_version, published_at) VALUES ('com.corvane.tax-de', '1', 'DE', 'wasm', 'e', '', '', '', '1.0.0', '')",
        "INSERT INTO plugins (id, name, version, entrypoint, is_active) VALUES ('com.corvane.tax-de', 'DE', '1', 'e', 0)",
        "INSERT INTO tax_codes (id, name, rate_basis_points, is_active, takeaway_rate_basis_points) VALUES "
        "('t1', 'Food', 1900, 1, 700)"}) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
  }
  auto overrides = [&] {
    return Text("SELECT coalesce((SELECT value_json FROM plugin_settings WHERE plugin_id = 'com.corvane.tax-de' AND "
                "key = 'takeaway_rate_overrides'), '-')");
  };
  auto enable = [&](const std::string& id) {
    return client_.Do("POST", URL("/api/plugins/" + id + "/enable"), "", {Cookie(manager_token_), "Origin: " + Origin()});
  };
  // The unknown id is enabled first, while no override exists yet, so the "-" after it shows that
  // this call did not write any.
  ASSERT_EQ(enable("com.example.none").status, 200);
  EXPECT_EQ(overrides(), "-");
  auto on = enable("com.corvane.tax-de");
  ASSERT_EQ(on.status, 200) << on.body;
  // The value is encoded twice: decoding the stored JSON gives the text {"t1":700}, which has to
  // be parsed again to reach the rate.
  EXPECT_EQ(overrides(), R"("{\"t1\":700}")") << "the object's text, stored as a JSON string";
}

TEST_F(PluginAPI, UpdateCheckReadsTheCachedCatalogue) {
  EXPECT_EQ(Get("/api/plugins/check-updates", manager_token_).body, "Marketplace not configured\n");
  plugins::testmarket::FakeMarket market;
  cfg_.Marketplace.EndpointURL = market.Base();
  EXPECT_EQ(Get("/api/plugins/check-updates", cashier_token_).status, 403);
  // With no plug-in installed the answer is an empty list although no catalogue has been cached.
  // The same request fails with 500 further down, once there is a plug-in to compare.
  auto none = Get("/api/plugins/check-updates", manager_token_);
  EXPECT_EQ(none.body, "{\"data\":{\"count\":0,\"updates\":[]},\"error\":null}\n");

  ASSERT_EQ(Upload(manager_token_, Package(), "w.tar.gz", "", {"Origin: " + Origin()}).status, 200);
  // The catalogue entry below carries a listing id, a name and a developer but not the plug-in's
  // own id. The author is set to the same "acme" so that the entry can be matched to the installed
  // widget.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugins SET author = 'acme'"));
  auto cold = Get("/api/plugins/check-updates", manager_token_);
  EXPECT_EQ(cold.status, 500);
  EXPECT_EQ(cold.body, "Failed to check for updates: failed to get catalog: no catalog snapshot available\n");

  auto key = plugins::market::TillCatalogKey(cfg_.Locales.Locale);
  std::string arch = key.DeviceArch;
  // The architecture is part of a file name, where a slash would start a new folder; "linux/amd64"
  // becomes "linux+amd64". The name has to agree with the one the cache reads, or the snapshot is
  // not found.
  std::replace(arch.begin(), arch.end(), '/', '+');
  testsupport::WriteTextFile(
      paths::Plugins({"cache", "catalog-snapshot." + key.Locale + "." + arch + ".json"}),
      nlohmann::json{{"plugins", {{{"listing_id", "l1"}, {"name", "Widget"}, {"developer_id", "acme"},
                                   {"version", "1.1.0"}, {"artifact_hash", "sha256:ff"}}}},
                     {"fetched_at", "2020-01-01T00:00:00Z"}, {"locale", key.Locale}, {"device_arch", key.DeviceArch}}
          .dump());
  // 1.1.0 in the snapshot against the installed 1.0.0 gives one update, and the "sha256:" prefix
  // is dropped from the hash. The snapshot's old fetch date does not keep it from being used.
  auto got = Get("/api/plugins/check-updates", manager_token_);
  ASSERT_EQ(got.status, 200) << got.body;
  auto j = nlohmann::json::parse(got.body);
  EXPECT_EQ(j["data"]["count"], 1);
  EXPECT_EQ(j["data"]["updates"][0]["PluginID"], "com.example.widget");
  EXPECT_EQ(j["data"]["updates"][0]["AvailableVersion"], "1.1.0");
  EXPECT_EQ(j["data"]["updates"][0]["ArtifactHash"], "ff");
  // The count covers the whole test, so the failed check without a snapshot did not try to fetch
  // one either.
  EXPECT_EQ(market.CatalogRequests(), 0) << "the check never goes to the marketplace";
}

}  // namespace
}  // namespace cv::pages::pluginmgmt::apitest
