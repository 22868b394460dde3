// The real program updating itself from a releases service on loopback whose
// checksums this test signs with its own key. Every install runs on a copy of
// the built program in a folder of the test's own; the new release is that
// copy with its version rewritten in place to 0.36.4.
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "internal/base/hex.h"
#include "internal/db/db.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/selfupdate/tarball_test.h"
#include "internal/updates/fake_releases_test.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
using selfupdate::testing::Entry;
using testsupport::kHangLimit;
using testsupport::ReadFile;
using updates::testing::FakeReleases;

struct Answer {
  long status = 0;
  std::string body, headers;
};

size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

Answer Call(const std::string& method, const std::string& url, const std::string& cookie = {}) {
  Answer a;
  CURL* h = curl_easy_init();
  curl_slist* hs = nullptr;
  hs = curl_slist_append(hs, "Content-Type: application/x-www-form-urlencoded");
  if (!cookie.empty()) hs = curl_slist_append(hs, ("Cookie: cv_session=" + cookie).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kHangLimit).count()));
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  return a;
}

std::string ArchiveName(const std::string& version) {
#if defined(__aarch64__)
  return "corvane-pos_" + version + "_linux_arm64.tar.gz";
#else
  return "corvane-pos_" + version + "_linux_amd64.tar.gz";
#endif
}

// The built program with its version stamp rewritten, the way a release of
// the same code under a newer number would carry it.
const std::string& NewProgram() {
  static const std::string bytes = [] {
    std::string b = ReadFile(PosBinary());
    size_t at = b.find(std::string("cv-version:0.36.3\0", 18));
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) b.replace(at + 11, 6, "0.36.4");
    return b;
  }();
  return bytes;
}

std::string TarGz(const std::vector<Entry>& entries) {
  std::string path = TempDir("archive") + "/a.tar.gz";
  EXPECT_TRUE(selfupdate::testing::WriteTarGz(path, entries));
  std::string out = ReadFile(path);
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  return out;
}

// The release of the rewritten program and a new "web" folder (made once).
const std::string& GoodArchive() {
  static const std::string a = TarGz({{"corvane-pos", NewProgram(), 0755}, {"web/public/x.txt", "new web"}});
  return a;
}

// The processes running the program at exe or its kept previous version (a
// restarted program and its guard are no children of the test).
std::vector<pid_t> ProgramsRunningFrom(const std::string& exe) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path() / "exe", ec);
    if (!ec && (target == exe || target == exe + ".bak")) out.push_back(std::stoi(name));
  }
  return out;
}

// The guard that watches a restart runs the kept previous program until the
// new one first answers; stopping the new one before then reads to the guard
// as a failed start, so it puts the previous program back and starts it.
bool GuardDone(const std::string& exe) {
  return testsupport::Eventually([&] {
    for (pid_t pid : ProgramsRunningFrom(exe)) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe + ".bak") return false;
    }
    return true;
  });
}

