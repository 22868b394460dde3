// Shifts: opening, the open tests, the close and the lists.
#include "internal/tills/shifts_repo.h"

#include <algorithm>

#include "internal/db/db.h"
#include "internal/db/sql_batch.h"
#include "internal/tills/shifts_repo.h"

namespace cv::tills {

// Opens, closes and looks up shift rows, with closed_at IS NULL as the test for an open one. An
// opening checks FindOpenShiftForRegister before InsertShift; a close reads LoadShiftForClose,
// then writes through UpdateShiftClose, which tests for open again. The new_float stored by that
// close is what LastClosedShiftCarryForward later starts from. The summary reads share one column
// list and one scanner.
const Error ErrShiftNotOpen("shift not found or already closed");

namespace {

// The order must match the Scan in scanSummary, which goes by position. The text stops after the
// table name, so callers append their own WHERE or ORDER BY with a leading space.
constexpr std::string_view kSummaryColumns =
    "SELECT id, register_id, cashier_id, opened_at, COALESCE(closed_at, ''), opening_cash, "
    "COALESCE(closing_cash, 0), COALESCE(expected_cash, 0), COALESCE(note, ''), closed_at IS NULL FROM shifts";

constexpr int kDefaultRecentShifts = 20;

Status scanSummary(db::Rows& rows, ShiftSummary& s) {
  if (auto st = rows.Scan(s.ID, s.RegisterID, s.CashierID, s.OpenedAt, s.ClosedAt, s.OpeningCash, s.ClosingCash,
                          s.Expected, s.Note, s.Open);
      !st) {
    return st;
  }
  // An open row's closing and expected cash may be mere zeros from COALESCE, so no difference is
  // taken until the shift is closed.
  s.Variance = s.Open ? 0 : s.ClosingCash - s.Expected;
  return Ok();
}

}  // namespace

Result<std::string> ShiftsRepo::FindOpenShiftForRegister(const Context& ctx, db::Querier& q,
                                                         std::string_view register_id) const {
  std::string id;
  auto st = q.QueryRow(ctx, "SELECT id FROM shifts WHERE register_id = ? AND closed_at IS NULL LIMIT 1", register_id)
                .Scan(id);
  // No open shift is a normal answer here, given as an empty id; other failures stay errors, so a
  // failed query can't be taken for a free register.
  if (!st && Is(st.error(), db::ErrNoRows)) return std::string();
  if (!st) return Fail(Wrap(st.error(), "check existing shift"));
  return id;
}

Status ShiftsRepo::InsertShift(const Context& ctx, db::Querier& q, std::string_view shift_id,
                               std::string_view register_id, int64_t opening_cash, std::string_view cashier_id,
                               std::string_view opened_at) const {
  // The columns of the close are not named here; UpdateShiftClose fills them later.
  auto r =
      q.Exec(ctx, "INSERT INTO shifts (id, register_id, cashier_id, opened_at, opening_cash) VALUES (?, ?, ?, ?, ?)",
             shift_id, register_id, cashier_id, opened_at, opening_cash);
  if (!r) return Fail(Wrap(r.error(), "insert shift"));
  return Ok();
}

Result<bool> ShiftsRepo::ShiftOpenExists(const Context& ctx, db::Querier& q, std::string_view shift_id) const {
  // EXISTS yields a row in every case, so an unknown id and a closed shift both come back as 0,
  // not as ErrNoRows.
  auto r = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM shifts WHERE id = ? AND closed_at IS NULL)", shift_id)
               .Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "query shift"));
  return *r != 0;
}

Result<std::optional<int64_t>> ShiftsRepo::GetShiftOpeningCash(const Context& ctx, db::Querier& q,
                                                               std::string_view shift_id) const {
  int64_t cash = 0;
  auto st = q.QueryRow(ctx, "SELECT opening_cash FROM shifts WHERE id = ? AND closed_at IS NULL", shift_id).Scan(cash);
  // The empty optional keeps "no open shift" apart from an open shift whose float is 0.
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<int64_t>();
  if (!st) return Fail(Wrap(st.error(), "query shift"));
  return std::optional<int64_t>(cash);
}

Result<ShiftForClose> ShiftsRepo::LoadShiftForClose(const Context& ctx, db::Querier& q,
                                                    std::string_view shift_id) const {
  ShiftForClose s;
  auto st = q.QueryRow(ctx,
                       "SELECT register_id, cashier_id, opened_at, opening_cash FROM shifts "
                       "WHERE id = ? AND closed_at IS NULL",
                       shift_id)
                .Scan(s.RegisterID, s.CashierID, s.OpenedAt, s.OpeningCash);
  // The WHERE drops unknown and closed shifts alike, so one error covers both. GetShiftOpeningCash
  // reports the same case as an empty optional instead.
  if (!st && Is(st.error(), db::ErrNoRows)) return Fail(ErrShiftNotOpen);
  if (!st) return Fail(Wrap(st.error(), "query shift"));
  return s;
}

