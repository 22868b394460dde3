#pragma once
// The engine configuration of a basket and the read-only view of a basket
// that the screens render or send as JSON (basket_json.h). A view is a copy
// owned by its holder: no later change of the basket reaches it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/money/money.h"
#include "internal/pos/basket_line.h"
#include "internal/pos/charges.h"

namespace cv::pos {

using money::Money;

struct Config {
  bool TaxInclusive = false;  // shelf prices include tax
  // The rate of a line that has neither a tax code nor a rate of its own.
  int64_t TaxRateBasisPoints = 0;
  // On the discounted goods; 0 for none.
  int64_t ServiceChargeRateBasisPoints = 0;
  // The shop's country forbids service charges: no charge is ever built.
  bool ChargesForbidden = false;
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kAgeCheckAccepted = "accepted";
inline constexpr std::string_view kAgeCheckRefused = "refused";

// One ID check of a customer, kept per item for the sale.
struct AgeCheck {
  std::string ItemID;
  std::string ItemName;  // the line's name when checked
  std::string Outcome;   // "accepted" or "refused"
  std::string CashierID;
  bool operator==(const AgeCheck&) const = default;
};

// One choice offered for a code that matched several things.
struct ScanChoice {
  std::string Kind;
  std::string Label;
  std::string Detail;
  bool operator==(const ScanChoice&) const = default;
};

// The panel the sale screen shows in place of the payment keys while a tap
// payment is pending: "pending" or "paid_already" from the basket; the
// screens set other states on their copy.
struct TapPanel {
  std::string State;
  std::string Method;
  Money Amount;
  std::string Reason;
  std::string Brand;
  std::string Last4;
  bool Still = false;
  bool operator==(const TapPanel&) const = default;
};

// The panel the sale screen shows while the basket is locked on a tender
// whose card payment (a leg a payment plug-in takes, not a tap) may have
// been charged without the till knowing: the amount open, and the way on
// (the same tender asked again, under the same keys).
struct HeldPaymentPanel {
  std::string Method;  // the first such leg's
  Money Amount;        // the legs of open outcome, summed
  bool operator==(const HeldPaymentPanel&) const = default;
};

// The goods a refused tender would have taken below their stock, and the way
// on the screen offers: sell anyway for a person who may, else who may.
struct StockShortLine {
  std::string Name;
  double InStock = 0;
  double InSale = 0;
  bool operator==(const StockShortLine&) const = default;
};
struct StockShortPanel {
  std::vector<StockShortLine> Lines;
  bool MaySellAnyway = false;
  std::string WhoCan;  // the names of who may, joined in the screen's language
  // Refused as a panel asked a tender the till keeps ("again" the one the
  // basket is locked on, "retry" the one last asked): selling anyway asks
  // that tender again, beyond stock. Empty: the pay dialog's last tender.
  std::string AskAgain;
  bool operator==(const StockShortPanel&) const = default;
};

// A line of an incoming order that matched no single catalogue item, left
// for the cashier to key by hand.
struct ByHandLine {
  std::string Name;
  double Qty = 0;
  std::vector<std::string> Modifiers;
  // The name, with the modifiers in brackets when there are any.
  std::string Label() const;
  bool operator==(const ByHandLine&) const = default;
};

// The items a line of qty holds, as the basket counts them: a weighed line is
// one item, any other its quantity rounded half up (held at the ends of the
// 64-bit range); a sum of such counts saturates instead of wrapping.
int64_t LineItemCount(double qty, bool is_weighed);
int64_t AddItemCounts(int64_t a, int64_t b);

struct Basket {
  // The lines with their computed totals; empty (never absent) for an empty basket.
  std::vector<BasketLine> Lines;
  Money Subtotal;       // the sum of the line totals
  Money Tax;            // of goods, single-purpose vouchers and charges
  Money Total;          // to pay
  Money Discount;       // the sale discount as applied
  Money ServiceCharge;  // the sum of the charges
  // Each charge by its own key, label and amount (the service charge keys
  // "service_charge"); not sent as JSON.
  std::vector<ChargeInput> Charges;
  std::string DiscountType;  // "amount", "percent" or empty
  // The basis points of a "percent" discount, else the amount in minor units.
  int64_t DiscountRaw = 0;
  std::string CustomerID;
  std::string CustomerName;
  // Set by the screens on their own copy, shown once.
  std::string ToastMessage;
  std::string ToastLevel;  // "error", "success" or "info"
  std::vector<ScanChoice> ScanChoices;
  std::string ScanChoiceCode;
  double ScanChoiceQty = 0;
  std::string ScanChoiceSrc;
  // Derived from the lines: "takeaway", "mixed" or empty (eat-in).
  std::string OrderType;
  bool OrderTypeChosen = false;
  std::string TableID;
  std::string TableLabel;
  std::string VoucherID;  // the voucher being redeemed
  Money VoucherBalance;
  // Not sent as JSON: item id -> "accepted" or "refused".
  std::map<std::string, std::string> AgeChecks;
  // Screen state, not sent as JSON.
  std::string AgeCheckOpenKey;
  std::string DiscountErrorKey;
  Money DiscountErrorLimit;
  std::string LineChangedKey;  // a line key, "sale" or "reset"
  // Set by the page layer on the copy it renders: which render a page shows.
  std::string ViewRev;

  // Weighed lines count 1 each, others their quantity rounded half up.
  int64_t ItemCount() const;
  // Those counts summed per item id; lines without an item and items whose
  // sum is not above 0 are left out.
  std::map<std::string, int64_t> ItemCountsByItem() const;
  // The same as a JSON object text, "{}" when it cannot be written.
  std::string ItemCountsJSON() const;
  // Whether a table may stay bound: a line not for takeaway or, with no
  // lines, a basket not set to takeaway.
  bool HasDineInLine() const;

  // Only while the basket is locked on a tender with a tap leg.
  std::optional<pos::TapPanel> TapPanel;
  // Only while the basket is locked on a tender with a card leg of open outcome and no tap leg.
  std::optional<HeldPaymentPanel> HeldPayment;
  // Screen state set on a copy by a tender refused for stock; not sent as JSON.
  std::optional<StockShortPanel> StockShort;
  std::vector<ByHandLine> AddByHand;

  bool operator==(const Basket&) const = default;
};

// The order type a basket shows: "mixed" when some lines are for takeaway and
// some not, "takeaway" when all are, else eat-in (empty); a basket without
// lines shows its own order type.
std::string DerivedOrderType(const std::vector<BasketLine>& lines, std::string_view basket_order_type);

}  // namespace cv::pos
