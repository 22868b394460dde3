#pragma once
// The register basket as the pages show it: the template fields of the
// basket and its lines, the basket fragment ("ui/partials/basket.html") with
// or without a toast, the refusal while a tender is in flight, and the
// one-request-per-key guard of the payment routes. Shared by the sale
// screen, the tender and the voucher screens.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/variants.h"
#include "internal/render/funcs.h"
#include "internal/pos/basket.h"
#include "platform/template/template.h"
#include "platform/template/value.h"

namespace cv::sales {
inline void TemplateFields(tmpl::Fields<SelectedModifier>& f) {
  f("GroupID", &SelectedModifier::GroupID)("OptionID", &SelectedModifier::OptionID)(
      "GroupName", &SelectedModifier::GroupName)("OptionName", &SelectedModifier::OptionName)(
      "PriceDeltaMinor", &SelectedModifier::PriceDeltaMinor);
}
}  // namespace cv::sales

namespace cv::catalog {
inline void TemplateFields(tmpl::Fields<VariantView>& f) {
  f("ID", &VariantView::ID)("Name", &VariantView::Name)("Barcode", &VariantView::Barcode)(
      "PriceMinor", &VariantView::PriceMinor)("SKU", &VariantView::SKU);
}
inline void TemplateFields(tmpl::Fields<ModifierOption>& f) {
  f("ID", &ModifierOption::ID)("GroupID", &ModifierOption::GroupID)("Name", &ModifierOption::Name)(
      "PriceDeltaMinor", &ModifierOption::PriceDeltaMinor);
}
inline void TemplateFields(tmpl::Fields<ModifierGroup>& f) {
  f("ID", &ModifierGroup::ID)("Name", &ModifierGroup::Name)("Required", &ModifierGroup::Required)(
      "MinSelect", &ModifierGroup::MinSelect)("MaxSelect", &ModifierGroup::MaxSelect)("Options",
                                                                                     &ModifierGroup::Options);
}
}  // namespace cv::catalog

