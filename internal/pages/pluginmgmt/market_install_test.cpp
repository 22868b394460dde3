// Installs, updates and kept store downloads through the management API on
// the real server, against the fake marketplace on 127.0.0.1: what each
// caller is answered, the install status record it leaves, and the terms
// a till without a cloud credential must accept first.
#include "internal/pages/pluginmgmt/market_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/l10n/translate.h"
#include "internal/pages/fake_plugins_test.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/logging/logger.h"
#include "internal/pages/pluginmgmt/plugin_api.h"
#include "internal/pages/pluginmgmt/plugin_sync.h"
#include "internal/pages/pluginmgmt/store_page.h"
#include "internal/syncstore/plugins_bundle.h"
#include "internal/paths/paths.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/market/fake_market_test.h"
#include "internal/plugins/verify/testpkg.h"
#include "tests/support/files.h"

namespace cv::pages::pluginmgmt::installtest {
namespace {

namespace fs = std::filesystem;
using testing::Fields;
// The manifest id that Offer signs and exports. The marketplace knows the same plug-in by its
// listing id "acme/widget", so requests name the listing, while folders, grants and update routes
// use this id.
constexpr std::string_view kWidget = "com.example.widget";

// Runs a real server over a temporary data directory, a fake marketplace and a signer whose public
// key the till is configured with. A test calls Offer to choose what the marketplace delivers
// next, makes a request, then reads the result back from the answer, the database (Status,
// Granted) and the plug-in folders. AcceptTerms is left out where the terms question itself is
// tested.
class MarketInstall : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The data directory is process-wide, and paths::Plugins in the checks resolves against it. It
    // is set before the routes are registered and served.
    paths::SetDataDir(data_.path());
    // PublicKey belongs to signer_, so the manifests Offer signs pass the till's signature check.
    // EndpointURL points each marketplace call at the fake one.
    cfg_.Marketplace = {.EndpointURL = market_.Base(), .StoreID = "store-1", .DeviceID = "till-1",
                        .PublicKey = signer_.PublicKeyHex(), .MerchantToken = "merchant", .ClientID = "client-1"};
    // deps_ keeps a pointer to the fixture's own cfg_. Cfg, Settings and Pm are filled in before
    // the two register calls below, which are handed deps_.
    deps_.Cfg = &cfg_;
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.Pm = pm_;
    registerPluginAPI(router_, deps_, plugins_);
    registerPluginStore(router_, deps_);
    Serve();
  }
  // Puts the process-wide data directory back, so that a later test does not inherit a path into
  // data_, which is removed with the fixture.
  void TearDown() override {
    PagesTest::TearDown();
    paths::SetDataDir("./data");
  }
  // Serves a signed release of the widget as the next download.
  void Offer(const std::string& version, const std::function<void(plugins::manifest::Manifest&)>& change = {}) {
    // Lives for this call alone: the finished package is read into the marketplace below before
    // the folder is removed.
    testsupport::TempDir stage{"stage"};
    std::string folder = stage / (std::string(kWidget) + "/" + version);
    // The module text carries the version, so the packages of two versions differ in content as
    // well as in manifest.
    plugins::testpkg::WriteFile(folder, "plugin.wasm", "module " + version);
    auto manifest = plugins::testpkg::MinimalManifest(std::string(kWidget), version);
    // Every release starts from these three permissions. The tests count on them: the first two
    // can be granted at once, while the network one is held back even when a person allows it.
    manifest.Permissions = {"storage", "devices:printer", "net:api.widget.example"};
    // Runs after the defaults and before signing, so a test can add to the three permissions or
    // replace any field and the signature still covers the result.
    if (change) change(manifest);
    auto m = plugins::testpkg::WriteSigned(signer_, manifest, folder);
    // Exports by kWidget, the folder's name, even when change gave the manifest another id. That
    // is how a test gets a properly signed package of a different plug-in.
    auto ex = plugins::manager::ExportPlugin(stage.path(), kWidget, version, stage / "pkg.tar.gz");
    // A fatal check in a helper ends the helper and not the test, and it needs the helper to
    // return void.
    ASSERT_TRUE(ex);
    // The path holds the version, so each release has its own address. It is registered as /b/...
    // and requested as /api/b/..., the form the token below hands out and the update test counts.
    market_.SetBundle("/b/" + version + ".tar.gz", testsupport::ReadFile(stage / "pkg.tar.gz"));
    // The token answer is bound to no listing or requested version: whatever the till asks for, it
    // gets this release. The pinned-install tests use this to deliver 1.3.0 to a till that asked
    // for 1.2.0.
    market_.SetToken({200, nlohmann::json{{"data",
                                           {{"token", "tk"}, {"bundle_url", "/api/b/" + version + ".tar.gz"},
                                            {"version", version}, {"checksum_sha256", ex->SHA256},
                                            {"signature", m.Signature}}}}
                               .dump()});
  }
  // The catalogue's one listing, the widget at a version naming these permissions.
  void ListWidget(const std::string& version, const std::vector<std::string>& permissions) {
    // The permissions here are the listing's claim and are independent of what Offer signs, so a
    // test can make the two disagree.
    nlohmann::json listing = {{"listing_id", "acme/widget"}, {"id", std::string(kWidget)}, {"name", "Widget"},
                              {"version", version},          {"trust_tier", "verified"},   {"permissions", permissions}};
    market_.SetPage("", {200, nlohmann::json{{"plugins", nlohmann::json::array({listing})}}.dump()});
  }
  // Records the acceptance directly in the database, as if given earlier, so that requests without
  // accept_terms are not answered 428.
  void AcceptTerms() {
    enroll::DBSettings s(fx_->db());
    ASSERT_TRUE(enroll::RecordTermsAcceptance(ctx_, s, "en"));
  }
  // Sends the session cookie with the server's own origin, as a page of the till would.
  http::testing::CurlResult PostJSON(const std::string& path, const std::string& token, const std::string& body) {
    return client_.Do("POST", URL(path), body,
                      {Cookie(token), "Origin: " + Origin(), "Content-Type: application/json"});
  }
  // The listing's install record as state|plugin id|version|message key|retryable, or "-" when
  // there is none. A refusal before any package was read gives
  // "failed|||plugins.install.error.not_found|0": id and version are empty. The coalesce calls
  // matter because joining a NULL with || would make the whole text NULL.
  std::string Status(const std::string& listing) {
    std::string out = "-";
    (void)fx_->db()
        .QueryRow(ctx_,
                  "SELECT state || '|' || coalesce(plugin_id, '') || '|' || coalesce(current_version, '') || '|' || "
                  "coalesce(message_key, '') || '|' || retryable FROM plugin_install_status WHERE listing_id = ?",
                  listing)
        .Scan(out);  // no row reads as "-"
    return out;
  }

