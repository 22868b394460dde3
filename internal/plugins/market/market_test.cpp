// The marketplace client and the catalogue cache against the fake
// marketplace on 127.0.0.1, and the offline update check on a real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "internal/plugins/market/catalog.h"
#include "internal/plugins/market/fake_market_test.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::plugins::market {
namespace {

namespace fs = std::filesystem;
using testmarket::Answer;
using testmarket::FakeMarket;

// Builds a catalogue page as the fake sends it. The id fills both listing_id and name, and no "id"
// key is written, so a decoded summary takes its ID from the listing id. Unless given, next is
// empty and the snapshot version is 0.
std::string Page(std::vector<std::pair<std::string, std::string>> listings, std::string next = "",
                 int64_t snapshot = 0) {
  nlohmann::json list = nlohmann::json::array();
  for (auto& [id, version] : listings) list.push_back({{"listing_id", id}, {"name", id}, {"version", version}});
  return nlohmann::json{{"plugins", list}, {"next_page_token", next}, {"snapshot_version", snapshot}}.dump();
}

// Each wanted string joins five fields with four bars, so an empty field still shows its place:
// "x|x||0.37|" is a summary with neither trust tier nor icon.
TEST(MarketListings, TolerantDecoding) {
  struct Case {
    std::string json, want;  // want: "ID|ListingID|TrustTier|MinHost|Icon" or "error"
  } cases[] = {
      {R"({"listing_id":"l1"})", "l1|l1|||"},
      {R"({"id":"i1"})", "i1|i1|||"},
      {R"({"ID":"i1","Listing_ID":"l1"})", "i1|l1|||"},
      {R"({"id":"x","trustLevel":"verified"})", "x|x|verified||"},
      {R"({"id":"x","trust_tier":"","trustLevel":"verified"})", "x|x|verified||"},
      {R"({"id":"x","trust_tier":"official","trustLevel":"verified"})", "x|x|official||"},
      {R"({"id":"x","minHostVersion":"0.37","min_host_version":"0.30"})", "x|x||0.37|"},
      {R"({"id":"x","icon_url":"a.png","iconUrl":"b.png","unknown":{"deep":1}})", "x|x|||a.png"},
      {R"({"id":"x","version":7})", "error"},
      {R"({"id":"x","capabilities":"fiscal.tse"})", "error"},
  };
  // Which spelling wins is settled per field, not by one style: minHostVersion beats
  // min_host_version, yet icon_url beats iconUrl. An empty trust_tier is passed over for
  // trustLevel, while a number as version or a bare string as capabilities fails the whole
  // summary.
  for (const auto& c : cases) {
    auto s = DecodeSummary(c.json);
    std::string got = s ? s->ID + "|" + s->ListingID + "|" + s->TrustTier + "|" + s->MinHostVersion + "|" + s->IconURL
                        : "error";
    EXPECT_EQ(got, c.want) << c.json;
  }
  // Unlike the summary fields, the snapshot version forgives a bad value. snapshotVersion is
  // preferred as a number or as digits in a string, so "42" beats 7, but "4x" and null fall back
  // to snapshot_version and give 7.
  struct Snap {
    std::string json;
    int64_t want;
  } snaps[] = {
      {R"({"snapshot_version":7,"snapshotVersion":"42"})", 42},
      {R"({"snapshot_version":7,"snapshotVersion":43})", 43},
      {R"({"snapshot_version":7,"snapshotVersion":"4x"})", 7},
      {R"({"snapshot_version":7,"snapshotVersion":null})", 7},
  };
  for (const auto& s : snaps) EXPECT_EQ(DecodeListResponse(s.json).value().SnapshotVersion, s.want) << s.json;
}

TEST(MarketListings, HostVersionFilter) {
  struct Case {
    std::string min;
    bool hidden;
  } cases[] = {{"0.37", true}, {"0.36.3", false}, {"0.36", false}, {"0.36.3.0", false}, {"v0.36.4", true},
               {"latest", false}, {"", false}};
  std::vector<PluginSummary> listings;
  // The minimum goes into the listing id so that a failed comparison shows which case was wrongly
  // kept or dropped.
  for (const auto& c : cases) listings.push_back({.ListingID = "needs " + c.min, .MinHostVersion = c.min});
  dropIncompatibleHost(listings, "0.36.3");
  std::vector<std::string> shown, want;
  for (const auto& l : listings) shown.push_back(l.ListingID);
  // Built in the order of the cases, so the comparison also requires the filter to keep the order
  // of the listings that remain.
  for (const auto& c : cases) {
    if (!c.hidden) want.push_back("needs " + c.min);
  }
  EXPECT_EQ(shown, want);
  // Spaces and a leading v are stripped, but a suffix, a word or an empty part between dots gives
  // an empty result instead of a shortened version.
  for (auto [v, want_release] : std::vector<std::pair<std::string, std::string>>{
           {"0.36.3", "0.36.3"}, {" v0.36.3 ", "0.36.3"}, {"0.37.0-rc1", ""}, {"dev", ""}, {"1..2", ""}, {"", ""}}) {
    EXPECT_EQ(releaseVersion(v), want_release) << v;
  }
}

// The spaces around the token are deliberate: the tests expect "Bearer tok-123", so the client has
// to trim it before building the header.
config::MarketplaceConfig Config(const std::string& endpoint) {
  return {.EndpointURL = endpoint, .MerchantToken = " tok-123 ", .APIVersion = "1.0.0"};
}

TEST(MarketClient, RequestsAndAnswers) {
  // The fake records its requests, and the checks read the newest through back(). Each check
  // therefore has to come before the next call that reaches this fake.
  FakeMarket fake;
  fake.SetPage("", {200, Page({{"a", "1.0.0"}})});
  auto client = Client::New(Config(fake.Base()));
  Context ctx;
  auto page = client->ListPlugins(ctx, {.Locale = "en-US", .DeviceArch = "linux/amd64", .HostVersion = "0.36.3"});
  ASSERT_TRUE(page) << page.error().message();
  // Parameters come out sorted by name, and the slash in the architecture stays unescaped. The
  // request's empty fields (capabilities, markets, page token) are left out instead of being sent
  // blank.
  EXPECT_EQ(fake.Requests().back().query, "device_arch=linux/amd64&host_version=0.36.3&locale=en-US");
  EXPECT_EQ(fake.Requests().back().authorization, "") << "listing carries no credential";

  // The wanted text is token and bundle URL on success, or the error message. A refusal with an
  // error code becomes an API error; a 200 without data and a 500 without a code become plain
  // failures with their own messages.
  struct TokenCase {
    Answer answer;
    std::string want;
  } tokens[] = {
      {{200, R"({"data":{"token":"t1","bundle_url":"/bundles/a.tar.gz"}})"}, "t1 /bundles/a.tar.gz"},
      {{403, R"({"error":{"code":"device_revoked"},"data":{"reason":"moved"}})"}, "marketplace: device_revoked"},
      {{200, R"({"error":null})"}, "download token request failed: missing response data"},
      {{500, "oops"}, "download token request failed: status 500"},
  };
  for (auto& c : tokens) {
    fake.SetToken(c.answer);
    auto r = client->IssueDownloadToken(ctx, {.PluginID = "a", .DeviceArch = std::string(BuildArch())});
    EXPECT_EQ(r ? r->Token + " " + r->BundleURL : r.error().message(), c.want);
    EXPECT_EQ(fake.Requests().back().authorization, "Bearer tok-123") << "loopback gets the token";
    if (!r && c.answer.status == 403) {
      EXPECT_TRUE(Is(r.error(), ErrAPI));
      // The error code joins the refusal's code and its reason with a slash, which lets callers
      // tell a moved device from one revoked for another reason.
      EXPECT_EQ(r.error().code(), "device_revoked/moved");
    }
  }
  // Reads the body of the last token request, so it must stay ahead of the acknowledgement loop.
  // BuildArch supplied the value, which ties this check to a Linux build.
  EXPECT_NE(fake.Requests().back().body.find(R"("device_arch":"linux/)"), std::string::npos);
  // Success is not the whole 2xx range: 200 and 204 are accepted, and 201 is reported as a
  // failure.
  for (auto [status, ok] : std::vector<std::pair<int, bool>>{{204, true}, {200, true}, {201, false}}) {
    fake.SetAck(status);
    EXPECT_EQ(bool(client->AckDownload(ctx, {.PluginID = "a", .Success = true})), ok) << status;
  }

  // A plain-HTTP endpoint elsewhere is never asked anything: the token and
  // the catalogue alike are refused before a request.
  auto far = Client::New(Config("http://192.0.2.10/api"));
  // Making the client succeeded; the refusal comes from the call. Code that builds a client
  // therefore learns of an insecure endpoint at its first request.
  auto refused = far->IssueDownloadToken(ctx, {.PluginID = "a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "marketplace endpoint must use https");
  auto listing = far->ListPlugins(ctx, {.Locale = "en-US"});
  ASSERT_FALSE(listing);
  EXPECT_TRUE(Is(listing.error(), ErrInsecureEndpoint)) << listing.error().message();
  EXPECT_TRUE(Is(Client::New(Config("https://m.example/api"))->ResolveURL("http://cdn.example/x.tar.gz").error(),
                 ErrInsecureEndpoint))
      << "a bundle beyond this machine comes over https too";

  // Bundle addresses follow the usual rules for relative URLs. A leading slash replaces the
  // endpoint's path, so "api" disappears; a bare name is appended below "/api/" with the port
  // kept; a full https address passes through unchanged.
  struct URLCase {
    std::string endpoint, bundle, want;
  } urls[] = {
      {"https://m.example/api", "/bundles/a.tar.gz", "https://m.example/bundles/a.tar.gz"},
      {"https://m.example:8443/api/", "b.tar.gz", "https://m.example:8443/api/b.tar.gz"},
      {"https://m.example/api", "https://cdn.example/x.tar.gz", "https://cdn.example/x.tar.gz"},
  };
  for (const auto& u : urls) EXPECT_EQ(Client::New(Config(u.endpoint))->ResolveURL(u.bundle).value(), u.want);
  // Without a configuration there is still a device id to send. A configured id takes precedence
  // and is returned as it stands.
  EXPECT_EQ(DeviceIDFromConfig(nullptr).empty(), false);
  config::MarketplaceConfig with_id{.DeviceID = "till-7"};
  EXPECT_EQ(DeviceIDFromConfig(&with_id), "till-7");
}

// The two fakes answer differently, so the result tells which one was asked: main issues the token
// "main", while dev answers 500.
TEST(MarketClient, DevelopmentOverride) {
  FakeMarket main, dev;
  main.SetToken({200, R"({"data":{"token":"main"}})"});
  dev.SetToken({500, "{}"});
  auto cfg = Config(main.Base());
  cfg.DevMode = true;
  cfg.DevOverrideURL = dev.Base();
  // Health has to be set before the client is made, because the probe runs once inside New. An
  // override that answers 503 there stays off, and requests go to the main endpoint.
  dev.SetHealth(503);
  auto unhealthy = Client::New(cfg);
  EXPECT_FALSE(unhealthy->DevOverrideActive());
  EXPECT_EQ(unhealthy->IssueDownloadToken(Context(), {.PluginID = "a"}).value().Token, "main");

  dev.SetHealth(200);
  // A second client is needed: the first decided at construction and does not notice that the
  // override has recovered.
  auto healthy = Client::New(cfg);
  ASSERT_TRUE(healthy->DevOverrideActive());
  auto r = healthy->IssueDownloadToken(Context(), {.PluginID = "a"});
  ASSERT_FALSE(r) << "an override answering 500 is no reason to fall back";
  EXPECT_EQ(dev.Requests().back().authorization, "") << "the override never gets the credential";
  // With the override active, bundle paths resolve against its host and not the main one. Cutting
  // the last four characters removes the base's path, which a bundle path with a leading slash
  // replaces.
  EXPECT_EQ(healthy->ResolveURL("/b.tar.gz").value(), dev.Base().substr(0, dev.Base().size() - 4) + "/b.tar.gz");

  cfg.DevOverrideURL = "http://192.0.2.10/api";
  EXPECT_FALSE(Client::New(cfg)->DevOverrideActive()) << "plain http beyond this machine is no override";
}

// The fake's bundles and fixed answers, as the installers' tests meet them.
TEST(FakeMarketplace, BundlesAndFixedAnswers) {
  FakeMarket fake;
  fake.SetBundle("/bundles/a.tar.gz", "0123456789");
  fake.SetAnswer("/v1/revocations", {200, R"({"data":[]})"});
  auto client = netaccess::NewClient(std::chrono::seconds(30));
  // The bundle has ten bytes. "bytes=4-" yields the six from offset 4 on, and "bytes=11-" starts
  // beyond the end, so it gets 416 and an empty body. Unknown paths answer 404 with "{}".
  struct Case {
    std::string path, range;
    int status;
    std::string body;
  } cases[] = {
      {"/bundles/a.tar.gz", "", 200, "0123456789"},
      {"/bundles/a.tar.gz", "bytes=4-", 206, "456789"},
      {"/bundles/a.tar.gz", "bytes=11-", 416, ""},
      {"/bundles/missing.tar.gz", "", 404, "{}"},
      {"/v1/revocations", "", 200, R"({"data":[]})"},
  };
  for (const auto& c : cases) {
    netaccess::Request req{.url = fake.Base() + c.path};
    // The header is added for range cases alone; the others must be plain requests, which are
    // answered 200 with the whole body.
    if (!c.range.empty()) req.headers.push_back({"Range", c.range});
    auto res = client.Do(Context(), req);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.range;
    EXPECT_EQ(res->body, c.body) << c.path << " " << c.range;
  }
  EXPECT_EQ(fake.Requests().size(), 5u) << "every request is recorded";
}

class CatalogCache : public ::testing::Test {
 protected:
  // Each call makes a new repository and client over the same directory and fake. A second call
  // therefore behaves like a restarted process: what it knows without fetching comes from the
  // snapshot files.
  std::shared_ptr<CatalogRepository> Repo() {
    // The check is an EXPECT because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    auto r = CatalogRepository::New(Client::New(Config(fake_.Base())), dir_.path() + "/cache");
    EXPECT_TRUE(r);
    return *r;
  }
  FakeMarket fake_;
  testsupport::TempDir dir_{"catalog"};
  const CatalogKey key_{"en-US", "linux/amd64"};
};

TEST_F(CatalogCache, PagesUpToTheLimit) {
  // Thirty linked pages with one listing each, and even the last names a successor, so the
  // client's own limit has to end the loop. The first page carries snapshot version 9 and the rest
  // 1, which shows that later pages do not overwrite it with their lower number.
  for (int i = 0; i < 30; ++i) {
    fake_.SetPage(i == 0 ? "" : "p" + std::to_string(i), {200, Page({{"l" + std::to_string(i), "1.0.0"}},
                                                                     "p" + std::to_string(i + 1), i == 0 ? 9 : 1)});
  }
  auto repo = Repo();
  auto snap = repo->Fetch(Context(), key_);
  ASSERT_TRUE(snap) << snap.error().message();
  // Reaching the limit is a success with a shortened list: 25 requests, 25 listings, and the
  // remaining five pages are not asked for.
  EXPECT_EQ((*snap)->Plugins.size(), 25u);
  EXPECT_EQ((*snap)->SnapshotVersion, 9);
  EXPECT_EQ(fake_.CatalogRequests(), 25);
  // The file name is made from the key, with the slash of the architecture turned into a plus so
  // that it stays a single path component.
  EXPECT_TRUE(fs::exists(dir_.path() + "/cache/catalog-snapshot.en-US.linux+amd64.json"));
  auto again = Repo()->Get(key_);
  ASSERT_TRUE(again) << "a new process reads the file";
  EXPECT_EQ(again->snapshot->Plugins.size(), 25u);
}

TEST_F(CatalogCache, BadAnswersKeepTheLastGoodSnapshot) {
  fake_.SetPage("", {200, Page({{"good", "1.0.0"}})});
  auto repo = Repo();
  ASSERT_TRUE(repo->Fetch(Context(), key_));
  // Three kinds of failure: a bad status, malformed JSON, and valid JSON with a number as id. The
  // last shows that one wrong entry rejects the whole page. After each, Get must still return the
  // good snapshot fetched before the loop.
  for (Answer bad : {Answer{500, "{}"}, Answer{200, "{not json"}, Answer{200, R"({"plugins":[{"id":5}]})"}}) {
    fake_.SetPage("", bad);
    EXPECT_FALSE(repo->Fetch(Context(), key_)) << bad.body;
    EXPECT_EQ(repo->Get(key_).value().snapshot->Plugins.at(0).ListingID, "good");
  }
  // A locale of 36 characters and an architecture with two slashes are refused as keys. Comparing
  // the request count proves that the refusal comes before a fetch.
  for (CatalogKey k : {CatalogKey{std::string(36, 'a'), "linux/amd64"}, CatalogKey{"en", "a/b/c"}}) {
    int before = fake_.CatalogRequests();
    EXPECT_FALSE(repo->GetOrFetch(Context(), k));
    EXPECT_EQ(fake_.CatalogRequests(), before) << "refused before the network";
  }
}

TEST_F(CatalogCache, StaleWhileRefresh) {
  // The pinned clock lets the test age the snapshot by 16 minutes without waiting, enough to make
  // it stale.
  clock::ScopedPin pin(clock::Now());
  fake_.SetPage("", {200, Page({{"a", "1.0.0"}})});
  auto repo = Repo();
  ASSERT_TRUE(repo->GetOrFetch(Context(), key_));
  pin.Advance(std::chrono::minutes(16));
  fake_.SetPage("", {200, Page({{"a", "2.0.0"}})});
  // Held before the first stale read, so the background refresh cannot finish between the reads
  // below and make one of them fresh.
  fake_.HoldCatalog(true);
  auto first = repo->GetOrFetch(Context(), key_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->stale);
  EXPECT_EQ(first->snapshot->Plugins.at(0).Version, "1.0.0") << "served at once";
  EXPECT_TRUE(repo->GetOrFetch(Context(), key_).value().stale);
  EXPECT_TRUE(repo->Get(key_).value().stale);
  // The refresh runs in the background, so its request may arrive after the reads have returned.
  // The fake counts a request while still holding its answer: one cold fetch plus one refresh
  // makes 2.
  ASSERT_TRUE(testsupport::Eventually([&] { return fake_.CatalogRequests() == 2; }));
  fake_.HoldCatalog(false);
  // Waits for the refresh to store its result; without this the checks below could still see
  // version 1.0.0.
  repo->WaitIdle();
  EXPECT_EQ(fake_.CatalogRequests(), 2) << "one refresh for both stale reads";
  auto fresh = repo->Get(key_);
  EXPECT_FALSE(fresh.value().stale);
  EXPECT_EQ(fresh->snapshot->Plugins.at(0).Version, "2.0.0");
}

TEST_F(CatalogCache, OneColdFetchForConcurrentCallers) {
  fake_.SetPage("", {200, Page({{"a", "1.0.0"}})});
  auto repo = Repo();
  // Holding the answer keeps the first fetch open while the other callers arrive. A caller that
  // starts after the release finds a fresh snapshot, so the count of 1 does not depend on thread
  // timing.
  fake_.HoldCatalog(true);
  std::vector<std::future<bool>> callers;
  for (int i = 0; i < 10; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return bool(repo->GetOrFetch(Context(), key_)); }));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return fake_.CatalogRequests() == 1; }));
  fake_.HoldCatalog(false);
  // get() waits for each caller to finish, so the request count that follows is final.
  for (auto& c : callers) EXPECT_TRUE(c.get());
  EXPECT_EQ(fake_.CatalogRequests(), 1);
}

