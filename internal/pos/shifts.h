#pragma once
// Shifts: one cashier's period on one register, from the opening float to the
// counted close, and the cash that enters or leaves the drawer outside sales.
// The rules live here; the rows live in the shift store (tills::ShiftsRepo).
// The count protocol is the close's count by denomination: a flat JSON object
// of denomination (minor units, canonical decimal) to pieces.
//
// Every function is safe from any request thread; they share only the
// database. Opening and closing decide inside their write transaction, so at
// most one shift of a register is open and a shift closes exactly once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/money/money.h"

namespace cv::db {
class DB;
}

namespace cv::pos {

using money::Money;

// A protocol text may be at most this long.
inline constexpr size_t kCountProtocolMaxBytes = 4096;
// The reason of a skim taken at close without one of its own.
inline constexpr std::string_view kSkimToSafe = "Skim to safe";

struct OpenedShift {
  std::string ShiftID;
  std::string RegisterID;
  std::string CashierID;
  Money OpeningCash;
  std::string OpenedAt;
  bool operator==(const OpenedShift&) const = default;
};

// Variance = ClosingCash - ExpectedCash; NewFloat = ClosingCash - Skim.
struct ClosedShift {
  std::string ShiftID;
  std::string RegisterID;
  std::string CashierID;
  std::string OpenedAt;
  std::string ClosedAt;
  Money OpeningCash;
  Money ClosingCash;
  Money ExpectedCash;
  Money Variance;
  Money Skim;
  Money NewFloat;
  bool operator==(const ClosedShift&) const = default;
};

struct CloseShiftInput {
  std::string ShiftID;
  Money ClosingCash;  // counted
  std::string Note;
  Money Skim;  // taken to the safe at close
  std::string SkimReason;
  std::string CountProtocol;  // "" for none
  // Needed for a skim: the staff member who approved it, and the one the
  // approver stood in for (empty unless the approval was a step-up).
  std::string ApproverID;
  std::string BlockedActorID;
  // Who closed it, for the audit row; the shift's cashier when empty.
  std::string ActorID;
};

struct CountLine {
  Money Denomination;
  int64_t Pieces = 0;
  Money Total;
  bool operator==(const CountLine&) const = default;
};

// A stored protocol as the screens show it: Recorded when it holds anything;
// Partial when some members were read and some skipped; Unreadable when
// nothing could be read of what is there.
struct CountReading {
  bool Recorded = false;
  std::vector<CountLine> Lines;  // largest denomination first
  Money Total;
  bool Partial = false;
  bool Unreadable = false;
  bool operator==(const CountReading&) const = default;
};

// Wrapped by OpenShift's refusal of a register that is not on the books.
extern const Error ErrUnknownRegister;  // "no such register"
// Wrapped by OpenShift's refusal of a register whose shift is still open.
extern const Error ErrShiftAlreadyOpen;  // "register already has an open shift"

// An empty shift id draws a new one. "register %s already has an open shift:
// %s" (wrapping ErrShiftAlreadyOpen) when the register has one;
// ErrUnknownRegister when there is no such register. The audit row names actor_id (the cashier
// when empty) as the one who opened it: a manager may open for a cashier.
Result<OpenedShift> OpenShift(const Context& ctx, db::DB& db, std::string_view shift_id, std::string_view register_id,
                              std::string_view cashier_id, Money opening_cash, std::string_view actor_id = {});
// tills::ErrShiftNotOpen for a shift that does not exist or is already closed.
Result<ClosedShift> CloseShift(const Context& ctx, db::DB& db, const CloseShiftInput& in);
// kind is "payout", "adjustment" or "skim"; a positive amount puts cash in.
// Answers the audit row's id.
Result<std::string> RecordCashAdjustment(const Context& ctx, db::DB& db, std::string_view shift_id,
                                         std::string_view kind, Money amount, std::string_view reason,
                                         std::string_view actor_id, std::string_view blocked_actor_id);
// The float the register's next shift starts with; nothing when the register
// has no closed shift.
Result<std::optional<Money>> LastClosedShiftNewFloat(const Context& ctx, db::DB& db, std::string_view register_id);

bool ValidCountProtocol(std::string_view text);
CountReading ReadCountProtocol(std::string_view text);

// A denomination name: canonical decimal digits of a value of at least 1.
std::optional<int64_t> parseDenomKey(std::string_view name);

}  // namespace cv::pos