namespace cv::pos {
// The quantity as the quantity box holds it: kilograms to the gram (three
// decimals) for a weighed line, a whole number otherwise.
std::string lineQtyText(const BasketLine& l);
// What the line's + button adds to its quantity and its − button takes away
// (signed by up): 100 g on a weighed line, the step a counter sells by, and
// one on any other.
std::string lineQtyStep(const BasketLine& l, bool up);
// The line's discount as its box holds it: in the shop's money with its
// decimal places ("0.30"), or "" for none.
std::string lineDiscountText(const BasketLine& l);

inline void TemplateFields(tmpl::Fields<GiftVoucherLine>& f) {
  f("Code", &GiftVoucherLine::Code)("HolderLabel", &GiftVoucherLine::HolderLabel)(
      "Purpose", &GiftVoucherLine::Purpose)("TopUp", &GiftVoucherLine::TopUp);
  f.Method("IsSinglePurpose", [](const GiftVoucherLine& g) { return g.IsSinglePurpose(); });
}
inline void TemplateFields(tmpl::Fields<BasketLine>& f) {
  f("LineKey", &BasketLine::LineKey)("SKU", &BasketLine::SKU)("Name", &BasketLine::Name)("Qty", &BasketLine::Qty)(
      "PriceCents", &BasketLine::PriceCents)("LineDiscount", &BasketLine::LineDiscount)(
      "LineTotal", &BasketLine::LineTotal)("ImageURL", &BasketLine::ImageURL)("ItemID", &BasketLine::ItemID)(
      "VariantID", &BasketLine::VariantID)("IsWeighed", &BasketLine::IsWeighed)("Modifiers", &BasketLine::Modifiers)(
      "AgeRestricted", &BasketLine::AgeRestricted)("OrderType", &BasketLine::OrderType)(
      "GiftVoucher", &BasketLine::GiftVoucher);
  f.Method("IsGiftVoucherLine", [](const BasketLine& l) { return l.IsGiftVoucherLine(); });
  f.Method("QtyText", [](const BasketLine& l) { return lineQtyText(l); });
  f.Method("QtyStepUp", [](const BasketLine& l) { return lineQtyStep(l, true); });
  f.Method("QtyStepDown", [](const BasketLine& l) { return lineQtyStep(l, false); });
  f.Method("DiscountText", [](const BasketLine& l) { return lineDiscountText(l); });
}
inline void TemplateFields(tmpl::Fields<ScanChoice>& f) {
  f("Kind", &ScanChoice::Kind)("Label", &ScanChoice::Label)("Detail", &ScanChoice::Detail);
}
inline void TemplateFields(tmpl::Fields<TapPanel>& f) {
  f("State", &TapPanel::State)("Method", &TapPanel::Method)("Amount", &TapPanel::Amount)("Reason", &TapPanel::Reason)(
      "Brand", &TapPanel::Brand)("Last4", &TapPanel::Last4)("Still", &TapPanel::Still);
}
inline void TemplateFields(tmpl::Fields<HeldPaymentPanel>& f) {
  f("Method", &HeldPaymentPanel::Method)("Amount", &HeldPaymentPanel::Amount);
}
inline void TemplateFields(tmpl::Fields<StockShortLine>& f) {
  f("Name", &StockShortLine::Name)("InStock", &StockShortLine::InStock)("InSale", &StockShortLine::InSale);
}
inline void TemplateFields(tmpl::Fields<StockShortPanel>& f) {
  f("Lines", &StockShortPanel::Lines)("MaySellAnyway", &StockShortPanel::MaySellAnyway)("WhoCan", &StockShortPanel::WhoCan)(
      "AskAgain", &StockShortPanel::AskAgain);
}
// A charge as the screens and receipts name it: the service charge by the
// shop's word, a plug-in's charge by its own label.
inline void TemplateFields(tmpl::Fields<ChargeInput>& f) {
  f("Key", &ChargeInput::Key)("Label", &ChargeInput::Label)("Amount", &ChargeInput::Amount);
  f.Method("IsServiceCharge", [](const ChargeInput& c) { return c.Key == kServiceChargeKey; });
}
inline void TemplateFields(tmpl::Fields<ByHandLine>& f) {
  f("Name", &ByHandLine::Name)("Qty", &ByHandLine::Qty);
  f.Method("Label", [](const ByHandLine& l) { return l.Label(); });
}
// Whether the line the basket names as changed is no longer in it.
bool lineChangedElsewhere(const Basket& b);
inline void TemplateFields(tmpl::Fields<Basket>& f) {
  f("Lines", &Basket::Lines)("Subtotal", &Basket::Subtotal)("Tax", &Basket::Tax)("Total", &Basket::Total)(
      "Discount", &Basket::Discount)("ServiceCharge", &Basket::ServiceCharge)("Charges", &Basket::Charges)(
      "DiscountType", &Basket::DiscountType)(
      "DiscountRaw", &Basket::DiscountRaw)("CustomerID", &Basket::CustomerID)("CustomerName", &Basket::CustomerName)(
      "ToastMessage", &Basket::ToastMessage)("ToastLevel", &Basket::ToastLevel)("ScanChoices", &Basket::ScanChoices)(
      "ScanChoiceCode", &Basket::ScanChoiceCode)("ScanChoiceQty", &Basket::ScanChoiceQty)(
      "ScanChoiceSrc", &Basket::ScanChoiceSrc)("OrderType", &Basket::OrderType)(
      "OrderTypeChosen", &Basket::OrderTypeChosen)("TableID", &Basket::TableID)("TableLabel", &Basket::TableLabel)(
      "VoucherID", &Basket::VoucherID)("VoucherBalance", &Basket::VoucherBalance)("AgeChecks", &Basket::AgeChecks)(
      "AgeCheckOpenKey", &Basket::AgeCheckOpenKey)("DiscountErrorKey", &Basket::DiscountErrorKey)(
      "DiscountErrorLimit", &Basket::DiscountErrorLimit)("LineChangedKey", &Basket::LineChangedKey)(
      "ViewRev", &Basket::ViewRev)(
      "TapPanel", &Basket::TapPanel)("HeldPayment", &Basket::HeldPayment)("AddByHand", &Basket::AddByHand)("StockShort", &Basket::StockShort);
  f.Method("ItemCount", [](const Basket& b) { return b.ItemCount(); });
  f.Method("ItemCountsJSON", [](const Basket& b) { return b.ItemCountsJSON(); });
  f.Method("LineChangedElsewhere", [](const Basket& b) { return lineChangedElsewhere(b); });
}
class Service;
}  // namespace cv::pos

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;

