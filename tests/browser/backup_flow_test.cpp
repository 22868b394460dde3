// The Backups card in a real browser against the real program; then the
// staged restore is applied by the program's next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/db/restore.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace backup_flow_flow {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the program twice on one data folder: the first run stages a restore through the browser,
// the second applies it while starting.
TEST(Browser, BackupFlow) {
  testsupport::TempDir tmp("browser-backup");
  std::string data = tmp.path() + "/data";
  // Port 0 lets the system pick a free port, so each start has its own address, which is read from
  // the output.
  auto start = [&] {
    return std::make_unique<e2e::Process>(
        e2e::PosBinary(),
        e2e::ProcessOptions{.env = {{"CV_DATA_DIR", data}, {"CV_LISTEN_ADDR", "127.0.0.1:0"}, {"CV_OPEN_BROWSER", "0"}},
                            .cwd = tmp.path()});
  };
  auto till = start();
  std::string url = browsertest::ListeningURL(*till);
  ASSERT_FALSE(url.empty()) << till->Output();
  auto [status, output] = browsertest::RunScriptAt(url, "backup_flow.js", {data});
  EXPECT_EQ(status, 0) << output;
  till->Signal(SIGTERM);
  ASSERT_EQ(till->Wait(testsupport::kHangLimit), 0) << till->Output();
  ASSERT_TRUE(db::PendingRestore(data + "/corvane-pos.db"));

  // The first process has to have ended by now, because the new one starts on the same folder
  // before the assignment destroys the old object.
  till = start();
  ASSERT_FALSE(browsertest::ListeningURL(*till).empty()) << till->Output();
  // The output is read once, without waiting, so the restore must be reported before the listening
  // line.
  EXPECT_THAT(till->Output(), HasSubstr("staged backup restore applied to"));
  EXPECT_FALSE(db::PendingRestore(data + "/corvane-pos.db"));
  till->Signal(SIGTERM);
  EXPECT_EQ(till->Wait(testsupport::kHangLimit), 0) << till->Output();
}

}  // namespace backup_flow_flow
}  // namespace cv
