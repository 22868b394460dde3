#include "internal/pos/basket_json.h"

#include <nlohmann/json.hpp>

#include "internal/data/json_number.h"

namespace cv::pos {

namespace {

using ojson = nlohmann::ordered_json;

void putText(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putMoney(ojson& j, const char* key, Money v) {
  if (!v.IsZero()) j[key] = v.Minor();
}

}  // namespace

void to_json(ojson& j, const BasketLine& l) {
  j = ojson::object();
  putText(j, "lineKey", l.LineKey);
  j["sku"] = l.SKU;
  j["name"] = l.Name;
  data::setShortestNumber(j["qty"], l.Qty);
  j["priceCents"] = l.PriceCents.Minor();
  putMoney(j, "lineDiscount", l.LineDiscount);
  putMoney(j, "lineTotal", l.LineTotal);
  putText(j, "imageUrl", l.ImageURL);
  if (!l.Modifiers.empty()) {
    ojson mods = ojson::array();
    for (const auto& m : l.Modifiers) {
      mods.push_back({{"GroupID", m.GroupID},
                      {"OptionID", m.OptionID},
                      {"GroupName", m.GroupName},
                      {"OptionName", m.OptionName},
                      {"PriceDeltaMinor", m.PriceDeltaMinor}});
    }
    j["modifiers"] = std::move(mods);
  }
  putText(j, "orderType", l.OrderType);
  if (l.GiftVoucher) {
    const auto& v = *l.GiftVoucher;
    ojson g = ojson::object();
    g["code"] = v.Code;
    putText(g, "holder_label", v.HolderLabel);
    putText(g, "purpose", v.Purpose);
    if (v.TopUp) g["top_up"] = true;
    j["giftVoucher"] = std::move(g);
  }
}

void to_json(ojson& j, const Basket& b) {
  j = ojson::object();
  ojson lines = ojson::array();
  for (const auto& l : b.Lines) lines.push_back(l);
  j["lines"] = std::move(lines);
  j["subtotal"] = b.Subtotal.Minor();
  j["tax"] = b.Tax.Minor();
  j["total"] = b.Total.Minor();
  j["discount"] = b.Discount.Minor();
  putMoney(j, "serviceCharge", b.ServiceCharge);
  putText(j, "discountType", b.DiscountType);
  if (b.DiscountRaw != 0) j["discountRaw"] = b.DiscountRaw;
  putText(j, "customerId", b.CustomerID);
  putText(j, "customerName", b.CustomerName);
  putText(j, "toastMessage", b.ToastMessage);
  putText(j, "toastLevel", b.ToastLevel);
  if (!b.ScanChoices.empty()) {
    ojson choices = ojson::array();
    for (const auto& c : b.ScanChoices) {
      ojson o = {{"kind", c.Kind}, {"label", c.Label}};
      putText(o, "detail", c.Detail);
      choices.push_back(std::move(o));
    }
    j["scanChoices"] = std::move(choices);
  }
  putText(j, "scanChoiceCode", b.ScanChoiceCode);
  if (b.ScanChoiceQty != 0) data::setShortestNumber(j["scanChoiceQty"], b.ScanChoiceQty);
  putText(j, "scanChoiceSrc", b.ScanChoiceSrc);
  putText(j, "orderType", b.OrderType);
  if (b.OrderTypeChosen) j["orderTypeChosen"] = true;
  putText(j, "tableId", b.TableID);
  putText(j, "tableLabel", b.TableLabel);
  putText(j, "voucherId", b.VoucherID);
  putMoney(j, "voucherBalance", b.VoucherBalance);
}

std::string BasketJSON(const Basket& view) {
  return ojson(view).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cv::pos
