// The installer against the fake marketplace on 127.0.0.1 with packages
// signed by keys the test makes, on a real database and plug-ins folder:
// the download with its resumes and caps, the package checks, what a
// refused install leaves, kept store downloads, install status records and
// what a failure means to the person who asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/dbtest/store_test.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/market/download.h"
#include "internal/plugins/market/fake_market_test.h"
#include "internal/plugins/market/install.h"
#include "internal/plugins/market/market.h"
#include "internal/plugins/market/status.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/plugins/verify/testpkg.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::plugins::market {
namespace {

namespace fs = std::filesystem;
using testmarket::Answer;
using testmarket::BundleMode;
using testmarket::FakeMarket;
// The marketplace's id for the listing, with a slash on purpose: requests and acknowledgements
// carry it as it stands, while the kept download's files are named with a dash,
// "acme-widget.json".
constexpr std::string_view kListing = "acme/widget";
// The id inside the manifest. Database rows and the folder below the plug-ins folder go by this
// one and not by the listing id, so a test looking for traces of an install has to ask for kID.
constexpr std::string_view kID = "com.example.widget";

// Every file below dir, relative, folders left out.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload makes a folder that does not exist end the loop at once instead of
  // throwing. An expected empty list therefore holds both for an empty folder and for one that was
  // never made.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory iteration has no promised order, so the names are sorted before they are compared
  // with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own marketplace, signing key, plug-ins folder and configuration. The usual
// order is Make a package, give the marketplace its Token and bytes, then call Installer(), which
// reads market_ and signer_ at that moment.
class InstallTest : public dbtest::StoreTest {
 protected:
  // What a token must describe correctly for an install to pass: the archive's bytes, the SHA-256
  // over them and the signature written in the manifest inside. A test breaks one of the three to
  // provoke a refusal.
  struct Package {
    std::string bytes, sha, signature;
  };
  // A signed release of kID; tweak changes the manifest before signing.
  Package Make(const std::string& version = "1.0.0", const std::function<void(manifest::Manifest&)>& tweak = {}) {
    testsupport::TempDir stage{"stage"};
    // The stage is laid out like a plug-ins folder, "<stage>/com.example.widget/1.0.0", because
    // ExportPlugin is given the root, the id and the version and packs what it finds there.
    std::string folder = stage / (std::string(kID) + "/" + version);
    // The version is part of the module's content, so "module 1.0.0" and "module 1.1.0" are
    // different files and two releases never share a module by accident.
    testpkg::WriteFile(folder, "plugin.wasm", "module " + version);
    manifest::Manifest m = testpkg::MinimalManifest(std::string(kID), version);
    m.Permissions = {"storage"};
    // Runs before signing, so a changed manifest still carries a valid signature. A case that
    // expects a refusal then gets it for what the manifest says and not for a broken signature.
    if (tweak) tweak(m);
    // The manifest is taken back from WriteSigned because the signature returned below is read
    // from it.
    m = testpkg::WriteSigned(signer_, m, folder);
    auto ex = manager::ExportPlugin(stage.path(), kID, version, stage / "pkg.tar.gz");
    EXPECT_TRUE(ex) << (ex ? "" : ex.error().message());
    // The archive is read into memory here because the stage folder goes away with its TempDir
    // when this function returns.
    return {testsupport::ReadFile(stage / "pkg.tar.gz"), ex->SHA256, m.Signature};
  }
  std::string Token(const std::string& url, const std::string& sha, const std::string& sig,
                    const std::string& version = "1.0.0") {
    // The shape of a successful token answer: everything sits below "data". The token value "tk-1"
    // is what the acknowledgement is later expected to send back, and sig has to equal the
    // manifest's own signature.
    return nlohmann::json{{"data",
                           {{"token", "tk-1"}, {"bundle_url", url}, {"version", version}, {"checksum_sha256", sha},
                            {"signature", sig}}}}
        .dump();
  }
  std::shared_ptr<MarketplaceInstaller> Installer() {
    // The endpoint is copied from the current market_, so a test that replaces market_ must call
    // Installer() again; an installer made earlier would still ask the old address.
    cfg_.Marketplace.EndpointURL = market_->Base();
    cfg_.Marketplace.PublicKey = signer_.PublicKeyHex();
    cfg_.Marketplace.MerchantToken = "merchant-token";
    // cfg_ and plugins_ are members of the fixture, so what is passed here outlives an installer
    // held by a test's body.
    auto in = MarketplaceInstaller::New(&cfg_, Client::New(cfg_.Marketplace), &DB(), plugins_.path());
    EXPECT_TRUE(in);
    (*in)->RetryDelay = std::chrono::milliseconds(0);
    return *in;
  }
  MarketplaceInstallRequest Req() {
    // Tier, Version, IntentID and Confirmed are left out: such an install ends up untrusted, takes
    // the version the marketplace names, reports no intent and has no person's choice of
    // permissions.
    return {.ListingID = std::string(kListing), .MerchantID = "m-1", .StoreID = "s-1", .DeviceID = "d-1"};
  }
  std::vector<testmarket::Seen> Seen(std::string_view path) {
    std::vector<testmarket::Seen> out;
    for (auto& s : market_->Requests()) {
      // The match is on the whole path as the server saw it, including the "/api" that Base() ends
      // with. A bundle set as "/b/w.tar.gz" is therefore looked up as "/api/b/w.tar.gz".
      if (s.path == path) out.push_back(s);
    }
    return out;
  }
  // The body of the n-th acknowledgement (from 1), once it arrived.
  nlohmann::json Ack(size_t n = 1) {
    // The acknowledgement is waited for because it may reach the marketplace after Install has
    // already answered its caller.
    EXPECT_TRUE(testsupport::Eventually([&] { return Seen("/api/v1/download/ack").size() >= n; }));
    auto acks = Seen("/api/v1/download/ack");
    // The list is read again after the wait and may still be too short, in which case a null value
    // is returned instead of indexing past its end. n counts from 1, so the first acknowledgement
    // is acks[0].
    return acks.size() < n ? nlohmann::json() : nlohmann::json::parse(acks[n - 1].body);
  }
  // "ok", or the failure reason an acknowledgement gave.
  static std::string Said(const nlohmann::json& ack) {
    // An acknowledgement without a "success" field counts as a failure. For example success false
    // with the reason "checksum_mismatch" becomes "failed: checksum_mismatch", which lets a table
    // hold the outcome as one string.
    return ack.value("success", false) ? "ok" : "failed: " + ack.value("failure_reason", "");
  }

