// Two tills of different builds still talk: a till of this build and one of
// the build before it (its program named by CV_OLD_POS; the cases are skipped
// without it), each way round as main and additional till. The join over
// pinned TLS, the link, a sale pushed to the main till and the shop's data
// pulled from it carry what they carried between two tills of one build.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;

std::string oldProgram() {
  const char* p = std::getenv("CV_OLD_POS");
  return p ? p : "";
}

class MixedBuilds : public ::testing::TestWithParam<bool> {};

TEST_P(MixedBuilds, TillsOfTwoBuildsJoinLinkAndShareSalesAndTheShopsData) {
  if (oldProgram().empty()) GTEST_SKIP() << "CV_OLD_POS names no program of the build before";
  const bool old_main = GetParam();
  testsupport::TempDir tmp("cv-e2e-mixed");
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar");
  (old_main ? main : bar).Binary = oldProgram();
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  ASSERT_NO_FATAL_FAILURE(joinByCode(main, bar, "Bar"));
  const std::string till_id = bar.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  ASSERT_FALSE(till_id.empty());

  // The link comes up between the two.
  Reply roster;
  ASSERT_TRUE(testsupport::Eventually([&] {
    roster = main.Do("GET", "/ui/tills/roster");
    return roster.body.find("data-till-id=\"" + till_id + "\" data-link=\"up\"") != std::string::npos;
  })) << roster.body << bar.Output() << main.Output();

  // The shop's data reaches the additional till.
  ASSERT_TRUE(testsupport::Eventually([&] { return bar.Value("SELECT base_price FROM items WHERE id = 'item-tea'") == "250"; }))
      << bar.Output();

  // A sale of the additional till reaches the main till's books once, and a
  // price changed on the main till meanwhile follows its answer.
  ASSERT_TRUE(main.Exec("UPDATE items SET base_price = 275 WHERE id = 'item-tea'"));
  ASSERT_EQ(bar.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  Reply scan = bar.Do("POST", "/api/pos/scan", "code=TEA-1", {"HX-Request: true"});
  ASSERT_EQ(scan.status, 200) << scan.body;
  Reply paid = bar.Do("POST", "/api/pos/tender", "{}", {"HX-Request: true", "Content-Type: application/json"});
  ASSERT_EQ(paid.status, 200) << paid.body;
  auto on_main = [&](std::string_view what) {
    return main.Value(fmt::format("SELECT {} FROM sales WHERE till_id = '{}'", what, till_id));
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return on_main("COUNT(*)") == "1"; }, 120s)) << bar.Output();
  EXPECT_EQ(on_main("receipt_no"), bar.Value("SELECT receipt_no FROM sales"));
  ASSERT_TRUE(testsupport::Eventually([&] { return bar.Value("SELECT base_price FROM items WHERE id = 'item-tea'") == "275"; }, 120s))
      << bar.Output();
  EXPECT_EQ(on_main("COUNT(*)"), "1");
}

INSTANTIATE_TEST_SUITE_P(OldMainNewAdditional, MixedBuilds, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(NewMainOldAdditional, MixedBuilds, ::testing::Values(false));

}  // namespace
}  // namespace cv::e2e
