// The country's tax plug-in installed on its own only when the catalogue of
// the fake marketplace singles out one safe listing: the listing rules, the
// downloaded package's checks with modules compiled here and run by the real
// WebAssembly runtime, the status record behind the chip at each step, and
// the install the operator chooses.
#include "internal/pages/fake_deps_parts_test.h"
#include "internal/pages/settingscreens/tax_plugin_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/config/config.h"
#include "internal/dbtest/log_capture.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/pages/permission_texts.h"
#include "internal/pages/settingscreens/base_plugins.h"
#include "internal/pages/settingscreens/settings_page.h"
#include "internal/pages/settingscreens/tax_autoinstall.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/market/fake_market_test.h"
#include "internal/plugins/market/market.h"
#include "internal/tasks/group.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/support/files.h"

namespace cv::pages::settingscreens {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using plugins::manifest::Manifest;
using plugins::market::PluginSummary;

// Builds one catalogue entry as the fake marketplace serves it. With the defaults, an entry whose
// markets name DE is eligible, so a case departs from the rules in one place. The shown name is
// derived from the id: "tax-de" becomes "Tax tax-de", which the status and page assertions look
// for.
json TaxListing(const std::string& id, std::vector<std::string> markets, const std::string& tier = "official",
                const std::string& version = "1.0.0", std::vector<std::string> perms = {"sales:read"},
                std::vector<std::string> archs = {}) {
  return {{"listing_id", id}, {"name", "Tax " + id},     {"version", version},      {"canonical_type", "tax"},
          {"markets", markets}, {"trust_tier", tier}, {"permissions", perms}, {"architectures", archs},
          {"vendor", "Corvane"}};
}

// A module printing the answer it is given to every ask.
std::string ModuleAnswering(const std::string& answer) {
  std::string err;
  // Dumping the answer as a JSON string adds the quotes and backslashes a C literal needs:
  // {"rate_bp":700} goes into the source as "{\"rate_bp\":700}".
  json quoted = answer;
  auto bin = wasm::testing::WasiC("#include <stdio.h>\nint main(void){fputs(" + quoted.dump() + ", stdout);return 0;}", &err);
  // A compile error is reported here without stopping, so the suite still starts and the
  // compiler's text shows in the result.
  EXPECT_EQ(err, "");
  return bin;
}

// A module that never answers.
std::string ModuleHanging() {
  std::string err;
  // The volatile counter makes each pass an observable access, so the compiler may not drop the
  // endless loop. The module has to burn time until the sandbox cuts it off.
  auto bin = wasm::testing::WasiC("int main(void){volatile unsigned n = 0; for (;;) ++n;}", &err);
  EXPECT_EQ(err, "");
  return bin;
}

// The manifest that passes the package check for DE. Cases take a fresh copy and break one rule
// each, so a refusal can be pinned to that change.
Manifest TaxManifest(const std::string& id = "com.corvane.tax-de") {
  Manifest m;
  m.ID = id;
  m.Version = "1.0.0";
  m.Runtime = "wasm";
  // Read relative to the package folder, and the same name UseModule writes. Changing one without
  // the other makes the first-load check fail at loading.
  m.Executable = "plugin.wasm";
  m.CanonicalType = "tax";
  m.Markets = {"DE"};
  m.Permissions = {"events:receive", "sales:read"};
  return m;
}

// The fixture joins a fake marketplace, a temporary folder standing for the unpacked package, and
// a fake install that still runs the caller's own check. Tests set the catalogue with Catalog, the
// package with pkg_ and UseModule, then read installs_ and the stored status.
class TaxPluginInstall : public testing::SettingsTest {
 protected:
  // The modules are compiled once for the suite and shared read-only through modules_; tests copy
  // one into their own folder instead of compiling again.
  static void SetUpTestSuite() {
    modules_ = new std::map<std::string, std::string>{{"700", ModuleAnswering(R"({"rate_bp":700})")},
                                                       {"silent", ModuleAnswering("")},
                                                       {"20000", ModuleAnswering(R"({"rate_bp":20000})")},
                                                       {"hangs", ModuleHanging()}};
  }
  static void TearDownTestSuite() {
    delete modules_;
    modules_ = nullptr;
  }
  void SetUp() override {
    // The base fixture goes first because the lines after it work on its deps_, router_ and
    // plugins_. The chip's route is registered before Serve, and the chip tests fetch it from
    // there.
    SettingsTest::SetUp();
    cfg_.Marketplace.EndpointURL = fake_.Base();
    deps_.Cfg = &cfg_;
    UseModule("700");
    registerTaxAutoInstallChip(router_, deps_, plugins_);
    Serve();
    // Stands in for the checked install: the caller's check sees the
    // unpacked package, then the listing's status record names the plug-in.
    ::cv::pages::testing::FakeInstallsOf(plugins_).install =
        [this](const Context& ctx, std::string_view listing, std::string_view version,
               const MarketPreInstall& pre) -> MarketInstallOutcome {
      // Noted before the check runs, so a refused package is listed too. installs_ counts attempts
      // that reached the installer, not plug-ins put in place.
      installs_.push_back(std::string(listing) + "@" + std::string(version));
      // Keeps the status as it stands in the middle of an install; once the call returns, the
      // record already says installed or retrying.
      seen_status_ = Stored("setup.tax_autoinstall.status");
      if (pre) {
        // A refusal returns before the row below is written, which is how a test can tell from an
        // empty plugin_install_status that nothing was put in place. The error itself is passed on
        // in err so that callers can still match errTaxRefused.
        if (auto st = pre(ctx, pkg_, pkg_dir_.path()); !st) {
          return {.message_key = "plugins.install.error.refused", .message = st.error().message(), .err = st.error()};
        }
      }
      // The row's name, "Steuer DE", differs on purpose from the listing's "Tax tax-de", so an
      // assertion can tell which of the two a status was filled from.
      EXPECT_TRUE(pluginreg::InstallStatusRepo{}.Upsert(
          ctx, fx_->db(), {.ListingID = std::string(listing), .PluginID = pkg_.ID, .PluginName = "Steuer DE",
                           .State = "active", .UpdatedAt = "x"}));
      return {.ok = true, .plugin_id = pkg_.ID};
    };
  }
  void UseModule(const std::string& name) {
    // Truncating matters because the modules differ in length: a shorter one must not keep the
    // tail of the last. The temporary stream closes at the end of the statement, so the file is
    // complete before it is loaded. An unknown name throws from at().
    std::ofstream(pkg_dir_ / "plugin.wasm", std::ios::binary | std::ios::trunc) << modules_->at(name);
  }
  // Serves one catalogue page under the token that asks for it; the empty token is the first page.
  // Without next, the page carries no next_page_token, which ends the reading.
  void Catalog(std::vector<json> listings, const std::string& token = "", const std::string& next = "") {
    json page = {{"plugins", listings}};
    if (!next.empty()) page["next_page_token"] = next;
    fake_.SetPage(token, {200, page.dump()});
  }
  json Status() {
    std::string s = Stored("setup.tax_autoinstall.status");
    // Both an absent key and an emptied one become a null JSON value, so tests ask is_null() for
    // "no status". Parsing the empty text would throw.
    return s.empty() || s == "<absent>" ? json() : json::parse(s);
  }

