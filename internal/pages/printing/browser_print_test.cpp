/*
 * Checks both halves of the browser print fallback: the decision, through a table that changes one
 * condition at a time from a kiosk with no printer, and the warning markup, compared whole for its
 * three variants. A fixed prober stands in for the system print queue, so the outcome does not
 * depend on the printers of the machine running the tests.
 */
#include <gtest/gtest.h>

#include <memory>

#include "internal/pages/printing/browser_print.h"
#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/window_controller.h"
#include "internal/print/sysprobe.h"
#include "platform/http/http.h"

namespace cv::pages::printing {
namespace {

// Answers each probe with the state given at construction, which lets a case choose the queue
// state freely.
class FixedProber final : public print::DestProber {
 public:
  explicit FixedProber(print::DestState s) : s_(s) {}
  print::DestState Probe(const Context&) override { return s_; }

 private:
  print::DestState s_;
};

// The target is the loopback address in every case and only the remote address varies, so a case
// turns on who is connecting, not on the host that was asked for. A request that cannot be built
// fails the test and yields null.
std::unique_ptr<http::Request> RequestFrom(std::string remote) {
  http::Request::Parts parts{.method = "GET", .target = "http://127.0.0.1:8080/", .remote_addr = std::move(remote)};
  auto r = http::Request::FromParts(std::move(parts), nullptr, nullptr);
  EXPECT_TRUE(r);
  return r ? std::move(*r) : nullptr;
}

TEST(BrowserPrint, OffOnlyOnAKioskWithoutPrintersForItsOwnBrowser) {
  using print::DestState;
  // The first two rows are the only ones expecting true; each later row breaks one condition of
  // the first. An unknown queue state, for example, keeps browser printing on just as an available
  // printer does.
  struct {
    const char* name;
    bool kiosk;
    std::optional<DestState> queue;  // none: no probe (not a kiosk till's start)
    std::string remote;
    bool off;
  } cases[] = {
      {"kiosk, no printer, own browser", true, DestState::DestNone, "127.0.0.1:50123", true},
      {"kiosk, no printer, own browser over IPv6", true, DestState::DestNone, "[::1]:50123", true},
      {"another machine has printers of its own", true, DestState::DestNone, "192.168.1.20:50123", false},
      {"a printer is there", true, DestState::DestAvailable, "127.0.0.1:50123", false},
      {"the probe did not answer", true, DestState::DestUnknown, "127.0.0.1:50123", false},
      {"not a kiosk device", false, DestState::DestNone, "127.0.0.1:50123", false},
      {"no probe", true, std::nullopt, "127.0.0.1:50123", false},
  };
  for (const auto& c : cases) {
    Deps d;
    DeviceServices devices;
    // Without this the controller stays unset, which is how the table expresses a device that is
    // not a kiosk.
    if (c.kiosk) d.WindowCtl = std::make_shared<KioskSystemdWindowController>([](std::string_view) { return Ok(); });
    if (c.queue) {
      // The last argument takes a task and drops it, so no probe runs in the background during a
      // case.
      devices.SystemPrinters = std::make_shared<print::CachedProber>(
          std::make_shared<FixedProber>(*c.queue), std::chrono::seconds(60),
          [] { return print::CachedProber::Clock::now(); }, [](std::function<void()>) {});
      // The refresh has to come before the check, which reads the cached state and does not probe
      // by itself.
      devices.SystemPrinters->Refresh(Context::Background());
    }
    auto r = RequestFrom(c.remote);
    EXPECT_EQ(browserPrintOff(&d, &devices, r.get()), c.off) << c.name;
  }
  // Missing dependencies must give false without being dereferenced.
  EXPECT_FALSE(browserPrintOff(nullptr, nullptr, nullptr));
}

TEST(BrowserPrint, WarningMarkup) {
  auto t = [](std::string_view key) -> std::string {
    // The message carries <, > and & so that the expected strings below prove the translated text
    // is escaped.
    if (key == "receipt.printer.unavailable") return "Printer <off> & out.";
    return "[" + std::string(key) + "]";
  };
  EXPECT_EQ(receiptPrinterWarningHTML(t, false, true),
            "<div class=\"receipt-printer-warning\"><span class=\"receipt-printer-message\">Printer &lt;off&gt; "
            "&amp; out.</span><button class=\"btn secondary receipt-printer-retry\" type=\"button\" "
            "data-action=\"print\">[receipt.printer.retry]</button></div>");
  EXPECT_EQ(receiptPrinterWarningHTML(t, true, true),
            "<div class=\"receipt-printer-warning\"><span class=\"receipt-printer-message\">Printer &lt;off&gt; "
            "&amp; out.</span><a class=\"btn secondary receipt-printer-setup\" "
            "href=\"/settings#settings-printer\">[receipt.printer.set_up]</a></div>");
  EXPECT_EQ(receiptPrinterWarningHTML(t, true, false),
            "<div class=\"receipt-printer-warning\"><span class=\"receipt-printer-message\">Printer &lt;off&gt; "
            "&amp; out.</span><span class=\"receipt-printer-message\">[receipt.printer.ask_manager]</span></div>");
}

}  // namespace
}  // namespace cv::pages::printing