  // The widget's granted permissions, in name order.
  std::string Granted() {
    // Sorted in the inner query and joined with spaces, for example "customers:read storage". With
    // nothing granted group_concat yields NULL, which coalesce turns into an empty text.
    std::string out;
    // A row it cannot read leaves the text empty, which the checks catch.
    (void)fx_->db()
        .QueryRow(ctx_, "SELECT coalesce(group_concat(permission, ' '), '') FROM (SELECT permission FROM "
                        "plugin_permissions WHERE plugin_id = ? AND granted = 1 ORDER BY permission)",
                  kWidget)
        .Scan(out);
    return out;
  }

  testsupport::TempDir data_{"marketinstall"};
  plugins::testmarket::FakeMarket market_;
  plugins::testpkg::Signer signer_;
  config::Config cfg_;
  // Stands in for the running plug-ins. Its installed list does not follow the database, so tests
  // set it by hand after an install when the next step must see the plug-in as running; reloads
  // counts the reload requests.
  std::shared_ptr<testing::FakePlugins> pm_ = std::make_shared<testing::FakePlugins>();
};

// The cases share one till and run in order. The refusals come first and must leave no record; the
// accepted install comes last, because it changes the state the others depend on.
TEST_F(MarketInstall, InstallRequestsAreAnsweredAndRecorded) {
  Offer("1.0.0");
  // token is "m" for the manager and "c" for the cashier. replica decides whether the till has a
  // main till for that case.
  struct Case {
    std::string label, token, body;
    bool replica = false;
    int status;
    std::string answer, record;  // record: the listing's status row afterwards
  } cases[] = {
      {"no body", "m", "", false, 400, R"({"data":null,"error":"plugins.install.error.invalid_request"})", "-"},
      {"not JSON", "m", "listing_id=x", false, 400, R"({"data":null,"error":"plugins.install.error.invalid_request"})", "-"},
      {"empty listing", "m", R"({"listing_id":" "})", false, 400,
       R"({"data":null,"error":"plugins.install.error.invalid_request"})", "-"},
      {"terms as text", "m", R"({"listing_id":"acme/widget","accept_terms":"true"})", false, 400,
       R"({"data":null,"error":"plugins.install.error.invalid_request"})", "-"},
      {"a cashier", "c", R"({"listing_id":"acme/widget"})", false, 403,
       R"({"data":null,"error":"plugins.install.error.forbidden"})", "-"},
      {"an additional till", "m", R"({"listing_id":"acme/widget"})", true, 409,
       R"({"data":null,"error":"plugins.install.error.replica_use_primary"})", "-"},
      {"terms not accepted", "m", R"({"listing_id":"acme/widget"})", false, 428,
       R"({"data":null,"error":"settings.enrol.terms_required"})", "-"},
      {"permissions not a list", "m", R"({"listing_id":"acme/widget","accept_terms":true,"confirm_permissions":"all"})",
       false, 400, R"({"data":null,"error":"plugins.install.error.invalid_request"})", "-"},
      {"terms accepted with the request", "m",
       R"({"listing_id":"acme/widget","accept_terms":true,"confirm_permissions":["storage","net:api.widget.example"]})",
       false, 200,
       R"({"data":{"message":"","message_key":"plugins.install.success","plugin_id":"com.example.widget","success":true},"error":null})",
       "active|com.example.widget|1.0.0||0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A main till's address makes this an additional till. It is written for every case, so the
    // one replica case does not leak into those after it.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", c.replica ? "https://main.example" : ""));
    auto res = PostJSON("/api/plugins/install-from-marketplace", c.token == "m" ? manager_token_ : cashier_token_, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer + "\n");
    EXPECT_EQ(Status("acme/widget"), c.record);
  }
  // Nine requests, one success, one reload: a refused install must not restart the running
  // plug-ins.
  EXPECT_EQ(pm_->reloads.load(), 1);
  EXPECT_TRUE(fs::exists(paths::Plugins({kWidget, "1.0.0", "plugin.wasm"})));
  std::string granted_by;
  // One row is enough to read: of the two permissions confirmed, storage was granted and the
  // network one was held back.
  ASSERT_TRUE(fx_->db()
                  .QueryRow(ctx_, "SELECT actor_id FROM audit_log WHERE action = 'permission_granted' AND entity_id = ?",
                            kWidget)
                  .Scan(granted_by));
  EXPECT_EQ(granted_by, manager_) << "the declared permissions are granted by the person who installed";
  EXPECT_EQ(Granted(), "storage") << "only what the person allowed, and never the network before its own grant";

  // Refused by the marketplace: answered 400 whatever its own status, recorded failed.
  market_.SetToken({404, R"({"error":{"code":"listing_not_found"}})"});
  // Sends no accept_terms and still gets past the terms question, because the acceptance given
  // with the last case above was remembered.
  auto res = PostJSON("/api/plugins/install-from-marketplace", manager_token_, R"({"listing_id":"acme/gone"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"data\":null,\"error\":\"plugins.install.error.not_found\"}\n");
  EXPECT_EQ(Status("acme/gone"), "failed|||plugins.install.error.not_found|0");
}

TEST_F(MarketInstall, AnUpdateSnapshotsTheOldVersionAndInstallsTheNewOne) {
  AcceptTerms();
  // Sends an empty body: no shown version, so the marketplace's current one is taken, and no list
  // of allowed permissions.
  auto update = [&](std::string_view id) {
    return client_.Do("POST", URL("/api/plugins/" + std::string(id) + "/update"), "",
                      {Cookie(manager_token_), "Origin: " + Origin()});
  };
  // Neither the fake manager nor the database knows the widget yet, so the answer is 404 before
  // any release is on offer.
  auto none = update(kWidget);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "Plugin not installed\n");

  Offer("1.0.0");
  // The body names no confirm_permissions, and the install then grants nothing. The last Granted
  // check in this test depends on it: storage and the printer stay ungranted through the update.
  ASSERT_EQ(PostJSON("/api/plugins/install-from-marketplace", manager_token_, R"({"listing_id":"acme/widget"})").status, 200);
  // The second plug-in has no install record and no catalogue entry, so no listing can be found
  // for it, as with one imported by hand.
  pm_->installed = {{std::string(kWidget), "Widget", "1.0.0", true}, {"com.example.local", "Local", "1.0.0", true}};
  auto local = update("com.example.local");
  EXPECT_EQ(local.status, 404);
  EXPECT_EQ(local.body, "Plugin has no marketplace listing (manually imported?)\n");

  Offer("1.1.0", [](plugins::manifest::Manifest& m) { m.Permissions.push_back("customers:read"); });
  // Confirms a permission but names no version, so the update downloads the marketplace's current
  // release, 1.1.0, without a prepare step.
  auto res = client_.Do("POST", URL("/api/plugins/" + std::string(kWidget) + "/update"),
                        R"({"confirm_permissions":["customers:read"]})",
                        {Cookie(manager_token_), "Origin: " + Origin(), "Content-Type: application/json"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"data":{"from_version":"1.0.0","message":"Plugin updated from 1.0.0 to 1.1.0","to_version":"1.1.0"},"error":null})"
            "\n");
  // The update rewrites the listing's one record: the version moves from 1.0.0 to 1.1.0 and the
  // message key stays empty.
  EXPECT_EQ(Status("acme/widget"), "active|com.example.widget|1.1.0||0");
  EXPECT_TRUE(fs::exists(paths::Plugins({kWidget, "versions", "1.0.0", "plugin.wasm"}))) << "the rollback snapshot";
  EXPECT_EQ(Granted(), "customers:read") << "the update grants what the new version asks and the person allowed";

  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.example"));
  auto replica = update(kWidget);
  EXPECT_EQ(replica.status, 409);
  EXPECT_EQ(replica.body, "{\"data\":null,\"error\":\"plugins.manage.error.replica_use_primary\"}\n");
}

