#pragma once
// What a code scanned, typed or tapped into the sale screen is, and what its
// scan does to the live basket: an item (a variant, a price or weight label,
// a typed name), a gift voucher, a customer, a promotion, a receipt, or
// several of these to choose between; and the quantity of a weighed line.
// The caller reads the request, answers the few look-ups the rules ask for
// (ScanLookups) and shows the answer they give (ScanAnswer); nothing here
// knows the screen's words or its protocol. Keeps no state; the basket's
// own lock guards each step, as every basket edit.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/code_resolution.h"
#include "internal/catalog/variants.h"
#include "internal/pos/basket.h"
#include "internal/pos/basket_line.h"

namespace cv::pos {

class Service;

// What the screen says a code is. Only the exact names count ("item",
// "voucher", "customer", "promo", "receipt"); any other is kUnsaid.
enum class ScanKind : uint8_t { kUnsaid, kItem, kVoucher, kCustomer, kPromo, kReceipt };
ScanKind ScanKindNamed(std::string_view name);
std::string_view ScanKindName(ScanKind kind);  // "" for kUnsaid

// Code shapes, trimmed and read in upper case: a customer's code begins with
// "CUST" or "LOY-" (4 characters at least), or "LOY" and a digit; a voucher's
// with "GS-".
bool LooksLikeCustomerCode(std::string_view code);
bool LooksLikeVoucherCode(std::string_view code);

// The most a weighed line holds, in grams (999.999 kg).
inline constexpr int64_t kMaxWeighedGrams = 999'999;
// A weight in whole grams; none when it is negative, not finite, finer than
// a gram (0.0005 kg is no weight the till takes) or above kMaxWeighedGrams.
std::optional<int64_t> WeighedGrams(double kg);
// The quantity a weight put on the scale gives a weighed line: kilograms to
// the gram; none below 1 g or where WeighedGrams has none.
std::optional<double> WeighedLineQty(double kg);

// Why a quantity asked of a scan is none a line sells.
enum class ScanQtyRefusal : uint8_t {
  kNotAQuantity,  // not above 0, or no number at all
  kTooFine,       // a part of a thousandth
  kTooLarge,      // above kMaxScanQty
};
// The quantity a scan asks for, to the thousandth (1.235 for
// 1.2349999999999999); every other number is refused, never taken as one.
std::expected<double, ScanQtyRefusal> ScanQty(double qty);

// The weight the cashier typed into the weight prompt, as the caller read it.
struct TypedWeight {
  std::string Shown;      // what the prompt shows again when it asks anew
  std::optional<double> Kg;  // none: the text is no number
};

// One scan as the screen sent it.
struct ScanRequest {
  std::string Code;  // trimmed
  double Qty = 1;    // above 0
  std::string Src;   // "scanner" or "camera" (a device read), "tile", or typed
  std::string Kind;  // as sent; see ScanKindNamed
  bool GiftVoucherRepost = false;  // the gift-voucher popup sends the scan again
  std::string CustomerID;  // trimmed; set on the basket first when not empty
  std::optional<TypedWeight> Weight;  // the weight prompt's post
};

// A voucher as the till can show it: where a main till keeps the vouchers,
// its balance, or this till's last copy (Confirmed false) when it did not
// answer.
struct ScannedVoucher {
  std::string ID;
  std::string Purpose;
  std::string Status;
  std::string Currency;  // "" for the shop's own
  int64_t Balance = 0;
  bool Confirmed = true;
};

struct ScannedCustomer {
  std::string ID;
  std::string Name;
};

// A promotion usable now: a percentage in basis points, else an amount in
// minor units.
struct ScanPromotion {
  bool Percent = false;
  int64_t Value = 0;
};

// A sale found by its receipt number.
struct ScannedReceipt {
  std::string SaleType;
  std::string Status;
};

// The look-ups a scan may need, answered from the till's stores. Each is
// asked only where a rule needs it, at most once per scan; a store that
// cannot be read answers none (false), but for the variants, whose error the
// scan shows.
class ScanLookups {
 public:
  virtual ~ScanLookups() = default;
  // Whether the code is also a voucher's id, a promotion usable by the
  // customer or a receipt number.
  virtual catalog::ScanKinds CodeKinds(std::string_view code, std::string_view customer_id) = 0;
  virtual std::optional<ScannedVoucher> Voucher(std::string_view code) = 0;
  virtual std::optional<ScannedCustomer> Customer(std::string_view code) = 0;
  virtual std::optional<ScanPromotion> Promotion(std::string_view code, std::string_view customer_id) = 0;
  virtual std::optional<ScannedReceipt> Receipt(std::string_view code) = 0;
  // The latest status of the order behind a receipt; none when it was never tracked.
  virtual std::optional<std::string> OrderStatus(std::string_view receipt_no) = 0;
  virtual Result<std::vector<catalog::VariantView>> VariantsForSale(std::string_view item_id) = 0;
  // Whether an add is checked against the stock (the lines before it are then kept).
  virtual bool ChecksStockOfAdds() = 0;
};

// What the scan tells the cashier.
enum class ScanNotice : uint8_t {
  kNone,
  kPrompt,                // no code: scan one
  kVariantsUnavailable,   // the item's options could not be read
  kCustomerLinked,        // Customer
  kCustomerNotFound,
  kVoucherNotFound,       // the code
  kVoucherSinglePurpose,  // a single-purpose voucher is no payment
  kVoucherLastKnown,      // Voucher: a balance the main till did not confirm
  kVoucherFound,          // Voucher: now the basket's pending voucher
  kVoucherUnusable,       // Voucher: no balance left, or not active
  kPromoApplied,          // the code
  kReceiptNotCompleted,
  kReceiptOrderCancelled,
  kTileStale,             // a quick button of a sell screen out of date
  kItemNotFound,
  kWeightInvalid,         // the typed weight is none a weighed line takes
};

// Where a scanned receipt sends the screen.
enum class ReceiptPage : uint8_t { kRefund, kOrder };

// The scan's answer. Nothing of the basket changed but what Notice says, an
// added line (Added), or a gift-voucher hand-over the caller makes.
struct ScanAnswer {
  enum class Form : uint8_t {
    kBasket,       // View, with Notice
    kChoices,      // View with ScanChoiceCode, ScanChoiceQty and ScanChoiceSrc set: offer Choices
    kGiftVoucher,  // Line is a gift-voucher item: hand the scan to the voucher's sale
    kVariants,     // Line is sold by its Variants, some with a code to sell by: offer them
    kWeight,       // Line is weighed: ask its weight (Typed, Notice the refusal)
    kRedirect,     // a receipt: send the screen to Receipt's page
  };
  Form form = Form::kBasket;
  ScanNotice Notice = ScanNotice::kNone;
  Basket View;
  // View is the basket after an add: Before holds the lines before it where
  // ChecksStockOfAdds said so. Weighed: the add of a prompt's weight.
  bool Added = false;
  bool Weighed = false;
  std::vector<BasketLine> Before;
  std::optional<BasketLine> Line;
  std::vector<catalog::VariantView> Variants;
  std::string Typed;
  ReceiptPage Receipt = ReceiptPage::kRefund;
  // What the code also is, in the order offered (kChoices): the item's line
  // (none where only the basket knows the code), the voucher, the customer.
  std::vector<ScanKind> Choices;
  std::optional<ScannedVoucher> Voucher;
  std::optional<ScannedCustomer> Customer;
};

// Holds the basket-edit mark for one scan: a tender that starts meanwhile
// waits for it, and none is held while a tender is in flight (false).
class ScanEdit {
 public:
  explicit ScanEdit(Service& basket);
  ~ScanEdit();
  ScanEdit(const ScanEdit&) = delete;
  ScanEdit& operator=(const ScanEdit&) = delete;
  explicit operator bool() const { return held_; }
  Service& Basket() const { return basket_; }

 private:
  Service& basket_;
  bool held_;
};

// The scan of one code under a held mark, in the order of its rules: a
// customer id sent with it is set first; then the code's kind, as said or
// as the look-ups find it (several: the choice, and nothing changes); an
// item's line is found by its exact code for a device read, by name too
// for a typed one; a gift-voucher item, an item sold by variants and a
// weighed item without its weight go to their own answers; then a code
// the basket knows, a customer, a voucher, an item, a promotion and a
// receipt, the first that applies.
ScanAnswer AnswerScan(const ScanEdit& edit, const ScanRequest& in, ScanLookups& look);

}  // namespace cv::pos