  static inline std::map<std::string, std::string>* modules_ = nullptr;
  plugins::testmarket::FakeMarket fake_;
  config::Config cfg_;
  testsupport::TempDir pkg_dir_{"taxpkg"};
  // The manifest the fake install hands to the caller's check. A change a test makes stays for its
  // later installs until it is undone.
  Manifest pkg_ = TaxManifest();
  std::vector<std::string> installs_;
  std::string seen_status_;
};

TEST(TaxListingRules, WhatAListingMustBeToInstallOnItsOwn) {
  // The architecture rows count on an amd64 Linux build: "arm64" is refused, while " LINUX/AMD64 "
  // matches after trimming and case folding, even with "riscv" beside it, since one fitting entry
  // is enough.
  struct Case {
    const char* name;
    json listing;
    const char* reason;  // "" when eligible
  } cases[] = {
      {"names the country in lower case", TaxListing("a", {"de"}), ""},
      {"for every market", TaxListing("a", {}), "markets does not name the country explicitly"},
      {"another country", TaxListing("a", {"AT"}), "markets does not name the country explicitly"},
      {"official with spaces and capitals", TaxListing("a", {"DE"}, " Official "), ""},
      {"verified publisher", TaxListing("a", {"DE"}, "verified"), "not first-party (trust level verified)"},
      {"a native part for another processor", TaxListing("a", {"DE"}, "official", "1", {}, {"arm64"}),
       "incompatible architecture"},
      {"this platform in capitals", TaxListing("a", {"DE"}, "official", "1", {}, {"riscv", " LINUX/AMD64 "}), ""},
      {"WebAssembly only", TaxListing("a", {"DE"}, "official", "1", {}, {"wasm32"}), ""},
      {"a permission beyond the three", TaxListing("a", {"DE"}, "official", "1", {"storage", "net:tax.example"}),
       "permission net:tax.example is outside the auto-install allow-list"},
      {"all three permissions", TaxListing("a", {"DE"}, "official", "1", {"events:receive", "sales:read", "storage"}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The listing goes through the marketplace's own decoder, so the rules are tested on what a
    // real page would yield, not on a struct filled by hand.
    auto l = plugins::market::DecodeSummary(c.listing.dump());
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(taxListingEligible(*l, "DE"), c.reason);
  }
  std::string own(plugins::market::BuildArch());
  EXPECT_TRUE(listingArchOK({}));
  EXPECT_TRUE(listingArchOK({"any"}));
  // Cuts the platform down to its processor, "linux/amd64" to "amd64". Without a slash, find gives
  // npos, adding 1 wraps to 0 and the whole text is used.
  EXPECT_TRUE(listingArchOK({own.substr(own.find('/') + 1)}));
  // The processor alone does not decide when an entry also names a system: "windows/amd64" fails
  // on the amd64 Linux build the table assumes.
  EXPECT_FALSE(listingArchOK({"windows/amd64"})) << "a native part for another system";
  // A list holding one empty name is not an empty list: the latter means no native part, the
  // former is an entry that matches nothing.
  EXPECT_FALSE(listingArchOK({""}));
}

TEST(TaxListingRules, TheDownloadedPackageIsCheckedAgain) {
  // In the hook row the plain "tax.rate.ask" passes and the second hook is the one named. "
  // Fiscal.Sign.Ask" is recognised despite its space and capitals, yet the message repeats it as
  // written, hence the two spaces in the expected text.
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    const char* error;  // "" when it passes
  } cases[] = {
      {"first-party tax for the country", [](Manifest&) {}, ""},
      {"someone else's id", [](Manifest& m) { m.ID = "com.example.tax"; },
       "id \"com.example.tax\" is not first-party (com.corvane.…)"},
      {"not a tax plug-in", [](Manifest& m) { m.CanonicalType = "payment"; }, "canonical_type \"payment\" is not tax"},
      {"every market", [](Manifest& m) { m.Markets.clear(); }, "markets is empty (every market): never auto-installed"},
      {"another market", [](Manifest& m) { m.Markets = {"AT", "CH"}; }, "markets [AT CH] do not name DE"},
      {"a fiscal hook", [](Manifest& m) { m.Hooks = {{.Event = "tax.rate.ask"}, {.Event = " Fiscal.Sign.Ask"}}; },
       "subscribes  Fiscal.Sign.Ask: a fiscal plugin is never auto-installed"},
      {"a fiscal entry", [](Manifest& m) { m.Entries = {{.Key = "signer", .TriggerEvent = "fiscal.sign.start"}}; },
       "entry \"signer\" subscribes fiscal.sign.start: a fiscal plugin is never auto-installed"},
      {"a fiscal provide", [](Manifest& m) { m.Provides = {"fiscal.signer"}; },
       "provides fiscal.signer: a fiscal plugin is never auto-installed"},
      {"a permission beyond the three", [](Manifest& m) { m.Permissions.push_back("sales:write"); },
       "permission \"sales:write\" is outside the auto-install allow-list [events:receive sales:read storage]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manifest for each row, so a change such as the cleared markets cannot carry over and
    // decide the next one.
    Manifest m = TaxManifest();
    c.change(m);
    auto st = taxAutoInstallEligible(&m, "DE");
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
  // A null manifest is an ordinary refusal with its own text, not a precondition of the caller.
  EXPECT_EQ(taxAutoInstallEligible(nullptr, "DE").error().message(), "no manifest");
}

TEST(TaxListingRules, AFirstAnswerMustBeNoOpinionOrAWholeRate) {
  // Blank output and an object without "rate_bp" both count as no opinion. Both ends of 0..10000
  // are allowed, a text or a fraction is not, and the twenty-digit number exceeds 64 bits, so it
  // must not wrap round into the range.
  struct Case {
    const char* answer;
    bool ok;
  } cases[] = {{"", true},
               {" \n", true},
               {R"({"rate_bp":700})", true},
               {R"({"rate_bp":0})", true},
               {R"({"rate_bp":10000})", true},
               {R"({})", true},
               {R"({"rate_bp":10001})", false},
               {R"({"rate_bp":-1})", false},
               {R"({"rate_bp":"700"})", false},
               {R"({"rate_bp":7.5})", false},
               {R"({"rate_bp":99999999999999999999})", false},
               {"[700]", false},
               {"rate 700", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(bool(validTaxAskAnswer(c.answer)), c.ok);
  }
  EXPECT_EQ(validTaxAskAnswer(R"({"rate_bp":-1})").error().message(), "rate_bp -1 is outside 0..10000");
}

// The check between download and activation, with the module really run.
TEST_F(TaxPluginInstall, ThePackageCheckRunsTheModuleOnce) {
  // The market is given untidy to show that the check trims and folds it itself. This one check
  // object serves all the cases below, the declined one included.
  auto check = taxAutoInstallPreInstall(deps_, " de ");
  struct Case {
    const char* name;
    const char* module;
    std::function<void(Manifest&)> change;
    // Matched as a part of the message, because the runtime may add its own detail after the words
    // that matter here.
    const char* error_has;  // "" when it passes
  } cases[] = {
      {"answers a rate", "700", [](Manifest&) {}, ""},
      {"answers nothing", "silent", [](Manifest&) {}, ""},
      {"answers a rate above the whole", "20000", [](Manifest&) {},
       "refused: first-load check: rate_bp 20000 is outside 0..10000"},
      {"a fiscal hook", "700", [](Manifest& m) { m.Hooks = {{.Event = "fiscal.sign.ask"}}; },
       "refused: subscribes fiscal.sign.ask"},
      {"native code", "700", [](Manifest& m) { m.Runtime = "native"; },
       "refused: first-load check: runtime \"native\" cannot be sandboxed (want wasm)"},
      {"no module", "700", [](Manifest& m) { m.Executable = "missing.wasm"; }, "refused: first-load check: load module"},
      {"never answers: cut at the first ask's limit", "hangs", [](Manifest&) {}, "refused: first-load check: wasm handler: time limit"},
      {"a module outside the package", "700", [](Manifest& m) { m.Executable = "../plugin.wasm"; },
       "lies outside the package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten for each case, as the check loads the module from the folder at the
    // time of the ask.
    UseModule(c.module);
    Manifest m = TaxManifest();
    c.change(m);
    auto st = check(ctx_, m, pkg_dir_.path());
    if (std::string(c.error_has).empty()) {
      EXPECT_TRUE(st) << st.error();
      continue;
    }
    ASSERT_FALSE(st);
    // Whatever the rule broken, fiscal, path, runtime or first answer, the error carries
    // errTaxRefused; callers tell a refusal by that and not by its wording.
    EXPECT_TRUE(Is(st.error(), errTaxRefused));
    EXPECT_NE(st.error().message().find(c.error_has), std::string::npos) << st.error().message();
  }
  // The marker is stored after the check was made and still counts, so it is read on each call. It
  // names this plug-in's id, with spaces that are trimmed before comparing.
  Store("setup.tax_autoinstall.declined", " com.corvane.tax-de ");
  UseModule("700");
  auto declined = check(ctx_, TaxManifest(), pkg_dir_.path());
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message(), "refused: com.corvane.tax-de was declined by the operator");
}

TEST_F(TaxPluginInstall, InstallsOnlyTheOneEligibleListing) {
  // Set up before the first run, so that the lines logged by all the cases are there for the
  // counts further down.
  dbtest::LogCapture logs;
  struct Case {
    const char* name;
    std::vector<json> listings;
    std::vector<std::string> installs;
    const char* state;  // the status afterwards, "" for none
  } cases[] = {
      {"no listing", {}, {}, ""},
      {"one eligible among the ineligible",
       {TaxListing("tax-any", {}), TaxListing("tax-de", {"DE"}, "official", "1.2.0"),
        TaxListing("tax-de-community", {"DE"}, "verified")},
       {"tax-de@1.2.0"}, "installed"},
      {"two eligible", {TaxListing("tax-de", {"DE"}), TaxListing("tax-de-2", {"de"})}, {}, ""},
      {"none eligible", {TaxListing("tax-de", {"DE"}, "official", "1", {"net:x"})}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an old retrying record. An empty state afterwards therefore proves
    // that the run cleared it, not that there was nothing to begin with.
    Store("setup.tax_autoinstall.status", R"({"Market":"DE","State":"retrying","ErrorClass":"offline"})");
    // The row of an earlier case would make tax-de count as installed already, and the installer
    // would not be reached.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM plugin_install_status"));
    installs_.clear();
    Catalog(c.listings);
    ASSERT_TRUE(resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "de"));
    EXPECT_EQ(installs_, c.installs);
    EXPECT_EQ(Status().is_null() ? "" : Status()["State"].get<std::string>(), c.state);
  }
  // The text comes from the second case, the one case here that reaches the installer; the later
  // ones leave it untouched. It holds the listing's name, as no installed plug-in has given its
  // own yet.
  EXPECT_EQ(json::parse(seen_status_), json::parse(R"({"Market":"DE","State":"installing","PluginName":"Tax tax-de"})"))
      << "the chip says installing while the package comes";
  // Markets compare without regard to case, so "DE" and "de" make two eligible listings. With two
  // the shop gets neither, since nothing tells which is meant.
  EXPECT_EQ(logs.Matching("tax auto-install: 2 tax listing(s) for DE, 2 eligible: installing nothing").size(), 1u);
  EXPECT_EQ(logs.Matching("tax auto-install: listing tax-any not eligible for DE: markets does not name").size(), 1u);
  EXPECT_EQ(logs.Matching("listing tax-de-community not eligible for DE: not first-party (trust level verified)").size(),
            1u);
  EXPECT_EQ(logs.Matching("listing tax-de not eligible for DE: permission net:x is outside").size(), 1u);
  // The market was passed as "de", but the catalogue must be asked for "DE", along with the tax
  // capability. Requests to other paths are passed over.
  for (const auto& seen : fake_.Requests()) {
    if (seen.path.find("plugins") == std::string::npos) continue;
    EXPECT_NE(seen.query.find("capabilit"), std::string::npos) << seen.query;
    EXPECT_NE(seen.query.find("tax"), std::string::npos) << seen.query;
    EXPECT_NE(seen.query.find("DE"), std::string::npos) << seen.query;
  }

  // Installed already: not downloaded again, the chip says installed.
  Catalog({TaxListing("tax-de", {"DE"})});
  // An active row for the listing stands for an earlier install. The next run has to take the id
  // and the name from it.
  ASSERT_TRUE(pluginreg::InstallStatusRepo{}.Upsert(ctx_, fx_->db(),
                                                   {.ListingID = "tax-de", .PluginID = "com.corvane.tax-de",
                                                    .PluginName = "Steuer DE", .State = "active", .UpdatedAt = "x"}));
  installs_.clear();
  Store("setup.tax_autoinstall.status", "");
  ASSERT_TRUE(resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "DE"));
  EXPECT_TRUE(installs_.empty());
  // The name is "Steuer DE" from the row, not "Tax tax-de" from the listing: the record describes
  // what is installed.
  EXPECT_EQ(Status(), json::parse(R"({"Market":"DE","State":"installed","PluginID":"com.corvane.tax-de",
                                      "PluginName":"Steuer DE"})"));
  // The status record links the plug-in to its market, so the id can be looked up to learn which
  // country it was installed for.
  EXPECT_EQ(taxAutoInstalledPlugin(ctx_, deps_, "com.corvane.tax-de"), "DE");
  EXPECT_NE(Get("/ui/tax-autoinstall-chip?lang=en", manager_token_).body.find("Steuer DE installed"), std::string::npos);
}

TEST_F(TaxPluginInstall, AFailedAttemptLeavesARetryingChipWithItsReason) {
  // The cases run in order and build on each other: the last one uses the catalogue page set by
  // the one before it.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const Error* carries;
    const char* error_class;
  } cases[] = {
      {"catalogue down", [&] { fake_.SetPage("", {503, "{}"}); }, &errCatalogUnreachable, "offline"},
      {"catalogue answers garbage", [&] { fake_.SetPage("", {200, "<html>"}); }, &errCatalogUnreachable, "offline"},
      {"the package has a fiscal hook",
       [&] {
         Catalog({TaxListing("tax-de", {"DE"})});
         pkg_.Hooks = {{.Event = "fiscal.sign.ask"}};
       },
       &errTaxRefused, "refused"},
      {"the module answers 20000",
       [&] {
         // The hook of the previous case has to go, otherwise it would be refused first and the
         // module's answer would not be what is tested.
         pkg_.Hooks.clear();
         UseModule("20000");
       },
       &errTaxRefused, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM plugin_install_status"));
    c.arrange();
    auto st = resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "DE");
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.carries)) << st.error();
    EXPECT_EQ(Status()["State"], "retrying");
    EXPECT_EQ(Status()["ErrorClass"], c.error_class);
    // Starting at -1 keeps an unread count from passing as zero rows.
    int64_t rows = -1;
    ASSERT_TRUE(fx_->db().QueryRow(ctx_, "SELECT count(*) FROM plugin_install_status").Scan(rows));
    EXPECT_EQ(rows, 0) << "nothing installed";
  }
  // The installing record held the name, and the failure that followed changed the state and the
  // reason but kept it, so the chip can still say which plug-in is being retried.
  EXPECT_EQ(Status()["PluginName"], "Tax tax-de") << "the retry keeps the name the install started with";
  EXPECT_NE(Get("/ui/tax-autoinstall-chip?lang=en", manager_token_)
                .body.find("The catalogue’s copy didn’t pass our safety checks, so it was not installed."),
            std::string::npos);

  // The caller's own deadline is no failure to show.
  Store("setup.tax_autoinstall.status", "");
  // The catalogue is held back so that the 50 ms deadline is certain to pass first. It is released
  // right after the call, before anything else asks the fake marketplace.
  fake_.HoldCatalog(true);
  auto [short_ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(50));
  auto late = resolveAndInstallTaxForMarket(short_ctx, deps_, plugins_, "DE");
  cancel();
  fake_.HoldCatalog(false);
  ASSERT_FALSE(late);
  // A deadline set by the caller says nothing about the catalogue, so the call fails without
  // leaving a retrying record.
  EXPECT_TRUE(Status().is_null()) << Status() << " after " << late.error();
}

TEST_F(TaxPluginInstall, TheCatalogueIsReadPageByPageUpToTwentyFive) {
  // Thirty linked pages: the empty token leads to p1, p1 to p2 and so on up to p29. As they all
  // exist, the reading stops at the limit and not for want of a page.
  for (int i = 0; i < 30; ++i) {
    Catalog({TaxListing("tax-" + std::to_string(i), {"FR"})}, i ? "p" + std::to_string(i) : "",
            "p" + std::to_string(i + 1));
  }
  auto got = countryTaxListings(ctx_, deps_, "FR");
  ASSERT_FALSE(got);
  // Reaching the limit is an error and not a shorter list. A partial list could show one eligible
  // listing while a second waits on an unread page.
  EXPECT_TRUE(Is(got.error(), errCatalogUnreachable)) << "an unfinished catalogue singles out nothing";
  EXPECT_EQ(fake_.CatalogRequests(), 25) << "a 26th page is never asked for";

  // The chain is rewritten to end at p3. The first page still holds tax-0, so the walk is tax-0,
  // p1, p2, p3, and the entry without an id is dropped.
  Catalog({TaxListing("a", {"FR"}), {{"name", "no id"}, {"canonical_type", "tax"}, {"markets", {"FR"}}}}, "p1", "p2");
  // Of these three, b stays because it is for every market, c goes because it names another
  // country, and d because it is not a tax plug-in.
  Catalog({TaxListing("b", {}), TaxListing("c", {"DE"}), {{"listing_id", "d"}, {"canonical_type", "language"}}}, "p2",
          "p3");
  fake_.SetPage("p3", {200, R"({"plugins":[]})"});
  got = countryTaxListings(ctx_, deps_, "fr");
  ASSERT_TRUE(got) << got.error();
  std::string ids;
  for (const auto& l : *got) ids += l.ListingID + " ";
  EXPECT_EQ(ids, "tax-0 a b ") << "the country's and every market's tax listings, in catalogue order";
}

TEST_F(TaxPluginInstall, ADeclinedShopIsLeftAlone) {
  Store("setup.tax_autoinstall.declined", "market:DE");
  Catalog({TaxListing("tax-de", {"DE"})});
  EXPECT_TRUE(resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "DE"));
  // The marker is looked at before the catalogue, so a declined shop causes no request at all and
  // the run still succeeds.
  EXPECT_EQ(fake_.CatalogRequests(), 0);
  EXPECT_TRUE(taxPluginForCountry(ctx_, deps_, "DE").empty());
  // A marker of spaces counts as none, so the automatic install is queued again.
  Store("setup.tax_autoinstall.declined", " ");
  auto specs = taxPluginForCountry(ctx_, deps_, " de ");
  ASSERT_EQ(specs.size(), 1u);
  // The queued entry holds the tidied market, and the final 0 is Prompted being false: the
  // wizard's entry is an automatic one.
  EXPECT_EQ(specs[0].CanonicalType + "/" + specs[0].Market + "/" + std::to_string(specs[0].Prompted), "tax/DE/0");
  EXPECT_TRUE(taxPluginForCountry(ctx_, deps_, "  ").empty());
}