  // Held by pointer so that a table's case can swap in a new marketplace and start with no
  // recorded requests.
  std::unique_ptr<FakeMarket> market_ = std::make_unique<FakeMarket>();
  // One key for the whole test: Make signs with it and Installer() configures its public half, so
  // packages made before market_ is replaced stay valid afterwards.
  testpkg::Signer signer_;
  testsupport::TempDir plugins_{"plugins"};
  config::Config cfg_;
};

TEST_F(InstallTest, DownloadsResumeRetryAndStopAtTheirCaps) {
  Package p = Make();
  auto toUpper = [](std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for a negative char value.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The same digits in the other letter case. They show that both the checksum and the signature
  // are compared as exact text, not as the bytes they spell.
  const std::string upper = toUpper(p.signature), upper_sha = toUpper(p.sha);
  struct Case {
    std::string name, url;  // url: relative to the fake's endpoint unless it starts with "http"
    BundleMode mode;
    bool serve = true;
    std::string sha, sig;  // the token's; "" for the package's own
    int64_t cap = 0;       // the installer's request cap; 0 for its default
    std::string want;      // "ok" or a part of the error's text
    // An empty string is a request without a Range header, and the length is the number of
    // attempts. With the connection cut after 100 bytes, {"", "bytes=100-"} is a whole request and
    // then a resume at byte 100; when the server ignores the range, a third request without one
    // starts the file over. A missing bundle gives six entries, the first try and five retries.
    std::vector<std::string> ranges;  // the Range header of each bundle request
    std::string ack;                  // "ok" or "failed: " and the failure reason
  } cases[] = {
      {"a relative bundle address", "/api/b/w.tar.gz", {}, true, "", "", 0, "ok", {""}, "ok"},
      {"an absolute bundle address", "http", {}, true, "", "", 0, "ok", {""}, "ok"},
      {"a cut connection resumes from the part file", "/api/b/w.tar.gz", {.cut_after = 100, .cuts = 1}, true, "", "",
       0, "ok", {"", "bytes=100-"}, "ok"},
      {"a server ignoring the range starts again", "/api/b/w.tar.gz", {.cut_after = 100, .cuts = 1, .ignore_range = true},
       true, "", "", 0, "ok", {"", "bytes=100-", ""}, "ok"},
      {"a missing bundle is tried six times", "/api/b/w.tar.gz", {}, false, "", "", 0,
       "download failed after 5 retries: unexpected status code: 404", {"", "", "", "", "", ""}, "failed: download_failed"},
      {"a body over the cap is cut there and fails once", "/api/b/w.tar.gz", {.pad = 4096}, true, "", "",
       static_cast<int64_t>(p.bytes.size()) + 10, "download failed after 0 retries: checksum mismatch", {""},
       "failed: checksum_mismatch"},
      {"a wrong checksum is final", "/api/b/w.tar.gz", {}, true, std::string(64, 'a'), "", 0,
       "download failed after 0 retries: checksum mismatch: expected sha256:aaaa", {""}, "failed: checksum_mismatch"},
      {"a checksum in capitals never matches", "/api/b/w.tar.gz", {}, true, "UPPER", "", 0, "checksum mismatch", {""},
       "failed: checksum_mismatch"},
      // Downloaded whole, then refused: the marketplace is told it was not installed.
      {"a signature differing in letter case", "/api/b/w.tar.gz", {}, true, "", upper, 0,
       "signature mismatch between marketplace metadata and manifest", {""}, "failed: install_invalid_package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new marketplace for each case, since the ranges and the single acknowledgement below are
    // counted from its request list.
    market_ = std::make_unique<FakeMarket>();
    // The folder and the rows of an earlier successful case must go, or the "nothing was left"
    // checks of a failing case would find that case's install.
    fs::remove_all(plugins_.path());
    Exec("DELETE FROM plugins");
    Exec("DELETE FROM plugin_catalog");
    // Blank takes the package's real hash and "UPPER" is a marker for the capitalised one, not a
    // checksum itself; another value is put in the token as it is.
    std::string sha = c.sha.empty() ? p.sha : c.sha == "UPPER" ? upper_sha : c.sha;
    // "http" is a marker too: the fake's full address is not known until market_ has been made, so
    // it cannot stand in the table.
    std::string url = c.url == "http" ? market_->Base() + "/b/w.tar.gz" : c.url;
    market_->SetToken({200, Token(url, sha, c.sig.empty() ? p.signature : c.sig)});
    if (c.serve) market_->SetBundle("/b/w.tar.gz", p.bytes);
    market_->SetBundleMode("/b/w.tar.gz", c.mode);
    auto in = Installer();
    // Zero keeps the default of 209715200 bytes. In the cap case 4096 bytes of padding follow the
    // package and the cap is its size plus 10, so the part file holds 10 bytes too many, its hash
    // differs, and the failure is a checksum mismatch that is not tried again.
    if (c.cap) in->RequestCap = c.cap;
    std::vector<std::string> states;
    MarketplaceInstallRequest req = Req();
    req.OnState = [&](std::string_view s) { states.emplace_back(s); };
    auto r = in->Install(ctx_, req);
    if (c.want == "ok") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->PluginID, kID);
      EXPECT_EQ(r->Version, "1.0.0");
      // The request names no tier, and a blank tier gives the lowest trust rather than an error.
      EXPECT_EQ(Text("SELECT trust_level FROM plugins WHERE id = ?", kID), "untrusted");
      EXPECT_EQ(Text("SELECT sha256 FROM plugin_catalog WHERE id = ?", kID), p.sha);
      EXPECT_EQ(Files(plugins_ / std::string(kID)), (std::vector<std::string>{"1.0.0/manifest.json", "1.0.0/plugin.wasm"}));
      EXPECT_EQ(states, (std::vector<std::string>{"downloading", "installing"}));
    } else {
      ASSERT_FALSE(r);
      // Only a part of the text is compared, because the full message goes on with details such as
      // both checksums.
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error();
      EXPECT_EQ(Count("SELECT COUNT(*) FROM plugins"), 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_catalog"), 0);
      EXPECT_FALSE(fs::exists(plugins_ / std::string(kID)));
    }
    EXPECT_EQ(Files(plugins_ / "tmp"), std::vector<std::string>{}) << "no part file, no extraction folder";
    std::vector<std::string> ranges;
    for (auto& s : Seen("/api/b/w.tar.gz")) ranges.push_back(s.range);
    EXPECT_EQ(ranges, c.ranges);
    nlohmann::json ack = Ack();
    EXPECT_EQ(ack.value("token", ""), "tk-1");
    // Although the field is called plugin_id, it holds the listing's id and not the manifest's.
    EXPECT_EQ(ack.value("plugin_id", ""), kListing);
    EXPECT_EQ(Said(ack), c.ack);
    EXPECT_EQ(Seen("/api/v1/download/ack").size(), 1u) << "one acknowledgement a download";
  }
}

TEST_F(InstallTest, TheMarketplacesRefusalsAreToldApart) {
  struct Case {
    std::string code, reason;
    // Passed to ClassifyInstallError as its second argument. For "unauthorized" it picks the
    // advice: true gives "Pair this till with your shop again", false sends the person to Till
    // registration in Settings.
    bool owner;
    InstallFailure want;
  } cases[] = {
      {"unauthorized", "", true, {"plugins.install.error.pair_again", "Pair this till with your shop again.", false, 403}},
      {"unauthorized", "", false, {"plugins.install.error.register_new", "Reconnect this till in Settings → Till registration.", false, 403}},
      {"token_retired", "", true, {"plugins.install.error.pair_again", "Pair this till with your shop again.", false, 403}},
      {"device_revoked", "moved", true, {"plugins.install.error.till_moved", "This till was moved to another shop.", false, 403}},
      {"device_revoked", "Moved", true, {"plugins.install.error.till_removed", "This till was removed from your shop.", false, 403}},
      {"device_revoked", "replaced", false, {"plugins.install.error.till_replaced", "This till was replaced by another till in your shop.", false, 403}},
      {"device_mismatch", "", false, {"plugins.install.error.pair_again", "Pair this till with your shop again.", false, 403}},
      {"listing_not_found", "", false, {"plugins.install.error.not_found", "The selected plugin was not found in the catalog.", false, 404}},
      {"registered_required", "", false, {"plugins.install.error.registered_required", "This plugin requires a claimed store account.", false, 403}},
      {"service_unavailable", "", false, {"plugins.install.error.service_unavailable", "Plugin downloads are not available for this shop.", false, 403}},
      {"store_auth_required", "", false, {"plugins.install.error.pair_required", "Pair this till with your shop to install this plugin.", false, 403}},
      {"rate_limited", "", false, {"plugins.install.error.retryable", "Install failed. You can retry.", true, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + "/" + c.reason);
    nlohmann::json body = {{"error", {{"code", c.code}, {"message", "no"}}}};
    // The reason travels in "data", beside "error" and not inside it. It is matched with its
    // letter case: "moved" gives the till_moved text, while "Moved" is unknown and falls back to
    // till_removed.
    if (!c.reason.empty()) body["data"] = {{"reason", c.reason}};
    // The answer is a 403 in each case, yet the expected status is 404 for listing_not_found and 0
    // for rate_limited: the status in an InstallFailure follows from the error code, not from the
    // HTTP answer.
    market_->SetToken({403, body.dump()});
    auto r = Installer()->Install(ctx_, Req());
    ASSERT_FALSE(r);
    EXPECT_EQ(ClassifyInstallError(r.error(), c.owner), c.want);
    EXPECT_TRUE(std::ranges::count(InstallFailureKeys(), c.want.MessageKey)) << "screens carry its text";
  }
  // market_ is not replaced in the loop, so these two checks cover the requests of the whole
  // table.
  EXPECT_TRUE(Seen("/api/b/w.tar.gz").empty());
  EXPECT_TRUE(Seen("/api/v1/download/ack").empty()) << "nothing was downloaded, so nothing is acknowledged";
}

// A download or an unpacking the till's full disk stops is the storage's
// failure (507, its text, worth trying again), not "Install failed".
TEST(InstallFailureTest, AFullDiskIsTheStoragesFailure) {
  const InstallFailure want{"common.error.storage",
                            "The till couldn't save this because its storage isn't working right now.", true, 507};
  // The system error sits inside a Wrap, so the classification has to look through the wrapping to
  // the errno. A full disk and an exceeded quota give the same answer, whichever value owner has.
  EXPECT_EQ(ClassifyInstallError(Wrap(OSError("write", "/plugins/tmp/w.part", ENOSPC), "download"), false), want);
  EXPECT_EQ(ClassifyInstallError(Wrap(OSError("write", "/plugins/tmp/w.part", EDQUOT), "download"), true), want);
  EXPECT_TRUE(std::ranges::count(InstallFailureKeys(), want.MessageKey)) << "screens carry its text";
}

TEST_F(InstallTest, ARefusedInstallLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(manifest::Manifest&)> tweak;
    // The text is cut at each semicolon without regard to quotes, so no value in these statements
    // may contain one.
    std::string setup;  // statements run first, ";" between them
    std::string key;    // ClassifyInstallError's
    std::string ack;    // the acknowledgement's failure reason
    std::string want = "";  // a part of the error's text
  } cases[] = {
      {"a payment key clash",
       [](manifest::Manifest& m) {
         // The key equals the id of the payment method that the setup inserts with no owning
         // plug-in, which is what makes the two clash.
         m.Entries.push_back({.Type = "payment", .Key = "wallet", .Label = "Widget Pay", .Config = R"({"method_type":"card"})"});
       },
       "INSERT INTO payment_methods (id, name, type, sort_order, plugin_id) VALUES ('wallet', 'Wallet', 'card', 10, NULL)",
       "plugins.install.error.payment_conflict", "install_payment_conflict"},
      {"a revoked release", {},
       "INSERT INTO plugin_revoked_releases (manifest_id, version, reason, recorded_at) VALUES "
       "('com.example.widget', '1.0.0', 'bad', '2026-01-01T00:00:00Z')",
       "plugins.install.error.revoked", "install_revoked"},
      {"a rival fiscal owner", [](manifest::Manifest& m) { m.Provides = {"fiscal.device"}; },
       "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) VALUES ('com.rival.device', '1.0.0', 'Rival', 'wasm', 'p.wasm', '', '', '', '', ''); "
       "INSERT INTO plugins (id, name, version, entrypoint) VALUES ('com.rival.device', 'Rival', '1.0.0', 'p.wasm'); "
       "INSERT INTO plugin_provides (plugin_id, capability) VALUES ('com.rival.device', 'fiscal.device')",
       "plugins.install.error.retryable", "install_failed", "Rival (com.rival.device) already provides fiscal.device"},
      {"a newer till needed", [](manifest::Manifest& m) { m.MinPosVersion = "999.0.0"; }, "",
       "plugins.install.error.incompatible", "install_incompatible"},
      {"a module that is not there", [](manifest::Manifest& m) { m.Entrypoint = "missing.wasm"; }, "",
       "plugins.install.error.retryable", "install_failed"},
  };
  // The marketplace lives through the whole table, so its acknowledgements add up: the first case
  // reads number 1, the second number 2. A case that sent none or two would shift those after it.
  size_t acks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto stmt : Split(c.setup, ';')) {
      // Splitting a blank setup, or one that ends in a semicolon, gives an empty piece, which is
      // not a statement to run.
      if (!TrimSpace(stmt).empty()) Exec(stmt);
    }
    // Built anew for each case, since a tweak changes the manifest and with it the archive's hash
    // and the signature; the token below has to be made from this package.
    Package p = Make("1.0.0", c.tweak);
    market_->SetToken({200, Token("/api/b/w.tar.gz", p.sha, p.signature)});
    market_->SetBundle("/b/w.tar.gz", p.bytes);
    auto r = Installer()->Install(ctx_, Req());
    ASSERT_FALSE(r);
    EXPECT_EQ(ClassifyInstallError(r.error(), false).MessageKey, c.key) << r.error();
    if (!c.want.empty()) {
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error();
    }
    // Counted by id because the rival's own rows are still in both tables at this point and are
    // meant to be.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM plugins WHERE id = ?", kID), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_catalog WHERE id = ?", kID), 0);
    EXPECT_FALSE(fs::exists(plugins_ / std::string(kID)));
    EXPECT_EQ(Files(plugins_ / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(Said(Ack(++acks)), "failed: " + c.ack) << "the marketplace is told the download was not installed";
    // Clears the rows the setup added, so that the next case is refused for its own reason and not
    // for the rival's capability or the revoked release left here.
    Exec("DELETE FROM plugin_provides");
    Exec("DELETE FROM plugins");
    Exec("DELETE FROM plugin_catalog");
    Exec("DELETE FROM plugin_revoked_releases");
    Exec("DELETE FROM payment_methods WHERE id = 'wallet'");
  }
}

TEST_F(InstallTest, AnUpdateKeepsWhatTheOperatorRevokedAndTrustFollowsTheTier) {
  Package v1 = Make("1.0.0");
  market_->SetToken({200, Token("/api/b/1.tar.gz", v1.sha, v1.signature)});
  market_->SetBundle("/b/1.tar.gz", v1.bytes);
  MarketplaceInstallRequest req = Req();
  // The spaces and the capital show that the tier is trimmed and compared without regard to letter
  // case before it becomes a trust level.
  req.Tier = " Verified ";
  ASSERT_TRUE(Installer()->Install(ctx_, req));
  EXPECT_EQ(Text("SELECT trust_level FROM plugins WHERE id = ?", kID), "trusted");
  EXPECT_EQ(Text("SELECT granted FROM plugin_permissions WHERE plugin_id = ? AND permission = 'storage'", kID), "1");
  // Plays the operator taking the permission back between the two installs.
  Exec("UPDATE plugin_permissions SET granted = 0 WHERE plugin_id = ?", kID);

  Package v2 = Make("1.1.0");
  market_->SetToken({200, Token("/api/b/2.tar.gz", v2.sha, v2.signature, "1.1.0")});
  market_->SetBundle("/b/2.tar.gz", v2.bytes);
  // A lower tier than the first install had. The trust level is set again by an update, so it can
  // go down as well as up, while the grant above must not come back.
  req.Tier = "community";
  auto r = Installer()->Install(ctx_, req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Text("SELECT version FROM plugins WHERE id = ?", kID), "1.1.0");
  EXPECT_EQ(Text("SELECT trust_level FROM plugins WHERE id = ?", kID), "untrusted");
  EXPECT_EQ(Text("SELECT granted FROM plugin_permissions WHERE plugin_id = ? AND permission = 'storage'", kID), "0")
      << "a revoked permission stays revoked through an update";
  EXPECT_TRUE(fs::exists(plugins_ / (std::string(kID) + "/1.0.0/plugin.wasm"))) << "older versions stay";
}

TEST_F(InstallTest, TwoInstallsOfOneListingShareOneDownload) {
  Package p = Make();
  market_->SetToken({200, Token("/api/b/w.tar.gz", p.sha, p.signature)});
  market_->SetBundle("/b/w.tar.gz", p.bytes);
  auto in = Installer();
  std::promise<void> second_waits;
  MarketplaceInstallRequest first = Req();
  // Called on the thread doing the install, so waiting in here keeps the listing busy. If the
  // second install never came, the wait would run out, fail the test and let the first one finish.
  first.OnState = [&](std::string_view s) {
    // The first holds the listing until the second is waiting for it.
    if (s == "installing") {
      EXPECT_TRUE(testsupport::Eventually([] { return MarketplaceInstaller::waitingFor(kListing) == 1; }));
    }
  };
  auto a = std::async(std::launch::async, [&] { return in->Install(ctx_, first); });
  // The second install starts once the first has asked for its token. Started together, the second
  // could get the listing first, and it has no OnState that would make it wait for the other.
  ASSERT_TRUE(testsupport::Eventually([&] { return !Seen("/api/v1/downloads/tokens").empty(); }));
  // A separate installer object, which shows that the waiting is shared across the process and not
  // kept in one MarketplaceInstaller.
  auto b = std::async(std::launch::async, [&] { return Installer()->Install(ctx_, Req()); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(ra->PluginID, rb->PluginID);
  EXPECT_EQ(ra->Version, rb->Version);
  // One token request and one bundle request for two successful answers prove that the second took
  // over the first's outcome instead of installing again.
  EXPECT_EQ(Seen("/api/v1/downloads/tokens").size(), 1u);
  EXPECT_EQ(Seen("/api/b/w.tar.gz").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugins"), 1);
}

TEST_F(InstallTest, TheRequestIsCheckedBeforeTheMarketplaceIsAsked) {
  std::vector<std::string> reports;
  struct Case {
    // The first row blanks two fields at once and expects the listing to be named, which fixes the
    // order of the checks. The values made of one space show that fields are trimmed before they
    // are tested.
    std::function<void(MarketplaceInstallRequest&, config::Config&)> change;
    std::string want;
  } cases[] = {
      {[](auto& r, auto&) { r.ListingID = " "; r.MerchantID = ""; }, "listing_id is required"},
      {[](auto& r, auto&) { r.MerchantID = " "; }, "merchant_id is required"},
      {[](auto& r, auto&) { r.StoreID = ""; }, "store_id is required"},
      {[](auto& r, auto&) { r.DeviceID = ""; }, "device_id is required"},
  };
  for (const auto& c : cases) {
    MarketplaceInstallRequest req = Req();
    // Reports belong to an intent, so without this id the Reporter would not be called.
    req.IntentID = "intent-1";
    c.change(req, cfg_);
    auto in = Installer();
    in->Reporter = [&](const Context&, std::string_view intent, std::string_view state, std::string_view msg) {
      reports.push_back(std::string(intent) + " " + std::string(state) + " " + std::string(msg));
    };
    auto r = in->Install(ctx_, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(reports.back(), "intent-1 failed " + c.want) << "the exit report is sent on every way out";
  }
  EXPECT_TRUE(Seen("/api/v1/downloads/tokens").empty());
  // A missing public key does not stop New; it is Install that answers ErrNoPublicKey. A missing
  // configuration, tested further down, already fails in New.
  config::Config nokey;
  nokey.Marketplace.EndpointURL = market_->Base();
  auto in = MarketplaceInstaller::New(&nokey, Client::New(nokey.Marketplace), &DB(), plugins_.path());
  ASSERT_TRUE(in);
  auto r = (*in)->Install(ctx_, Req());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoPublicKey));
  EXPECT_EQ(ClassifyInstallError(r.error(), false).MessageKey, "plugins.install.error.configuration");
  EXPECT_FALSE(MarketplaceInstaller::New(nullptr, nullptr, &DB(), plugins_.path()));

  // The token answer is a success but its bundle address is blank, so the install ends before a
  // download and the failure counts as an invalid package.
  market_->SetToken({200, Token("", "abc", "sig")});
  r = Installer()->Install(ctx_, Req());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "marketplace download metadata is incomplete");
  EXPECT_EQ(ClassifyInstallError(r.error(), false).MessageKey, "plugins.install.error.invalid_package");
}

TEST_F(InstallTest, StoreDownloadsAreKeptInstalledAndSwept) {
  Package p = Make();
  market_->SetToken({200, Token("/api/b/w.tar.gz", p.sha, p.signature)});
  market_->SetBundle("/b/w.tar.gz", p.bytes);
  auto in = Installer();
  // The listing id is enough to keep a download; the merchant, store and device ids that Install
  // insists on are left blank here.
  MarketplaceInstallRequest only;
  only.ListingID = std::string(kListing);
  auto d = in->DownloadToStore(ctx_, only);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(Said(Ack(1)), "ok") << "kept is what a store download promises";
  EXPECT_EQ(d->Checksum, p.sha);
  // The address is kept as the marketplace wrote it, relative to the endpoint, and not as the full
  // address it was fetched from.
  EXPECT_EQ(d->SourceURL, "/api/b/w.tar.gz");
  EXPECT_EQ(Files(plugins_.path()), (std::vector<std::string>{"downloads/acme-widget.json", "downloads/acme-widget.tar.gz"}));
  EXPECT_EQ(in->ListStoreDownloads().count(std::string(kListing)), 1u);
  EXPECT_EQ(in->GetStoreDownload("acme-widget")->ListingID, kListing) << "ids differing by / and - share the files";

  // A kept package that fails its checksum stays for another attempt.
  std::string good = testsupport::ReadFile(plugins_ / "downloads/acme-widget.tar.gz");
  // One byte more is enough to change the hash, while the metadata beside it still names the right
  // one.
  testpkg::WriteFile(plugins_.path(), "downloads/acme-widget.tar.gz", good + "x");
  auto bad = in->InstallFromStore(ctx_, kListing, "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("verify bundle file"), std::string::npos) << bad.error();
  EXPECT_EQ(in->ListStoreDownloads().size(), 1u);
  testpkg::WriteFile(plugins_.path(), "downloads/acme-widget.tar.gz", good);
  // A second tier that leads to "trusted", next to "verified". This install works from the same
  // metadata, which the failed attempt left in place.
  auto r = in->InstallFromStore(ctx_, kListing, "official");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Text("SELECT trust_level FROM plugins WHERE id = ?", kID), "trusted");
  // A successful install uses up the kept download: the package and its metadata file are both
  // gone, unlike after the failure above.
  EXPECT_TRUE(in->ListStoreDownloads().empty());
  EXPECT_FALSE(fs::exists(plugins_ / "downloads/acme-widget.json"));

  // Metadata naming another place: the computed path is used to install,
  // the stored one listed; without its package the listing is gone.
  ASSERT_TRUE(in->DownloadToStore(ctx_, only));
  std::string meta = plugins_ / "downloads/acme-widget.json";
  auto j = nlohmann::json::parse(testsupport::ReadFile(meta));
  // Only the metadata changes and the package stays where it was, so the next two lines can tell
  // the stored path from the computed one.
  j["bundle_path"] = "/elsewhere.tar.gz";
  testpkg::WriteFile(plugins_.path(), "downloads/acme-widget.json", j.dump());
  EXPECT_EQ(in->ListStoreDownloads()[std::string(kListing)].BundlePath, "/elsewhere.tar.gz");
  EXPECT_EQ(in->GetStoreDownload(kListing)->BundlePath, plugins_ / "downloads/acme-widget.tar.gz");
  fs::remove(plugins_ / "downloads/acme-widget.tar.gz");
  EXPECT_TRUE(in->ListStoreDownloads().empty());
  auto missing = in->GetStoreDownload(kListing);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("downloaded bundle missing for listing acme/widget"));
  EXPECT_TRUE(in->DeleteStoreDownload(kListing));
  EXPECT_TRUE(in->DeleteStoreDownload(kListing)) << "nothing to delete is no error";

  // 49 hours old: swept at the next list; a folder never is.
  ASSERT_TRUE(in->DownloadToStore(ctx_, only));
  fs::create_directories(plugins_ / "downloads/keep");
  for (auto f : {"downloads/acme-widget.json", "downloads/acme-widget.tar.gz", "downloads/keep"}) {
    // One hour over the StoreMaxAge of 48. The time is taken from file_time_type's own clock,
    // since file times need not share the system clock's epoch.
    fs::last_write_time(plugins_ / f, fs::file_time_type::clock::now() - std::chrono::hours(49));
  }
  // Listing does the sweeping itself, so no separate call to sweepStoreDownloads is needed here.
  EXPECT_TRUE(in->ListStoreDownloads().empty());
  EXPECT_TRUE(fs::is_directory(plugins_ / "downloads/keep"));
  EXPECT_EQ(Files(plugins_ / "downloads"), std::vector<std::string>{});
}

// A download the store folder cannot keep is told to the marketplace as
// not kept, and leaves no part file.
TEST_F(InstallTest, AStoreDownloadNotKeptIsToldSo) {
  Package p = Make();
  market_->SetToken({200, Token("/api/b/w.tar.gz", p.sha, p.signature)});
  market_->SetBundle("/b/w.tar.gz", p.bytes);
  // A plain file with the folder's name makes creating the folder fail after the download itself
  // has succeeded.
  testpkg::WriteFile(plugins_.path(), "downloads", "a file where the store folder goes");
  MarketplaceInstallRequest only;
  only.ListingID = std::string(kListing);
  auto d = Installer()->DownloadToStore(ctx_, only);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("create downloads dir"), std::string::npos) << d.error();
  EXPECT_EQ(Said(Ack(1)), "failed: download_not_kept");
  EXPECT_EQ(Files(plugins_ / "tmp"), std::vector<std::string>{});
}

TEST_F(InstallTest, StatusRecordsKeepTheirPlugInAcrossStages) {
  InstallStatusStore store(&DB());
  // A blank listing id is ignored and answered as a success, so a caller need not check it first.
  ASSERT_TRUE(store.Save(ctx_, {.ListingID = "  ", .State = "requested"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_install_status"), 0);
  // The id is stored trimmed, which is why the save and the lookup below, both with "l1", reach
  // this same record.
  ASSERT_TRUE(store.Save(ctx_, {.ListingID = " l1 ", .PluginID = "p1", .PluginName = "P", .TargetVersion = "2",
                                .CurrentVersion = "1", .State = "failed", .MessageKey = "k", .Retryable = true}));
  // Names no plug-in, as a stage reported before the package is known would. The id and name saved
  // earlier stay; the versions, the message key and the retry flag are replaced by blanks.
  ASSERT_TRUE(store.Save(ctx_, {.ListingID = "l1", .State = "downloading"}));
  auto got = store.Get(ctx_, "l1");
  // The result carries a second value telling whether a record was found: an unknown listing, as
  // with "l2" below, is a success with false and not an error.
  ASSERT_TRUE(got && got->second);
  const InstallStatusRecord& r = got->first;
  EXPECT_EQ(r.PluginID + "|" + r.PluginName + "|" + r.TargetVersion + "|" + r.CurrentVersion + "|" + r.State + "|" +
                r.MessageKey + "|" + (r.Retryable ? "1" : "0"),
            "p1|P|||downloading||0");
  EXPECT_FALSE(r.UpdatedAt.empty());
  auto none = store.Get(ctx_, "l2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);
  // Clearing by plug-in finds the record only because the second save kept "p1" in it.
  ASSERT_TRUE(store.ClearForPlugin(ctx_, "p1"));
  EXPECT_TRUE(store.List(ctx_)->empty());
  // Without a database the store accepts a record and drops it, so that saving a status does not
  // fail the caller.
  EXPECT_TRUE(InstallStatusStore(nullptr).Save(ctx_, {.ListingID = "x"}));
}

TEST(InstallErrors, WhatAFailureMeansToThePersonWhoAsked) {
  struct Case {
    // The first five rows are known errors inside a Wrap, recognised by identity. The later ones
    // are plain text recognised by their wording, so rewording such a message where it is raised
    // also changes what the person is told.
    Error err;
    std::string key;
    bool retry;
    int status;
  } cases[] = {
      {Wrap(verify::ErrCodePluginsRefused, "x"), "plugins.install.error.code_refused_appstore", false, 403},
      {Wrap(verify::ErrReleaseRevoked, "persist plugin manifest"), "plugins.install.error.revoked", false, 0},
      {Wrap(netaccess::ErrDNS, "HTTP request failed"), "plugins.install.error.unreachable", true, 0},
      {Wrap(ErrChecksumMismatch, "download failed after 0 retries"), "plugins.install.error.checksum", true, 0},
      {Wrap(ErrCanceled, "HTTP request failed"), "plugins.install.error.retryable", true, 0},
      {Error("incompatible architecture: plugin requires a, system is b"), "plugins.install.error.incompatible", false, 0},
      {Error("incompatible POS version: plugin requires >= 9, system is 1"), "plugins.install.error.incompatible", false, 0},
      {Error("marketplace download metadata is incomplete"), "plugins.install.error.invalid_package", false, 0},
      {Error("payment entry label \"X\" collides with an existing tender"), "plugins.install.error.payment_conflict", false, 0},
      {Error("page entry route \"/x\" is already provided by plugin y"), "plugins.install.error.page_route_conflict", false, 0},
      {Error("page entry key \"x\" is already provided by plugin y"), "plugins.install.error.page_conflict", false, 0},
      {Error(" "), "plugins.install.error.retryable", true, 0},
  };
  for (const auto& c : cases) {
    InstallFailure f = ClassifyInstallError(c.err, false);
    // Joined into one string, such as "plugins.install.error.checksum retry 0", so that a mismatch
    // shows the key, the retry flag and the status together.
    EXPECT_EQ(f.MessageKey + (f.Retryable ? " retry " : " final ") + std::to_string(f.Status),
              c.key + (c.retry ? " retry " : " final ") + std::to_string(c.status))
        << c.err.message();
    EXPECT_TRUE(std::ranges::count(InstallFailureKeys(), f.MessageKey)) << f.MessageKey << ": screens carry its text";
  }
}

TEST(DownloadManagerTest, RequestsAreCheckedAndAWaitEndsWithItsContext) {
  testsupport::TempDir tmp{"dl"};
  // An hour between attempts makes the test depend on the cancel: a wait that did not watch its
  // context would leave r.get() below blocked.
  DownloadManager dm{.TmpDir = tmp.path(), .Client = netaccess::NewClient(std::chrono::seconds(60)),
                     .RetryDelay = std::chrono::hours(1)};
  EXPECT_EQ(dm.Download({}, {.PluginID = "p", .ExpectedChecksum = "c"}).error().message(), "download URL is required");
  EXPECT_EQ(dm.Download({}, {.URL = "u", .ExpectedChecksum = "c"}).error().message(), "plugin ID is required");
  EXPECT_EQ(dm.Download({}, {.URL = "u", .PluginID = "p"}).error().message(), "expected checksum is required");
  // Cleaning up after a download that never began is a success, so callers can do it without
  // looking for the part file.
  EXPECT_TRUE(dm.CleanupPartFile("never/downloaded"));

  FakeMarket market;  // serves no bundle: every attempt is a 404
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is copied into the task, while dm and market are used by reference; both outlive
  // it because r.get() is called before they go.
  auto r = std::async(std::launch::async, [&, c = ctx] {
    return dm.Download(c, {.URL = market.Base() + "/b/x", .PluginID = "a:b", .ExpectedChecksum = "c"});
  });
  // Cancelling only after the first 404 was served puts the download past its first request, where
  // the hour's wait is what has to be interrupted.
  ASSERT_TRUE(testsupport::Eventually([&] { return market.Requests().size() == 1; }));
  cancel();
  auto got = r.get();
  ASSERT_FALSE(got);
  // The cancel comes back bare, without the "download failed after" prefix that used-up retries
  // get.
  EXPECT_EQ(got.error().message(), "context canceled");
}

}  // namespace
}  // namespace cv::plugins::market
