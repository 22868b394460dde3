// The agent's side of a cloud-mastered catalogue: the picture directive's
// payload and download, the hashes of served pictures, and the hand-off of a
// check-in against the fake cloud.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "internal/cloud/agent/agent_internal.h"
#include "internal/cloud/agent/fake_services_test.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/paths/paths.h"
#include "internal/secrets/keystore.h"
#include "internal/settings/settings_repo.h"
#include "internal/tasks/group.h"
#include "tests/support/fake_cloud.h"

namespace cv::cloudsync {
namespace {

using testsupport::FakeCloud;

// Cases run in the order of the checks, and several payloads have more than one fault so that the
// refusal shows which check comes first: {"entity":5} also lacks an id, yet the answer is "bad
// entity".
TEST(CatalogImagePayload, EachKeyIsCheckedInOrder) {
  // Sixty-four lowercase letters have the form of a hash, which is enough here because the decoder
  // is given no picture to compare it with.
  std::string sha(64, 'a');
  struct Case {
    const char* payload;
    std::string want;  // the refusal; empty when valid
  } cases[] = {
      {R"({"entity":5})", "bad entity"},
      {R"({"id":"i"})", "missing entity"},
      {R"({"entity":"tile","id":"i"})", "unknown entity tile"},
      {R"({"entity":"item","id":7})", "bad id"},
      {R"({"entity":"item"})", "missing id"},
      {R"({"entity":"item","id":"i","sha256":"AAAA"})", "bad sha256"},
      {R"({"entity":"item","id":"i","clear":"maybe"})", "bad clear"},
      {R"({"entity":"item","id":"i","clear":true,"size":11534337})", "bad size"},
      {R"({"entity":"item","id":"i","clear":true,"size":-1})", "bad size"},
      {R"({"entity":"item","id":"i","clear":"true","sha256":"SHA"})", "sha256 and clear cannot both be set"},
      {R"({"entity":"item","id":"i"})", "missing sha256"},
      {R"({"entity":"category","id":" c1 ","clear":true})", ""},
      {R"({"entity":"item","id":"i","sha256":"SHA","size":"11534336"})", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.payload;
    // The search is case-sensitive, so it finds the placeholder value SHA and leaves the key
    // sha256 alone. Payloads without the placeholder are parsed as written.
    if (auto at = text.find("SHA"); at != std::string::npos) text.replace(at, 3, sha);
    auto r = decodeCatalogImage(json::parse(text));
    EXPECT_EQ(r.refusal, c.want) << c.payload;
  }
  auto ok = decodeCatalogImage(json::parse(R"({"entity":"category","id":" c1 ","clear":true})"));
  // The payload holds " c1 " with spaces around it, so this shows that the id is trimmed before it
  // is handed on.
  EXPECT_EQ(ok.value.ID, "c1");
  EXPECT_TRUE(ok.value.Clear);
  auto sized = decodeCatalogImage(json::parse(R"({"entity":"item","id":"i","sha256":")" + sha + R"(","size":"11534336"})"));
  // The size arrives as a string of digits and still becomes a number. 11534336 is 11 × 1024 ×
  // 1024, the largest size accepted; the case above with one byte more is refused as "bad size".
  EXPECT_EQ(sized.value.Size, 11534336);
}

// Gives each test its own database directory, fake cloud and enrolled till. The settings hold the
// device, store and token, while cfg_ holds the endpoint, so code under test has to bring both
// together to reach the cloud.
class CatalogueAgentTest : public ::testing::Test {
 protected:
  // The variable is removed first, so that a store id set in the shell that runs the tests cannot
  // reach the code under test.
  void SetUp() override {
    ::unsetenv("CV_MARKETPLACE_STORE_ID");
    // The default key store is shared by the whole process. It is put in place before the first
    // setting is written, with its key file in the fixture's own directory.
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(fx_->dir() + "/key.bin", nullptr));
    Put("marketplace.device_id", "till-own");
    Put("marketplace.store_id", "store-1");
    Put("marketplace.token", "tok-1");
    // The added slash is deliberate input: requests must still arrive under "/v1/...", without a
    // doubled slash, for the path checks in these tests to match.
    cfg_.Marketplace.EndpointURL = cloud_.Base() + "/";
    cfg_.Marketplace.PublicKey = "k";
    cfg_.DBPath = fx_->dir() + "/corvane-pos.db";
    // Comes last, once the settings and the configuration it is given are filled in.
    enroll::Init(ctx_, cfg_, settings_, wg_);
  }
  // Removes the process-wide key store, whose key file lies in a directory that belongs to this
  // fixture.
  void TearDown() override { secrets::SetDefault(nullptr); }
  // A failed ASSERT leaves this helper but not its caller: the test is marked as failed and still
  // runs on.
  void Put(std::string_view k, std::string_view v) { ASSERT_TRUE(settings_.Set(ctx_, k, v)); }
  // "(none)" stands for a key that is absent, which keeps it apart from a key stored with an empty
  // value.
  std::string Setting(std::string_view k) { return settings_.Get(ctx_, k).value().value_or("(none)"); }
  // The prefix also matches the picture downloads and the apply-failures reports, so a count of
  // zero rules those out as well as the pull itself.
  size_t CatalogueCalls() {
    size_t n = 0;
    for (const auto& r : cloud_.Requests()) n += r.path.starts_with("/v1/stores/catalog");
    return n;
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  // Built from fx_->db(), so fx_ has to stay declared above it. Members are destroyed in reverse
  // order, which keeps the database alive until settings_ is gone.
  enroll::DBSettings settings_{fx_->db()};
  tasks::Group wg_;
  FakeCloud cloud_;
  config::Config cfg_;
  Services services_;
};

TEST_F(CatalogueAgentTest, APictureIsDownloadedWhole) {
  std::string exact(11534336, 'p'), over(11534337, 'p');
  cloud_.SetCatalogImage(FakeCloud::Sha256Hex(exact), exact);
  cloud_.SetCatalogImage(FakeCloud::Sha256Hex(over), over);
  // The bytes are filed under the hash of another text, so the download succeeds and the
  // comparison of hashes has to fail.
  cloud_.SetCatalogImage(FakeCloud::Sha256Hex("right"), "wrong");
  auto fetch = [&](const std::string& sha) { return fetchCatalogImage(ctx_, cfg_, {"item", "i", sha, 0}); };
  auto got = fetch(FakeCloud::Sha256Hex(exact));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), exact.size());
  // The fixture writes tok-1 to the settings and not into cfg_, so this header shows that the
  // stored token reaches the request.
  EXPECT_EQ(cloud_.Requests("GET", "/v1/stores/catalog-images/").back().headers["authorization"], "Bearer tok-1");
  // The first pair names its types because the bare braces after it cannot be deduced on their
  // own. The last hash has the right length but capital letters, and is refused for its form.
  for (auto [sha, want] :
       {std::pair{FakeCloud::Sha256Hex(over), std::string("the image from the cloud is too large (over 11 MiB)")},
        {FakeCloud::Sha256Hex("right"), "image checksum mismatch"},
        {FakeCloud::Sha256Hex("unknown"),
         "could not download the image from the cloud (status 404); save the image again to retry"},
        {std::string(64, 'A'), "bad sha256"}}) {
    auto r = fetch(sha);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().message(), want);
  }
  config::Config away = cfg_;
  away.Marketplace.EndpointURL = "http://127.0.0.1:1";
  // The hash is well formed, so the call gets past that check and fails on the connection. The
  // error kind separates this from a cloud that answered with a refusal.
  auto unreachable = fetchCatalogImage(ctx_, away, {"item", "i", std::string(64, 'a'), 0});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(Is(unreachable.error(), ErrImageUnreachable)) << unreachable.error();
}

