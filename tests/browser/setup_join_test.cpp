// The first-run wizard's join path in a real browser: a fresh till joins a
// real main till on loopback with the pairing code the main till shows.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/files.h"

namespace cv {
namespace setup_join_flow {

TEST(Browser, SetupJoinsAMainTillByCode) {
  testsupport::TempDir tmp("browser-setup-join");
  e2e::Till main(tmp.path() + "/main"), fresh(tmp.path() + "/fresh");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  const std::string code = e2e::JoinCode(main);
  ASSERT_FALSE(code.empty());
  fresh.Start();
  auto [status, output] = browsertest::RunScriptAt(fresh.Base(), "setup_join.js", {code, main.Addr()});
  EXPECT_EQ(status, 0) << output << "\nmain till:\n" << main.Output() << "\nfresh till:\n" << fresh.Output();
  // The main till enrolled the till under the name and role typed in the wizard.
  EXPECT_EQ(main.Value("SELECT name || '/' || role FROM tills"), "Bar/satellite") << main.Output();
}

}  // namespace setup_join_flow
}  // namespace cv
