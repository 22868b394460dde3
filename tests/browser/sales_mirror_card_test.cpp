// The sales copy's card on the tills page of the real program, in a real
// browser.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace sales_mirror_card_flow {

TEST(Browser, SalesMirrorCardOnTheMainTill) {
  testsupport::TempDir tmp("browser-sales-mirror");
  browsertest::SeedSaleItems(tmp.path(), {"INSERT INTO tills (id, name, bearer_hash, role) VALUES ('till-bar', 'Bar', "
                                          "'h1', 'additional'), ('till-k', 'Kiosk', 'h2', 'satellite')"});
  browsertest::RunScriptOnProgram(tmp.path(), "sales_mirror_card.js");
}

}  // namespace sales_mirror_card_flow
}  // namespace cv
