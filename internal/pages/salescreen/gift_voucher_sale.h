#pragma once
// Selling gift vouchers at the till: the popup a gift-voucher item opens in
// the sale screen's modal, the checks of its post, the card numbers the till
// makes.
// Every refusal shows the popup again with the cashier's entries; only a
// success touches the basket. Safe from any request; keeps no state.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pos/basket_line.h"
#include "internal/pos/sales.h"
#include "platform/template/value.h"

namespace cv {
class Context;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::pos {
class Service;
struct Basket;
}  // namespace cv::pos

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::salescreen {




// What "ui/partials/gift_voucher_popup.html" shows.
struct giftVoucherPopup {
  std::string Code;          // the gift-voucher item's code as scanned or typed
  std::string Src;           // passed back unchanged
  std::string ItemName;
  std::string PrefillMinor;  // the value in minor units, or ""
  std::string Number;        // the card number entered
  std::string Holder;
  std::string Purpose;  // "multi_purpose" or "single_purpose"
  std::string ErrMsg;   // the last refusal, "" on first opening
  int64_t MaxMinor = pos::kGiftVoucherMaxMinor;
};

inline void TemplateFields(tmpl::Fields<giftVoucherPopup>& f) {
  f("Code", &giftVoucherPopup::Code)("Src", &giftVoucherPopup::Src)("ItemName", &giftVoucherPopup::ItemName)(
      "PrefillMinor", &giftVoucherPopup::PrefillMinor)("Number", &giftVoucherPopup::Number)(
      "Holder", &giftVoucherPopup::Holder)("Purpose", &giftVoucherPopup::Purpose)("ErrMsg", &giftVoucherPopup::ErrMsg)(
      "MaxMinor", &giftVoucherPopup::MaxMinor);
}

// What the scan route hands over: the scan's source, the resolved line of
// the gift-voucher item, and how the route answers a basket.
struct giftVoucherHandOver {
  std::string Src;
  pos::BasketLine Line;
  std::function<void(const pos::Basket&)> AnswerBasket;
};

// Answers the scan of a gift-voucher item: the first popup, or the post of
// the popup (form field "gv" = "1") checked and added to the register basket.
void handleGiftVoucherScan(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view locale,
                           std::string_view code, const giftVoucherHandOver& hand_over);
giftVoucherPopup firstGiftVoucherPopup(std::string_view code, std::string_view src, const pos::BasketLine& line);
// Writes the popup into "#modifier-modal"; a render failure answers 500.
void renderGiftVoucherPopup(http::ResponseWriter& w, http::Request& r, giftVoucherPopup popup);

// Whether a voucher already bears the number: this till's store first, then
// the main till when asked (a main till that does not answer leaves it free).
Result<bool> giftVoucherNumberInUse(const Context& ctx, const Deps& deps, std::string_view number, bool ask_main);
// A free "99…" EAN-13 number, drawn from the cryptographic random source;
// "no free gift voucher number after 20 attempts" when every draw was taken.
Result<std::string> generateGiftVoucherNumber(const Context& ctx, const Deps& deps, const pos::Service& basket);
// The EAN-13 check digit of twelve digits.
char ean13CheckDigit(std::string_view first12);



}  // namespace cv::pages::salescreen
