// Shifts of the real program in a real browser, printing to a fake network
// printer on loopback.
#include <gtest/gtest.h>

#include <csignal>

#include "internal/db/db.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace shift_flow_flow {

using namespace std::chrono_literals;

TEST(Browser, ShiftOpenCountClose) {
  testsupport::TempDir tmp("browser-shifts");
  print::FakePrinter printer;
  printer.Listen();
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    ASSERT_TRUE((*database)->Exec(ctx, "INSERT OR REPLACE INTO settings (key, value) VALUES ('printer.mode', 'network'), "
                                       "('printer.address', ?), ('printer.charset', 'cp858')",
                                  printer.addr()));
    // A cake the script sells between the shifts and voids in the second.
    ASSERT_TRUE((*database)->Exec(ctx, "INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                                       "('item-cake', 'Cake', 'CAKE', 400, 1)"));
  }
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();

  auto [status, output] = browsertest::RunScriptAt(url, "shift_flow.js");
  EXPECT_EQ(status, 0) << output;

  // The X report, then the close slip, reached the printer.
  ASSERT_TRUE(printer.WaitFor(2, true));
  std::vector<std::string> titles;
  for (const auto& c : printer.Conns()) {
    auto paper = print::paper::DecodeDoc(c.bytes, "cp858");
    ASSERT_TRUE(paper) << paper.error().message();
    for (const auto& l : paper->lines) {
      if (l.text == "X REPORT" || l.text == "SHIFT CLOSE") titles.push_back(l.text);
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"X REPORT", "SHIFT CLOSE"}));

  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

}  // namespace shift_flow_flow
}  // namespace cv