// The request header in which the sale screen names the render it shows
// (the fragment's "data-rev").
inline constexpr std::string_view kBasketRevHeader = "X-CV-Basket-Rev";

// The parsed basket fragment for the request's locale.
struct BasketView {
  tmpl::Set Tpl;
  // What a render's text depends on besides the basket: the locale, its
  // texts, the look of money and the translate mode.
  std::string Look;
};
Result<BasketView> basketViewFor(http::ResponseWriter& w, http::Request& r);
// The whole fragment of this basket as text, under a revision of its own
// that is remembered for a while (see writeBasket).
Result<std::string> renderBasketText(const BasketView& view, const pos::Basket& b);
// Writes the fragment of b with status (200 unless the route says otherwise);
// a view that cannot be built answers 500 "basket.error.server". When the
// request names a remembered render of the same look that differs from b by
// one line at most, a 200 answer is only the parts that changed, swapped out
// of band under "HX-Reswap: none": the panel's data, its top, that line and
// its foot; what the page then shows is what the whole fragment would be.
void writeBasket(http::ResponseWriter& w, http::Request& r, pos::Basket b, int status = 200);
// b with the toast, in the request's locale, written as above.
void writeBasketToast(http::ResponseWriter& w, http::Request& r, pos::Basket b, std::string message,
                      std::string_view level);
// The basket fragment of the current basket for the sale screen's first
// render; "" without a register basket or when it cannot be rendered.
std::string inlineBasketHTML(const Deps& deps, http::ResponseWriter& w, http::Request& r);
// The one refusal of every guard: 409, "HX-Reswap: none", the
// "tender-in-flight" event and the JSON envelope "tender_in_flight".
void writeTenderInFlight(http::ResponseWriter& w, http::Request& r);
// The refusal of a basket edit: while the basket is locked on a card payment
// of open outcome, 409 with the basket and why it cannot change (the JSON
// envelope "payment_held" for a JSON caller); otherwise writeTenderInFlight.
void writeEditRefused(http::ResponseWriter& w, http::Request& r, pos::Service& basket);
// The refusal of a park (a hold, or a resume over the sale) of a basket held
// on a card payment of open outcome: 409 with the basket and the way on (the
// JSON envelope "payment_held" for a JSON caller).
void writeParkRefused(http::ResponseWriter& w, http::Request& r, pos::Service& basket);

// Lets one request per key run at a time. Safe from any thread.
class keyedInFlight {
 public:
  // false while the key is held; otherwise holds it.
  bool acquire(std::string_view key);
  void release(std::string_view key);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> keys_;
};

// The process's one instance.
keyedInFlight& processKeyedInFlight();

// Holds a key of the process's set until it goes out of scope; held() is
// false, and nothing is held, while another holder has the key.
class keyedHold {
 public:
  explicit keyedHold(std::string key) : key_(std::move(key)), held_(processKeyedInFlight().acquire(key_)) {}
  ~keyedHold() {
    if (held_) processKeyedInFlight().release(key_);
  }
  keyedHold(const keyedHold&) = delete;
  keyedHold& operator=(const keyedHold&) = delete;
  bool held() const { return held_; }

 private:
  std::string key_;
  bool held_;
};

}  // namespace cv::pages
