#pragma once
// Completing the register basket as a sale: the checks that refuse a sale
// before any money moves, the sale lines with their tax rates, the register
// and stock location, the amount due and the legs, then completeTender.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pages/checkout/stock_short.h"
#include "internal/pos/basket_line.h"
#include "internal/pos/sales.h"

namespace cv {
class Context;
}
namespace cv::pos {
class Service;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::checkout {

// One payment leg as the caller asked for it. An amount below 1 pays what is due.
struct TenderLegAsked {
  int64_t Amount = 0;
  std::string Method;
  std::string Currency;  // "" for the shop's
  std::string Reference;
  int64_t Change = 0;
  int64_t Tip = 0;
  std::string VoucherID;
  std::string Reader;
};

// The single leg a form post carries: no change, no tip, the shop's currency.
struct FormLegAsked {
  std::string Method;  // "" for none: the sale is paid in cash
  int64_t Amount = 0;  // below 1: what is due
  std::string VoucherID;
  std::string Reader;
};

// What the person at the till asked: complete this basket with these legs,
// as this person on this register.
struct BasketTender {
  std::vector<TenderLegAsked> Legs;
  std::optional<FormLegAsked> Form;  // used when Legs holds no leg with a method and an amount
  size_t VoucherIssues = 0;          // vouchers asked for beside the basket's lines; any is refused
  int64_t Discount = 0;              // 0 keeps the basket's own
  std::string RegisterID;            // "" for this till's
  std::string CashierID;             // "" for the actor
  std::string CustomerID;            // "" for the basket's
  std::optional<bool> AllowNegativeInventory;
  std::string Note;
  bool Offline = false;
  // The cashier has seen the customer pay the card legs on a terminal the
  // till does not hear from (no reader, no payment plug-in).
  bool CardConfirmed = false;
  std::string ActorID;
  // Whether the actor may do an action; asked only when the tender needs it.
  std::function<bool(std::string_view action)> May;
};

// Why a tender was refused before any money moved; carried as the detail of
// the error basketTender returns.
struct TenderRefusal {
  enum class Kind {
    kBadRequest,            // Text is the answer: "invalid register", ...
    kDiscountNotPermitted,  // a raised discount without the right
    kBasket,                // the basket cannot be sold as it is: Key (with Arg) says why
    kStockShort,            // the goods of Short need more than their stock
    kUnavailable,           // a store could not be read or written; logged already
  };
  Kind kind = Kind::kUnavailable;
  std::string Text;
  std::string Key;
  std::string Arg;
  std::string AgeCheckLineKey;  // the line whose age check the screen opens
  // Which refusal of the basket, for a caller that reads codes: "age_check_required", ...
  std::string Code;
  std::vector<StockShortItem> Short;
  bool MaySellAnyway = false;        // the actor may sell beyond stock (AllowNegativeInventory)
  std::vector<std::string> WhoCan;   // otherwise the people who may
};

// A stored sale and what its receipt shows of the basket before it was reset.
struct TenderedSale {
  std::string SaleID;
  pos::SaleInput In;                   // as completeTender left it
  std::vector<pos::PaymentInput> Legs;  // as completeTender left them
  std::vector<bool> Weighed;           // per sale line
  int64_t DiscountAsked = 0;
  int64_t DiscountBefore = 0;
  std::string DiscountType;
  int64_t DiscountRaw = 0;
  std::string TableLabel;
  std::string CustomerLocale;
};

// Completes the basket. A refusal before any money moved is an error with a
// TenderRefusal detail; any other error is completeTender's. The caller holds
// the basket's tender lock.
Result<TenderedSale> basketTender(const Context& ctx, const Deps& deps, pos::Service& basket, const BasketTender& t);

}  // namespace cv::pages::checkout