// An installation in a folder of its own: a copy of the program, its data
// folder and web folder, and a releases service it is pointed at.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ + "/corvane-pos";
    std::filesystem::copy_file(PosBinary(), exe_);
    ::chmod(exe_.c_str(), 0755);
    old_ = ReadFile(exe_);
    testsupport::WriteTextFile(dir_ + "/web/public/x.txt", "old web");
    port_ = FreeLoopbackPort();
  }
  void TearDown() override {
    // A program the guard started again is no child of this test: find it by its file.
    for (pid_t pid : ProgramsRunning()) ::kill(pid, SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<Process> Start(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"CV_DATA_DIR", dir_ + "/data"},
                                              {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                              {"CV_UPDATE_RELEASES_URL", fake_.Base()},
                                              {"CV_UPDATE_RELEASE_KEYS", fake_.KeyHex()},
                                              {"CV_UPDATE_CHECK", "false"},
                                              // A work folder a crash leaves goes with the test's.
                                              {"TMPDIR", dir_}};
    for (auto& [k, v] : extra) env[k] = v;
    // The program's output goes to a file of its own: a program the guard
    // starts again writes on after this process's child has ended.
    auto p = std::make_unique<Process>(
        "/bin/sh", ProcessOptions{.args = {"-c", "exec \"$0\" >>\"$1\" 2>&1", exe_, log_}, .env = env, .cwd = dir_});
    EXPECT_TRUE(Healthy()) << Out();
    return p;
  }
  std::string Out() const { return ReadFile(log_); }
  bool Logged(const std::string& text) {
    return testsupport::Eventually([&] { return Out().find(text) != std::string::npos; });
  }
  bool Healthy() {
    return testsupport::Eventually([&] { return Call("GET", Base() + "/healthz").status == 200; });
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first administrator's session, made through the first-run form.
  std::string SignUp() {
    CURL* h = curl_easy_init();
    std::string body, headers;
    curl_easy_setopt(h, CURLOPT_URL, (Base() + "/api/auth/setup").c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "store_name=Test+shop&pin=1357&pin_confirm=1357");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(headers, m, std::regex("cv_session=([^;\r\n]+)"))) << headers << body;
    return m.size() > 1 ? m[1].str() : "";
  }
  Answer Apply(const std::string& session) {
    EXPECT_EQ(Call("POST", Base() + "/api/update/check", session).status, 200);
    return Call("POST", Base() + "/api/update/apply", session);
  }
  nlohmann::json Status(const std::string& session) {
    auto st = Call("GET", Base() + "/api/update/status", session);
    EXPECT_EQ(st.status, 200) << st.body;
    return nlohmann::json::parse(st.body, nullptr, false)["data"];
  }
  std::vector<pid_t> ProgramsRunning() { return ProgramsRunningFrom(exe_); }

  std::string dir_ = TempDir("selfupdate-e2e");
  std::string exe_, old_;
  std::string log_ = dir_ + "/out.log";
  int port_ = 0;
  FakeReleases fake_;
};

TEST_F(Install, InstallsAndRestartsIntoTheNewVersion) {
  fake_.Publish("0.36.4", {{ArchiveName("0.36.4"), GoodArchive()}});
  auto p = Start();
  std::string session = SignUp();
  auto applied = Apply(session);
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body, R"j({"data":{"message":"Update installed — the till restarts now","version":"0.36.4"},"error":null})j" "\n");
  ASSERT_TRUE(Logged("[selfupdate] update to v0.36.4 is running")) << Out();
  ASSERT_TRUE(Healthy());
  ASSERT_TRUE(GuardDone(exe_));
  auto st = Status(session);
  EXPECT_EQ(st["running_version"], "0.36.4") << "the same session, on the new program";
  EXPECT_EQ(st["installed_version"], "0.36.4");
  EXPECT_EQ(st["restart_pending"], false);
  EXPECT_TRUE(ReadFile(exe_) == NewProgram());
  EXPECT_TRUE(ReadFile(exe_ + ".bak") == old_);
  EXPECT_EQ(ReadFile(dir_ + "/web/public/x.txt"), "new web");
  EXPECT_EQ(ReadFile(dir_ + "/web.bak/public/x.txt"), "old web");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.corvane-update-pending"));
  std::string out = Out();
  size_t stop = out.find("[selfupdate] stopping the till to start v0.36.4");
  ASSERT_NE(stop, std::string::npos) << out;
  EXPECT_LT(out.find("shutting down HTTP server", stop), out.find("Corvane POS starting...", stop))
      << "the normal stop ran before the new program started:\n" << out;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kHangLimit), 0);
}

