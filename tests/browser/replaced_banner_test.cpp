// A till the shop's owner replaced with another one, in a real browser: the
// banner over the sale screen is one line with an icon of a banner icon's
// size, the screen stays usable under it, and the status bar's chip explains
// the replacement with the date and the till to use instead. In English and
// Arabic at both window sizes.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace replaced_banner_flow {

TEST(Browser, ReplacedTill) {
  testsupport::TempDir tmp("browser-replaced");
  browsertest::SeedSaleItems(tmp.path(), {"INSERT INTO settings (key, value) VALUES ('till_identity.replaced', '1'), "
                                          "('till_identity.replaced_by', 'Front 2'), "
                                          "('till_identity.replaced_at', '2026-12-01T10:00:00Z')"});
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "replaced_banner.js");
}

}  // namespace replaced_banner_flow
}  // namespace cv
