// The cloud backup card, the key page and cloud restore in a real browser
// against the real program and a fake cloud: the till copies its backup to
// the cloud, the owner's key choice is made and the key shown, and the
// backup is restored from the list to "ready"; the next start applies it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/db/db.h"
#include "internal/db/restore.h"
#include "tests/browser/browser_server.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"

namespace cv {
namespace cloud_restore_flow_flow {

using ::testing::HasSubstr;

TEST(Browser, CloudRestoreFlow) {
  testsupport::TempDir tmp("browser-cloud-restore");
  testsupport::FakeCloud cloud;
  const std::string data = tmp.path() + "/data";
  // The owner approves on the cloud side once the script says so.
  std::atomic<bool> done{false};
  std::thread owner([&] {
    while (!done) {
      if (std::filesystem::exists(data + "/approve-restore")) {
        for (const auto& [id, r] : cloud.Restores()) {
          if (r.status == "pending") cloud.SetRestore(id, "approved");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto start = [&] {
    return std::make_unique<e2e::Process>(
        e2e::PosBinary(), e2e::ProcessOptions{.env = {{"CV_DATA_DIR", data},
                                                      {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                                      {"CV_OPEN_BROWSER", "0"},
                                                      {"CV_LAN_DISCOVERY", "false"},
                                                      {"CV_MARKETPLACE_ENDPOINT_URL", cloud.Base()},
                                                      {"CV_MARKETPLACE_STORE_ID", "store-1"},
                                                      {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}},
                                              .cwd = tmp.path()});
  };
  auto till = start();
  std::string url = browsertest::ListeningURL(*till);
  ASSERT_FALSE(url.empty()) << till->Output();
  auto [status, output] = browsertest::RunScriptAt(url, "cloud_restore_flow.js", {data});
  done = true;
  owner.join();
  EXPECT_EQ(status, 0) << output << browsertest::TillSaid(*till);
  till->Signal(SIGTERM);
  ASSERT_EQ(till->Wait(testsupport::kHangLimit), 0) << till->Output();
  ASSERT_TRUE(db::PendingRestore(data + "/corvane-pos.db"));
  ASSERT_TRUE(std::filesystem::exists(data + "/cloud-restore-note.json"));

  till = start();
  ASSERT_FALSE(browsertest::ListeningURL(*till).empty()) << till->Output();
  EXPECT_THAT(till->Output(), HasSubstr("staged backup restore applied to"));
  ASSERT_TRUE(testsupport::Eventually([&] { return !std::filesystem::exists(data + "/cloud-restore-note.json"); }));
  till->Signal(SIGTERM);
  EXPECT_EQ(till->Wait(testsupport::kHangLimit), 0) << till->Output();
  auto d = db::OpenReadOnly(data + "/corvane-pos.db");
  ASSERT_TRUE(d);
  auto rows = (*d)->QueryRow(Context(), "SELECT COUNT(*) FROM audit_log WHERE action = 'cloud_restore_applied'").Get<int64_t>();
  (*d)->Close();
  EXPECT_EQ(rows.value_or(-1), 1);
}

}  // namespace cloud_restore_flow_flow
}  // namespace cv