// The person installing is asked about what the downloaded package itself
// declares, checked against its signature, not what the listing names: a
// listing that says "ui:page" for a package that asks three other things
// shows those three, marked as not in the listing, and the one held back.
TEST_F(MarketInstall, ConsentListsWhatTheVerifiedPackageAsks) {
  Offer("1.0.0");
  ListWidget("1.0.0", {"ui:page"});
  const std::string origin = "Origin: " + Origin();
  // The download comes first because the consent dialog reads the kept package. accept_terms is
  // "on", the value a browser sends for a ticked checkbox.
  ASSERT_EQ(PostForm("/api/plugins/store/download", manager_token_, {{"listing_id", "acme/widget"}, {"accept_terms", "on"}},
                     {origin})
                .status,
            200);
  // The slash of the listing id is sent as %2F so that it stays one path segment.
  auto page = Get("/plugins/store/acme%2Fwidget?lang=en", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  // Cut down to the dialog, because the rest of the page may name the listing's own permissions
  // and the checks below must not see those.
  const std::string consent = Between(page.body, "data-testid=\"store-consent\"", "</dialog>");
  ASSERT_FALSE(consent.empty()) << page.body;
  EXPECT_NE(consent.find("data-testid=\"store-consent-from-package\""), std::string::npos);
  std::vector<std::string> asked;
  // The second group is optional and matches only on a held permission. The pattern expects
  // data-held directly after data-permission, so a change in the attributes' order must be made
  // here too.
  static const std::regex li(R"re(<li data-permission="([^"]+)"( data-held)?>)re");
  for (auto it = std::sregex_iterator(consent.begin(), consent.end(), li); it != std::sregex_iterator(); ++it) {
    // Gives "storage" for a plain row and "net:api.widget.example held" for one held back, in the
    // order the page lists them.
    asked.push_back((*it)[1].str() + ((*it)[2].matched ? " held" : ""));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"storage", "devices:printer", "net:api.widget.example held"}));
  EXPECT_EQ(consent.find("ui:page"), std::string::npos) << "the package does not ask it";
  size_t unlisted = 0;
  // The ++at steps past the start of the hit just found; without it find would return the same
  // place for ever.
  for (size_t at = 0; (at = consent.find("data-testid=\"store-consent-unlisted\"", at)) != std::string::npos; ++at) {
    ++unlisted;
  }
  // All three, since the listing names ui:page alone.
  EXPECT_EQ(unlisted, 3u);
  EXPECT_NE(consent.find(R"(value="storage" checked data-consent-permission)"), std::string::npos)
      << "each may be left out: " << consent;
}

// An update from the plug-ins page asks about what the new version's
// downloaded package declares, checked as an install checks it, not what
// the listing names: what the installed version had keeps its grant, a new
// one the listing never names is marked, and the person may leave any new
// one out. The update then installs that very package, even when the
// marketplace has moved on meanwhile, and a package that went away since is
// refused rather than replaced by another.
TEST_F(MarketInstall, AnUpdateAsksWhatItsVerifiedPackageDeclaresAndInstallsThatPackage) {
  AcceptTerms();
  // Names storage and customers:read. Whatever else the packages declare (the printer, the
  // network, ui:page) must therefore show up as unlisted.
  ListWidget("1.1.0", {"storage", "customers:read"});
  Offer("1.0.0");
  // Confirms storage alone, so 1.0.0 runs with the printer and network permissions asked for but
  // not granted. The prepare answer must tell these apart from the granted one.
  ASSERT_EQ(PostJSON("/api/plugins/install-from-marketplace", manager_token_,
                     R"({"listing_id":"acme/widget","confirm_permissions":["storage"]})")
                .status,
            200);
  ASSERT_EQ(Granted(), "storage");
  pm_->installed = {{std::string(kWidget), "Widget", "1.0.0", true}};
  // 1.1.0 asks the three usual permissions and two new ones, of which the listing names
  // customers:read and not ui:page.
  Offer("1.1.0", [](plugins::manifest::Manifest& m) {
    m.Permissions.push_back("customers:read");
    m.Permissions.push_back("ui:page");
  });
  const std::string base = "/api/plugins/" + std::string(kWidget) + "/update";
  // Counts how often a version's package was fetched, which shows whether a kept package was used
  // or another download made.
  auto bundles = [&](const std::string& version) {
    int n = 0;
    for (const auto& r : market_.Requests()) n += r.path == "/api/b/" + version + ".tar.gz";
    return n;
  };

  nlohmann::json asked;
  for (int look = 0; look < 2; ++look) {
    auto prepared = PostJSON(base + "/prepare?lang=en", manager_token_, "");
    ASSERT_EQ(prepared.status, 200) << prepared.body;
    asked = nlohmann::json::parse(prepared.body)["data"];
  }
  EXPECT_EQ(bundles("1.1.0"), 1) << "a second look reads the package kept from the first";
  EXPECT_EQ(asked["version"], "1.1.0");
  EXPECT_EQ(asked["from_version"], "1.0.0");
  std::vector<std::string> rows;
  for (const auto& a : asked["permissions"]) {
    // kept means the installed version already asked for it, granted or not: the printer reads
    // "kept" and storage "kept granted". Anything the installed version did not ask for is new.
    std::string row = a["name"].get<std::string>() + (a["kept"] ? (a["granted"] ? " kept granted" : " kept") : " new");
    if (a["unlisted"]) row += " unlisted";
    if (a["held"]) row += " held";
    EXPECT_FALSE(a["desc"].get<std::string>().empty()) << row;
    rows.push_back(row);
  }
  // Follows the manifest's order: the three usual permissions, then the two that were pushed on.
  EXPECT_EQ(rows, (std::vector<std::string>{"storage kept granted", "devices:printer kept unlisted",
                                            "net:api.widget.example kept unlisted held", "customers:read new",
                                            "ui:page new unlisted"}));

  // The marketplace moves on; the person allowed what they saw, but ui:page.
  Offer("1.2.0");
  // The version ties the request to the package prepared above. The marketplace now answers 1.2.0,
  // so an update that downloaded again would install something the person had not seen.
  auto res = PostJSON(base, manager_token_, R"({"version":"1.1.0","confirm_permissions":["customers:read"]})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(nlohmann::json::parse(res.body)["data"]["to_version"], "1.1.0");
  EXPECT_EQ(bundles("1.2.0"), 0) << "the package shown, not whatever the marketplace has now";
  EXPECT_TRUE(fs::exists(paths::Plugins({kWidget, "1.1.0", "plugin.wasm"})));
  EXPECT_EQ(Granted(), "customers:read storage") << "earlier decisions stand; only what was allowed is new";
  EXPECT_EQ(Status("acme/widget"), "active|com.example.widget|1.1.0||0");

  // Brings the fake manager in line with the update, so the next requests start from 1.1.0.
  pm_->installed = {{std::string(kWidget), "Widget", "1.1.0", true}};
  // No package of 1.3.0 was ever prepared. The answer is a conflict, although the marketplace
  // could deliver 1.2.0 at this moment.
  auto gone = PostJSON(base + "?lang=en", manager_token_, R"({"version":"1.3.0","confirm_permissions":[]})");
  EXPECT_EQ(gone.status, 409) << gone.body;
  EXPECT_EQ(TrimSpace(gone.body), l10n::T("en", "plugins.manage.update_changed").str());
  EXPECT_EQ(bundles("1.2.0"), 0) << "nothing else is fetched in its place";
  // A version that is not text is a malformed request, answered 400 and not read as if no version
  // had been named.
  EXPECT_EQ(PostJSON(base, manager_token_, R"({"version":7})").status, 400);

  // A package the listing sends for another plug-in is no update of this one.
  Offer("1.4.0", [](plugins::manifest::Manifest& m) { m.ID = "com.example.other"; });
  auto other = PostJSON(base + "/prepare?lang=en", manager_token_, "");
  EXPECT_EQ(other.status, 502) << other.body;
  EXPECT_EQ(nlohmann::json::parse(other.body)["error"], l10n::T("en", "plugins.manage.update_wrong_package").str());
  // Going straight to the update with that version is refused in the same way, so the check does
  // not depend on the person heeding the prepare answer.
  auto forced = PostJSON(base, manager_token_, R"({"version":"1.4.0","confirm_permissions":[]})");
  EXPECT_EQ(forced.status, 502) << forced.body;
  EXPECT_FALSE(fs::exists(paths::Plugins({"com.example.other"}))) << "nothing of it is installed";
  // The failed attempts leave the record of the running version as it was, without a message key.
  EXPECT_EQ(Status("acme/widget"), "active|com.example.widget|1.1.0||0");
}

TEST_F(MarketInstall, StoreDownloadsAreKeptInstalledAndDeleted) {
  Offer("1.0.0");
  const std::string origin = "Origin: " + Origin();
  // The store routes take form fields, unlike the JSON install route. A permission field names one
  // permission the person allowed.
  auto post = [&](const std::string& action, Fields f) {
    return PostForm("/api/plugins/store/" + action, manager_token_, f, {origin});
  };
  auto terms = post("download", {{"listing_id", "acme/widget"}});
  EXPECT_EQ(terms.status, 428);
  EXPECT_EQ(terms.body, "{\"data\":null,\"error\":\"settings.enrol.terms_required\"}\n");
  auto down = post("download", {{"listing_id", "acme/widget"}, {"accept_terms", "on"}});
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "{\"data\":{\"message\":\"downloaded v1.0.0\"},\"error\":null}\n");
  // The listing's slash becomes a dash in the file name, so the package lies directly in the
  // downloads folder.
  EXPECT_TRUE(fs::exists(paths::Plugins({"downloads", "acme-widget.tar.gz"})));

  auto inst = post("install", {{"listing_id", "acme/widget"}, {"permission", "devices:printer"}});
  EXPECT_EQ(inst.status, 200);
  EXPECT_EQ(Granted(), "devices:printer") << "the person allowed the printer alone";
  EXPECT_EQ(inst.body, "{\"data\":{\"message\":\"installed Widget v1.0.0\"},\"error\":null}\n");
  EXPECT_EQ(Status("acme/widget"), "active|com.example.widget|1.0.0||0");
  // A successful install uses up the kept package, so installing again needs a new download.
  EXPECT_FALSE(fs::exists(paths::Plugins({"downloads", "acme-widget.tar.gz"})));

  // A failed reinstall of a plug-in that still runs leaves it shown installed.
  pm_->installed = {{std::string(kWidget), "Widget", "1.0.0", true}};
  // The kept package went with the first install, so there is nothing left to install from and the
  // request fails.
  auto again = post("install", {{"listing_id", "acme/widget"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "{\"data\":null,\"error\":\"plugins.install.error.retryable\"}\n");
  EXPECT_EQ(Status("acme/widget"), "active|com.example.widget|1.0.0||0");

  // A download damaged on the way says so, and that trying again may help.
  market_.SetBundle("/b/1.0.0.tar.gz", "not the package");
  // Another listing gets the same token answer, whose checksum is that of the real package. The
  // bytes served no longer match it.
  auto bad = post("download", {{"listing_id", "acme/other"}});
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body, "{\"data\":null,\"error\":\"plugins.install.error.checksum\"}\n");

  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.example"));
  EXPECT_EQ(post("download", {{"listing_id", ""}}).status, 409) << "an additional till is refused before the listing";
  // The package was already removed by the install above, and deleting it again still answers 200.
  auto del = post("delete-download", {{"listing_id", "acme/widget"}});
  EXPECT_EQ(del.status, 200) << "deleting a download works on an additional till";
  EXPECT_EQ(del.body, "{\"data\":{\"message\":\"download deleted\"},\"error\":null}\n");
  EXPECT_EQ(post("delete-download", {{"listing_id", " "}}).status, 400);
}

// Calls the cloud's entry directly, with no session and without AcceptTerms: this road asks no
// terms question.
TEST_F(MarketInstall, TheCloudsInstallGoesTheSameWay) {
  auto install = [&](const Context& c, const std::string& listing) {
    return cloudInstallPlugin(c, deps_, plugins_, listing);
  };
  market_.SetToken({404, R"({"error":{"code":"listing_not_found"}})"});
  auto gone = install(ctx_, "acme/gone");
  ASSERT_FALSE(gone);
  // The message key comes first, then a colon and the details, so a caller can split off the key.
  EXPECT_TRUE(gone.error().message().starts_with("plugins.install.error.not_found: ")) << gone.error();
  EXPECT_EQ(Status("acme/gone"), "failed|||plugins.install.error.not_found|0");

  Offer("1.0.0");
  auto r = install(ctx_, "acme/widget");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "installed com.example.widget v1.0.0");
  EXPECT_EQ(Status("acme/widget"), "active|com.example.widget|1.0.0||0");
  // The refused install of acme/gone caused no reload; this one is the widget's.
  EXPECT_EQ(pm_->reloads.load(), 1);
  auto gone_again = client_.Do("POST", URL("/api/plugins/com.example.widget/uninstall"), "",
                               {Cookie(manager_token_), "Origin: " + Origin()});
  EXPECT_EQ(gone_again.status, 200) << gone_again.body;
  EXPECT_EQ(Status("acme/widget"), "-") << "an uninstalled plug-in's listing has no install state";

  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.example"));
  // The rule for additional tills holds for the cloud as well: the plug-in must be installed on
  // the main till.
  EXPECT_FALSE(install(ctx_, "acme/widget"));
}

// The base plug-ins and the update scheduler install through the same road
// as the install route: the status record, the version asked for, the reload.
TEST_F(MarketInstall, TheBackgroundInstallsGoTheSameWay) {
  // The object is given references to deps_ and plugins_ and is then stored in plugins_, so both
  // must stay in place while it is used. The fixture's members do.
  plugins_.Plugins = NewPluginInstalls(deps_, plugins_);
  ASSERT_TRUE(plugins_.Plugins);
  market_.SetToken({404, R"({"error":{"code":"listing_not_found"}})"});
  auto gone = plugins_.Plugins->Install(ctx_, "acme/gone", "1.0.0", {});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.message_key, "plugins.install.error.not_found");
  EXPECT_EQ(Status("acme/gone"), "failed|||plugins.install.error.not_found|0");

  Offer("1.0.0");
  auto got = plugins_.Plugins->Install(ctx_, "acme/widget", "1.0.0", {});
  ASSERT_TRUE(got.ok) << got.message_key << ": " << got.message;
  EXPECT_EQ(got.plugin_id, kWidget);
  EXPECT_EQ(Status("acme/widget"), "active|com.example.widget|1.0.0||0");
  // The fake answers with its one release whatever is asked, so a right result does not prove that
  // the version was sent. The recorded request bodies do.
  bool asked_version = false;
  for (const auto& seen : market_.Requests()) {
    if (seen.method == "POST" && seen.body.find(R"("version":"1.0.0")") != std::string::npos) asked_version = true;
  }
  EXPECT_TRUE(asked_version) << "the token is asked for the version the caller named";
  EXPECT_EQ(pm_->reloads.load(), 1);
  EXPECT_EQ(Granted(), "devices:printer storage")
      << "an install the till makes on its own grants by the rules: all but the network";

  pm_->installed = {{std::string(kWidget), "Widget", "1.0.0", true}};
  Offer("1.1.0", [](plugins::manifest::Manifest& m) { m.Permissions.push_back("customers:read"); });
  // No person is behind this update, so customers:read, new in 1.1.0, must stay ungranted while
  // the older grants remain.
  auto st = plugins_.Plugins->ApplyUpdate(ctx_, kWidget);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(Status("acme/widget"), "active|com.example.widget|1.1.0||0");
  EXPECT_EQ(pm_->reloads.load(), 2);
  EXPECT_EQ(Granted(), "devices:printer storage")
      << "an update nobody confirmed keeps what was granted and leaves a new permission for a manager";

  market_.SetToken({404, R"({"error":{"code":"listing_not_found"}})"});
  // The record keeps state and version of what runs and adds the reason: "active", "1.1.0" and the
  // message key side by side.
  EXPECT_FALSE(plugins_.Plugins->Install(ctx_, "acme/widget", "1.2.0", {}).ok);
  EXPECT_EQ(Status("acme/widget"), "active|com.example.widget|1.1.0|plugins.install.error.not_found|0")
      << "a failed install of a running plug-in leaves it shown running, with why the new one failed";
}