TEST_F(CatalogCache, DamagedSnapshotFileFetchesAgain) {
  fs::create_directories(dir_.path() + "/cache");
  // The key's own file is cut off in the middle of the JSON. The second file is well formed but
  // belongs to another locale and architecture, so it must not be served for this key either.
  testsupport::WriteTextFile(dir_.path() + "/cache/catalog-snapshot.en-US.linux+amd64.json", "{\"plugins\": [");
  testsupport::WriteTextFile(dir_.path() + "/cache/catalog-snapshot.json",
                             R"({"plugins":[],"fetched_at":"2026-01-01T00:00:00Z","locale":"de-DE","device_arch":"x"})");
  fake_.SetPage("", {200, Page({{"a", "1.0.0"}})});
  auto repo = Repo();
  EXPECT_FALSE(repo->Get(key_));
  auto got = repo->GetOrFetch(Context(), key_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->stale);
  EXPECT_TRUE(Repo()->Get(key_)) << "the fetch wrote a whole file over the damaged one";
  // An empty key finds nothing, although a snapshot for a full key is now on disk.
  EXPECT_EQ(Repo()->Get({"", ""}).error().message(), "no catalog snapshot available");
}

TEST(CatalogIndexing, VersionsAndLookups) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {{"1.10.0", "1.9.9", 1}, {"v2.0", "2.0.0", 0}, {"1.0", "1.0.1", -1}, {"1.0.x", "1.0.0", 0},
               {"2", "10", -1}};
  // Parts compare as numbers, so 1.10.0 is above 1.9.9 and 2 is below 10. Missing parts count as
  // zero, as does the "x" in 1.0.x, and a leading v is ignored.
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_FALSE(VersionNewer("", "1.0.0"));
  // The highest version of l1 sits between two lower ones, so an index that kept the first or the
  // last duplicate would fail. The fourth entry has no listing id and is found by its ID.
  CatalogSnapshot s{.Plugins = {{.ListingID = "l1", .Name = "Labels", .DeveloperID = "acme", .Version = "1.0.0"},
                                {.ListingID = "l1", .Name = "Labels", .DeveloperID = "acme", .Version = "1.2.0"},
                                {.ListingID = "l1", .Name = "Labels", .DeveloperID = "acme", .Version = "1.1.0"},
                                {.ID = "i2", .Name = "Tips", .Version = "3.0.0"}}};
  auto idx = IndexCatalog(&s);
  EXPECT_EQ(idx.Resolve("l1", "", "").value().Version, "1.2.0");
  EXPECT_EQ(idx.Resolve("", "acme", "Labels").value().Version, "1.2.0");
  EXPECT_EQ(idx.Resolve("i2", "", "").value().Name, "Tips");
  // A name without its developer resolves to nothing, since different vendors may use the same
  // name.
  EXPECT_FALSE(idx.Resolve("", "", "Tips"));
}