TEST_F(TaxPluginInstall, TheOperatorsChoiceIsTheNewestListingNamingTheMarket) {
  // Versions compare by number, so 1.10.0 is newer than 1.2.0 although it sorts lower as text. The
  // 9.0.0 listing is out of the running because it names no market.
  Catalog({TaxListing("tax-any", {}, "official", "9.0.0"), TaxListing("tax-de", {"DE"}, "verified", "1.10.0", {"net:x"}),
           TaxListing("tax-de-old", {"de"}, "official", "1.2.0")});
  auto shown = promptedTaxListing(ctx_, deps_, "DE");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->ListingID, "tax-de") << "trust, permissions and architecture are the operator's to judge";

  // The older listing exists and names the market, but it is not what the resolver picks now, so
  // confirming it fails before the installer is reached.
  EXPECT_FALSE(resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "DE", true, "tax-de-old"))
      << "not the one confirmed";
  EXPECT_TRUE(installs_.empty());
  // With no confirmed version given, the id alone has to match.
  auto st = resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "DE", true, "tax-de");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(installs_, std::vector<std::string>{"tax-de@1.10.0"});
  EXPECT_TRUE(Status().is_null()) << "a prompted install records no automatic status";

  // A prompted install relaxes the listing rules, not the fiscal ones: the downloaded package is
  // still tested for fiscal provides.
  pkg_.Provides = {"fiscal.signer"};
  st = resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "DE", true, "tax-de");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errTaxRefused)) << "never the shop's signer, chosen or not";

  Catalog({TaxListing("tax-any", {})});
  // Without a confirmed listing the choice would fall to the newest one naming DE, and a listing
  // for every market does not count as naming it.
  st = resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "DE", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errNoMatchingListingPublished));
  EXPECT_TRUE(Status().is_null());
}