// A native plug-in's process is asked to end before the new program takes
// the till's place (a kill would not let it finish), and the new program
// starts it again.
TEST_F(Install, ANativePlugInIsAskedToEndBeforeTheNewProgramRuns) {
  fake_.Publish("0.36.4", {{ArchiveName("0.36.4"), GoodArchive()}});
  auto p = Start();
  std::string session = SignUp();
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(kHangLimit), 0);
  const std::string folder = dir_ + "/data/plugins/com.example.daemon/1.0.0";
  // It answers the request at once (a wait ends on the signal) and leaves no
  // sleeper behind for long when it is killed instead.
  const std::string program =
      "#!/bin/sh\ntrap 'kill $! 2>/dev/null; : > stopped; exit 0' TERM\n: > ready\nwhile :; do sleep 1 & wait $!; done\n";
  testsupport::WriteTextFile(folder + "/run.sh", program);
  ::chmod((folder + "/run.sh").c_str(), 0755);
  {
    auto database = db::Open(dir_ + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    auto catalogued = (*database)->Exec(
        Context::Background(),
        "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
        "api_version, published_at) VALUES ('com.example.daemon', '1.0.0', 'Daemon', 'native', 'run.sh', '', '', '', "
        "'1.0.0', '2026-01-01T00:00:00Z')");
    ASSERT_TRUE(catalogued) << catalogued.error().message();
    auto installed = (*database)->Exec(
        Context::Background(),
        "INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state, trust_level, "
        "installed_sha256) VALUES ('com.example.daemon', 'Daemon', '1.0.0', 'run.sh', 'native', 1, 'installed', "
        "'trusted', ?)",
        SHA256Hex(program));
    ASSERT_TRUE(installed) << installed.error().message();
    (*database)->Close();
  }
  p = Start();
  ASSERT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(folder + "/ready"); })) << Out();
  std::filesystem::remove(folder + "/ready");
  EXPECT_EQ(Apply(session).status, 200);
  ASSERT_TRUE(Logged("[selfupdate] update to v0.36.4 is running")) << Out();
  EXPECT_TRUE(std::filesystem::exists(folder + "/stopped")) << Out();
  EXPECT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(folder + "/ready"); }))
      << "the new program starts it again\n" << Out();
  ASSERT_TRUE(GuardDone(exe_));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kHangLimit), 0);
}

TEST_F(Install, RefusedReleasesLeaveTheProgramAsItWas) {
  const std::string name = ArchiveName("0.36.4");
  const std::string archive = TarGz({{"corvane-pos", "#!/bin/sh\necho 0.36.4\n", 0755}});
  const std::string sums = SHA256Hex(archive) + "  " + name + "\n";
  auto publish = [&](const std::string& sums_text, const std::string& sig, int sig_status = 200) {
    fake_.Publish("0.36.4", {{name, archive}});
    fake_.Set("/files/v0.36.4/checksums.txt", {.body = sums_text});
    fake_.Set("/files/v0.36.4/checksums.txt.sig", {.status = sig_status, .body = sig});
  };
  const std::string verify = "The downloaded update failed its safety check and was not installed. Try again later.";
  std::string good_line = fake_.signer().Line(sums);
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += good_line + "\n";
  struct Case {
    std::string label;
    std::function<void()> arrange;
    long status;
    std::string error;
  } cases[] = {
      {"an empty signature file", [&] { publish(sums, ""); }, 502, verify},
      {"16385 bytes", [&] { publish(sums, good_line + std::string(16385 - good_line.size(), '\n')); }, 502, verify},
      {"nine lines", [&] { publish(sums, nine); }, 502, verify},
      {"a line of another form", [&] { publish(sums, "untrusted comment: x\n"); }, 502, verify},
      {"a known key, a wrong signature", [&] { publish(sums, fake_.signer().Line("other")); }, 502, verify},
      {"only unknown key ids", [&] { publish(sums, releasesig::testing::Signer().Line(sums)); }, 502, verify},
      {"no signature file", [&] { publish(sums, "", 404); }, 502, verify},
      {"checksums over 1 MiB", [&] {
         std::string big = sums + std::string(1 << 20, '#');
         publish(big, fake_.signer().Line(big));
       }, 502, verify},
      {"no line for the archive", [&] {
         std::string other = SHA256Hex(archive) + "  other.tar.gz\n";
         publish(other, fake_.signer().Line(other));
       }, 502, verify},
      {"the digest of another archive", [&] {
         std::string other = SHA256Hex("x") + "  " + name + "\n";
         publish(other, fake_.signer().Line(other));
       }, 502, verify},
      {"an asset on another host", [&] {
         fake_.SetRelease("0.36.4", {{{"name", name}, {"browser_download_url", "https://elsewhere.example/" + name}}});
       }, 502, "The update could not be installed. Try again later."},
      {"a name that climbs out", [&] {
         fake_.Publish("0.36.4", {{name, TarGz({{"corvane-pos", "x", 0755}, {"../evil", "x"}})}});
       }, 502, "The update could not be installed. Try again later."},
      {"a program that does not start", [&] {
         fake_.Publish("0.36.4", {{name, TarGz({{"corvane-pos", "#!/bin/sh\necho 0.36.2\n", 0755}, {"web/public/x.txt", "new"}})}});
       }, 502, "The update could not be installed. Try again later."},
  };
  auto p = Start();
  std::string session = SignUp();
  for (const auto& c : cases) {
    c.arrange();
    auto res = Apply(session);
    EXPECT_EQ(res.status, c.status) << c.label << ": " << res.body;
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_EQ(j.is_object() ? j.value("error", "") : res.body, c.error) << c.label;
    EXPECT_TRUE(ReadFile(exe_) == old_) << c.label << ": the program is unchanged byte for byte";
    EXPECT_EQ(ReadFile(dir_ + "/web/public/x.txt"), "old web") << c.label;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/.corvane-update-pending")) << c.label;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_).parent_path() / "evil")) << c.label;
  }
  fake_.Set("/releases/tags/v0.36.4", {.body = R"({"tag_name":"v0.36.40","assets":[]})"});
  fake_.SetRelease("0.36.4", nlohmann::json::array());
  fake_.Set("/releases/tags/v0.36.4", {.body = R"({"tag_name":"v0.36.40","assets":[]})"});
  auto other_tag = Apply(session);
  EXPECT_EQ(other_tag.status, 200);
  EXPECT_NE(other_tag.body.find("\"already_current\":true"), std::string::npos) << other_tag.body;
  EXPECT_EQ(Status(session)["running_version"], "0.36.3");
  EXPECT_NE(Out().find("[selfupdate] update to v0.36.4 could not start (corvane-pos --version reported \"0.36.2\""),
            std::string::npos);
}

