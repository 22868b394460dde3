// The receipt and the receipt printer of the real program in a real browser:
// a printer on loopback gets the receipt of every sale and its reprint; with
// none set up, the receipt says so and offers the browser's print; with one
// that refuses, the receipt says its print failed, names that printer and
// offers its one Print receipt button again.
#include <gtest/gtest.h>

#include <csignal>

#include "internal/db/db.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace receipt_print_flow {

using namespace std::chrono_literals;

// Runs receipt_print.js (printer: its mode) against a till with one item and
// the given printer settings.
void sellTea(const std::string& printer, const std::string& settings_sql, const std::string& address) {
  testsupport::TempDir tmp("browser-receipt-print");
  {
    auto database = db::Open(tmp.path() + "/data/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    Context ctx;
    ASSERT_TRUE((*database)->Exec(ctx,
                                  "INSERT INTO items (id, sku, name, base_price, tax_code_id, is_active) VALUES "
                                  "('item-tea', 'TEA', 'Green tea', 350, 'tax_std', 1)"));
    ASSERT_TRUE((*database)->Exec(ctx, "INSERT OR REPLACE INTO settings (key, value) VALUES "
                                       "('pos.allow_negative_inventory', 'true')"));
    if (!settings_sql.empty()) {
      ASSERT_TRUE((*database)->Exec(ctx, settings_sql, address));
    }
  }
  e2e::Process till(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", tmp.path() + "/data"},
                                               {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                               {"CV_OPEN_BROWSER", "0"}},
                                       .cwd = tmp.path()});
  std::string url = browsertest::ListeningURL(till);
  ASSERT_FALSE(url.empty()) << till.Output();
  auto [status, output] = browsertest::RunScriptAt(url, "receipt_print.js", {printer});
  EXPECT_EQ(status, 0) << output;
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
}

TEST(Browser, ReceiptPrintsAfterTheSaleAndOnReprint) {
  print::FakePrinter printer;
  printer.Listen();
  sellTea("network",
          "INSERT OR REPLACE INTO settings (key, value) VALUES ('printer.mode', 'network'), "
          "('printer.address', ?), ('printer.charset', 'cp858'), ('printer.receipt_policy', 'always')",
          printer.addr());
  // The receipt printed after the sale, then its reprint, each with the total.
  ASSERT_TRUE(printer.WaitFor(2, true));
  int with_total = 0;
  for (const auto& c : printer.Conns()) {
    auto paper = print::paper::DecodeDoc(c.bytes, "cp858");
    ASSERT_TRUE(paper) << paper.error().message();
    for (const auto& l : paper->lines) {
      if (l.text.find("3.50") != std::string::npos && l.text.find("TOTAL") != std::string::npos) ++with_total;
    }
  }
  EXPECT_EQ(with_total, 2);
}

TEST(Browser, ReceiptWithoutPrinterOffersTheBrowserPrint) { sellTea("off", "", ""); }

TEST(Browser, ReceiptSaysItsAutomaticPrintFailed) {
  print::FakePrinter printer;  // bound, never listening: every connection is refused
  sellTea("refused",
          "INSERT OR REPLACE INTO settings (key, value) VALUES ('printer.mode', 'network'), "
          "('printer.address', ?), ('printer.charset', 'cp858'), ('printer.receipt_policy', 'always')",
          printer.addr());
}

}  // namespace receipt_print_flow
}  // namespace cv