// Runs the directive through apply with a catalogue that downloads through img.Fetch, which shows
// how a failed download travels back into the outcome and leaves the stored picture untouched.
TEST_F(CatalogueAgentTest, ThePictureDirectiveHandsTheDownloadToItsCallback) {
  cloud_.SetCatalogImage(FakeCloud::Sha256Hex("png"), "png");
  cloud_.SetCatalogImage(FakeCloud::Sha256Hex("good"), "bad");
  std::string stored = "old";
  struct Pictures : fakes::FakeCatalogue {
    explicit Pictures(std::string& stored) : FakeCatalogue(std::make_shared<fakes::Calls>()), stored(stored) {}
    Text SetCatalogImage(const Context& c, const CatalogImage& img) override {
      // A clear directive carries no hash, so it has to be answered before Fetch is tried.
      if (img.Clear) return std::string("picture cleared");
      auto bytes = img.Fetch(c);
      if (!bytes) return Fail(bytes.error());
      stored = *bytes;
      return std::string("picture set");
    }
    // Refers to the test's own variable, so the test can still read the result after the object
    // has been handed to services_.
    std::string& stored;
  };
  services_.Catalogue = std::make_shared<Pictures>(stored);
  // Starts out empty. run captures it by reference, so the assignment further down takes effect in
  // the same lambda.
  ImageFetch fetch;
  auto run = [&](const std::string& payload) {
    directive d{.ID = "d-1", .Type = "set_catalog_image", .Payload = json::parse(payload)};
    return apply(ctx_, nullptr, d, services_, fetch);
  };
  std::string good = R"({"entity":"item","id":"i1","sha256":")" + FakeCloud::Sha256Hex("good") + R"("})";
  EXPECT_EQ(run(good).message, "this till cannot download images right now; save the image again to retry")
      << "outside a tick there is no download";
  fetch = [&](const Context& c, const CatalogImageRef& ref) { return fetchCatalogImage(c, cfg_, ref); };
  outcome bad = run(good);
  EXPECT_EQ(bad.status, "failed");
  // The error returned by the callback reaches the outcome with its text unchanged.
  EXPECT_EQ(bad.message, "image checksum mismatch");
  EXPECT_EQ(stored, "old") << "the old picture stays";
  outcome ok = run(R"({"entity":"item","id":"i1","sha256":")" + FakeCloud::Sha256Hex("png") + R"("})");
  EXPECT_EQ(ok.status, "applied");
  EXPECT_EQ(stored, "png");
  EXPECT_EQ(run(R"({"entity":"item","id":"i1"})").message, "missing sha256");
}

