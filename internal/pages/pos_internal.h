#pragma once
// What the sale screen's route files share: the basket as templates read it,
// the basket view, and the small readers of the routes' form fields. Shared
// with the tests of this package only.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/variants.h"
#include "internal/httpx/funcs.h"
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
// The quantity as the quantity box holds it: two decimals for a weighed
// line, a whole number otherwise.
std::string lineQtyText(const BasketLine& l);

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
}
inline void TemplateFields(tmpl::Fields<ScanChoice>& f) {
  f("Kind", &ScanChoice::Kind)("Label", &ScanChoice::Label)("Detail", &ScanChoice::Detail);
}
inline void TemplateFields(tmpl::Fields<TapPanel>& f) {
  f("State", &TapPanel::State)("Method", &TapPanel::Method)("Amount", &TapPanel::Amount)("Reason", &TapPanel::Reason)(
      "Brand", &TapPanel::Brand)("Last4", &TapPanel::Last4)("Still", &TapPanel::Still);
}
inline void TemplateFields(tmpl::Fields<ByHandLine>& f) {
  f("Name", &ByHandLine::Name)("Qty", &ByHandLine::Qty);
  f.Method("Label", [](const ByHandLine& l) { return l.Label(); });
}
// Whether the line the basket names as changed is no longer in it.
bool lineChangedElsewhere(const Basket& b);
inline void TemplateFields(tmpl::Fields<Basket>& f) {
  f("Lines", &Basket::Lines)("Subtotal", &Basket::Subtotal)("Tax", &Basket::Tax)("Total", &Basket::Total)(
      "Discount", &Basket::Discount)("ServiceCharge", &Basket::ServiceCharge)("DiscountType", &Basket::DiscountType)(
      "DiscountRaw", &Basket::DiscountRaw)("CustomerID", &Basket::CustomerID)("CustomerName", &Basket::CustomerName)(
      "ToastMessage", &Basket::ToastMessage)("ToastLevel", &Basket::ToastLevel)("ScanChoices", &Basket::ScanChoices)(
      "ScanChoiceCode", &Basket::ScanChoiceCode)("ScanChoiceQty", &Basket::ScanChoiceQty)(
      "ScanChoiceSrc", &Basket::ScanChoiceSrc)("OrderType", &Basket::OrderType)(
      "OrderTypeChosen", &Basket::OrderTypeChosen)("TableID", &Basket::TableID)("TableLabel", &Basket::TableLabel)(
      "VoucherID", &Basket::VoucherID)("VoucherBalance", &Basket::VoucherBalance)("AgeChecks", &Basket::AgeChecks)(
      "AgeCheckOpenKey", &Basket::AgeCheckOpenKey)("DiscountErrorKey", &Basket::DiscountErrorKey)(
      "DiscountErrorLimit", &Basket::DiscountErrorLimit)("LineChangedKey", &Basket::LineChangedKey)(
      "TapPanel", &Basket::TapPanel)("AddByHand", &Basket::AddByHand);
  f.Method("ItemCount", [](const Basket& b) { return b.ItemCount(); });
  f.Method("ItemCountsJSON", [](const Basket& b) { return b.ItemCountsJSON(); });
  f.Method("LineChangedElsewhere", [](const Basket& b) { return lineChangedElsewhere(b); });
}
}  // namespace cv::pos

namespace cv {
class Context;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;

// The parsed basket fragment for the request's locale.
struct BasketView {
  tmpl::Set Tpl;
};
Result<BasketView> basketViewFor(http::ResponseWriter& w, http::Request& r);
// The fragment of this basket as text.
Result<std::string> renderBasketText(const BasketView& view, const pos::Basket& b);
// Writes the fragment of b with status (200 unless the route says otherwise);
// a view that cannot be built answers 500 "basket.error.server".
void writeBasket(http::ResponseWriter& w, http::Request& r, const pos::Basket& b, int status = 200);
// b with the toast, in the request's locale, written as above.
void writeBasketToast(http::ResponseWriter& w, http::Request& r, pos::Basket b, std::string message,
                      std::string_view level);

// Form readers: a quantity that is missing, unreadable, not finite or not
// above 0 reads as 1.
double positiveQtyOr1(std::string_view text);
// A decimal number, finite; none otherwise.
std::optional<double> parseFinite(std::string_view text);
// A decimal integer; none otherwise (no sign other than a leading minus).
std::optional<int64_t> parseInt(std::string_view text);
// The shortest plain decimal text of a quantity (no exponent).
std::string plainQty(double q);

// The stores the basket routes share, built once over the database handle
// (the code resolution keeps its settings store over the same handle).
struct posStores;

// The route handlers, each given the shared dependencies and the stores.
void handleScan(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
// The identify plug-in's pick: its "sku" scanned as an item.
void handleIdentifyPick(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleRemove(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleLine(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleAgeCheck(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleDiscount(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleOrderType(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleTable(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleModifierPicker(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
void handleScanWithModifiers(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);
// The new-sale button: re-parks a resumed order, else clears the basket.
void handleReset(const Deps& deps, const posStores& stores, http::ResponseWriter& w, http::Request& r);

// The localised toast of a pending tender the basket dropped, taken once
// (so it shows once); none without one.
std::optional<std::string> takeAbandonToast(const Deps& deps, std::string_view locale);

// Writes the picker fragment for the item; only the sellable variants are offered.
void renderModifierPicker(http::ResponseWriter& w, http::Request& r, std::string_view item_id, std::string_view code,
                          std::string_view item_name, double qty, const std::vector<catalog::ModifierGroup>& groups,
                          const std::vector<catalog::VariantView>& variants);

// The item ids of the basket that need an ID check, the lines flagged.
Result<std::set<std::string>> markAgeRestrictedFromDB(const Context& ctx, const Deps& deps);

// The shapes a typed or scanned code may have (trimmed, upper-cased first).
bool looksLikeCustomerCode(std::string_view code);
bool looksLikeVoucherCode(std::string_view code);

}  // namespace cv::pages
