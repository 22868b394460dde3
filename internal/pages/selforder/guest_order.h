#pragma once
// Guest orders: a guest at a table scans its QR code and orders on the phone
// through the cloud, which hands the order to the main till. It is placed as
// a parked counter order for that table, as if the guest had ordered at the
// kiosk and chosen to pay at the counter, and answered with its display
// number, total and currency, or with a refusal code the cloud shows the
// guest. The cloud may deliver one guest order many times, and an earlier
// attempt may have stopped half-way: a guest order is placed at most once.
//
// Thread-safety: cloudGuestOrder may be called from any thread. Deliveries of
// one guest order id in this process are placed one at a time: a second one
// waits up to kGuestOrderInFlight for the first and then answers what the
// first placed. Across a restart the counter order recorded under the guest
// order id (unique in the store) tells what an earlier attempt did.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pos/basket_line.h"

namespace cv {
class Context;
}
namespace cv::pages {
struct Deps;
struct SaleServices;
}
namespace cv::pos {
class Service;
}

namespace cv::pages::selforder {

// The refusal codes, final answers the cloud shows the guest.
inline constexpr std::string_view kGuestUnknownTable = "unknown_table";      // no enabled table has the token
inline constexpr std::string_view kGuestItemUnavailable = "item_unavailable";  // cannot be sold this way now
inline constexpr std::string_view kGuestBadOrder = "bad_order";              // does not fit the item's choices

// How long a delivery waits for another delivery of the same guest order
// that this process is placing.
inline constexpr std::chrono::seconds kGuestOrderInFlight{30};
// A guest order may have at most this many lines, each of 1 to
// kMaxGuestLineQty units.
inline constexpr size_t kMaxGuestOrderLines = 50;
inline constexpr int kMaxGuestLineQty = 99;

// Another delivery of the guest order is still being placed: the directive
// stays pending and is tried again.
extern const Error ErrGuestOrderNotParkedYet;  // "guest order: counter order not parked yet"

struct GuestOrderLine {
  std::string ItemID;
  std::string VariantID;  // empty for none
  int Qty = 0;
  std::vector<std::string> ModifierOptionIDs;
};

// A refusal (Code set, nothing else), or the order placed.
struct GuestOrderAnswer {
  std::string Code;
  std::string DisplayNo;
  int64_t TotalMinor = 0;
  std::string Currency;
  bool operator==(const GuestOrderAnswer&) const = default;
};

// Places the guest order on the table of table_token, or answers how it was
// placed before. Refusals: kGuestUnknownTable (no enabled table has the
// token), kGuestItemUnavailable (an item inactive, weighed, a gift voucher,
// without a code, a variant or option not its own; or an old order that
// cannot be told apart), kGuestBadOrder (a blank guest order id, no lines or
// more than kMaxGuestOrderLines, a quantity outside 1..kMaxGuestLineQty, a
// variant needed but not given, a group's choice out of its bounds); nothing
// is placed on a refusal. An error leaves the directive pending: on a till
// that follows a main till "this data is primary-wins synced; ...", another
// delivery still in flight (ErrGuestOrderNotParkedYet), a failed read or
// placement. The directive id is not used. The order's basket is built as
// sale's table sessions build theirs (an error without them).
Result<GuestOrderAnswer> cloudGuestOrder(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                         std::string_view guest_order_id, std::string_view directive_id,
                                         std::string_view table_token, std::span<const GuestOrderLine> lines,
                                         std::string_view locale);

// --- The steps, for the tests ----------------------------------------------

struct guestPlacedCheck {
  bool placed = false;
  GuestOrderAnswer answer;  // when placed
};

// Whether an earlier attempt placed the guest order: its counter order with
// the held sale (answered with the held sale's total), resumed since or
// taken within the tombstone window (total 0). A counter order left without
// its held sale is removed so the order is placed again, unless it is 24
// hours old or its time cannot be read: then nothing can be told any more
// and it answers kGuestItemUnavailable (the guest orders at the counter).
// The caller holds the guest order id (no other delivery is placing it).
Result<guestPlacedCheck> guestOrderAlreadyPlaced(const Context& ctx, const Deps& deps, std::string_view guest_order_id,
                                                 std::string_view currency);

struct resolvedLine {
  pos::BasketLine base;
  int qty = 0;
  std::vector<pos::SelectedModifier> selected;
};

// One line as the self-order picker would send it, resolved on basket; a
// refusal code with no line, or the line.
struct guestLineResolution {
  std::string code;
  std::optional<resolvedLine> line;
};
Result<guestLineResolution> resolveGuestOrderLine(const Context& ctx, const Deps& deps, pos::Service& basket,
                                                  const std::vector<std::string>& enabled_symbologies,
                                                  const GuestOrderLine& line);

// Holds a guest order id for one delivery of this process, waiting up to
// kGuestOrderInFlight (or until ctx ends) while another delivery holds it;
// false when it could not be had.
bool holdGuestOrder(const Context& ctx, const std::string& guest_order_id);
void releaseGuestOrder(const std::string& guest_order_id);

}  // namespace cv::pages::selforder
