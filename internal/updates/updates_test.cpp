/*
 * Runs the update checker against a fake release service, from comparing versions to checking for
 * a release, reading its notes, verifying signed checksums and fetching over HTTP. The fixture
 * points the environment at its own FakeReleases; a test then publishes a release, calls CheckNow
 * and hands the Status to IncomingNotes. The last status and the last notes result stay in the
 * process between calls, so the order of steps inside a test matters. Environment variables and
 * the demo switch are process-wide too, and are put back before the next test.
 */
#include "internal/updates/updates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/netaccess/netaccess.h"
#include "internal/releasenotes/releasenotes.h"
#include "internal/tasks/group.h"
#include "internal/updates/fake_releases_test.h"
#include "internal/updates/release.h"
#include "tests/support/log_capture.h"

namespace cv::updates {
namespace {

using testing::FakeReleases;

// Many pairs are tried in both directions, so that equal versions show as false twice:
// "1.0.0+build7" and "1.0.0" rank the same because the part after the plus does not count. Numbers
// inside a pre-release compare by value in "rc10" against "rc9", and the 23-digit major number
// must not overflow into a small one.
TEST(Versions, NewerOrdersReleasesAndPreReleases) {
  struct Case {
    std::string a, b;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true},       {"1.9.9", "1.10.0", false},     {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},         {"1.2.0", "1.2.0-rc1", true},   {"1.2.0-rc1", "1.2.0", false},
      {"1.2.0-rc10", "1.2.0-rc9", true}, {"1.2.0-rc9", "1.2.0-rc10", false}, {"1.2.0-beta", "1.2.0-alpha", true},
      {"1.0.0+build7", "1.0.0", false}, {"1.0.0", "1.0.0+build7", false}, {"0.0.1", "dev", true},
      {"0.0.1", "", true},             {"v2.0.0", "1.0.0", false},     {"1.2.3.4.5", "1.2.3.4", true},
      {"1.2.3-rc1+x", "1.2.3-rc1", false}, {"1.2.3-rc.2", "1.2.3-rc.10", false}, {"1.2.3-rc01", "1.2.3-rc1", false},
      {"1.2.3-rc1", "1.2.3-rc01", true}, {"99999999999999999999999.0", "1.0", true}, {"0.36.4", "0.36.3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " against " << c.b;
  // A release version has two to four numeric parts and may start with v. Newer is more lenient:
  // it still ranks "1.2.3.4.5", which is refused here.
  for (std::string v : {"1.2", "v1.2.3", "1.2.3.4"}) EXPECT_TRUE(IsReleaseVersion(v)) << v;
  for (std::string v : {"1", "1.2.3.4.5", "1.2.3-rc1", "dev", "", "1..2", "v"}) EXPECT_FALSE(IsReleaseVersion(v)) << v;
}

// A release service and the environment that points the till at it.
class UpdatesTest : public ::testing::Test {
 protected:
  // The variables are set before the reset, so a source or status kept from an earlier test cannot
  // answer for this fixture's service.
  void SetUp() override {
    setenv("CV_UPDATE_RELEASES_URL", fake_.Base().c_str(), 1);
    setenv("CV_UPDATE_RELEASE_KEYS", fake_.KeyHex().c_str(), 1);
    ResetForTest();
  }
  // CV_UPDATE_CHECK is cleared here although SetUp never sets it: a test may switch checks off and
  // leave at a failed assertion.
  void TearDown() override {
    unsetenv("CV_UPDATE_RELEASES_URL");
    unsetenv("CV_UPDATE_RELEASE_KEYS");
    unsetenv("CV_UPDATE_CHECK");
    ResetForTest();
  }
  // Builds a notes bundle with two entries, the given version and v0.36.3, which the tests pass as
  // the running version. The older entry is there to be filtered out. A pad no larger than the
  // body changes nothing.
  static std::string Bundle(const std::string& version, size_t pad = 0) {
    nlohmann::json files = {
        {"en/v" + version + ".md", "---\nversion: v" + version + "\ndate: 2027-01-10\n---\nFaster *tender*.\n"},
        {"en/v0.36.3.md", "---\nversion: v0.36.3\ndate: 2026-12-01\n---\nOld.\n"},
    };
    std::string body = nlohmann::json{{"format", 1}, {"files", files}}.dump();
    // Spaces after the closing brace are plain whitespace to a JSON parser, so padding changes the
    // size and the digest but not the notes.
    if (pad > body.size()) body.append(pad - body.size(), ' ');
    return body;
  }
  Context ctx_;
  // Built together with the fixture, so its address and key exist when SetUp reads them, and each
  // test starts with a service of its own.
  FakeReleases fake_;
};

// Takes one kept status through a good answer, a blank tag, a server error and an older release.
// The steps build on each other: the two failures can only be seen because 0.37.0 was read first.
TEST_F(UpdatesTest, CheckReadsTheNewestReleaseAndKeepsItThroughFailures) {
  setenv("CV_UPDATE_CHECK", "false", 1);
  EXPECT_FALSE(Enabled());
  tasks::Group wg;
  Start(ctx_, wg);
  EXPECT_EQ(wg.Running(), 0) << "checks switched off start no task";
  EXPECT_FALSE(Current().Available);

  fake_.Publish("0.37.0", {{"release-notes.json", Bundle("0.37.0")}});
  Status st = CheckNow(ctx_);
  EXPECT_TRUE(st.Available) << "CheckNow checks whatever the switch says";
  EXPECT_EQ(st.Latest, "0.37.0");
  EXPECT_EQ(st.URL, fake_.URL() + "/page/v0.37.0");
  EXPECT_EQ(st.NotesURL, fake_.FileURL("0.37.0", "release-notes.json"));

  // The version 0.38.0 is higher than the kept one, so a check that accepted this release in spite
  // of its blank tag would show up in Latest.
  fake_.SetRelease("0.38.0", nlohmann::json::array(), "  ");
  EXPECT_EQ(CheckNow(ctx_).Latest, "0.37.0") << "a blank tag leaves the last status";
  fake_.Set("/releases/latest", {.status = 500});
  EXPECT_EQ(CheckNow(ctx_).Latest, "0.37.0") << "a failed check leaves the last status";

  // Latest follows the service down as well as up: 0.36.3 replaces 0.37.0, and only Available says
  // that there is nothing to install.
  fake_.SetRelease("0.36.3", nlohmann::json::array());
  st = CheckNow(ctx_);
  EXPECT_FALSE(st.Available);
  EXPECT_EQ(st.Latest, "0.36.3");

  // Notes on a host the source does not trust are not offered.
  fake_.SetRelease("0.37.1", {{{"name", "release-notes.json"}, {"browser_download_url", "https://elsewhere.example/n.json"}}});
  st = CheckNow(ctx_);
  EXPECT_EQ(st.NotesURL, "");
  // A status without a notes address gives ErrNoNotes, which a caller can tell from a download or
  // checksum failure.
  EXPECT_TRUE(Is(IncomingNotes(ctx_, st, "en", "0.36.3").error(), ErrNoNotes));
}

// Each part publishes a different version, because the result for a version is kept, failures
// included. Reusing 0.37.0 would return the first answer and test nothing.
TEST_F(UpdatesTest, IncomingNotesNeedTheirDigestAmongTheSignedChecksums) {
  fake_.Publish("0.37.0", {{"release-notes.json", Bundle("0.37.0")}});
  auto notes = IncomingNotes(ctx_, CheckNow(ctx_), "en", "0.36.3");
  ASSERT_TRUE(notes) << notes.error().message();
  ASSERT_EQ(notes->size(), 1u) << "only the versions above the running one";
  EXPECT_EQ((*notes)[0].Version, "v0.37.0");
  // The notes come back rendered: the Markdown *tender* in the bundle has become an em element.
  EXPECT_NE((*notes)[0].HTML.find("<em>tender</em>"), std::string::npos);

  // The bundle is published but left out of the signed checksums.
  fake_.Publish("0.37.1", {});
  // The asset list is put together by hand: Publish was given no files, so its checksums do not
  // name the bundle, while the release has to offer it for download.
  nlohmann::json assets = nlohmann::json::array();
  for (std::string name : {"checksums.txt", "checksums.txt.sig"}) {
    assets.push_back({{"name", name}, {"browser_download_url", fake_.FileURL("0.37.1", name)}});
  }
  fake_.Set("/files/v0.37.1/release-notes.json", {.body = Bundle("0.37.1")});
  assets.push_back({{"name", "release-notes.json"}, {"browser_download_url", fake_.FileURL("0.37.1", "release-notes.json")}});
  // Replaces the listing that Publish made, so it has to come after it; the checksums and
  // signature files stay as published.
  fake_.SetRelease("0.37.1", assets);
  Status st = CheckNow(ctx_);
  auto refused = IncomingNotes(ctx_, st, "en", "0.36.3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "checksum not found for release-notes.json");
  // Counted after the first refusal, so that an unchanged number proves the second call never went
  // back to the service.
  int fetched = fake_.Hits("/files/v0.37.1/checksums.txt");
  EXPECT_FALSE(IncomingNotes(ctx_, st, "en", "0.36.3"));
  EXPECT_EQ(fake_.Hits("/files/v0.37.1/checksums.txt"), fetched) << "a failure is kept, not fetched again";

  // A bundle whose bytes differ from the signed digest.
  fake_.Publish("0.37.2", {{"release-notes.json", Bundle("0.37.2")}});
  // Comes after Publish, which signed the digest of the bundle without the extra space. The JSON
  // still parses, so the digest alone can refuse it.
  fake_.Set("/files/v0.37.2/release-notes.json", {.body = Bundle("0.37.2") + " "});
  auto tampered = IncomingNotes(ctx_, CheckNow(ctx_), "en", "0.36.3");
  ASSERT_FALSE(tampered) << "another version is fetched at once";
  EXPECT_EQ(tampered.error().message(), "updates: release notes: checksum mismatch");
}

TEST_F(UpdatesTest, NotesBundleIsCappedAtFourMebibytes) {
  // 4 << 20 is 4194304, the number in the expected message. The first bundle is padded to exactly
  // that, the second to 4194305.
  constexpr size_t kCap = 4 << 20;
  fake_.Publish("0.37.0", {{"release-notes.json", Bundle("0.37.0", kCap)}});
  EXPECT_TRUE(IncomingNotes(ctx_, CheckNow(ctx_), "en", "0.36.3")) << "exactly 4 MiB is read";
  fake_.Publish("0.37.1", {{"release-notes.json", Bundle("0.37.1", kCap + 1)}});
  auto big = IncomingNotes(ctx_, CheckNow(ctx_), "en", "0.36.3");
  // An overlong bundle is an error and not a shortened one, unlike a plain FetchSmall, which cuts
  // the body at its limit.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "updates: release notes: larger than 4194304 bytes");
}

TEST_F(UpdatesTest, VerifiedChecksumsRefuseEveryUnsignedRoad) {
  fake_.Publish("0.37.0", {{"a.bin", "A"}});
  // Fetches the release again at each call, so it reflects what the case has just arranged.
  // ParseRelease sees only the body, which is why the source is filled in separately.
  auto release = [&] {
    auto rel = ParseRelease(*FetchSmall(ctx_, fake_.Base() + "/tags/v0.37.0", 1 << 20, std::chrono::seconds(10)));
    rel->src = *EffectiveSource().source;
    return *rel;
  };
  // The untouched release verifies first, so a later refusal comes from the one thing its case
  // changed.
  ASSERT_TRUE(VerifiedChecksums(ctx_, release()));
  EXPECT_EQ(VerifiedChecksums(ctx_, release())->digests.at("a.bin"), SHA256Hex("A"));

  // The flag separates a release that cannot be proven from a download that failed. A 404 on the
  // signature means the release has none and matches ErrSignature; a 500 says nothing about the
  // release and does not.
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string text;
    bool signature;  // tests as "release signature check failed"
  } cases[] = {
      {"sig 404", [&] { fake_.Set("/files/v0.37.0/checksums.txt.sig", {.status = 404}); },
       "release signature check failed: release v0.37.0 has no checksums.txt.sig (HTTP 404)", true},
      {"sig 500", [&] { fake_.Set("/files/v0.37.0/checksums.txt.sig", {.status = 500}); },
       "download release signature: HTTP 500", false},
      {"sums 404", [&] { fake_.Set("/files/v0.37.0/checksums.txt", {.status = 404}); },
       "checksum not found for v0.37.0: checksums.txt answered HTTP 404", false},
      {"sums over 1 MiB", [&] { fake_.Set("/files/v0.37.0/checksums.txt", {.body = std::string(1 << 20, 'x') + "y"}); },
       "release signature check failed: release signature does not match checksums.txt", true},
      {"another key", [&] { setenv("CV_UPDATE_RELEASE_KEYS", releasesig::testing::Signer().hex.c_str(), 1); },
       "release signature check failed: release signature is by no trusted key", true},
      {"no keys", [&] { setenv("CV_UPDATE_RELEASE_KEYS", "", 1); },
       "release signature check failed: compiled release key unusable: no keys", true},
      {"bad key list", [&] { setenv("CV_UPDATE_RELEASE_KEYS", "XYZ", 1); },
       "release signature check failed: compiled release key unusable: release key is not 64 lowercase hex characters",
       true},
  };
  for (const auto& c : cases) {
    // Publishing again undoes the file answers of the previous case, and the key is set again
    // because the last three cases replace it.
    fake_.Publish("0.37.0", {{"a.bin", "A"}});
    setenv("CV_UPDATE_RELEASE_KEYS", fake_.KeyHex().c_str(), 1);
    c.arrange();
    auto got = VerifiedChecksums(ctx_, release());
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().message(), c.text) << c.label;
    EXPECT_EQ(Is(got.error(), ErrSignature), c.signature) << c.label;
  }
  // The key list is still the unusable one from the last case. The expected message shows that
  // missing checksums are refused before the keys come into it.
  Release bare = release();
  bare.Assets.clear();
  EXPECT_EQ(VerifiedChecksums(ctx_, bare).error().message(),
            "release v0.37.0 has no checksums.txt — refusing to install an unverified update");
}

// A releases address of plain http to another machine is refused, and said
// so at every check: in the log, and on the check's answer; no other source
// (the built-in one) is asked in its place. An address of this machine
// stays usable for a service a test runs.
TEST(UpdateSource, PlainHTTPToAnotherMachineIsRefusedAndSaidSo) {
  // No fixture here, so the test sets the variable, resets the kept state after each change and
  // clears both at the end. A private network address still counts as another machine.
  setenv("CV_UPDATE_RELEASES_URL", "http://10.0.0.5/releases", 1);
  ResetForTest();
  const auto& eff = EffectiveSource();
  EXPECT_TRUE(eff.env_plain_http);
  EXPECT_FALSE(eff.source) << "nothing else is asked instead";
  Status st;
  const std::string log = testsupport::Logged([&] { st = CheckNow(Context()); });
  EXPECT_EQ(st.Problem, kPlainHTTPRefused);
  EXPECT_EQ(st.Latest, "");
  EXPECT_NE(log.find("[WARN] updates: CV_UPDATE_RELEASES_URL \"http://10.0.0.5/releases\" is plain http to another "
                     "machine, which is refused: use an https address"),
            std::string::npos)
      << log;
  // The log line of the check is the test; its answer is not.
  EXPECT_NE(testsupport::Logged([&] { (void)CheckNow(Context()); }).find("plain http"), std::string::npos)
      << "said at every check";

  setenv("CV_UPDATE_RELEASES_URL", "http://127.0.0.1:4000/releases", 1);
  ResetForTest();
  EXPECT_FALSE(EffectiveSource().env_plain_http);
  EXPECT_TRUE(EffectiveSource().source) << "this machine's own releases service";
  unsetenv("CV_UPDATE_RELEASES_URL");
  ResetForTest();
}

TEST(ReleaseSums, ReadsDigestLinesAsWritten) {
  std::string up(64, 'A'), low(64, 'a'), other(64, 'b');
  // Five lines go in and two entries come out: the repeated name, the line with too many words and
  // the digest without a name add nothing.
  Sums s = ParseSums(up + "  spaced.tar.gz\r\n" + low + " *starred\n" + other + " spaced.tar.gz\nbad line here x\n" +
                     low + "\n");
  EXPECT_EQ(*s.Lookup("spaced.tar.gz"), low) << "lower-cased, CR dropped, the first line wins";
  EXPECT_EQ(s.Lookup("starred").error().message(), "checksum not found for starred") << "the star stays in the name";
  EXPECT_TRUE(s.Lookup("*starred"));
  EXPECT_EQ(s.digests.size(), 2u);
}

TEST(ReleaseFetch, FollowsFiveRedirectsOverAllowedSchemesOnly) {
  FakeReleases fake;
  // Builds the chain /r0 to /r7, each step redirecting to the next. From /r2 it takes five
  // redirects to reach the end, from /r1 six, one too many.
  for (int i = 0; i < 7; ++i) {
    fake.Set("/r" + std::to_string(i), {.status = 302, .headers = "Location: /r" + std::to_string(i + 1) + "\r\n"});
  }
  fake.Set("/r7", {.body = "end"});
  fake.Set("/away", {.status = 301, .headers = "Location: http://example.com/x\r\n"});
  Context ctx;
  EXPECT_EQ(*FetchSmall(ctx, fake.URL() + "/r2", 100, std::chrono::seconds(10)), "end");
  auto six = FetchSmall(ctx, fake.URL() + "/r1", 100, std::chrono::seconds(10));
  ASSERT_FALSE(six);
  EXPECT_NE(six.error().message().find("stopped after 5 redirects"), std::string::npos);
  auto away = FetchSmall(ctx, fake.URL() + "/away", 100, std::chrono::seconds(10));
  ASSERT_FALSE(away);
  EXPECT_TRUE(Is(away.error(), ErrNetwork)) << "plain http leaves this machine for no one";
  EXPECT_EQ(*FetchSmall(ctx, fake.URL() + "/r7", 2, std::chrono::seconds(10)), "en") << "cut at the limit";

  // The process id in the name keeps test runs at the same time off each other's file.
  std::string path = std::filesystem::temp_directory_path() / ("cv-fetch-" + std::to_string(getpid()));
  // The body "end" has three bytes: a limit of 2 fails the download instead of cutting it, and a
  // limit of 3 accepts it.
  EXPECT_FALSE(DownloadFile(ctx, fake.URL() + "/r7", path, 2, std::chrono::seconds(10)));
  ASSERT_TRUE(DownloadFile(ctx, fake.URL() + "/r6", path, 3, std::chrono::seconds(10)));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "end") << "only the final answer's body is the file";
  std::filesystem::remove(path);

  netaccess::SetDemo(true);
  auto demo = FetchSmall(ctx, fake.URL() + "/r7", 100, std::chrono::seconds(10));
  // Switched back before the assertions, since a failed ASSERT leaves the test at once and the
  // switch would stay on for later tests.
  netaccess::SetDemo(false);
  ASSERT_FALSE(demo);
  EXPECT_TRUE(Is(demo.error(), netaccess::ErrOutboundDisabled));
}

}  // namespace
}  // namespace cv::updates
