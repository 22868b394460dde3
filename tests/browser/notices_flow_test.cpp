// The notices of the real program in a real browser.
#include <gtest/gtest.h>

#include <csignal>

#include "internal/cloud/notice_repo.h"
#include "internal/db/db.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace notices_flow_flow {

using namespace std::chrono_literals;

// Seeds a fresh data folder with four current notices, then starts the program on that folder and
// lets notices_flow.js work through them in the browser. The seeding sits in its own block, so the
// database handle is gone before the program starts on the same file. The script's exit status
// decides the browser part, and the program must then end with 0 on SIGTERM.
TEST(Browser, NoticesFlow) {
  testsupport::TempDir tmp("browser-notices");
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    ASSERT_TRUE((*database)->Exec(ctx, "INSERT INTO settings (key, value) VALUES ('notices.enabled', 'true')"));
    Time now = std::chrono::system_clock::now();
    // All notices share one now: each started an hour ago and runs out in 240 hours, so none
    // expires mid-test. The age only moves CreatedAt further back: 5min gives a notice created 65
    // minutes ago.
    auto notice = [&](std::string id, std::string severity, std::string title, std::string body, std::string link,
                      std::chrono::minutes age) {
      return cloud::CloudNotice{.ID = std::move(id),
                                .SenderKind = "platform",
                                .SenderName = "Corvane",
                                .Severity = std::move(severity),
                                .Lang = "en-gb",
                                .Title = std::move(title),
                                .Body = std::move(body),
                                .Rev = 1,
                                .LinkJSON = std::move(link),
                                .StartsAt = now - 1h,
                                .ExpiresAt = now + 240h,
                                .CreatedAt = now - 1h - age};
    };
    std::vector<cloud::CloudNotice> list = {
        notice("crit", "critical", "Card payments paused tonight", "Card payments pause from **02:00 to 03:00**.", "",
               0min),
        notice("imp", "important", "New receipt layout", "Receipts now show the *tax* per line.",
               R"({"kind":"route","target":"/settings","label":"Open settings"})", 5min),
        notice("info", "info", "Tip: quick buttons", "Long-press a button to move it.", "", 10min),
    };
    auto partner = notice("partner", "info", "Spring offer from your supplier", "Ten percent off coffee beans.", "",
                          20min);
    // The sender is replaced before push_back, which copies the notice; a later change would not
    // reach the list.
    partner.SenderKind = "partner";
    partner.SenderName = "Bean Traders";
    list.push_back(partner);
    ASSERT_TRUE(cloud::CloudNoticeRepo(**database).Mirror(ctx, list, now));
  }
  // Port 0 lets the system pick a free port, so the address is known only once the program runs.
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();

  auto [status, output] = browsertest::RunScriptAt(url, "notices_flow.js");
  // EXPECT, not ASSERT, so a failed script still leads to the shutdown check below.
  EXPECT_EQ(status, 0) << output;

  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

}  // namespace notices_flow_flow
}  // namespace cv
