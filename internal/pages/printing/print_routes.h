#pragma once
// The print routes: saving this till's printer settings, a test print, shelf
// labels and the reprint of a receipt. Each reads the printer configuration
// afresh and answers a small fragment or a plain-text refusal.

#include <string>
#include <string_view>

namespace cv::auth {
class Router;
}
namespace cv::http {
class ResponseWriter;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::printing {


// "POST /api/settings/printer", "POST /api/print/test", "POST /api/print/labels"
// and "POST /api/print/receipt/{receiptNo}", all for signed-in users.
void registerPrintAPI(auth::Router& router, const Deps& deps);

// The answer of a printing form: "<span>✓ text</span>" when ok, else
// "<span class="muted">✗ text</span>", the text HTML-escaped.
void printFragment(http::ResponseWriter& w, int status, bool ok, std::string_view text);

// The 451 answer of a customer document the shop's country withholds.
void writeCustomerDocumentsRefused(http::ResponseWriter& w);

// The refusal of a printer destination as the settings form sends it, or ""
// when it may be stored: a device path must be an existing character device
// outside the data folder, a network address host or host:port, a system
// print queue a plain queue name.
std::string printerDestinationRefusal(std::string_view mode, std::string_view address, std::string_view device,
                                      std::string_view kitchen_addr);

}  // namespace cv::pages::printing