// A release whose program reports another version is rolled back; the
// running program's own file is then a replaced one to the process, yet the
// next good release installs from the same process.
TEST_F(Install, AGoodReleaseInstallsRightAfterARefusedOne) {
  const std::string name = ArchiveName("0.36.4");
  fake_.Publish("0.36.4", {{name, TarGz({{"corvane-pos", "#!/bin/sh\necho 0.36.2\n", 0755}, {"web/public/x.txt", "bad"}})}});
  auto p = Start();
  std::string session = SignUp();
  auto refused = Apply(session);
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_TRUE(ReadFile(exe_) == old_);
  EXPECT_EQ(ReadFile(dir_ + "/web/public/x.txt"), "old web");

  fake_.Publish("0.36.4", {{name, GoodArchive()}});
  auto applied = Apply(session);
  EXPECT_EQ(applied.status, 200) << applied.body << Out();
  ASSERT_TRUE(Logged("[selfupdate] update to v0.36.4 is running")) << Out();
  ASSERT_TRUE(Healthy());
  ASSERT_TRUE(GuardDone(exe_));
  EXPECT_EQ(Status(session)["running_version"], "0.36.4");
  EXPECT_TRUE(ReadFile(exe_) == NewProgram());
  EXPECT_EQ(ReadFile(dir_ + "/web/public/x.txt"), "new web");
  EXPECT_EQ(Out().find("update archive missing"), std::string::npos) << Out();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kHangLimit), 0);
}