// The caller's check sees the unpacked package before anything is written,
// and its refusal comes back as the caller's own error.
TEST_F(MarketInstall, ACallersCheckRefusesBeforeAnythingIsWritten) {
  // The check receives the manifest and the folder the package was unpacked to, then refuses.
  // Neither a plug-in folder nor a row in plugins may be left after that.
  plugins_.Plugins = NewPluginInstalls(deps_, plugins_);
  const Error refused("refused by the test");
  std::string seen;
  Offer("1.0.0");
  auto out = plugins_.Plugins->Install(
      ctx_, "acme/widget", "1.0.0",
      [&](const Context&, const plugins::manifest::Manifest& m, const std::string& folder) -> cv::Status {
        // Looks for the module in the folder it was given, which proves that the package was
        // unpacked before the check ran.
        seen = m.ID + "@" + m.Version + (fs::exists(fs::path(folder) / "plugin.wasm") ? " with its module" : "");
        // Wrapped on purpose: Is below must still find the caller's error inside, so the install
        // may add context but not replace the error with a text.
        return Fail(Wrap(refused, "check"));
      });
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(seen, "com.example.widget@1.0.0 with its module");
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(Is(*out.err, refused)) << out.err->message();
  EXPECT_FALSE(fs::exists(paths::Plugins({std::string(kWidget), "1.0.0"})));
  int64_t rows = -1;
  ASSERT_TRUE(fx_->db().QueryRow(ctx_, "SELECT count(*) FROM plugins").Scan(rows));
  EXPECT_EQ(rows, 0);
}