// The settings page's tile shows the listing it would install, with every
// permission in words, and installs only that listing once confirmed.
TEST_F(TaxPluginInstall, AnInstallTheOperatorChoosesIsShownFirst) {
  // A till the cloud does not know yet, whatever ran before in this program.
  tasks::Group wg;
  config::Config unenrolled;
  enroll::DBSettings enrolment(*deps_.Db);
  enroll::Init(ctx_, unenrolled, enrolment, wg);
  // Declared after the group, the configuration and the settings it was started with, so it is
  // destroyed before them and the enrolment runtime is reset while they still exist. It also runs
  // when an ASSERT leaves the test early.
  struct Reset {
    ~Reset() { enroll::resetRuntimeForTest(); }
  } reset;
  // The merchant terms are asked of an unregistered till, so the steps below mean nothing unless
  // this holds.
  ASSERT_FALSE(enroll::CurrentStatus().Registered);
  // The state is copied, changed and set back whole. The tile depends on the country, so it is set
  // before the page is fetched.
  RuntimeState state = deps_.CurrentState();
  state.Country = "DE";
  deps_.SetState(state);
  registerSettingsPage(router_, deps_, plugins_, devices_);
  std::string page = Get("/settings?lang=en", manager_token_).body;
  EXPECT_NE(page.find("data-testid=\"tax-plugin-tile\""), std::string::npos);
  EXPECT_NE(page.find("Install a tax plug-in for Germany"), std::string::npos);
  EXPECT_EQ(Get("/settings?lang=en", cashier_token_).body.find("tax-plugin-tile"), std::string::npos);

  Catalog({TaxListing("tax-de", {"DE"}, "verified", "1.0.0", {"sales:read", "net:tax.example"})});
  const testing::Fields ask{{"market", "de"}};
  EXPECT_EQ(Post("/api/settings/tax-plugin/offer", cashier_token_, ask).status, 403);
  auto shown = Post("/api/settings/tax-plugin/offer?lang=en", manager_token_, ask);
  ASSERT_EQ(shown.status, 200) << shown.body;
  // The permission must appear twice: in words for the operator, and raw in an attribute. The
  // hidden listing_id is what the confirmation sends back.
  for (const std::string& want : std::vector<std::string>{"Install this tax plug-in?", "Tax tax-de", "Corvane", "1.0.0", "Verified",
                           permissionDescription("en", "net:tax.example"), "data-permission=\"net:tax.example\"",
                           "name=\"listing_id\" value=\"tax-de\""}) {
    EXPECT_NE(shown.body.find(want), std::string::npos) << want << "\n" << shown.body;
  }
  EXPECT_TRUE(installs_.empty()) << "showing installs nothing";

  // A till the cloud does not know yet registers on the way: the merchant
  // terms come first, and a confirmation without them installs nothing.
  EXPECT_NE(shown.body.find("name=\"accept_terms\""), std::string::npos) << shown.body;
  EXPECT_NE(shown.body.find("I accept the Corvane Merchant Terms"), std::string::npos);
  const testing::Fields confirm{{"market", "DE"}, {"listing_id", "tax-de"}, {"version", "1.0.0"}};
  // The first round leaves the field out and the second sends "yes". Neither counts as acceptance;
  // the value a ticked box sends is "on".
  for (const char* tick : {"", "yes"}) {
    SCOPED_TRACE(tick);
    testing::Fields unticked = confirm;
    if (*tick) unticked.push_back({"accept_terms", tick});
    auto refused = Post("/api/settings/tax-plugin/install?lang=en", manager_token_, unticked);
    // 428 asks for the terms first. It comes before the catalogue's offer is compared and before
    // anything is stored.
    EXPECT_EQ(refused.status, 428);
    EXPECT_NE(refused.body.find("Accept the Corvane Merchant Terms"), std::string::npos) << refused.body;
    EXPECT_TRUE(installs_.empty());
    EXPECT_EQ(Stored("marketplace.terms_version"), "<absent>");
  }
  testing::Fields ticked = confirm;
  ticked.push_back({"accept_terms", "on"});

  // The catalogue moved on between the showing and the confirmation.
  Catalog({TaxListing("tax-de", {"DE"}, "verified", "1.1.0")});
  // The id still matches but the version went from 1.0.0 to 1.1.0. The operator agreed to other
  // contents, so the answer is a conflict and not a silent update.
  auto moved = Post("/api/settings/tax-plugin/install?lang=en", manager_token_, ticked);
  EXPECT_EQ(moved.status, 409);
  EXPECT_NE(moved.body.find("The catalogue’s offer changed."), std::string::npos) << moved.body;
  EXPECT_TRUE(installs_.empty());
  EXPECT_EQ(Stored("marketplace.terms_version"), "merchant-terms-v1.0") << "the acceptance is kept for the registration";
  EXPECT_EQ(Post("/api/settings/tax-plugin/offer?lang=en", manager_token_, ask).body.find("accept_terms"),
            std::string::npos)
      << "accepted once, not asked again";

  Catalog({TaxListing("tax-de", {"DE"}, "verified", "1.0.0")});
  pkg_.Hooks = {{.Event = "fiscal.sign.ask"}};
  // Sent without accept_terms and no longer stopped with 428, because the acceptance stored by the
  // last attempt is enough. The fiscal hook is then found in the package.
  auto fiscal = Post("/api/settings/tax-plugin/install?lang=en", manager_token_, confirm);
  EXPECT_EQ(fiscal.status, 409);
  EXPECT_NE(fiscal.body.find("didn’t pass our safety checks"), std::string::npos) << fiscal.body;

  pkg_.Hooks.clear();
  auto done = Post("/api/settings/tax-plugin/install?lang=en", manager_token_, confirm);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("The tax plug-in is installed."), std::string::npos) << done.body;
  // Two entries for one success: the first is the attempt refused for its fiscal hook, which did
  // reach the installer. The attempt with the changed version did not.
  EXPECT_EQ(installs_, (std::vector<std::string>{"tax-de@1.0.0", "tax-de@1.0.0"}));

  Catalog({TaxListing("tax-any", {})});
  auto none = Post("/api/settings/tax-plugin/offer?lang=en", manager_token_, ask);
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("has no tax plug-in for this country yet"), std::string::npos) << none.body;
  // A catalogue that cannot be read gives 502, kept apart from the 404 above, where it was read
  // and had nothing for the country.
  fake_.SetPage("", {503, "{}"});
  EXPECT_EQ(Post("/api/settings/tax-plugin/offer", manager_token_, ask).status, 502);
  EXPECT_EQ(Post("/api/settings/tax-plugin/offer", manager_token_, {{"market", "<x>"}}).status, 400);
}

