// The software-updates screens in a real browser: a copy of the program in a
// folder of the test's own, pointed at a releases service on loopback that
// offers the same program under the newer version 0.36.4 with its notes,
// its checksums signed by the test's key.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/selfupdate/internal.h"
#include "internal/selfupdate/tarball_test.h"
#include "internal/updates/fake_releases_test.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace update_flow_flow {

using testsupport::ReadFile;

std::string NotesBundle() {
  nlohmann::json files = {
      {"en/v0.36.4.md", "---\nversion: v0.36.4\ndate: 2027-01-20\n---\n## New\n\n- The tender remembers the last tip.\n"},
      {"ar/v0.36.4.md", "---\nversion: v0.36.4\ndate: 2027-01-20\n---\n## الجديد\n\n- تتذكر شاشة الدفع آخر بقشيش.\n"},
  };
  return nlohmann::json{{"format", 1}, {"files", files}}.dump();
}

TEST(Browser, UpdateFlow) {
  testsupport::TempDir dir("browser-update");
  std::string exe = dir / "corvane-pos", log = dir / "out.log";
  std::filesystem::copy_file(e2e::PosBinary(), exe);
  // The release carries this build's own program; an instrumented build's is
  // larger than a release's entry may be.
  if (std::filesystem::file_size(exe) > selfupdate::kMaxEntry) {
    GTEST_SKIP() << "this build's program (" << (std::filesystem::file_size(exe) >> 20)
                 << " MiB) is larger than a release may carry";
  }
  std::string program = ReadFile(exe);
  size_t at = program.find(std::string("cv-version:0.36.3\0", 18));
  ASSERT_NE(at, std::string::npos);
  program.replace(at + 11, 6, "0.36.4");
  ASSERT_TRUE(selfupdate::testing::WriteTarGz(dir / "release.tar.gz", {{"corvane-pos", program, 0755}}));
  updates::testing::FakeReleases fake;
#if defined(__aarch64__)
  const std::string name = "corvane-pos_0.36.4_linux_arm64.tar.gz";
#else
  const std::string name = "corvane-pos_0.36.4_linux_amd64.tar.gz";
#endif
  fake.Publish("0.36.4", {{name, ReadFile(dir / "release.tar.gz")}, {"release-notes.json", NotesBundle()}});
  int port = e2e::FreeLoopbackPort();
  // The output goes to a file: the guard of the restart writes there after the first program ended.
  e2e::Process till("/bin/sh", {.args = {"-c", "exec \"$0\" >>\"$1\" 2>&1", exe, log},
                                .env = {{"CV_DATA_DIR", dir / "data"},
                                        {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
                                        {"CV_OPEN_BROWSER", "0"},
                                        {"CV_LAN_DISCOVERY", "false"},
                                        {"CV_UPDATE_RELEASES_URL", fake.Base()},
                                        {"CV_UPDATE_RELEASE_KEYS", fake.KeyHex()},
                                        {"TMPDIR", dir.path()}},
                                .cwd = dir.path()});
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(testsupport::Eventually([&] { return ReadFile(log).find("listening on") != std::string::npos; }))
      << ReadFile(log);
  auto [status, output] = browsertest::RunScriptAt(url, "update_flow.js");
  EXPECT_EQ(status, 0) << output << ReadFile(log);
  EXPECT_TRUE(ReadFile(exe) == program) << "the copy now holds the new release";
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << ReadFile(log);
}

}  // namespace update_flow_flow
}  // namespace cv