// A pinned install that the marketplace answers with another version puts
// the till back on what it ran, or leaves nothing when it ran nothing.
TEST_F(MarketInstall, APinnedInstallOfAnotherVersionGoesBack) {
  plugins_.Plugins = NewPluginInstalls(deps_, plugins_);
  // Reads the database, which holds the version the till is really on; "-" means no row.
  auto version = [&] {
    std::string v = "-";
    // A row it cannot read leaves the value as set, which the check after it catches.
    (void)fx_->db().QueryRow(ctx_, "SELECT version FROM plugins WHERE id = ?", kWidget).Scan(v);
    return v;
  };
  Offer("1.3.0");
  // Asks for 1.2.0 while 1.3.0 is on offer. The package is genuine, so only comparing its version
  // with the requested one can refuse it.
  auto fresh = plugins_.Plugins->Install(ctx_, "acme/widget", "1.2.0", {});
  EXPECT_FALSE(fresh.ok);
  EXPECT_EQ(fresh.message_key, "plugins.install.error.version_mismatch");
  EXPECT_EQ(fresh.message, "installed version 1.3.0 does not match requested version 1.2.0");
  EXPECT_EQ(version(), "-") << "nothing ran before, so nothing stays";
  EXPECT_FALSE(fs::exists(paths::Plugins({kWidget})));
  // The package was read, so its plug-in id is recorded, but no version, since nothing stayed
  // installed. The last field is 1: a later try may find the right version.
  EXPECT_EQ(Status("acme/widget"), "failed|com.example.widget||plugins.install.error.version_mismatch|1");

  Offer("1.1.0");
  ASSERT_TRUE(plugins_.Plugins->Install(ctx_, "acme/widget", "1.1.0", {}).ok);
  Offer("1.3.0");
  // The same mismatch with 1.1.0 running: the till must come back to 1.1.0, in the database and on
  // disk.
  auto other = plugins_.Plugins->Install(ctx_, "acme/widget", "1.2.0", {});
  EXPECT_EQ(other.message_key, "plugins.install.error.version_mismatch");
  EXPECT_EQ(version(), "1.1.0");
  EXPECT_TRUE(fs::exists(paths::Plugins({kWidget, "1.1.0", "plugin.wasm"})));
  EXPECT_FALSE(fs::exists(paths::Plugins({kWidget, "1.3.0"}))) << "the mismatched files are gone";
  // Compared with the first mismatch the state is active and the version 1.1.0, because the old
  // plug-in still runs; the key tells why the new one did not come.
  EXPECT_EQ(Status("acme/widget"), "active|com.example.widget|1.1.0|plugins.install.error.version_mismatch|1");

  Offer("1.2.0");
  ASSERT_TRUE(plugins_.Plugins->Install(ctx_, "acme/widget", "1.2.0", {}).ok);
  EXPECT_EQ(version(), "1.2.0");
  // A success clears the message key and the retryable mark that the mismatch left.
  EXPECT_EQ(Status("acme/widget"), "active|com.example.widget|1.2.0||0");
  EXPECT_TRUE(fs::exists(paths::Plugins({kWidget, "versions", "1.1.0", "plugin.wasm"}))) << "the snapshot taken first";
}

