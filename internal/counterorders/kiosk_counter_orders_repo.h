#pragma once
// Counter orders: orders a guest places at a self-order kiosk, from a table's
// QR page, or that arrive as guest orders from the cloud, and pays for at the
// counter. An order is no sale (no prices, no payments, never in a day close);
// it records what to hand over and what the kitchen makes, and the number
// staff call out, "C-" and digits. Since the checkout parks every order as
// the held sale of the same id at once, rows are normally "held"; "open" rows
// were recorded before that, and the open-orders screen turns each into a
// held sale when staff take it over.
//
// Each till numbers in a block of its own, derived from its receipt prefix:
// the main till 1 to 99, till L from (L - 1) * 100 to (L - 1) * 100 + 99.
// Tills without a numbering lane number "C-<prefix><n>" instead.
//
// KioskCounterOrdersRepo holds nothing and may be used from any thread. The
// writes run in one transaction (a caller's, or one of their own begun
// IMMEDIATE on the pool, so numbers are drawn one creation at a time); in a
// caller's transaction a failed write takes back its own work under a
// savepoint and leaves the caller's. Nothing is logged here: failures come
// back wrapped with the operation's text ("insert counter order: ..."); the
// conditions callers act on are the values of errors.h, found with cv::Is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/counterorders/errors.h"
#include "internal/heldsales/held_sales_repo.h"

namespace cv::db {
class Querier;
}

namespace cv::counterorders {

inline constexpr std::string_view kStatusHeld = "held";
inline constexpr std::string_view kStatusOpen = "open";
// Held rows older than this are pruned by the next creation.
inline constexpr int kHeldRetentionDays = 90;

struct KioskCounterOrderLine {
  std::string Name;
  double Qty = 0;  // whole or fractional
  // The chosen modifiers by name; none is stored as null.
  std::vector<std::string> Modifiers;
  bool operator==(const KioskCounterOrderLine&) const = default;
};

struct KioskCounterOrder {
  std::string ID;         // shared with the order's held sale
  std::string DisplayNo;  // "C-" and digits (or "C-<prefix><n>")
  std::string OrderType;  // as the checkout gives it ("takeaway", ...), may be empty
  std::string Status;     // "held" or "open"
  std::string CreatedAt;  // RFC 3339 UTC with "Z", to the second
  std::string CollectedAt;  // never written; reads empty
  std::string TableID;      // "" for none
  std::string TableLabel;   // filled on reading; "" when none
  std::vector<KioskCounterOrderLine> Lines;
  std::string GuestOrderID;  // "" for kiosk and table orders
  bool operator==(const KioskCounterOrder&) const = default;
};

// The stored form of the lines: a compact JSON array of {"Name", "Qty" (a
// number), "Modifiers" (an array, or null for none)}, in that order.
Result<std::string> encodeCounterOrderLines(const std::vector<KioskCounterOrderLine>& lines);
// Reads the stored form: member names in any letter case; a quantity that is
// a number, a text (rows from before numbers: trimmed, read as a decimal,
// then again with "," as the decimal point), or absent or null (0). Errors:
// "parse legacy string counter order line qty %q: ...", "unmarshal counter
// order line qty %s: ..." (neither text nor number), "unmarshal counter order
// lines: ..." for anything else malformed.
Result<std::vector<KioskCounterOrderLine>> decodeCounterOrderLines(std::string_view json);

// The till code of a till that follows a main till without a receipt prefix:
// the ASCII letters (upper-cased) and digits of its id, at most six, and "-";
// "" when the id has none.
std::string counterOrderPrefixFromTillID(std::string_view till_id);

// The next display number, inside the creating transaction tx. taken holds
// numbers this creation already found in use at insert time; they are
// skipped. Errors: "next counter order display no: ...".
Result<std::string> nextCounterOrderDisplayNo(const Context& ctx, db::Querier& tx,
                                              const std::vector<std::string>& taken);

class KioskCounterOrdersRepo {
 public:
  // Records the order under a new number. Uses ID (trimmed; a new UUID when
  // blank), OrderType, Status ("held" exactly, else "open"), TableID (NULL
  // when empty; a table that does not exist fails on its foreign key), Lines
  // and GuestOrderID (trimmed, NULL when blank; a second order for one guest
  // order fails on its unique index). Then deletes the held rows created more
  // than kHeldRetentionDays before this one. Answers the order with ID,
  // DisplayNo, Status and CreatedAt as stored. A number found taken when the
  // row goes in is skipped for the next free one, up to as many tries as
  // this till's block holds (then ErrNoFreeDisplayNo). On any failure
  // nothing is recorded, no number is used and nothing is pruned. Errors:
  // "marshal counter order lines: ...", "begin counter order create: ...",
  // "next counter order display no: ...", "insert counter order: ...",
  // "prune stale held counter orders: ...", "commit counter order create: ...".
  Result<KioskCounterOrder> Create(const Context& ctx, db::Querier& q, const KioskCounterOrder& order) const;

  // Removes the row if it is held (an open row, or no row, is left alone and
  // is no error). When its number was the last one issued, the next order
  // gets it again. Errors: "delete held counter order: ...".
  Status DeleteHeld(const Context& ctx, db::Querier& q, std::string_view id) const;

  // The open rows, oldest first, with their tables' labels. Errors: "list
  // open counter orders: ...", "scan counter order: ...", "unmarshal counter
  // order lines: ...", "iterate open counter orders: ...".
  Result<std::vector<KioskCounterOrder>> ListOpen(const Context& ctx, db::Querier& q) const;

  // One row of any status; nullopt when there is none. Errors: "get counter
  // order: ...", "scan counter order: ...", "unmarshal counter order lines: ...".
  Result<std::optional<KioskCounterOrder>> Get(const Context& ctx, db::Querier& q, std::string_view id) const;

  // The row recorded for a cloud guest order (the id trimmed; blank: none).
  // Errors: "find counter order by guest order id: ...", and those of Get.
  Result<std::optional<KioskCounterOrder>> FindByGuestOrderID(const Context& ctx, db::Querier& q,
                                                               std::string_view guest_order_id) const;

  // Marks the open order whose id is held.ID as held and inserts held as its
  // held sale, both or neither. false (nothing written) when there is no open
  // order of that id. An existing held sale of the id fails the insert and
  // the order stays open. held.CreatedAt is stored in the held sales' time
  // form (now when empty; a text that reads as no time fails); updated_at is
  // now; the held sale is not yet seen on the main till. Errors: "begin
  // counter order convert: ...", "mark counter order held: ...", "insert held
  // sale for counter order: ...", "commit counter order convert: ...".
  Result<bool> ConvertOpenToHeld(const Context& ctx, db::Querier& q, const heldsales::HeldSale& held) const;
};

}  // namespace cv::counterorders
