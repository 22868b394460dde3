#pragma once
// Held sales on a till that follows a main till: the main till's list is the
// shop's, so a park goes there first and a resume takes the order there, once
// for the whole shop. With the main till away the till keeps working on its
// own copy (marked as never seen there) and later rules which copy still
// counts. On a main or single till every call acts on the local store only.
// The callers announce the change to the linked tills.
// Safe from any request thread.

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/heldsales/held_sales_repo.h"

namespace cv {
class Context;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::checkout {

enum class heldWrite { kLocalOnly = 0, kOnMain = 1, kNewerOnMain = 2 };

// Parks or re-parks on the main till, then keeps its version here; the error
// is the local write's (the network never fails the park).
Result<heldWrite> heldSaleWriteThrough(const Context& ctx, const Deps& deps, const heldsales::HeldSalesRepo& store,
                                       bool local_only_fallback, const heldsales::HeldSale& h);

struct heldClaim {
  heldsales::HeldSale sale;
  bool ok = false;       // may be restored here
  bool claimed = false;  // taken out of the shop's list (else the local fall-back)
  bool maybe_elsewhere = false;  // the main till was away: the order may be open on another till too
  // Set when this till's store failed, so that the order may still be held
  // here: not ok, and no answer of "not found".
  std::optional<Error> error;
};
// Takes the order for a resume; hot paths wait at most 300 ms for the main till.
heldClaim heldSaleClaimForResume(const Context& ctx, const Deps& deps, const heldsales::HeldSalesRepo& store,
                                 std::string_view id);
// Puts a claimed order back after a resume that could not restore it.
void heldSaleGiveBack(const Context& ctx, const Deps& deps, const heldsales::HeldSalesRepo& store,
                      const heldsales::HeldSale& h);
// On a till that follows a main till: takes each held order this till sold
// from its own copy while the main till was away off the main till's list,
// as the resume's claim would have. Stops at the first unanswered call and
// keeps the rest for the next round.
void heldSaleSettleSoldApart(const Context& ctx, const Deps& deps, const heldsales::HeldSalesRepo& store);
// The list to show: the main till's with this till's local-only orders.
Result<std::vector<heldsales::HeldSale>> heldSalesForDisplay(const Context& ctx, const Deps& deps,
                                                             const heldsales::HeldSalesRepo& store);
std::vector<heldsales::HeldSale> mergeHeldSales(const std::vector<heldsales::HeldSale>& local,
                                                const std::vector<heldsales::HeldSale>& primary);

// The waits for the main till: 800 ms for a request, 300 ms on the resume
// path. Tests set longer ones (zero restores these).
void SetHeldSaleTimeoutsForTest(std::chrono::milliseconds request, std::chrono::milliseconds hot);

}  // namespace cv::pages::checkout