// An additional till follows the main till's set: installs, upgrades,
// switches off and on (refusals raising a problem), and uninstalls.
TEST_F(MarketInstall, AnAdditionalTillFollowsTheMainTillsPlugIns) {
  // Problems are kept for the whole process, so those raised by earlier tests would upset the
  // counts below.
  logging::ResetProblemsForTest();
  plugins_.Plugins = NewPluginInstalls(deps_, plugins_);
  // One row of the main till's set: the widget at a version, switched on or off. An absent value
  // leaves the state unsaid.
  auto row = [](std::string version, std::optional<bool> on) {
    return syncstore::PluginSyncRow{"acme/widget", std::string(kWidget), "Widget", std::move(version), on};
  };
  // Stands for one sync pass with the whole set. True means this till now matches it; a plug-in
  // missing from rows is one the main till no longer has.
  auto follow = [&](std::vector<syncstore::PluginSyncRow> rows) {
    return plugins_.Plugins->FollowPluginSet(ctx_, rows);
  };
  // Version and switch as the database has them, for example "1.2.5 off", or "-" when the plug-in
  // is not installed.
  auto local = [&] {
    std::string v = "-";
    int64_t on = 0;
    // A row it cannot read leaves the value as set, which the check after it catches.
    (void)fx_->db().QueryRow(ctx_, "SELECT version, is_active FROM plugins WHERE id = ?", kWidget).Scan(v, on);
    return v == "-" ? v : v + (on ? " on" : " off");
  };
  // A failed install and a refused switch are separate problems of one listing, each raised and
  // ended on its own.
  const std::string install_key = "plugin_sync.install:acme/widget", state_key = "plugin_sync.state:acme/widget";

  Offer("1.1.0");
  EXPECT_TRUE(follow({row("1.1.0", true), {"", "com.corvane.builtin", "Core", "1.0.0", std::nullopt}}));
  EXPECT_EQ(local(), "1.1.0 on");
  Offer("1.2.0");
  EXPECT_TRUE(follow({row("1.2.0", true)}));
  EXPECT_EQ(local(), "1.2.0 on");

  Offer("1.3.0");  // the marketplace answers another version than the main till runs
  // Two passes fail alike: 1.3.0 is delivered for 1.2.5, and the till goes back to 1.2.0 each
  // time. The second pass is there to show that the problem is not raised again.
  EXPECT_FALSE(follow({row("1.2.5", true)}));
  EXPECT_FALSE(follow({row("1.2.5", true)}));
  EXPECT_EQ(local(), "1.2.0 on");
  EXPECT_TRUE(logging::HasOpenProblem(install_key));
  int warned = 0;
  for (const auto& p : logging::Recent()) warned += p.Key == install_key;
  EXPECT_EQ(warned, 1) << "a failing listing is raised once";
  Offer("1.2.5");
  // The wanted version arrives, and the success itself ends the open problem.
  EXPECT_TRUE(follow({row("1.2.5", true)}));
  EXPECT_FALSE(logging::HasOpenProblem(install_key));
  Offer("1.2.4");
  EXPECT_TRUE(follow({row("1.2.4", true)})) << "a newer version here goes back to the main till's";
  EXPECT_EQ(local(), "1.2.4 on");
  // Returns to 1.2.5, the version the switching and withdrawal steps below work with.
  Offer("1.2.5");
  EXPECT_TRUE(follow({row("1.2.5", true)}));

  // The version is unchanged, so this pass differs from the last in the switch alone.
  EXPECT_TRUE(follow({row("1.2.5", false)}));
  EXPECT_EQ(local(), "1.2.5 off");
  // Marks the release as withdrawn directly in the database, while the plug-in is off. Switching
  // it on is then refused.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_revoked_releases (manifest_id, version, recorded_at) "
                                   "VALUES ('com.example.widget', '1.2.5', 'now')"));
  EXPECT_FALSE(follow({row("1.2.5", true)})) << "a withdrawn release stays off";
  EXPECT_EQ(local(), "1.2.5 off");
  EXPECT_TRUE(logging::HasOpenProblem(state_key));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM plugin_revoked_releases"));
  // With the mark gone the same set succeeds, and this ends the state problem without any other
  // step.
  EXPECT_TRUE(follow({row("1.2.5", true)}));
  EXPECT_EQ(local(), "1.2.5 on");
  EXPECT_FALSE(logging::HasOpenProblem(state_key));

  // The version already matches the main till's, so comparing versions alone would leave the
  // plug-in as it is. The broken state is what makes this pass fetch it again.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE plugins SET install_state = 'broken' WHERE id = 'com.example.widget'"));
  EXPECT_TRUE(follow({row("1.2.5", true)})) << "a broken plug-in is fetched again";
  EXPECT_FALSE(logging::HasOpenProblem("plugin_sync.broken:acme/widget"));
  EXPECT_EQ(local(), "1.2.5 on");

  // An empty set is a real answer, not a missing one: the main till has no plug-ins, so the widget
  // goes with its folder and its install record.
  EXPECT_TRUE(follow({}));
  EXPECT_EQ(local(), "-") << "what the main till dropped is uninstalled";
  EXPECT_EQ(Status("acme/widget"), "-");
  EXPECT_FALSE(fs::exists(paths::Plugins({kWidget})));

  market_.SetToken({404, R"({"error":{"code":"listing_not_found"}})"});
  // Nothing is installed at this point, so the problem raised here belongs to a listing this till
  // never got.
  EXPECT_FALSE(follow({row("2.0.0", true)}));
  EXPECT_TRUE(logging::HasOpenProblem(install_key));
  EXPECT_TRUE(follow({})) << "the main till dropping it ends the problem";
  EXPECT_FALSE(logging::HasOpenProblem(install_key));

  // A sales channel runs in the cloud: nothing to follow here, and no reason
  // to hold back recording the set.
  Offer("3.0.0", [](plugins::manifest::Manifest& m) {
    namespace mf = plugins::manifest;
    m.CanonicalType = "channel";
    // Runs in the cloud and not on a till, which is why the follower installs nothing for it.
    m.Hosts = {"cloud"};
    m.ChannelContract = 1;
    // Replaces the three usual permissions. The host is a placeholder that stands for the account,
    // as in the addresses below.
    m.Permissions = {"net:{account}"};
    mf::ManifestChannel c;
    c.Kind = "webshop";
    // One to 63 characters: a lower-case letter or digit, then up to 62 more in which dashes are
    // allowed too.
    c.Account = "^[a-z0-9][a-z0-9-]{0,62}$";
    c.AccountSuffix = ".myshop.example";
    c.Auth = mf::ManifestChannelAuth{.Grants = {"code"},
                                     .AuthorizeURL = "https://{account}/oauth/authorize",
                                     .TokenURL = "https://{account}/oauth/token",
                                     .Scopes = {"read_products"},
                                     .Inject = mf::ManifestChannelAuthInject{"X-Shop-Access-Token"}};
    c.Capabilities = {{"orders", "pull"}};
    m.Channel = c;
  });
  // Clears what the steps above raised, so that the empty list below speaks for the channel alone.
  logging::ResetProblemsForTest();
  EXPECT_TRUE(follow({row("3.0.0", true)}));
  EXPECT_EQ(local(), "-");
  EXPECT_TRUE(logging::Recent().empty()) << "told at INFO only";
}

