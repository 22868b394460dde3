// The tills page of a main till with one linked till and of that till, a
// revocation confirmed on the main till, the revoked till's chip asking to
// join again, and its promotion with a manager's PIN: two real programs in
// one real browser.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/files.h"

namespace cv {
namespace tills_flow {

TEST(Browser, TillsPageRevocationAndPromotion) {
  testsupport::TempDir tmp("browser-tills-flow");
  e2e::Till main(tmp.path() + "/main"), extra(tmp.path() + "/extra");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_NO_FATAL_FAILURE(e2e::joinByCode(main, extra, "Terrace"));
  const std::string till_id = extra.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main.Do("GET", "/ui/tills/roster").body.find("data-till-id=\"" + till_id + "\" data-link=\"up\"") !=
           std::string::npos;
  })) << extra.Output();
  auto [status, output] = browsertest::RunScriptAt(main.Base(), "tills_flow.js", {extra.Base(), till_id});
  EXPECT_EQ(status, 0) << output << "\nmain till:\n" << main.Output() << "\nadditional till:\n" << extra.Output();
}

}  // namespace tills_flow
}  // namespace cv
