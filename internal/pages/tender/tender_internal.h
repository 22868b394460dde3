#pragma once
// What the tender request hands its answers: the body as read, the legs as
// completeTender left them and the sale it built. Shared by the tender's
// files and their tests only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/pos/sales.h"
#include "platform/template/template.h"

namespace cv {
class Context;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::tender {


// One leg of a JSON tender body.
struct tenderBodyPayment {
  int64_t Amount = 0;
  std::string Method;
  std::string Currency;
  std::string Reference;
  int64_t Change = 0;
  int64_t Tip = 0;
  std::string VoucherID;
  std::string Reader;
};

// The tender body; a form post fills only what a form carries.
struct tenderBody {
  std::vector<tenderBodyPayment> Payments;
  size_t VoucherIssues = 0;  // how many the body asked for
  int64_t Discount = 0;
  std::string RegisterID;
  std::string CashierID;
  std::string CustomerID;
  std::optional<bool> AllowNegativeInventory;
  std::string Note;
  std::optional<bool> Offline;
};

// The body of a JSON tender; an error for a text that is not one.
Result<tenderBody> parseTenderJSON(std::string_view text);

// What the answers need of the request.
struct tenderOutcome {
  const tenderBody* Body = nullptr;
  const pos::SaleInput* In = nullptr;
  const std::vector<pos::PaymentInput>* Legs = nullptr;
  int64_t DiscountBefore = 0;
  std::string DiscountType;  // the basket's, read before the sale
  int64_t DiscountRaw = 0;
  std::string TableLabel;
  std::string CustomerLocale;
  std::vector<bool> Weighed;  // per sale line
};

// The answer to a stored sale: the JSON envelope for exactly
// "application/json", else the receipt with the journal.
void writeTenderSuccess(const Deps& deps, http::ResponseWriter& w, http::Request& r, const tenderOutcome& o,
                        const std::string& sale_id);
// The answer to a failed completeTender, chosen by the error's kind.
void writeTenderFailure(const Deps& deps, http::ResponseWriter& w, http::Request& r, const Error& err);

}  // namespace cv::pages::tender