// Exercises the counter by itself: the follower is built on empty deps and plugins, which are
// declared first so that they outlive it.
TEST(PluginSyncBackoff, FiveRefetchesThenOneEveryTenTicks) {
  Deps deps;
  PluginServices plugins;
  PluginSetFollower f(deps, plugins);
  std::string seen;
  // Each call is one tick. Ticks 1 to 5 fetch, then 15 and 25: nine ticks are skipped before each
  // further try, so a plug-in that stays broken is not downloaded on every pass.
  for (int i = 0; i < 25; ++i) seen += f.shouldRefetchBroken("l", "1.0.0") ? 'Y' : '.';
  EXPECT_EQ(seen, "YYYYY.........Y.........Y");
  seen.clear();
  // Same listing, other version: the five quick tries are given anew, and the sixth call is
  // refused again.
  for (int i = 0; i < 6; ++i) seen += f.shouldRefetchBroken("l", "1.1.0") ? 'Y' : '.';
  EXPECT_EQ(seen, "YYYYY.") << "a new target version starts the count again";
  // Forgets the listing's count. Without it the next call would be the seventh for 1.1.0 and
  // refused.
  f.clearBrokenRefetch("l");
  EXPECT_TRUE(f.shouldRefetchBroken("l", "1.1.0"));
}

}  // namespace
}  // namespace cv::pages::pluginmgmt::installtest
