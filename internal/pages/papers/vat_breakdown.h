#pragma once
// The seller details every invoice carries and the VAT breakdown of a stored
// sale: one band per tax rate after the sale discount, single-purpose
// voucher issues and charges are folded in. Invoices freeze both as JSON when
// they are issued; receipts print one row per band; the journal offers
// invoices only while a seller is named.
//
// Plain functions without state; safe from any request at once.

#include <string>
#include <string_view>
#include <vector>

#include "internal/pos/tax.h"

namespace cv {
class Context;
}
namespace cv::sales {
struct SaleDetail;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::papers {


struct invoiceSeller {
  std::string Name;
  std::string Address;
  std::string VATNo;
  bool operator==(const invoiceSeller&) const = default;
};

struct sellerSettings {
  invoiceSeller Seller;
  bool Configured = false;  // a seller name is set: invoicing is on
};

using vatBand = pos::VATBand;

// The three "invoice.seller_*" settings, trimmed; a missing or unreadable
// one counts as empty.
sellerSettings sellerConfig(const Context& ctx, const Deps& deps);

// The bands of the sale as it was stored (pos::StoredSaleBands), rates
// ascending; none for a sale without lines, single-purpose voucher issues or
// charges.
std::vector<vatBand> vatBreakdown(const sales::SaleDetail& sale);

// {"name", "address", "vat_no"}, in that order.
std::string sellerJSON(const invoiceSeller& s);
// Empty details for text that does not read.
invoiceSeller sellerFromJSON(std::string_view json);
// [{"rate_bp", "net", "tax", "gross"}, …]; "[]" for none.
std::string vatBandsJSON(const std::vector<vatBand>& bands);
// No bands for text that does not read.
std::vector<vatBand> vatBandsFromJSON(std::string_view json);

}  // namespace cv::pages::papers
