#pragma once
// Shifts: one cashier's period on one register, from the opening float to the
// counted close, and the drawer cash of a shift. ShiftsRepo holds nothing:
// every operation runs on the querier it is given (the shift engine passes
// its transaction, so a test and the write it guards share it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::tills {

// Closing, or loading for a close, a shift that is not open.
extern const Error ErrShiftNotOpen;  // "shift not found or already closed"
// A closed shift's figures asked of one still open.
extern const Error ErrShiftNotClosed;  // "shift not closed"

// One shift as the lists show it. NULL amounts read as 0; Variance is the
// counted minus the expected cash of a closed shift, 0 while open.
struct ShiftSummary {
  std::string ID;
  std::string RegisterID;
  std::string CashierID;
  std::string OpenedAt;
  std::string ClosedAt;  // "" while open
  int64_t OpeningCash = 0;
  int64_t ClosingCash = 0;
  int64_t Expected = 0;
  std::string Note;
  bool Open = false;
  int64_t Variance = 0;
  bool operator==(const ShiftSummary&) const = default;
};

// What a close needs of the open shift.
struct ShiftForClose {
  std::string RegisterID;
  std::string CashierID;
  std::string OpenedAt;
  int64_t OpeningCash = 0;
};

// The close of a shift. NewFloat is the cash left for the next shift (counted
// minus the skim taken at close); an empty Note or CountProtocol (a flat JSON
// object of denomination to count) is stored as NULL.
struct ShiftClose {
  std::string ShiftID;
  int64_t ClosingCash = 0;
  int64_t ExpectedCash = 0;
  int64_t NewFloat = 0;
  std::string Note;
  std::string CountProtocol;
  std::string ClosedAt;  // RFC 3339 UTC
};

// The drawer cash of a shift: Expected = Opening + net cash - VoidsHandedBack
// + Adjustments, where the net cash holds the cash tips; CashSales leaves
// them out.
struct ShiftCash {
  int64_t Opening = 0;
  int64_t CashSales = 0;
  int64_t TipsHeldOut = 0;
  // The net cash of earlier shifts' sales the shift voided: handed back out
  // of its drawer.
  int64_t VoidsHandedBack = 0;
  int64_t Adjustments = 0;
  int64_t Expected = 0;
  bool operator==(const ShiftCash&) const = default;
};

// The sales whose money is in the drawer of the shift they were written in
// (alias s): completed ones, and those a later shift voided (that shift's
// drawer handed their cash back). A sale voided in its own shift took
// nothing.
inline constexpr std::string_view kSaleInItsShiftsDrawer =
    "(s.status = 'completed' OR (s.status = 'voided' AND s.void_shift_id IS NOT s.shift_id))";

// What was counted when a shift closed. Protocol is the denomination count
// as stored (a flat JSON object), "" when none was entered.
struct ShiftCount {
  std::string ShiftID;
  std::string OpenedAt;
  std::string ClosedAt;
  int64_t Counted = 0;
  std::string Protocol;
  bool operator==(const ShiftCount&) const = default;
};

// A condition over sales s with the values it binds, in placeholder order.
struct SaleCondition {
  std::string Where;
  std::vector<db::Value> Args;
};

// A span of time (a report's window, or a drawer's time between two shifts)
// as the cash sums outside shifts read it: whether a sale s was made in it,
// voided after it, voided in it, made before it. A span without a start
// has "0" for MadeBefore.
struct CashSpan {
  SaleCondition Made, VoidedAfter, Voided, MadeBefore;
};

// A register's open shift, as the X report picker lists it.
struct OpenShift {
  std::string ShiftID;
  std::string RegisterID;
  std::string RegisterName;  // the register's id when it has no name
  std::string CashierID;
  std::string CashierName;  // display name, else user name, else the id
  std::string OpenedAt;
  bool operator==(const OpenShift&) const = default;
};

// One shift row with its raw window ends (nothing for NULL).
struct ShiftRow {
  ShiftSummary Summary;
  std::optional<std::string> OpenedAt;
  std::optional<std::string> ClosedAt;
};

