/*
 * Runs whole installs against a fake release server and an installation folder made for the test,
 * through both the archive road and the Windows road. A test publishes a release, calls CheckNow
 * so that there is an offer, starts the install and then reads the folder, the log and the
 * counters of the replaced calls. The running version is 0.36.3 and the usual offer 0.36.4. The
 * ops table, the hand-over flag and the restart flag are shared with the code under test, so a
 * change to one of them lasts until it is put back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/hex.h"
#include "internal/selfupdate/selfupdate_fixture_test.h"
#include "internal/procrestart/fake_preparation_test.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace cv::selfupdate {
namespace {

using testing::Entry;
using testing::InstallTest;
using testing::VersionScript;
using testsupport::ReadFile;

// The install case looks for the work folders left in the temporary folder,
// so this program's temporary files go to a folder of its own: another
// program's update in /tmp is not its own.
const bool kOwnTemp = testsupport::OwnTemporaryFolder("selfupdate");

TEST_F(InstallTest, InstallsTheOfferedReleaseAndRestartsIntoIt) {
  PublishGood("0.36.4");
  ASSERT_TRUE(updates::CheckNow(ctx_).Available);
  std::atomic<bool> hook_ran{false};
  selfupdate::UseRestartPreparation(procrestart::testing::PreparationOf([&](const Context&) { hook_ran.store(true); }));
  restart_expected_ = true;
  // Compares sets of names and not counts, so folders left by an earlier test do not disturb the
  // result.
  auto work_folders = [] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (e.path().filename().string().starts_with("cv-update-")) out.insert(e.path());
    }
    return out;
  };
  auto before = work_folders();
  std::string logged = testsupport::Logged([&] {
    auto st = Apply(ctx_);
    ASSERT_TRUE(st) << st.error().message();
  });
  EXPECT_NE(logged.find("[selfupdate] release v0.36.4 signature verified (key " + fake_.signer().id + ")"),
            std::string::npos)
      << logged;
  EXPECT_EQ(ReadFile(exe_), VersionScript("0.36.4"));
  EXPECT_EQ(ReadFile(exe_ + ".bak"), VersionScript("0.36.3"));
  EXPECT_EQ(ReadFile(dir_ / "web/index.html"), "new web");
  EXPECT_EQ(ReadFile(dir_ / "web.bak/index.html"), "old web");
  // The intent record is gone and the marker is there: the swap itself is finished, and just the
  // restart is outstanding.
  EXPECT_FALSE(std::filesystem::exists(dir_ / std::string(kIntentName)));
  auto marker = readPending(dir_.path());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->version, "0.36.4");
  EXPECT_EQ(testsupport::FileMode(dir_ / std::string(kMarkerName)), 0600u);
  // Running stays at 0.36.3 because this process is still the old build; Installed names what is
  // on disk.
  UpdateStatus st = CurrentStatus();
  EXPECT_EQ(st.Running, "0.36.3");
  EXPECT_EQ(st.Installed, "0.36.4");
  EXPECT_TRUE(st.RestartPending);
  // The restart goes on after Apply has returned, so the exec is waited for. The hook's result is
  // read after that, since the preparation comes before the exec.
  ASSERT_TRUE(testsupport::Eventually([&] { return execs_.load() == 1; }));
  EXPECT_EQ(exec_path_, exe_);
  EXPECT_TRUE(hook_ran.load()) << "the plug-ins are stopped before the program is replaced";
  EXPECT_EQ(work_folders(), before) << "the work folder goes with the call";
}

// Each case starts from a good release or a plain version text, and expects the refusal that
// belongs to its one flaw. The last case alone gets as far as the swap, so it is the one that
// exercises the way back.
TEST_F(InstallTest, RefusalsLeaveTheInstallationAsItWas) {
  const std::string name = ArchiveName("0.36.4");
  const std::string good = Archive({{"corvane-pos", VersionScript("0.36.4"), 0755}, {"web/index.html", "new web"}});
  // The list is signed over exactly the text given, so a case with a wrong line or digest gets
  // past the signature check and fails at the lookup or the comparison.
  auto with_sums = [&](const std::string& sums, std::vector<updates::testing::FakeReleases::File> files) {
    // A release whose checksums.txt is exactly sums, signed.
    nlohmann::json assets = nlohmann::json::array();
    files.push_back({"checksums.txt", sums});
    files.push_back({"checksums.txt.sig", fake_.signer().Line(sums) + "\n"});
    for (const auto& f : files) {
      fake_.Set("/files/v0.36.4/" + f.name, {.body = f.bytes});
      assets.push_back({{"name", f.name}, {"browser_download_url", fake_.FileURL("0.36.4", f.name)}});
    }
    fake_.SetRelease("0.36.4", assets);
  };
  struct Case {
    std::string label;
    std::function<void()> arrange;
    // A leading v is dropped and put back in the message, so "v0.36.3" does not come out as
    // "vv0.36.3".
    std::string version;  // asked for; empty: the check's offer
    std::string text;     // the refusal contains it
  } cases[] = {
      {"one number", [] {}, "1", "not a release version: \"1\""},
      {"five numbers", [] {}, "1.2.3.4.5", "not a release version: \"1.2.3.4.5\""},
      {"pre-release", [] {}, "1.2.3-rc1", "not a release version: \"1.2.3-rc1\""},
      {"the running version", [] {}, "v0.36.3", "v0.36.3 is not newer than this build (v0.36.3)"},
      {"an empty signature file", [&] { fake_.Set("/files/v0.36.4/checksums.txt.sig", {.body = ""}); }, "",
       "release signature check failed: malformed release signature: want 1..8 lines"},
      {"a signature file of 16385 bytes", [&] { fake_.Set("/files/v0.36.4/checksums.txt.sig", {.body = std::string(16385, '\n')}); },
       "", "malformed release signature: file too large"},
      {"a signature line of another form", [&] { fake_.Set("/files/v0.36.4/checksums.txt.sig", {.body = "RSA abc\n"}); }, "",
       "malformed release signature: bad line"},
      {"only unknown key ids", [&] {
         // A newly made signer signs the right list here: the signature is sound, but its key is
         // not among those the program knows.
         fake_.Set("/files/v0.36.4/checksums.txt.sig",
                   {.body = releasesig::testing::Signer().Line(SHA256Hex(good) + "  " + name + "\n")});
       }, "", "release signature is by no trusted key"},
      {"a wrong signature of a known key", [&] {
         fake_.Set("/files/v0.36.4/checksums.txt.sig", {.body = fake_.signer().Line("something else")});
       }, "", "release signature does not match checksums.txt"},
      {"no signature file", [&] { fake_.Set("/files/v0.36.4/checksums.txt.sig", {.status = 404}); }, "",
       "release v0.36.4 has no checksums.txt.sig (HTTP 404)"},
      {"checksums over 1 MiB", [&] { with_sums(std::string(1 << 20, '#') + "\n" + SHA256Hex(good) + "  " + name + "\n",
                                               {{name, good}}); },
       "", "release signature does not match checksums.txt"},
      {"no line for the archive", [&] { with_sums(SHA256Hex(good) + "  other.tar.gz\n", {{name, good}}); }, "",
       "checksum not found for " + name},
      {"the digest of another archive", [&] { with_sums(SHA256Hex("other") + "  " + name + "\n", {{name, good}}); },
       "", "checksum mismatch: got " + SHA256Hex(good) + " want " + SHA256Hex("other")},
      {"an asset on another host", [&] {
         fake_.SetRelease("0.36.4", {{{"name", name}, {"browser_download_url", "https://elsewhere.example/" + name}}});
       }, "", "release asset is not on the trusted release host: https://elsewhere.example/" + name},
      {"a tag that differs", [&] { fake_.Set("/releases/tags/v0.36.4", {.body = R"({"tag_name":"v0.36.4.0","assets":[]})"}); }, "",
       "already on the latest version"},
      {"a withdrawn release", [&] { fake_.Set("/releases/tags/v0.36.4", {.status = 404}); }, "",
       "v0.36.4 is no longer offered; already on the latest version"},
      {"no archive for this platform", [&] { fake_.Publish("0.36.4", {{"corvane-pos_0.36.4_plan9_mips.tar.gz", good}}); }, "",
       "no release archive for " + ops().os() + "/" + ops().arch() + " (" + name + ")"},
      {"an archive without the program", [&] { fake_.Publish("0.36.4", {{name, Archive({{"web/index.html", "x"}})}}); }, "",
       "update archive missing corvane-pos"},
      {"a name that climbs out", [&] {
         // The program itself is in order and comes first; one entry pointing outside the folder
         // is enough to refuse the whole archive.
         fake_.Publish("0.36.4", {{name, Archive({{"corvane-pos", "x", 0755}, {"../evil", "x"}})}});
       }, "", "extract: unsafe path in archive: ../evil"},
      {"an absolute name", [&] { fake_.Publish("0.36.4", {{name, Archive({{"/etc/evil", "x"}})}}); }, "",
       "extract: unsafe path in archive: /etc/evil"},
      // The new program is written whole beside the old one: a folder without
      // room for it is told so before anything changes, with both figures.
      {"a program folder without room for the new program", [&] {
         // Ten bytes are fewer than the script needs. The text ends at "needs " because the
         // figures are checked from the error's detail below.
         ops().free_bytes = [](const std::string&) -> std::optional<uint64_t> { return 10; };
       }, "", "needs "},
      {"a program that does not start", [&] {
         // This script starts without trouble but reports 0.36.2. Starting is not enough: the
         // reported version has to equal the tag.
         fake_.Publish("0.36.4", {{name, Archive({{"corvane-pos", "#!/bin/sh\necho 0.36.2\n", 0755}, {"web/index.html", "new web"}})}});
       }, "", "update v0.36.4 could not start on this till; kept version v0.36.3: corvane-pos --version reported \"0.36.2\", want \"0.36.4\""},
  };
  const auto free_bytes = ops().free_bytes;
  for (const auto& c : cases) {
    updates::ResetForTest();
    ops().free_bytes = free_bytes;
    fake_.Publish("0.36.4", {{name, good}});
    // Has to come after Publish, because it overrides parts of what Publish set up, and before
    // CheckNow, which reads the outcome.
    c.arrange();
    updates::CheckNow(ctx_);
    std::string logged;
    Status st = Ok();
    logged = testsupport::Logged([&] { st = ApplyVersionWhenIdle(ctx_, c.version, nullptr); });
    ASSERT_FALSE(st) << c.label;
    EXPECT_NE(st.error().message().find(c.text), std::string::npos) << c.label << ": " << st.error().message();
    EXPECT_EQ(ReadFile(exe_), VersionScript("0.36.3")) << c.label << ": the program is unchanged byte for byte";
    EXPECT_EQ(ReadFile(dir_ / "web/index.html"), "old web") << c.label;
    EXPECT_FALSE(std::filesystem::exists(dir_ / std::string(kMarkerName))) << c.label;
    EXPECT_FALSE(std::filesystem::exists(dir_ / std::string(kIntentName))) << c.label;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "evil")) << c.label;
    if (c.label == "a program folder without room for the new program") {
      // The refusal answers to both: As yields the figures, and Is recognises the kind of error
      // without reading its text.
      const auto* room = As<NoRoomForUpdate>(st.error());
      ASSERT_NE(room, nullptr) << st.error().message();
      EXPECT_EQ(room->Free, 10u);
      EXPECT_GT(room->Needed, 10u);
      EXPECT_TRUE(Is(st.error(), ErrNoRoomForUpdate));
    }
    if (c.label == "a program that does not start") {
      EXPECT_NE(logged.find("[selfupdate] update to v0.36.4 could not start"), std::string::npos) << logged;
      EXPECT_FALSE(std::filesystem::exists(dir_ / "web.bak")) << "the web folder is back in its place";
    }
  }
  EXPECT_EQ(execs_.load(), 0);
}

TEST_F(InstallTest, OneUpdateAtATimeAndOnlyWhereTheInstallCanBeReplaced) {
  PublishGood("0.36.4");
  updates::CheckNow(ctx_);
  {
    std::lock_guard busy(updateLock());
    EXPECT_TRUE(Is(Apply(ctx_).error(), ErrBusy));
  }
  handOverFlag().store(true);
  EXPECT_TRUE(Is(Apply(ctx_).error(), ErrBusy));
  EXPECT_EQ(ApplyVersionWhenIdle(ctx_, "1", nullptr).error().message(), "not a release version: \"1\"")
      << "the version is checked before the lock";
  handOverFlag().store(false);

  ops().executable = []() -> Result<std::string> { return std::string("/usr/local/bin/corvane-pos"); };
  EXPECT_FALSE(Supported());
  EXPECT_FALSE(LinuxInstallUnwritable()) << "a package's install is not the operator's to fix";
  EXPECT_TRUE(Is(Apply(ctx_).error(), ErrUnsupported));
  ops().executable = [this]() -> Result<std::string> { return exe_; };
  EXPECT_TRUE(Supported());
  EXPECT_FALSE(LinuxInstallUnwritable());
  // Root ignores permission bits, so mode 0555 would not stop it and the two expectations would
  // fail.
  if (::geteuid() != 0) {
    ::chmod(dir_.path().c_str(), 0555);
    EXPECT_FALSE(Supported());
    EXPECT_TRUE(LinuxInstallUnwritable());
    ::chmod(dir_.path().c_str(), 0755);
  }

  // An idle test that never passes holds the install before anything moves.
  auto [short_ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(300));
  // The 300 ms deadline ends the wait; without it this call would not come back, as the idle test
  // never turns true.
  auto held = ApplyVersionWhenIdle(short_ctx, "", [] { return false; });
  cancel();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "waiting for no open sale: context deadline exceeded");
  EXPECT_EQ(ReadFile(exe_), VersionScript("0.36.3"));
}

// An install waiting for its restart keeps every other install out, from
// the screens, a follow (a named version) or the nightly window (an idle
// test), until the new version runs: the kept program is the one that ran
// last, and the failing start of the first can still go back to it.
TEST_F(InstallTest, AnInstallWaitingForItsRestartKeepsEveryOtherOut) {
  PublishGood("0.36.4");
  ASSERT_TRUE(updates::CheckNow(ctx_).Available);
  restart_expected_ = true;
  ASSERT_TRUE(Apply(ctx_));
  PublishGood("0.36.5");
  // A newer offer really exists, so a refusal below cannot be put down to having nothing newer.
  ASSERT_EQ(updates::CheckNow(ctx_).Latest, "0.36.5");
  // The three ways in differ in arguments but meet in applyVersion, where InstallPending is asked
  // under the lock.
  const std::pair<std::string, std::function<Status()>> installs[] = {
      {"the offered release", [&] { return Apply(ctx_); }},
      {"a named version", [&] { return ApplyVersionWhenIdle(ctx_, "0.36.5", nullptr); }},
      {"when idle", [&] { return ApplyVersionWhenIdle(ctx_, "", [] { return true; }); }},
  };
  auto allRefused = [&](const std::string& when) {
    for (const auto& [label, install] : installs) {
      Status st = install();
      ASSERT_FALSE(st) << when << ", " << label;
      EXPECT_TRUE(Is(st.error(), ErrBusy)) << when << ", " << label << ": " << st.error().message();
    }
    // A second swap would have kept 0.36.4 as ".bak", a program that has not yet run, and lost
    // 0.36.3.
    EXPECT_EQ(ReadFile(exe_), VersionScript("0.36.4")) << when;
    EXPECT_EQ(ReadFile(exe_ + ".bak"), VersionScript("0.36.3")) << when << ": the program that ran last";
    EXPECT_EQ(ReadFile(dir_ / "web.bak/index.html"), "old web") << when;
  };
  allRefused("before the restart");
  ASSERT_TRUE(testsupport::Eventually([&] { return execs_.load() == 1; }));
  allRefused("once the process is asked to restart");
  EXPECT_TRUE(InstallPending());
  // A till whose restart did not happen runs the previous program with the
  // marker still there: as long as it does, nothing else installs.
  restartPendingFlag().store(false);
  allRefused("in a later process that still runs the previous program");
}

TEST_F(InstallTest, AnArchiveWithoutWebLeavesTheWebFolderAlone) {
  PublishGood("0.36.4", false);
  updates::CheckNow(ctx_);
  restart_expected_ = true;
  ASSERT_TRUE(Apply(ctx_));
  EXPECT_EQ(ReadFile(dir_ / "web/index.html"), "old web");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "web.bak"));
  // An empty web path tells rollbackSwap to leave the pages alone. It also removes the marker,
  // since the new version is no longer the one waiting to start.
  ASSERT_TRUE(rollbackSwap(exe_, ""));
  EXPECT_EQ(ReadFile(exe_), VersionScript("0.36.3")) << "the rollback restores only the program";
  EXPECT_FALSE(readPending(dir_.path()));
}

// The Windows road, with the calls into Windows replaced.
class WindowsRoadTest : public InstallTest {
 protected:
  // The base class goes first, and the calls for this road are put in after it. Supported takes
  // uninstall.exe beside the program as the sign that an installer made the install, so the file
  // has to be there.
  void SetUp() override {
    InstallTest::SetUp();
    ops().os = [] { return std::string("windows"); };
    testsupport::WriteTextFile(dir_ / "uninstall.exe", "u");
    // Notes which file was to be checked, so tests can find the attempt folder from it, and
    // answers with authenticode_, which a test can set to a failure.
    ops().verify_authenticode = [this](const Context&, const std::string& file, const std::string& signer) -> Status {
      checked_ = file;
      EXPECT_EQ(signer, kInstallerSigner);
      return authenticode_;
    };
    ops().start_helper = [this](const std::vector<std::string>& args) -> Status {
      helper_args_ = args;
      // The count goes up after the arguments are stored, so a test that has seen it reach 1 can
      // read them.
      helpers_.fetch_add(1);
      return Ok();
    };
  }
  void Publish(const std::string& installer) { fake_.Publish("0.36.4", {{"corvane-pos-setup-0.36.4.exe", installer}}); }
  Status authenticode_ = Ok();
  std::string checked_;
  std::vector<std::string> helper_args_;
  std::atomic<int> helpers_{0};
};

TEST_F(WindowsRoadTest, HandsTheVerifiedInstallerToTheHelper) {
  EXPECT_TRUE(Supported());
  std::filesystem::remove(dir_ / "uninstall.exe");
  EXPECT_FALSE(Supported()) << "only an install its installer made";
  testsupport::WriteTextFile(dir_ / "uninstall.exe", "u");

  Publish("installer bytes");
  updates::CheckNow(ctx_);
  ASSERT_TRUE(Apply(ctx_));
  // The last 28 characters are the installer's file name; what stands before them is the attempt
  // folder.
  ASSERT_EQ(checked_.substr(checked_.size() - 28), "corvane-pos-setup-0.36.4.exe") << checked_;
  std::string attempt = std::filesystem::path(checked_).parent_path();
  EXPECT_TRUE(std::filesystem::path(attempt).filename().string().starts_with("attempt-"));
  EXPECT_EQ(ReadFile(attempt + "/cv-updater.ps1"), std::string(kUpdaterScript));
  EXPECT_EQ(readPending(dir_.path())->version, "0.36.4");
  EXPECT_TRUE(Is(Apply(ctx_).error(), ErrBusy)) << "the hand-over keeps every other apply out";
  EXPECT_EQ(PruneStaleAttempts(Time::max())->folders, 0) << "nor are attempts pruned while it runs";
  ASSERT_TRUE(testsupport::Eventually([&] { return helpers_.load() == 1; }));
  // Arguments are checked by position: 1 is the installer, 2 the program folder, 5 the digest, 7
  // the new version and 8 the running one.
  ASSERT_EQ(helper_args_.size(), 9u);
  EXPECT_EQ(helper_args_[1], checked_);
  EXPECT_EQ(helper_args_[2], dir_.path());
  EXPECT_EQ(helper_args_[5], SHA256Hex("installer bytes")) << "the helper checks the digest again itself";
  EXPECT_EQ(helper_args_[7], "0.36.4");
  EXPECT_EQ(helper_args_[8], "0.36.3");
}

TEST_F(WindowsRoadTest, AnInstallerChangedDuringTheWaitsIsNotStarted) {
  Publish("installer bytes");
  updates::CheckNow(ctx_);
  std::atomic<int> asked{0};
  std::string logged = testsupport::Logged([&] {
    // The apply's own wait and the hand-over's first pass see an idle till;
    // meanwhile something rewrites the installer.
    ASSERT_TRUE(ApplyVersionWhenIdle(ctx_, "", [&] {
      // fetch_add returns the count before adding: 0 for the wait inside the apply, 1 for the
      // first pass of the hand-over. The file is therefore rewritten after the apply's own checks
      // have passed, and the digest taken again before the start has to notice.
      if (asked.fetch_add(1) == 1) testsupport::WriteTextFile(checked_, "tampered");
      return true;
    }));
    // The hand-over runs on after the call; its flag going down marks the end. Waiting inside
    // Logged keeps its messages in the captured text.
    ASSERT_TRUE(testsupport::Eventually([&] { return !handOverFlag().load(); }));
  });
  EXPECT_EQ(helpers_.load(), 0);
  EXPECT_NE(logged.find("[selfupdate] update to v0.36.4 could not start the installer (checksum mismatch"), std::string::npos)
      << logged;
  // A start given up this late must leave nothing that claims a pending version, or InstallPending
  // would block every later install.
  EXPECT_FALSE(readPending(dir_.path()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(checked_).parent_path()));
}

TEST_F(WindowsRoadTest, RefusesInstallersItCannotVouchFor) {
  fake_.Publish("0.36.4", {{ArchiveName("0.36.4"), "archive"}});
  updates::CheckNow(ctx_);
  EXPECT_EQ(Apply(ctx_).error().message(), "no Windows installer in release v0.36.4 (corvane-pos-setup-0.36.4.exe)");
  Publish("installer bytes");
  authenticode_ = Fail(Error("signature status NotSigned"));
  auto st = Apply(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "installer signature check failed: signature status NotSigned");
  // The replaced call noted the path before it refused, which is how the removed folder is still
  // known here.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(checked_).parent_path())) << "no attempt folder is left";
  EXPECT_FALSE(readPending(dir_.path()));

  // output is what the signature check printed and err the expected refusal, empty when the result
  // is accepted. The signer is compared without regard to letter case or a trailing space, as the
  // first row shows. A line before the JSON is skipped, but text after it makes the result
  // unreadable.
  struct Case {
    std::string output, err;
  } results[] = {
      {R"({"status":"Valid","signer":"corvane ltd ","subject":"CN=Corvane Ltd"})", ""},
      {"WARNING: profile\n" R"({"status":"Valid","signer":"Corvane Ltd","subject":"CN=Corvane Ltd"})" "\n", ""},
      {R"({"status":"Valid","signer":"Other Co","subject":"CN=Other Co, O=Other"})",
       R"(not signed by Corvane Ltd (signer "Other Co", subject "CN=Other Co, O=Other"))"},
      {R"({"status":"NotSigned","signer":"","subject":""})", "signature status NotSigned"},
      {"{\"status\":\"Valid\"}\nnot json", "unreadable Authenticode result: not a JSON object"},
  };
  for (const auto& r : results) {
    auto got = checkAuthenticodeResult(r.output, kInstallerSigner);
    EXPECT_EQ(got ? std::string() : got.error().message(), r.err) << r.output;
  }
}

}  // namespace
}  // namespace cv::selfupdate
