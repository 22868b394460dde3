#pragma once
// Print jobs: a rendered document, with its voucher slips behind it, brought to
// the configured printer (network, device or the system print queue), and the
// cash drawer's pulse. Every print of the till passes through here; jobs to one
// printer run one at a time across the process. Nothing here reads settings or
// logs: the caller resolves the Config and reports failures. Safe from any
// thread.

#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/print/config.h"
#include "internal/print/receipt_doc.h"
#include "internal/print/voucher_slip.h"

namespace cv::print {

// "print: no receipt printer configured to open the cash drawer"
extern const Error ErrNoDrawerPrinter;
// "print: the configured printer type cannot open a cash drawer"
extern const Error ErrDrawerUnsupported;

// Nothing is rendered or sent for mode "" or "off". In mode "system" the paper
// texts go to lp, a form feed before each slip; otherwise the ESC/POS bytes of
// the document and its slips go to the transport as one job.
Status PrintDocWithSlips(const Context& ctx, const Config& cfg, const ReceiptDoc& doc,
                         const std::vector<VoucherSlip>& slips);
Status PrintDoc(const Context& ctx, const Config& cfg, const ReceiptDoc& doc);
Status PrintVoucherSlip(const Context& ctx, const Config& cfg, const VoucherSlip& slip);

// Sends the drawer pulse for cfg.DrawerPin as a job of its own, in the
// printer's queue like any other job.
Status OpenDrawer(const Context& ctx, const Config& cfg);

}  // namespace cv::print
