#pragma once
// The receipt document every receipt-style print is made from: filled by the
// receipt builder and the designer, printed as ESC/POS by Render or as plain
// paper text by RenderText. A plain value; the renderers take a copy and never
// change it. Texts are UTF-8; the byte fields hold finished raster commands
// (RasterLogo) that are sent as they are.

#include <string>
#include <vector>

namespace cv::print {

// One item row.
struct Line {
  std::string Name;
  std::string Qty;     // formatted; "" or "1" is a single unit
  std::string Amount;  // formatted money
  std::string Sub;     // modifiers and other detail, may be empty
};

// A label and amount row.
struct KV {
  std::string Label;
  std::string Amount;
  bool Strong = false;  // bold
};

// A voucher issued or topped up in the sale, on the receipt or its own slip.
struct VoucherBlock {
  std::string Label;  // voucher kind or top-up label
  std::string Amount;  // "+" in front for a top-up
  std::string Holder;
  std::string Balance;  // a free balance line
  std::string BalanceLabel;
  std::string BalanceAmount;  // the label and amount row prints only when this is set
  std::string Code;           // a barcode where it fits
  std::string Void;           // a void notice; the code is then never a barcode
  bool Slip = false;          // a separate slip is wanted (read by the receipt print)
  std::string SlipDate;       // the slip's issued-on or topped-up-on line
};

struct ReceiptDoc {
  std::string StoreName;
  std::vector<std::string> Header;
  std::vector<std::string> Info;  // receipt number, date, seller, VAT number, fiscal lines
  std::string OrderNo;
  std::string OrderLabel;
  std::vector<Line> Lines;
  std::vector<KV> Totals;
  std::vector<KV> Payments;
  std::vector<std::string> Footer;
  std::string Barcode;  // printed as CODE128
  bool KickDrawer = false;
  int DrawerPin = 2;  // 5 selects pin 5, anything else pin 2
  std::string Charset;
  std::string Logo;        // raster command or empty
  std::string FiscalQR;    // raster command or empty
  std::string TrackingQR;  // raster command or empty
  std::string TrackingCaption;
  std::string TrackingURL;  // only the paper text prints it
  std::vector<VoucherBlock> Vouchers;
  std::string VouchersHeading;
  std::vector<std::string> SlipText;  // copied into each voucher slip by the receipt print
};

}  // namespace cv::print