class UpdateCheck : public dbtest::StoreTest {
 protected:
  // Writes the catalogue row and the installed row of one plug-in. No install status is written,
  // so a plug-in made here can be matched only by author and name until a test adds the listing.
  void Installed(const std::string& id, const std::string& name, const std::string& version, const std::string& author) {
    Exec(fmt::format("INSERT OR IGNORE INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
                     "min_pos_version, api_version, published_at) VALUES ('{0}', '{1}', '{2}', 'wasm', 'p.wasm', '', "
                     "'', '', '', '')",
                     id, version, name));
    Exec(fmt::format("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state, author) "
                     "VALUES ('{}', '{}', '{}', 'p.wasm', 'wasm', 1, 'installed', '{}')",
                     id, name, version, author));
  }
  FakeMarket fake_;
  testsupport::TempDir dir_{"updates"};
};

TEST_F(UpdateCheck, OfflineAgainstTheSnapshot) {
  auto repo = *CatalogRepository::New(Client::New(Config(fake_.Base())), dir_.path());
  const CatalogKey key{"en-US", "linux/amd64"};
  // Success with an empty list although no snapshot exists yet: without installed plug-ins the
  // catalogue is not needed. Once two are installed, the same call fails for lack of a snapshot.
  EXPECT_TRUE(CheckForUpdates(ctx_, DB(), *repo, key).value().empty()) << "nothing installed asks no catalogue";
  Installed("com.acme.labels", "Labels", "1.0.0", "acme");
  Installed("com.acme.tips", "Tips", "2.0.0", "acme");
  auto none = CheckForUpdates(ctx_, DB(), *repo, key);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to get catalog: no catalog snapshot available");
  fake_.SetPage("", {200, R"({"plugins":[{"listing_id":"l1","name":"Labels","developer_id":"acme","version":"1.1.0",)"
                          R"("artifact_hash":"sha256:abc","trust_tier":"verified"},)"
                          R"({"listing_id":"l2","name":"Tips","developer_id":"acme","version":"2.0.0"}]})"});
  ASSERT_TRUE(repo->Fetch(ctx_, key));
  auto got = CheckForUpdates(ctx_, DB(), *repo, key);
  ASSERT_TRUE(got) << got.error().message();
  // Labels goes from 1.0.0 to 1.1.0 and is reported; Tips is at 2.0.0 on both sides and is not.
  // The reported hash has lost its "sha256:" prefix.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].PluginID, "com.acme.labels");
  EXPECT_EQ((*got)[0].AvailableVersion, "1.1.0");
  EXPECT_EQ((*got)[0].ArtifactHash, "abc");
  // Installed from a listing: found by it, whatever its author says.
  Installed("com.other.tips", "Tips", "1.0.0", "");
  // The empty author rules out a match by developer and name, so this row is what ties the plug-in
  // to l2. Its 1.0.0 is below the listed 2.0.0, which adds a second update.
  Exec("INSERT INTO plugin_install_status (listing_id, plugin_id, state, updated_at) VALUES ('l2', 'com.other.tips', "
       "'active', 'x')");
  got = CheckForUpdates(ctx_, DB(), *repo, key);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].PluginID, "com.other.tips");
  EXPECT_EQ((*got)[1].AvailableVersion, "2.0.0");
  int before = fake_.CatalogRequests();
  EXPECT_TRUE(CheckForUpdates(ctx_, DB(), *repo, key));
  EXPECT_EQ(fake_.CatalogRequests(), before) << "the check never fetches";
}

}  // namespace
}  // namespace cv::plugins::market
