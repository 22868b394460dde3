/*
 * Brings one print request to its destination. An off printer is settled first, mode "system"
 * sends text to the print queue, and every other mode string goes to NewTransport, which answers
 * an unknown one with an error. Printing to an off printer succeeds without doing anything, while
 * opening the drawer of one fails.
 */
#include "internal/print/print_job.h"

#include "internal/print/escpos.h"
#include "internal/print/paper.h"
#include "internal/print/render.h"
#include "internal/print/system_print.h"
#include "internal/print/transport.h"

namespace cv::print {

const Error ErrNoDrawerPrinter("print: no receipt printer configured to open the cash drawer");
const Error ErrDrawerUnsupported("print: the configured printer type cannot open a cash drawer");

namespace {

bool off(const Config& cfg) { return cfg.Mode.empty() || cfg.Mode == "off"; }

// The rendered bytes through the configured transport; nothing is rendered
// when there is no transport.
template <class RenderFn>
Status sendJob(const Context& ctx, const Config& cfg, RenderFn render) {
  // Two separate outcomes: an error result is a bad configuration, while a null transport inside a
  // good result means there is no printer and counts as success here. OpenDrawer turns the same
  // null into ErrNoDrawerPrinter.
  auto transport = NewTransport(cfg);
  if (!transport) return Fail(transport.error());
  if (!*transport) return Ok();
  return (*transport)->Print(ctx, render());
}

}  // namespace

Status PrintDocWithSlips(const Context& ctx, const Config& cfg, const ReceiptDoc& doc,
                         const std::vector<VoucherSlip>& slips) {
  if (off(cfg)) return Ok();
  if (cfg.Mode == "system") {
    std::string text = RenderText(doc);
    for (const auto& slip : slips) {
      text += '\f';
      text += RenderVoucherSlipText(slip);
    }
    return systemPrint(ctx, text, cfg);
  }
  return sendJob(ctx, cfg, [&] {
    // Receipt and slips are joined before Print is called, so no other job can come between them.
    std::string bytes = Render(doc);
    for (const auto& slip : slips) bytes += RenderVoucherSlip(slip);
    return bytes;
  });
}

Status PrintDoc(const Context& ctx, const Config& cfg, const ReceiptDoc& doc) {
  return PrintDocWithSlips(ctx, cfg, doc, {});
}

Status PrintVoucherSlip(const Context& ctx, const Config& cfg, const VoucherSlip& slip) {
  if (off(cfg)) return Ok();
  if (cfg.Mode == "system") return systemPrint(ctx, RenderVoucherSlipText(slip), cfg);
  return sendJob(ctx, cfg, [&] { return RenderVoucherSlip(slip); });
}

Status OpenDrawer(const Context& ctx, const Config& cfg) {
  if (off(cfg)) return Fail(ErrNoDrawerPrinter);
  if (cfg.Mode == "system") return Fail(ErrDrawerUnsupported);
  auto transport = NewTransport(cfg);
  // Failures from the transport get the "open drawer" prefix; the two sentinels keep their exact
  // text.
  if (!transport) return Fail(Wrap(transport.error(), "open drawer"));
  if (!*transport) return Fail(ErrNoDrawerPrinter);
  if (auto st = (*transport)->Print(ctx, esc::drawerPulse(cfg.DrawerPin)); !st) {
    return Fail(Wrap(st.error(), "open drawer"));
  }
  return Ok();
}

}  // namespace cv::print
