/*
 * Decides whether the till's browser may stand in for a failed receipt printer, and builds the
 * warning block to match. The two functions share no state: the caller passes the first one's
 * answer to the second as a flag, along with whether the user may open the settings.
 */
#include "internal/pages/printing/browser_print.h"

#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/window_controller.h"
#include "internal/pages/window_state.h"
#include "internal/print/sysprobe.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::printing {

bool browserPrintOff(const Deps* d, const DeviceServices* devices, const http::Request* r) {
  if (!d || !devices || !r || !devices->SystemPrinters) return false;
  // The controller's concrete class is what marks a kiosk; a null controller fails the cast too
  // and leaves browser printing on.
  if (!dynamic_cast<const KioskSystemdWindowController*>(d->WindowCtl.get())) return false;
  // A browser on another machine has printers of its own.
  if (!isLoopbackAddr(r->remote_addr())) return false;
  // An unknown state counts as not off, so a probe without an answer does not take the retry
  // button away.
  return devices->SystemPrinters->State() == print::DestState::DestNone;
}

std::string receiptPrinterWarningHTML(const std::function<std::string(std::string_view)>& t, bool browser_print_off,
                                      bool may_open_settings) {
  // Translations are plain text, so they are escaped before they enter the markup: "off & out"
  // becomes "off &amp; out".
  auto text = [&](std::string_view key) { return tmpl::HTMLEscapeString(t(key)); };
  std::string out = "<div class=\"receipt-printer-warning\"><span class=\"receipt-printer-message\">" +
                    text("receipt.printer.unavailable") + "</span>";
  if (!browser_print_off) {
    out += "<button class=\"btn secondary receipt-printer-retry\" type=\"button\" data-action=\"print\">" +
           text("receipt.printer.retry") + "</button>";
  } else if (may_open_settings) {
    out += "<a class=\"btn secondary receipt-printer-setup\" href=\"/settings#settings-printer\">" +
           text("receipt.printer.set_up") + "</a>";
  } else {
    out += "<span class=\"receipt-printer-message\">" + text("receipt.printer.ask_manager") + "</span>";
  }
  return out + "</div>";
}

}  // namespace cv::pages::printing
