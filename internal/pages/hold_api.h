#pragma once
// The sale screen's held sales: parking the sale in progress ("hold"),
// resuming a parked one, the self-refreshing strip of held sales at
// "/ui/held", and dismissing the add-by-hand notice of a resumed order. A
// held sale is a row of the held sales store whose payload is the basket's
// snapshot. Park and resume pass the abandon guard: they wait for no tender
// but are refused while one commits its sale.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::heldsales {
class HeldSalesRepo;
}

namespace cv::pages {

struct Deps;

// Labels typed for a held sale keep at most this many characters.
inline constexpr size_t kHeldLabelMaxChars = 64;

void registerHoldAPI(auth::Router& router, const Deps& deps);

// Parks the register basket and clears it (the clear hands pending payment
// legs off with "the basket was parked"). A resumed order keeps its id,
// first-parked time and, without a typed label, its label; a new one is
// "hold-<Unix nanoseconds>", labelled as typed, else by the customer's name,
// else by the local time ("Auto-held HH:MM:SS" for an automatic park,
// "HH:MM" otherwise). The basket stays as it was when the write fails.
Status parkCurrentBasket(const Context& ctx, const Deps& deps, const heldsales::HeldSalesRepo& held,
                         std::string_view label, std::string_view locale, bool automatic, bool offline);

enum class resumeOutcome { kResumed = 0, kParkedAndResumed = 1, kNotFound = 2, kFailed = 3 };
// Claims the held sale and restores it on the register basket, parking a
// sale in progress first; a failure after the claim gives the held sale back.
resumeOutcome resumeHeldSale(const Context& ctx, const Deps& deps, const heldsales::HeldSalesRepo& held,
                             std::string_view id, std::string_view locale);

// Whether a held sale may sit at a table: an eat-in line (a line's own order
// type, else the basket's), or no lines and no takeaway basket. readable is
// false for a payload that does not decode.
struct heldTableEligibility {
  bool may_have_table = false;
  bool readable = false;
};
heldTableEligibility heldSaleTableEligibility(std::string_view payload);

// The first max_chars characters of a UTF-8 text, never splitting one.
std::string cutToChars(std::string_view text, size_t max_chars);

// Writes the held-sales strip, with a notice when text is not empty.
void renderHeldStrip(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view notice,
                     std::string_view level);

}  // namespace cv::pages