Status ShiftsRepo::UpdateShiftClose(const Context& ctx, db::Querier& q, const ShiftClose& c) const {
  // Only an open shift closes: a second close (a retried request, two
  // screens) must not write its figures, or its skim, again.
  auto r = q.Exec(ctx,
                  "UPDATE shifts SET closed_at = ?, closing_cash = ?, expected_cash = ?, new_float = ?, note = ?, "
                  "count_protocol = ? WHERE id = ? AND closed_at IS NULL",
                  c.ClosedAt, c.ClosingCash, c.ExpectedCash, c.NewFloat, db::NullIfEmpty(c.Note),
                  db::NullIfEmpty(c.CountProtocol), c.ShiftID);
  if (!r) return Fail(Wrap(r.error(), "update shift"));
  // If two closes both loaded the shift while it was open, the first to write sets closed_at and
  // the second matches no row and ends here. The caller must treat that as a failed close and not
  // go on to record a skim.
  if (r->rows_affected != 1) return Fail(Wrap(ErrShiftNotOpen, "update shift"));
  return Ok();
}

Result<std::optional<int64_t>> ShiftsRepo::LastClosedShiftCarryForward(const Context& ctx, db::Querier& q,
                                                                       std::string_view register_id) const {
  int64_t amount = 0;
  std::string closed_at;
  // new_float comes first because the skim has already left the counted cash: a count of 50000
  // with a new_float of 20000 carries 20000. A closing without a new_float carries its full count.
  auto st = q.QueryRow(ctx,
                       "SELECT COALESCE(new_float, closing_cash, 0), closed_at FROM shifts "
                       "WHERE register_id = ? AND closed_at IS NOT NULL ORDER BY closed_at DESC LIMIT 1",
                       register_id)
                .Scan(amount, closed_at);
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<int64_t>();
  if (!st) return Fail(Wrap(st.error(), "last closed shift carry-forward"));
  // What a void handed back since, with no shift open, left the drawer: the
  // next shift starts from what is in it. (Cash taken with no shift open may
  // have left it unrecorded; the day's close shows it apart.)
  const CashSpan since{
      .Voided = {"s.register_id = ? AND datetime(COALESCE(s.voided_at, s.created_at)) >= datetime(?)",
                 {db::Value(register_id), db::Value(closed_at)}},
      .MadeBefore = {"datetime(s.completed_at) < datetime(?)", {db::Value(closed_at)}}};
  // Only Voided and MadeBefore are filled, the two conditions this sum reads, so the span does not
  // suit SumCashOutsideShifts. closed_at is bound in both: the void must come at or after the
  // close, and a sale written with no shift open must predate it, since later cash of that kind
  // was never in the carried amount. datetime() brings both sides to one format before they are
  // compared.
  auto back = SumCashGivenBackOutsideShifts(ctx, q, since);
  if (!back) return Fail(Wrap(back.error(), "last closed shift carry-forward"));
  // With 20000 carried and 3000 handed back the next shift starts from 17000; with 25000 handed
  // back it starts from 0, not -5000.
  return std::optional<int64_t>(std::max<int64_t>(0, amount - *back));
}

Result<std::optional<ShiftSummary>> ShiftsRepo::currentOpenShift(const Context& ctx, db::Querier& q,
                                                                 std::optional<std::string_view> register_id,
                                                                 std::string_view context) const {
  // Without a register the newest open shift of all registers is taken. Only fixed text is joined
  // into the statement; the register id itself is bound.
  std::string sql = std::string(kSummaryColumns) + " WHERE closed_at IS NULL" +
                    (register_id ? " AND register_id = ?" : "") + " ORDER BY opened_at DESC LIMIT 1";
  // The placeholder exists only when a register is given, so the arguments branch on the same test
  // as the text above.
  auto rows = register_id ? q.Query(ctx, sql, *register_id) : q.Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), context));
  if (!rows->Next()) {
    // A false Next() can mean a failed read, which must not be reported as no open shift.
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), context));
    return std::optional<ShiftSummary>();
  }
  ShiftSummary s;
  if (auto st = scanSummary(*rows, s); !st) return Fail(Wrap(st.error(), context));
  return std::optional<ShiftSummary>(std::move(s));
}

Result<std::optional<ShiftSummary>> ShiftsRepo::CurrentOpenShift(const Context& ctx, db::Querier& q) const {
  return currentOpenShift(ctx, q, std::nullopt, "current open shift");
}

Result<std::optional<ShiftSummary>> ShiftsRepo::CurrentOpenShiftForRegister(const Context& ctx, db::Querier& q,
                                                                            std::string_view register_id) const {
  return currentOpenShift(ctx, q, register_id, "current open shift for register");
}

Result<std::vector<ShiftSummary>> ShiftsRepo::ListRecentShifts(const Context& ctx, db::Querier& q, int limit) const {
  // SQLite takes a negative LIMIT as no limit and 0 as no rows, so both are replaced by the
  // default before binding.
  auto rows = q.Query(ctx, std::string(kSummaryColumns) + " ORDER BY opened_at DESC LIMIT ?",
                      limit > 0 ? limit : kDefaultRecentShifts);
  if (!rows) return Fail(Wrap(rows.error(), "list shifts"));
  std::vector<ShiftSummary> out;
  while (rows->Next()) {
    ShiftSummary s;
    if (auto st = scanSummary(*rows, s); !st) return Fail(Wrap(st.error(), "scan shift"));
    out.push_back(std::move(s));
  }
  // Rows gathered before a read failure are discarded, so a returned list is never a partial one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate shifts"));
  return out;
}

}  // namespace cv::tills
