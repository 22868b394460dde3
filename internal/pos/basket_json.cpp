/*
 * Turns a basket view into compact JSON text by building an ordered JSON tree and then dumping it.
 * BasketJSON converts the view through the to_json overloads, which the JSON library finds by
 * argument type; the basket's overload reaches the line's one for each element of its list. Keys
 * come out in the order of the put calls, so moving a call changes the text. The small helpers
 * decide what is left out: empty text and zero money through putText and putMoney, other values by
 * a condition at the call.
 */
#include "internal/pos/basket_json.h"

#include <nlohmann/json.hpp>

#include "internal/jsonnum/json_number.h"

namespace cv::pos {

namespace {

using ojson = nlohmann::ordered_json;

// Each key is written once, in order, so it is appended without the look-up
// that operator[] makes over the keys already there.
template <class V>
void put(ojson& j, const char* key, V&& v) {
  // Nothing here checks for duplicates: a key put twice would stand twice in the text. j must
  // already be an object, or get_ref throws.
  j.get_ref<ojson::object_t&>().emplace_back(key, std::forward<V>(v));
}
void putText(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) put(j, key, v);
}
void putMoney(ojson& j, const char* key, Money v) {
  if (!v.IsZero()) put(j, key, v.Minor());
}
// A plain double of 2 would be dumped as 2.0; going through SetShortestNumber it is written as 2,
// while 1.5 stays 1.5.
void putNumber(ojson& j, const char* key, double v) {
  ojson n;
  jsonnum::SetShortestNumber(n, v);
  put(j, key, std::move(n));
}

// n is room reserved ahead to spare reallocations, not a limit on the keys.
ojson objectWithRoom(size_t n) {
  ojson j = ojson::object();
  j.get_ref<ojson::object_t&>().reserve(n);
  return j;
}

}  // namespace

void to_json(ojson& j, const BasketLine& l) {
  j = objectWithRoom(12);
  putText(j, "lineKey", l.LineKey);
  // From here to priceCents the keys are written even when empty or zero, so a default line still
  // carries all four.
  put(j, "sku", l.SKU);
  put(j, "name", l.Name);
  putNumber(j, "qty", l.Qty);
  put(j, "priceCents", l.PriceCents.Minor());
  putMoney(j, "lineDiscount", l.LineDiscount);
  putMoney(j, "lineTotal", l.LineTotal);
  putText(j, "imageUrl", l.ImageURL);
  if (!l.Modifiers.empty()) {
    ojson mods = ojson::array();
    mods.get_ref<ojson::array_t&>().reserve(l.Modifiers.size());
    for (const auto& m : l.Modifiers) {
      // These keys keep the capitalised spelling of the fields, and all five are written whatever
      // they hold.
      ojson o = objectWithRoom(5);
      put(o, "GroupID", m.GroupID);
      put(o, "OptionID", m.OptionID);
      put(o, "GroupName", m.GroupName);
      put(o, "OptionName", m.OptionName);
      put(o, "PriceDeltaMinor", m.PriceDeltaMinor);
      mods.push_back(std::move(o));
    }
    put(j, "modifiers", std::move(mods));
  }
  putText(j, "orderType", l.OrderType);
  if (l.GiftVoucher) {
    const auto& v = *l.GiftVoucher;
    ojson g = objectWithRoom(4);
    put(g, "code", v.Code);
    putText(g, "holder_label", v.HolderLabel);
    putText(g, "purpose", v.Purpose);
    // Written only when true, so a reader takes a missing key as false.
    if (v.TopUp) put(g, "top_up", true);
    put(j, "giftVoucher", std::move(g));
  }
}

void to_json(ojson& j, const Basket& b) {
  j = objectWithRoom(22);
  ojson lines = ojson::array();
  auto& list = lines.get_ref<ojson::array_t&>();
  list.reserve(b.Lines.size());
  for (const auto& l : b.Lines) list.emplace_back(l);
  put(j, "lines", std::move(lines));
  put(j, "subtotal", b.Subtotal.Minor());
  put(j, "tax", b.Tax.Minor());
  put(j, "total", b.Total.Minor());
  put(j, "discount", b.Discount.Minor());
  putMoney(j, "serviceCharge", b.ServiceCharge);
  putText(j, "discountType", b.DiscountType);
  // The raw number needs discountType beside it to be read: 1000 with "percent" is 10 %.
  if (b.DiscountRaw != 0) put(j, "discountRaw", b.DiscountRaw);
  putText(j, "customerId", b.CustomerID);
  putText(j, "customerName", b.CustomerName);
  putText(j, "toastMessage", b.ToastMessage);
  putText(j, "toastLevel", b.ToastLevel);
  if (!b.ScanChoices.empty()) {
    ojson choices = ojson::array();
    for (const auto& c : b.ScanChoices) {
      ojson o = objectWithRoom(3);
      put(o, "kind", c.Kind);
      put(o, "label", c.Label);
      putText(o, "detail", c.Detail);
      choices.push_back(std::move(o));
    }
    put(j, "scanChoices", std::move(choices));
  }
  putText(j, "scanChoiceCode", b.ScanChoiceCode);
  if (b.ScanChoiceQty != 0) putNumber(j, "scanChoiceQty", b.ScanChoiceQty);
  putText(j, "scanChoiceSrc", b.ScanChoiceSrc);
  putText(j, "orderType", b.OrderType);
  if (b.OrderTypeChosen) put(j, "orderTypeChosen", true);
  putText(j, "tableId", b.TableID);
  putText(j, "tableLabel", b.TableLabel);
  putText(j, "voucherId", b.VoucherID);
  putMoney(j, "voucherBalance", b.VoucherBalance);
  if (!b.AddByHand.empty()) {
    // The held-sale snapshot's form of the lines.
    ojson by_hand = ojson::array();
    for (const auto& l : b.AddByHand) {
      ojson o = objectWithRoom(3);
      put(o, "name", l.Name);
      putNumber(o, "qty", l.Qty);
      if (!l.Modifiers.empty()) put(o, "modifiers", ojson(l.Modifiers));
      by_hand.push_back(std::move(o));
    }
    put(j, "addByHand", std::move(by_hand));
  }
}

std::string BasketJSON(const Basket& view) {
  return ojson(view).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cv::pos
