/*
 * Runs the print functions against substitutes for real hardware: FakePrinter on the network, a
 * Pty as the device and FakeLp as the print queue. Network and device bytes are decoded back into
 * paper lines or a drawer pulse, so the checks are on what the printer would do with them.
 * Configuration errors are compared by their full text, which callers get unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/netaccess/netaccess.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_lp_test.h"
#include "internal/print/fake_printer_test.h"
#include "internal/print/print_job.h"
#include "internal/print/pty_test.h"

namespace cv::print {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// The voucher is marked Slip, yet that alone prints no slip: the slips come from the list passed
// beside the receipt, as the count of three documents for two slips shows below.
ReceiptDoc receipt() {
  return ReceiptDoc{.StoreName = "Café Olive",
                    .Lines = {{"Gift voucher", "", "25.00", ""}},
                    .Totals = {{"Total", "25.00", true}},
                    .Charset = "cp858",
                    .Vouchers = {{.Label = "Gift voucher", .Amount = "25.00", .Code = "GV-AAAA-0001", .Slip = true}}};
}

// Slips differ only in their code, which is what the tests use to tell them apart.
VoucherSlip slip(std::string code) {
  return VoucherSlip{.StoreName = "Café Olive",
                     .Charset = "cp858",
                     .Voucher = {.Label = "Gift voucher", .Amount = "25.00", .Code = std::move(code)}};
}

TEST(PrintJob, NothingForAnOffPrinter) {
  FakePrinter p;
  p.Listen();
  FakeLp lp;
  for (const char* mode : {"off", ""}) {
    // The address is that of a listening printer, so only the mode can be what keeps the job from
    // arriving.
    Config cfg{.Mode = mode, .Address = p.host()};
    EXPECT_TRUE(PrintDocWithSlips(Context(), cfg, receipt(), {slip("GV-AAAA-0001")})) << mode;
    EXPECT_TRUE(PrintVoucherSlip(Context(), cfg, slip("GV-AAAA-0001"))) << mode;
  }
  // This wait is expected to run out, hence the short limit.
  EXPECT_FALSE(p.WaitFor(1, false, std::chrono::milliseconds(100)));
  EXPECT_THAT(lp.Runs(), IsEmpty());
}

TEST(PrintJob, ReceiptAndSlipsAreOneNetworkJob) {
  FakePrinter p;
  p.Listen();
  Config cfg{.Mode = "network", .Address = p.host()};
  ASSERT_TRUE(PrintDocWithSlips(Context(), cfg, receipt(), {slip("GV-AAAA-0001"), slip("GV-BBBB-0002")}));
  ASSERT_TRUE(PrintVoucherSlip(Context(), cfg, slip("GV-CCCC-0003")));
  // Two connections for three slips and a receipt: the first call is one job, the reprint another.
  // The calls run one after the other, so conns[0] is the receipt.
  ASSERT_TRUE(p.WaitFor(2, true));
  auto conns = p.Conns();
  auto job = paper::DecodeJob(conns[0].bytes, "cp858");
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_THAT(*job, SizeIs(3)) << "the receipt and two slips, each cut";
  EXPECT_THAT((*job)[0].Shown(), Contains("LB1 Total                                25.00"));
  EXPECT_THAT((*job)[1].Shown(), Contains("C BARCODE w2 GV-AAAA-0001"));
  EXPECT_THAT((*job)[2].Shown(), Contains("C BARCODE w2 GV-BBBB-0002"));
  auto reprint = paper::DecodeDoc(conns[1].bytes, "cp858");
  ASSERT_TRUE(reprint) << reprint.error().message();
  EXPECT_THAT(reprint->Shown(), Contains("C BARCODE w2 GV-CCCC-0003"));
}

TEST(PrintJob, ReceiptAndSlipsToTheDevice) {
  Pty pty;
  Config cfg{.Mode = "device", .Device = pty.path()};
  ASSERT_TRUE(PrintDoc(Context(), cfg, receipt()));
  // The job may arrive in pieces, so the read goes on until the document's closing bytes are
  // there.
  auto doc = paper::DecodeDoc(pty.ReadUntil(std::string_view("\x1D\x56\x42\x03", 4)), "cp858");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->lines[0].Show(), "C-2 Café Olive");
}

TEST(PrintJob, SystemQueueGetsPaperTextWithFormFeeds) {
  FakeLp lp;
  // The blanks around the queue name must be gone by the time it reaches lp as "Front". The second
  // call has no address and so must pass no -d at all.
  Config cfg{.Mode = "system", .Address = " Front "};
  ASSERT_TRUE(PrintDocWithSlips(Context(), cfg, receipt(), {slip("GV-AAAA-0001"), slip("GV-BBBB-0002")}));
  ASSERT_TRUE(PrintVoucherSlip(Context(), Config{.Mode = "system"}, slip("GV-CCCC-0003")));
  auto runs = lp.Runs();
  ASSERT_THAT(runs, SizeIs(2));
  EXPECT_THAT(runs[0].argv, ElementsAre("-t", "Corvane", "-o", "cpi=12", "-o", "lpi=8", "-d", "Front"));
  // Two slips give two form feeds and so three parts; one after the last slip would make a fourth.
  auto parts = Split(runs[0].input, '\f');
  ASSERT_THAT(parts, SizeIs(3));
  EXPECT_THAT(std::string(parts[0]), HasSubstr("                Café Olive\n"));
  EXPECT_THAT(std::string(parts[0]), HasSubstr("Total                                25.00\n"));
  EXPECT_THAT(std::string(parts[1]), HasSubstr("               GV-AAAA-0001\n"));
  EXPECT_THAT(std::string(parts[2]), HasSubstr("               GV-BBBB-0002\n"));
  EXPECT_THAT(runs[0].input, Not(HasSubstr("\x1B"))) << "no printer commands on paper text";
  EXPECT_THAT(runs[1].argv, Not(Contains("-d")));
  EXPECT_THAT(runs[1].input, HasSubstr("GV-CCCC-0003"));
}

TEST(PrintJob, ConfigurationErrors) {
  // A blank address counts as missing, and modes are compared exactly, so "Network" is an unknown
  // mode and not a spelling of "network".
  struct {
    Config cfg;
    const char* want;
  } cases[] = {
      {Config{.Mode = "network", .Address = " "}, "printer address required for network mode"},
      {Config{.Mode = "device"}, "printer device path required for device mode"},
      {Config{.Mode = "Network", .Address = "10.0.0.7"}, "unknown printer mode \"Network\""},
  };
  for (const auto& c : cases) {
    Status st = PrintDoc(Context(), c.cfg, receipt());
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    Status slip_st = PrintVoucherSlip(Context(), c.cfg, slip("GV-1"));
    ASSERT_FALSE(slip_st) << c.want;
    EXPECT_EQ(slip_st.error().message(), c.want);
  }
}

TEST(OpenDrawer, PulseForThePin) {
  FakePrinter p;
  p.Listen();
  // Pairs of configured pin and expected pulse: 5 is kept, and values other than 2 and 5, here 0
  // and 7, fall back to 2.
  const std::vector<std::pair<int, int>> pins = {{5, 5}, {2, 2}, {0, 2}, {7, 2}};
  for (auto [pin, want] : pins) {
    ASSERT_TRUE(OpenDrawer(Context(), Config{.Mode = "network", .Address = p.host(), .DrawerPin = pin})) << pin;
  }
  ASSERT_TRUE(p.WaitFor(pins.size(), true));
  auto conns = p.Conns();
  // The jobs were sent in the order of pins, so connection i belongs to pins[i].
  for (size_t i = 0; i < pins.size(); ++i) {
    auto pulse = paper::DecodePulse(conns[i].bytes);
    ASSERT_TRUE(pulse) << pins[i].first;
    EXPECT_EQ(*pulse, pins[i].second) << pins[i].first;
  }
  Pty pty;
  ASSERT_TRUE(OpenDrawer(Context(), Config{.Mode = "device", .Device = pty.path(), .DrawerPin = 5}));
  // A pulse that cannot be decoded becomes 0, which fails the comparison instead of reading an
  // empty value.
  EXPECT_EQ(paper::DecodePulse(pty.Read(5)).value_or(0), 5);
}

TEST(OpenDrawer, WithoutADrawerPrinter) {
  FakeLp lp;
  struct {
    Config cfg;
    // Null where the error comes from the transport and has no sentinel to match; then the text
    // alone is compared.
    const Error* sentinel;
    const char* want;
  } cases[] = {
      {Config{.Mode = "off"}, &ErrNoDrawerPrinter, "print: no receipt printer configured to open the cash drawer"},
      {Config{.Mode = ""}, &ErrNoDrawerPrinter, "print: no receipt printer configured to open the cash drawer"},
      {Config{.Mode = "system", .Address = "Front"}, &ErrDrawerUnsupported,
       "print: the configured printer type cannot open a cash drawer"},
      {Config{.Mode = "network", .Address = "  "}, nullptr, "open drawer: printer address required for network mode"},
      {Config{.Mode = "kitchen"}, nullptr, "open drawer: unknown printer mode \"kitchen\""},
  };
  for (const auto& c : cases) {
    Status st = OpenDrawer(Context(), c.cfg);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(Is(st.error(), *c.sentinel)) << c.want;
    }
  }
  EXPECT_THAT(lp.Runs(), IsEmpty()) << "the print queue is never asked to open a drawer";

  // The earlier cases fail before connecting; this one fails at the connection itself. The
  // expected text also shows that port 9100 is added to an address without one. What follows the
  // colon is left open.
  FakePrinter refused;  // never listens
  Status st = OpenDrawer(Context(), Config{.Mode = "network", .Address = refused.host()});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("open drawer: printer connect " + refused.host() + ":9100: "));
}

TEST(PrintJob, DemoModeStopsOnlyNetworkPrinters) {
  FakeLp lp;
  // The switch outlives this test, so all three jobs run first and it is turned off before the
  // first ASSERT, which could otherwise return early and leave demo mode on for later tests.
  netaccess::SetDemo(true);
  Status net = PrintDoc(Context(), Config{.Mode = "network", .Address = "127.0.0.1"}, receipt());
  Status sys = PrintDoc(Context(), Config{.Mode = "system"}, receipt());
  // /dev/null accepts every write, so a failure here could only come from the demo guard or the
  // device path's own handling.
  Status dev = PrintDoc(Context(), Config{.Mode = "device", .Device = "/dev/null"}, receipt());
  netaccess::SetDemo(false);
  ASSERT_FALSE(net);
  EXPECT_TRUE(Is(net.error(), netaccess::ErrOutboundDisabled));
  EXPECT_TRUE(sys) << sys.error().message();
  EXPECT_TRUE(dev) << dev.error().message();
  EXPECT_THAT(lp.Runs(), SizeIs(1));
}

}  // namespace
}  // namespace cv::print
