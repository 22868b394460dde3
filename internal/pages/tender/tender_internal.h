#pragma once
// The tender request's body and its answers. Shared by the tender's files
// and their tests only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/pages/checkout/till_tender.h"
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
struct SaleServices;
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
  bool CardConfirmed = false;  // "cardConfirmed"
};

// The body of a JSON tender; an error for a text that is not one.
Result<tenderBody> parseTenderJSON(std::string_view text);

// Whether the caller asked for JSON: the header "Accept" is exactly
// "application/json". Every other caller gets the sale screen's answers.
bool wantsJSON(http::Request& r);

// A tender that stopped, as the JSON envelope {"data": null, "error":
// {"code", "message", ...}} with status; extra (an object, may be null) adds
// its members to "error".
void writeTenderJSONError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                          const nlohmann::json* extra = nullptr);

// What the tender read for its sale that its receipt shows too, so that a
// tender reads each once; what is missing is read for the receipt.
struct tenderReads {
  const print::Config* Printer = nullptr;          // the printer's settings
  const papers::receiptDesign* Design = nullptr;  // the shop's receipt design
};

// The answer to a stored sale: the JSON envelope for exactly
// "application/json", else the receipt with the journal.
void writeTenderSuccess(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r,
                        const checkout::TenderedSale& o, const tenderReads& reads = {});
// The answer to a failed tender, chosen by the error's kind.
void writeTenderFailure(const Deps& deps, http::ResponseWriter& w, http::Request& r, const Error& err);

}  // namespace cv::pages::tender