// A release that passes its check and fails once it runs is put back by the
// guard. A second install made while the first one's restart is pending (a
// press of "Update now" a second later, with a newer release out) is refused,
// so the kept program is still the one that ran and the guard has it to go
// back to.
TEST_F(Install, ANewProgramThatStopsAfterTheRestartIsRolledBack) {
  // Passes its one "--version" run, then ends at once instead of serving.
  std::string quits = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 0.36.4; exit 0; fi\nexit 3\n";
  fake_.Publish("0.36.4", {{ArchiveName("0.36.4"), TarGz({{"corvane-pos", quits, 0755}, {"web/public/x.txt", "new web"}})}});
  auto p = Start();
  std::string session = SignUp();
  EXPECT_EQ(Apply(session).status, 200);
  fake_.Publish("0.36.5", {{ArchiveName("0.36.5"), TarGz({{"corvane-pos", "#!/bin/sh\necho 0.36.5\n", 0755}})}});
  // The restart begins 1.5 s after the first answer; the refusal asks nothing
  // of the releases. A machine too busy to send the second press within them
  // finds the till already restarting instead: either way nothing of it is
  // installed, which the rest holds (the refusal itself is the updates'
  // own tests' case, where no restart races it).
  auto second = Call("POST", Base() + "/api/update/apply", session);
  if (second.status != 0) {
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_EQ(second.body, R"({"data":null,"error":"An update is already being installed. Wait for the till to restart."})" "\n");
  }
  EXPECT_TRUE(ReadFile(exe_ + ".bak") == old_) << "the program that ran last is the one kept";
  EXPECT_EQ(p->Wait(kHangLimit), 3) << "the new program took the process's place and ended";
  ASSERT_TRUE(Logged("[selfupdate] update to v0.36.4 could not start (the new program exited); kept version v0.36.3"))
      << Out();
  EXPECT_EQ(Out().find("v0.36.5"), std::string::npos) << "nothing of the refused release was installed:\n" << Out();
  ASSERT_TRUE(Healthy()) << "the guard started the previous program";
  EXPECT_EQ(Status(session)["running_version"], "0.36.3");
  EXPECT_TRUE(ReadFile(exe_) == old_);
  EXPECT_EQ(ReadFile(dir_ + "/web/public/x.txt"), "old web");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.corvane-update-pending"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/updates/last-failure.json")) << "reported once, then gone";
  EXPECT_EQ(ProgramsRunning().size(), 1u);
}

// The new program's first answer ends the guard's watch, whether or not the
// guard asked itself: a stop right after it (here at once, before the guard's
// next look) is an orderly stop, which puts nothing back and starts nothing,
// and the next start is the new version's.
TEST_F(Install, AStopRightAfterTheNewProgramFirstAnswersIsAStop) {
  fake_.Publish("0.36.4", {{ArchiveName("0.36.4"), GoodArchive()}});
  auto p = Start();
  std::string session = SignUp();
  EXPECT_EQ(Apply(session).status, 200);
  // The new program has taken the process's place once it writes its start line.
  const std::string stopping = "[selfupdate] stopping the till to start v0.36.4";
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::string out = Out();
    size_t stop = out.find(stopping);
    return stop != std::string::npos && out.find("Corvane POS starting...", stop) != std::string::npos;
  })) << Out();
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  while (Call("GET", Base() + "/healthz").status != 200 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(2ms);
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kHangLimit), 0) << "the new program stopped in order";
  ASSERT_TRUE(GuardDone(exe_));
  EXPECT_TRUE(ProgramsRunning().empty()) << "the guard started nothing";
  EXPECT_TRUE(ReadFile(exe_) == NewProgram()) << "the new program stays";
  EXPECT_EQ(ReadFile(dir_ + "/web/public/x.txt"), "new web");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/updates/last-failure.json"));
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/data/updates")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("guard")) << e.path() << ": the guard's files go with it";
  }

  auto again = Start();
  EXPECT_EQ(Status(session)["running_version"], "0.36.4");
  EXPECT_EQ(Out().find("could not start"), std::string::npos) << Out();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(kHangLimit), 0) << Out();
}

TEST_F(Install, ACrashBetweenTheSwapAndTheMarkerIsUndoneAtTheNextStart) {
  fake_.Publish("0.36.4", {{ArchiveName("0.36.4"), GoodArchive()}});
  std::string session;
  {
    auto p = Start({{"CV_UPDATE_TEST_CRASH", "after-swap"}});
    session = SignUp();
    Apply(session);
    EXPECT_EQ(p->Wait(kHangLimit), 99);
  }
  EXPECT_TRUE(ReadFile(exe_) == NewProgram()) << "the crash left the new program in place";
  auto p = Start();
  ASSERT_TRUE(Logged("[selfupdate] update to v0.36.4 did not finish before the till stopped; kept version v0.36.3"))
      << Out();
  ASSERT_TRUE(Healthy());
  EXPECT_EQ(Status(session)["running_version"], "0.36.3") << "the previous program took the process's place";
  EXPECT_TRUE(ReadFile(exe_) == old_);
  EXPECT_EQ(ReadFile(dir_ + "/web/public/x.txt"), "old web");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.corvane-update-swap"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kHangLimit), 0);
}