// An app-store build carries its tax plug-ins: the market's built-in one is
// switched on, the marketplace is never asked and the tile offers nothing.
TEST_F(TaxPluginInstall, AnAppStoreBuildSwitchesOnItsBuiltInTaxPlugIn) {
  // Replaces the build for the whole program, not just this fixture, so it has to be put back for
  // the tests that follow.
  SetTaxBuildForTest(TaxBuild{"appstore", [](std::string_view m) -> std::optional<std::string> {
                                if (m == "DE") return "com.corvane.tax-de";
                                return std::nullopt;
                              }});
  struct Restore {
    ~Restore() { SetTaxBuildForTest(std::nullopt); }
  } restore;
  // An eligible listing is on offer, so the zero requests and installs checked near the end show
  // that the build ignored the marketplace, not that it was empty.
  Catalog({TaxListing("tax-de", {"DE"})});
  const char* retrying = R"({"Market":"DE","State":"retrying","ErrorClass":"offline"})";
  // Puts the plugins table into a known state: no row when trust is empty, otherwise one row with
  // that trust level, on or off. An ASSERT in here leaves the lambda, not the test.
  auto plugin = [&](const char* trust, int active) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM plugins"));
    if (!*trust) return;
    // The catalogue row outlives the DELETE above, which empties plugins alone, so later calls
    // must pass over the duplicate.
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT OR IGNORE INTO plugin_catalog (id, version, name, runtime, entrypoint, "
                               "package_url, sha256, min_pos_version, api_version, published_at) VALUES "
                               "('com.corvane.tax-de', '1.0.0', 'Steuer DE', 'wasm', 'p.wasm', '', '', '', '', '')"));
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state, "
                               "trust_level) VALUES ('com.corvane.tax-de', 'Steuer DE', '1.0.0', 'p.wasm', 'wasm', ?, "
                               "'installed', ?)",
                               active, trust));
  };
  auto active = [&] {
    int64_t on = -1;
    // EXPECT and not ASSERT, because the lambda returns a value. If the row cannot be read, the -1
    // fails the comparison in the caller.
    EXPECT_TRUE(fx_->db().QueryRow(ctx_, "SELECT is_active FROM plugins WHERE id = 'com.corvane.tax-de'").Scan(on));
    return on;
  };
  EXPECT_EQ(bundledTaxForShop(" de ").value_or(""), "com.corvane.tax-de");
  EXPECT_FALSE(bundledTaxForShop("FR"));

  struct Case {
    const char* name;
    const char* trust;  // "" for not installed
    const char* error;  // "" when it succeeds
  } cases[] = {
      {"not installed", "", "bundled tax plugin com.corvane.tax-de is not installed yet"},
      {"installed from the marketplace", "marketplace", "bundled tax plugin com.corvane.tax-de is not installed yet"},
      {"built in and off", "system", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugin(c.trust, 0);
    // Written before each run so that the null status at the end of the successful case can be put
    // down to that run.
    Store("setup.tax_autoinstall.status", retrying);
    auto st = resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "de");
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    if (*c.error) continue;
    EXPECT_EQ(active(), 1) << "switched on";
    EXPECT_TRUE(Status().is_null()) << "no chip once it runs";
  }
  // Switching on a plug-in that is already on succeeds and changes nothing, so the run may be
  // repeated.
  ASSERT_TRUE(resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "DE")) << "already on";
  EXPECT_EQ(active(), 1);

  // A prompted run switches it on too and leaves the status alone.
  plugin("system", 0);
  Store("setup.tax_autoinstall.status", retrying);
  ASSERT_TRUE(resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "DE", true));
  EXPECT_EQ(active(), 1);
  // The retrying record belongs to automatic attempts; a prompted run neither updates nor clears
  // it, even when it succeeds.
  EXPECT_FALSE(Status().is_null());

  // A declined shop keeps it off; a market without a built-in one is left clear.
  plugin("system", 0);
  Store("setup.tax_autoinstall.declined", "market:DE");
  // Declining is no error here either: the call succeeds, and the built-in plug-in stays as off as
  // it was.
  ASSERT_TRUE(resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "DE"));
  EXPECT_EQ(active(), 0);
  ASSERT_TRUE(resolveAndInstallTaxForMarket(ctx_, deps_, plugins_, "FR"));
  EXPECT_TRUE(Status().is_null());

  EXPECT_EQ(fake_.CatalogRequests(), 0);
  EXPECT_TRUE(installs_.empty());
  RuntimeState state = deps_.CurrentState();
  state.Country = "DE";
  deps_.SetState(state);
  registerSettingsPage(router_, deps_, plugins_, devices_);
  EXPECT_EQ(Get("/settings?lang=en", manager_token_).body.find("tax-plugin-tile"), std::string::npos);

  // Without a built-in set, or on another channel, nothing is built in.
  SetTaxBuildForTest(TaxBuild{"appstore", nullptr});
  // An empty function is taken as having no built-in set and is not called.
  EXPECT_FALSE(bundledTaxForShop("DE"));
  // The set would answer "x" for any market, so the empty result is due to the channel alone.
  SetTaxBuildForTest(TaxBuild{"direct", [](std::string_view) { return std::optional<std::string>("x"); }});
  EXPECT_FALSE(bundledTaxForShop("DE"));
}

