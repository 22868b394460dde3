// The status-bar routes: the low-disk chip by the volume's size and the
// user's rights, and the cloud light with no monitor.
#include "internal/pages/page_helpers.h"

#include "internal/pages/pages_fixture_test.h"

namespace cv::pages {
namespace {

constexpr uint64_t GB = 1000ull * 1000 * 1000;

class StatusBarTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The probe holds this and lives in a global, so TearDown must put the real one back before
    // the fixture is gone. It reads usage_ at each call, so a test sets the volume just before its
    // request.
    SetDiskProbeForTest([this](std::string_view) -> Result<diskspace::Usage> { return usage_; });
    registerDiskSpaceChip(router_, deps_);
    registerNetStatus(router_, devices_);
    Serve();
  }
  void TearDown() override {
    SetDiskProbeForTest(nullptr);
    PagesTest::TearDown();
  }
  diskspace::Usage usage_;
};

// Each volume is tried one byte below its floor and exactly on it: with 100 GB, 5368709119 free
// bytes show the chip and 5368709120 do not. The 2 GB volume has a smaller floor, 524288000 bytes.
TEST_F(StatusBarTest, TheDiskChipShowsBelowTheVolumesFloor) {
  struct Case {
    uint64_t total, free;
    bool chip;
  } cases[] = {
      {100 * GB, 5368709120 - 1, true},  {100 * GB, 5368709120, false},
      {2 * GB, 524288000 - 1, true},     {2 * GB, 524288000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.free));
    usage_ = {.Free = c.free, .Total = c.total};
    auto res = Get("/ui/disk-space-chip", admin_token_);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.find("Disk almost full") != std::string::npos, c.chip) << res.body;
    if (c.chip) {
      EXPECT_NE(res.body.find(R"(href="/settings#settings-backup")"), std::string::npos);
    }
  }
  // One free byte is far below the floor, so the empty answer can only come from the cashier's
  // missing right.
  usage_ = {.Free = 1, .Total = 100 * GB};
  auto cashier = Get("/ui/disk-space-chip", cashier_token_);
  EXPECT_EQ(cashier.status, 200);
  EXPECT_EQ(cashier.body, "") << "only those who manage settings see it";
}

TEST_F(StatusBarTest, NetStatusIsNullWithoutAMonitor) {
  auto res = Get("/ui/net-status", cashier_token_);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"data":{"cloud_reachable":null},"error":null})");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace cv::pages