// Two tills linked on loopback, the main one a release newer: the additional
// till, following on its own ("next_idle"), installs the main till's version
// from the releases service and comes back on it; once it is stopped, the
// main till's "update now" for it is refused.
TEST(FollowTheMainTill, AnAdditionalTillInstallsItsMainTillsNewerVersion) {
  FakeReleases fake;
  fake.Publish("0.36.4", {{ArchiveName("0.36.4"), GoodArchive()}});
  testsupport::TempDir tmp("cv-e2e-follow");
  Till main(tmp.path() + "/main"), extra(tmp.path() + "/extra");
  main.Binary = tmp.path() + "/main/corvane-pos";
  testsupport::WriteTextFile(main.Binary, NewProgram());
  extra.Binary = extra.Dir() + "/corvane-pos";
  std::filesystem::copy_file(PosBinary(), extra.Binary);
  const std::string old_program = ReadFile(extra.Binary);
  for (const auto& exe : {main.Binary, extra.Binary}) ::chmod(exe.c_str(), 0755);
  testsupport::WriteTextFile(extra.Dir() + "/web/public/x.txt", "old web");
  struct Reaper {
    std::string exe;
    ~Reaper() {
      for (pid_t pid : ProgramsRunningFrom(exe)) ::kill(pid, SIGKILL);
    }
  } reaper{extra.Binary};
  main.Env = {{"CV_UPDATE_CHECK", "false"}};
  extra.Env = {{"CV_UPDATE_RELEASES_URL", fake.Base()},
               {"CV_UPDATE_RELEASE_KEYS", fake.KeyHex()},
               // No random wait of up to two minutes before following.
               {"CV_UPDATE_TEST_FOLLOW_WAIT", "0"},
               {"TMPDIR", tmp.path()}};
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_NO_FATAL_FAILURE(joinByCode(main, extra, "Bar"));
  const std::string till_id = extra.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");

  // The scheduler's next beat finds the main till a release ahead.
  ASSERT_TRUE(testsupport::Eventually([&] { return extra.Output().find("[selfupdate] update to v0.36.4 is running") != std::string::npos; },
                                      2 * kHangLimit))
      << extra.Output();
  ASSERT_TRUE(testsupport::Eventually([&] { return extra.Do("GET", "/healthz").status == 200; }));
  ASSERT_TRUE(GuardDone(extra.Binary));
  EXPECT_NE(extra.Output().find("auto-update: following the main till to v0.36.4"), std::string::npos);
  EXPECT_TRUE(ReadFile(extra.Binary) == NewProgram());
  EXPECT_TRUE(ReadFile(extra.Binary + ".bak") == old_program);
  EXPECT_EQ(ReadFile(extra.Dir() + "/web/public/x.txt"), "new web");
  ASSERT_EQ(extra.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  auto status = nlohmann::json::parse(extra.Do("GET", "/api/update/status").body, nullptr, false);
  EXPECT_EQ(status["data"]["running_version"], "0.36.4") << status.dump();
  EXPECT_EQ(extra.Value("SELECT value FROM settings WHERE key = 'update.follow_attempted'"), "0.36.4");
  EXPECT_EQ(extra.Value("SELECT value FROM settings WHERE key = 'update.follow_error'"), "");

  extra.Stop();
  Reply refused = main.Do("POST", "/api/tills/" + till_id + "/update-now");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("That till is not connected right now."), std::string::npos) << refused.body;
}