class ShiftsRepo {
 public:
  // Run the test and the insert it guards in one transaction; a second open
  // shift of a register is refused by the table as well.
  Result<std::string> FindOpenShiftForRegister(const Context& ctx, db::Querier& q, std::string_view register_id) const;
  Status InsertShift(const Context& ctx, db::Querier& q, std::string_view shift_id, std::string_view register_id,
                     int64_t opening_cash, std::string_view cashier_id, std::string_view opened_at) const;
  Result<bool> ShiftOpenExists(const Context& ctx, db::Querier& q, std::string_view shift_id) const;
  // Nothing when the shift does not exist or is closed.
  Result<std::optional<int64_t>> GetShiftOpeningCash(const Context& ctx, db::Querier& q,
                                                     std::string_view shift_id) const;
  // ErrShiftNotOpen unless the shift exists and is open.
  Result<ShiftForClose> LoadShiftForClose(const Context& ctx, db::Querier& q, std::string_view shift_id) const;
  // Closes the shift only while it is open: ErrShiftNotOpen otherwise, with
  // nothing changed, so a second close never counts a skim twice.
  Status UpdateShiftClose(const Context& ctx, db::Querier& q, const ShiftClose& c) const;
  // The float left by the register's newest closed shift (its new float, else
  // its counted cash, else 0), less the cash voids handed back out of the
  // drawer since with no shift open (never below 0); nothing when it has
  // none.
  Result<std::optional<int64_t>> LastClosedShiftCarryForward(const Context& ctx, db::Querier& q,
                                                             std::string_view register_id) const;
  Result<std::optional<ShiftSummary>> CurrentOpenShift(const Context& ctx, db::Querier& q) const;
  Result<std::optional<ShiftSummary>> CurrentOpenShiftForRegister(const Context& ctx, db::Querier& q,
                                                                  std::string_view register_id) const;
  // Newest first; a limit of 0 or less means 20.
  Result<std::vector<ShiftSummary>> ListRecentShifts(const Context& ctx, db::Querier& q, int limit) const;
  // A shift's sales are the sales written while it was open on its register
  // (sales.shift_id) whose money is in its drawer (kSaleInItsShiftsDrawer):
  // each sale is one shift's, or none's. Net cash = cash taken less change on
  // sales minus the same on returns.
  Result<int64_t> SumCashPaymentsForShift(const Context& ctx, db::Querier& q, std::string_view shift_id) const;
  Result<int64_t> SumCashTipsForShift(const Context& ctx, db::Querier& q, std::string_view shift_id) const;
  // The net cash, counted as a shift counts it (tips held), that this
  // till's own sales (till id empty) made in the span took with no shift
  // open, which no drawer count holds: those still completed, those a shift
  // voided since (its drawer gave the cash back) and those voided with no
  // shift open only after the span. One voided with no shift open within
  // the span took nothing.
  Result<int64_t> SumCashOutsideShifts(const Context& ctx, db::Querier& q, const CashSpan& span) const;
  // The net cash that voids made in the span with no shift open handed back
  // out of the drawer, of this till's own sales whose cash a drawer held:
  // sales made while a shift was open, and sales made with none before the
  // span (cash taken with no shift open then). What it gave back is in no
  // drawer count, as cash taken with no shift open is not.
  Result<int64_t> SumCashGivenBackOutsideShifts(const Context& ctx, db::Querier& q, const CashSpan& span) const;
  // The net cash of the sales of earlier shifts (or of none) that the
  // shift voided (sales.void_shift_id), as the drawer handed it back.
  Result<int64_t> SumCashVoidedBackInShift(const Context& ctx, db::Querier& q, std::string_view shift_id) const;
  // The "amount" of the shift's "cash_adjustment" audit rows.
  Result<int64_t> SumShiftAdjustments(const Context& ctx, db::Querier& q, std::string_view shift_id) const;
  Result<ShiftCash> ShiftCashBreakdown(const Context& ctx, db::Querier& q, std::string_view shift_id,
                                       int64_t opening_cash) const;
  // The shift; "get shift: ..." wrapping db::ErrNoRows for an unknown or
  // empty id. A shift whose closed_at is empty counts as open.
  Result<ShiftSummary> GetShift(const Context& ctx, db::Querier& q, std::string_view shift_id) const;
  Result<ShiftRow> getShiftRow(const Context& ctx, db::Querier& q, std::string_view shift_id) const;
  // Each register once, with its most recently opened open shift, by register name.
  Result<std::vector<OpenShift>> ListOpenShifts(const Context& ctx, db::Querier& q) const;
  // ErrShiftNotClosed for an open shift; "shift count: ..." wrapping
  // db::ErrNoRows for an unknown one.
  Result<tills::ShiftCount> ShiftCount(const Context& ctx, db::Querier& q, std::string_view shift_id) const;
  // ShiftCashBreakdown's Expected.
  Result<int64_t> ComputeExpectedCash(const Context& ctx, db::Querier& q, std::string_view shift_id,
                                      int64_t opening_cash) const;

 private:
  // The newest open shift, of one register when one is given.
  Result<std::optional<ShiftSummary>> currentOpenShift(const Context& ctx, db::Querier& q,
                                                       std::optional<std::string_view> register_id,
                                                       std::string_view context) const;
  Result<int64_t> sumShiftCash(const Context& ctx, db::Querier& q, std::string_view expr, std::string_view shift_id,
                               std::string_view context) const;
};

}  // namespace cv::tills