TEST_F(TaxPluginInstall, TheStatusRecordThroughItsLife) {
  struct Case {
    const char* name;
    // Qualified because the fixture's Status() method hides the type of that name inside its
    // tests.
    cv::Status error;
    const char* want;
  } classes[] = {
      {"no error", Ok(), ""},
      {"cancelled", Fail(Wrap(ErrCanceled, "x")), ""},
      {"deadline", Fail(Wrap(ErrDeadlineExceeded, "x")), ""},
      {"refused", Fail(Errorw("install: refused: x", {errTaxRefused, errCatalogUnreachable})), "refused"},
      {"not listed", Fail(errNoMatchingListingPublished), "not_listed"},
      {"unreachable", Fail(Wrap(errCatalogUnreachable, "x")), "offline"},
      {"a 404", Fail(Error("catalog request failed: status 404")), "not_listed"},
      {"anything else", Fail(Error("disk full")), "refused"},
  };
  // An empty class means there is nothing to show. Where an error carries both errTaxRefused and
  // errCatalogUnreachable, the refusal wins, and a plain "status 404" text is recognised from its
  // wording.
  for (const Case& c : classes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(taxErrorClass(c.error), c.want);
  }

  recordTaxAutoInstallInstalling(ctx_, deps_, "Steuer DE", "de");
  // The market is stored as "DE" though given as "de", and the name comes from the installing
  // record just written.
  recordTaxAutoInstallFailure(ctx_, deps_, Fail(Wrap(errCatalogUnreachable, "x")), "de");
  EXPECT_EQ(Status(), json::parse(R"({"Market":"DE","State":"retrying","ErrorClass":"offline","PluginName":"Steuer DE"})"));
  recordTaxAutoInstallFailure(ctx_, deps_, Fail(Wrap(ErrCanceled, "x")), "de");
  EXPECT_EQ(Status()["ErrorClass"], "offline") << "a cancellation changes nothing";
  Store("setup.tax_autoinstall.status", R"({"Market":"DE","State":"installed","PluginID":"com.corvane.tax-de"})");
  // An installed record is not built upon: its PluginID must not survive into a retrying one,
  // where it would name a plug-in as if it were still in place.
  recordTaxAutoInstallFailure(ctx_, deps_, Fail(errTaxRefused), "DE");
  EXPECT_EQ(Status(), json::parse(R"({"Market":"DE","State":"retrying","ErrorClass":"refused"})"))
      << "a fresh record after an installed one";
  // Finishing without a plug-in id means nothing was installed, so the record is removed instead
  // of saying installed.
  recordTaxAutoInstallDone(ctx_, deps_, "", "x", "DE");
  EXPECT_TRUE(Status().is_null());

  // Declining: the marker, the queued automatic tax plug-ins dropped, the status gone.
  Store("setup.pending_base_plugins", R"([
    {"canonical_type":"tax","locale":"","market":"DE","prompted":false},
    {"canonical_type":"tax","locale":"","market":"FR","prompted":true},
    {"canonical_type":"language","locale":"pl","market":"","prompted":false}])");
  // With neither an id nor a status to take a market from, the marker is the bare word "declined".
  // Of the three queued entries, the automatic tax one is dropped; the prompted tax one and the
  // language one stay.
  declineTaxAutoInstall(ctx_, deps_, "");
  EXPECT_EQ(Stored("setup.tax_autoinstall.declined"), "declined");
  auto pending = loadPendingBasePlugins(ctx_, deps_);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
  Store("setup.tax_autoinstall.status", R"({"Market":"DE","State":"retrying"})");
  // The market now comes from the status record, giving "market:DE". It must be read before the
  // record is cleared, which the same call does.
  declineTaxAutoInstall(ctx_, deps_, "");
  EXPECT_EQ(Stored("setup.tax_autoinstall.declined"), "market:DE");
  EXPECT_TRUE(Status().is_null());
  // A given id goes into the marker as it is, and replaces the one stored before.
  declineTaxAutoInstall(ctx_, deps_, "com.corvane.tax-de");
  EXPECT_EQ(Stored("setup.tax_autoinstall.declined"), "com.corvane.tax-de");

  EXPECT_EQ(countryDisplayName(ctx_, deps_, "en", "de"), "Germany");
  // A code without a known name comes back unchanged, so the page has something to show.
  EXPECT_EQ(countryDisplayName(ctx_, deps_, "en", "ZZ"), "ZZ");
}

}  // namespace
}  // namespace cv::pages::settingscreens