// Follows one served file through being written, changed and removed, and checks that paths
// outside the served folders give an empty hash.
TEST_F(CatalogueAgentTest, ServedPicturesAreHashedAgainOnlyWhenTheyChange) {
  paths::SetDataDir(fx_->dir());
  ASSERT_TRUE(paths::MkdirAll(fx_->dir() + "/public/assets/items/i1", 0755));
  ASSERT_TRUE(paths::MkdirAll(fx_->dir() + "/public/assets/other", 0755));
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next line hashes it.
  auto write = [](const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  std::string file = fx_->dir() + "/public/assets/items/i1/thumb.png";
  write(file, "one");
  // This file really exists, so the empty hash expected for it below comes from its path and not
  // from a missing file.
  write(fx_->dir() + "/public/assets/other/x.png", "x");
  EXPECT_EQ(ServedImageSHA256("/public/assets/items/i1/thumb.png"), FakeCloud::Sha256Hex("one"));
  // The new content also differs in length, six bytes after three, so the change can show even if
  // both writes get the same file time.
  write(file, "second");
  EXPECT_EQ(ServedImageSHA256("/public/assets/items/i1/thumb.png"), FakeCloud::Sha256Hex("second"));
  // The second path leads to the existing x.png through "..". The others try a folder, an empty
  // segment, a foreign root and a backslash.
  for (const char* bad : {"/public/assets/other/x.png", "/public/assets/items/../other/x.png", "/public/assets/items",
                          "/public/assets/items//thumb.png", "/elsewhere/items/i1/thumb.png",
                          "/public/assets/items/i1\\thumb.png", "/public/assets/items/i1"}) {
    EXPECT_EQ(ServedImageSHA256(bad), "") << bad;
  }
  std::remove(file.c_str());
  // A hash worked out earlier must not outlive its file.
  EXPECT_EQ(ServedImageSHA256("/public/assets/items/i1/thumb.png"), "");
}

TEST_F(CatalogueAgentTest, TheHandOffRunsOnlyUnderACloudMasterAndLogsARefusalOnce) {
  for (const char* master : {"adopting", "till"}) {
    Put("entitlement.catalog_master", master);
    // Neither state may pull: the call returns false, and the count after the loop shows that no
    // request was made.
    EXPECT_FALSE(pullCloudCatalog(ctx_, cfg_, fx_->db(), services_));
  }
  EXPECT_EQ(CatalogueCalls(), 0u);

  Put("entitlement.catalog_master", "cloud");
  cloud_.AddCatalogRow({{"kind", "category"}, {"cloud_id", "00000000-0000-4000-8000-000000000003"}, {"version", 1},
                        {"data", {{"name", "Drinks"}}}});
  EXPECT_TRUE(pullCloudCatalog(ctx_, cfg_, fx_->db(), services_));
  EXPECT_EQ(Setting("cloudsync.catalog.first_pull_done"), "1");

  dbtest::LogCapture logs;
  // Two refusals are scripted, one for each pull below. The first is logged as a warning and the
  // repeat as information, so a lasting refusal does not fill the log with warnings.
  cloud_.Script("GET", "/v1/stores/catalog", FakeCloud::Refusal(403, "device_revoked"), 2);
  EXPECT_FALSE(pullCloudCatalog(ctx_, cfg_, fx_->db(), services_));
  EXPECT_FALSE(pullCloudCatalog(ctx_, cfg_, fx_->db(), services_));
  EXPECT_EQ(logs.Matching("[WARN] cloudsync: catalogue pull refused (403 device_revoked)").size(), 1u);
  EXPECT_EQ(logs.Matching("[INFO] cloudsync: catalogue pull still refused (403 device_revoked)").size(), 1u);
  EXPECT_TRUE(cloud_.Requests("POST", "/v1/stores/catalog/apply-failures").empty())
      << "no report after a refused pull";

  // Marks left from an adopting cloud go only when the till masters its catalogue again.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO cloud_outbox (entity, local_id, created_at) VALUES ('item', 'x', 'y')"));
  Put("entitlement.catalog_master", "adopting");
  pullCloudCatalog(ctx_, cfg_, fx_->db(), services_);
  // The row is still there after a hand-off under "adopting"; the same call under "till" below
  // empties the table.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM cloud_outbox").Get<int64_t>().value(), 1);
  Put("entitlement.catalog_master", "till");
  pullCloudCatalog(ctx_, cfg_, fx_->db(), services_);
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM cloud_outbox").Get<int64_t>().value(), 0);
}

}  // namespace
}  // namespace cv::cloudsync