// Two tills linked on loopback, the main one a release newer, the automatic
// updates switched off on the main till, so the additional till waits for
// the main till's word: its "update now" is taken up at once. A release that
// fails its check is reported back to the main till, whose roster shows the
// failure; the next "update now", with a good release out, installs it.
TEST(FollowTheMainTill, AnAdditionalTillTakesUpItsMainTillsUpdateNowAndReportsHowItGoes) {
  const std::string name = ArchiveName("0.36.4");
  FakeReleases fake;
  const std::string bad = TarGz({{"corvane-pos", "#!/bin/sh\necho 0.36.4\n", 0755}});
  fake.Publish("0.36.4", {{name, bad}});
  const std::string other_sums = SHA256Hex("x") + "  " + name + "\n";
  fake.Set("/files/v0.36.4/checksums.txt", {.body = other_sums});
  fake.Set("/files/v0.36.4/checksums.txt.sig", {.body = fake.signer().Line(other_sums) + "\n"});
  testsupport::TempDir tmp("cv-e2e-update-now");
  Till main(tmp.path() + "/main"), extra(tmp.path() + "/extra");
  main.Binary = tmp.path() + "/main/corvane-pos";
  testsupport::WriteTextFile(main.Binary, NewProgram());
  extra.Binary = extra.Dir() + "/corvane-pos";
  std::filesystem::copy_file(PosBinary(), extra.Binary);
  const std::string old_program = ReadFile(extra.Binary);
  for (const auto& exe : {main.Binary, extra.Binary}) ::chmod(exe.c_str(), 0755);
  struct Reaper {
    std::string exe;
    ~Reaper() {
      for (pid_t pid : ProgramsRunningFrom(exe)) ::kill(pid, SIGKILL);
    }
  } reaper{extra.Binary};
  main.Env = {{"CV_UPDATE_CHECK", "false"}};
  extra.Env = {{"CV_UPDATE_RELEASES_URL", fake.Base()},
               {"CV_UPDATE_RELEASE_KEYS", fake.KeyHex()},
               {"CV_UPDATE_TEST_FOLLOW_WAIT", "0"},
               {"TMPDIR", tmp.path()}};
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  // Unticked, the schedule is off; the additional till is given it at its join.
  Reply off = main.Do("POST", "/api/settings/update-schedule", Encode({{"time", ""}}));
  ASSERT_EQ(off.status, 204) << off.body;
  ASSERT_NO_FATAL_FAILURE(joinByCode(main, extra, "Bar"));
  const std::string till_id = extra.Value("SELECT value FROM settings WHERE key = 'update.auto_enabled'") == "false"
                                  ? extra.Value("SELECT value FROM settings WHERE key = 'sync.till_id'")
                                  : "";
  ASSERT_FALSE(till_id.empty()) << "the additional till keeps the main till's switched-off schedule";
  auto roster_row = [&] {
    std::string roster = main.Do("GET", "/ui/tills/roster").body;
    size_t at = roster.find("data-till-id=\"" + till_id + "\" data-link=\"up\"");
    return at == std::string::npos ? std::string() : roster.substr(at, roster.find("</tr>", at) - at);
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return !roster_row().empty(); }, 2 * kHangLimit)) << main.Output();

  Reply asked = main.Do("POST", "/api/tills/" + till_id + "/update-now");
  ASSERT_EQ(asked.status, 200) << asked.body;
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return extra.Output().find("auto-update: the main till asked this till to update to v0.36.4 now") != std::string::npos; }))
      << extra.Output();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return extra.Value("SELECT value FROM settings WHERE key = 'update.follow_error'") == "failed:checksum"; },
      2 * kHangLimit))
      << extra.Output();
  EXPECT_EQ(extra.Value("SELECT value FROM settings WHERE key = 'update.follow_attempted'"), "0.36.4");
  EXPECT_TRUE(ReadFile(extra.Binary) == old_program);
  // The report carrying the failure goes at the link's next look, within 30 s.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return roster_row().find("Update failed (checksum)") != std::string::npos; }, 3 * kHangLimit))
      << roster_row();

  fake.Publish("0.36.4", {{name, GoodArchive()}});
  asked = main.Do("POST", "/api/tills/" + till_id + "/update-now");
  ASSERT_EQ(asked.status, 200) << asked.body;
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return extra.Output().find("[selfupdate] update to v0.36.4 is running") != std::string::npos; }, 2 * kHangLimit))
      << extra.Output();
  ASSERT_TRUE(testsupport::Eventually([&] { return extra.Do("GET", "/healthz").status == 200; }));
  ASSERT_TRUE(GuardDone(extra.Binary));
  EXPECT_TRUE(ReadFile(extra.Binary) == NewProgram());
  EXPECT_EQ(extra.Value("SELECT value FROM settings WHERE key = 'update.follow_error'"), "");
  extra.Stop();
}

}  // namespace
}  // namespace cv::e2e
