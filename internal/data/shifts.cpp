// Shifts: opening, the open tests, the close and the lists.
#include "internal/data/shifts.h"

#include "internal/data/pos_repo.h"
#include "internal/db/db.h"
#include "internal/db/sql_batch.h"

namespace cv::data {

namespace {

// Ends with the table name so that callers can append WHERE or ORDER BY. The column order must
// match the Scan in scanSummary; the last column, closed_at IS NULL, fills Open.
constexpr std::string_view kSummaryColumns =
    "SELECT id, register_id, cashier_id, opened_at, COALESCE(closed_at, ''), opening_cash, "
    "COALESCE(closing_cash, 0), COALESCE(expected_cash, 0), COALESCE(note, ''), closed_at IS NULL FROM shifts";

// Stands in for a limit of zero or less in ListRecentShifts.
constexpr int kDefaultRecentShifts = 20;

Status scanSummary(db::Rows& rows, ShiftSummary& s) {
  if (auto st = rows.Scan(s.ID, s.RegisterID, s.CashierID, s.OpenedAt, s.ClosedAt, s.OpeningCash, s.ClosingCash,
                          s.Expected, s.Note, s.Open);
      !st) {
    return st;
  }
  // A closed shift with 9800 counted and 10000 expected gives -200. While open, both amounts are
  // still NULL and read as 0, so the flag decides and not the figures.
  s.Variance = s.Open ? 0 : s.ClosingCash - s.Expected;
  return Ok();
}

}  // namespace

// Returns an empty id when the register has no open shift, so callers test for "" and not for an
// error. Given the transaction that will insert the next shift, the test and the insert belong to
// one unit of work.
Result<std::string> POSRepo::FindOpenShiftForRegister(const Context& ctx, db::Tx* tx,
                                                      std::string_view register_id) const {
  std::string id;
  auto st = on(tx).QueryRow(ctx, "SELECT id FROM shifts WHERE register_id = ? AND closed_at IS NULL LIMIT 1",
                            register_id)
                .Scan(id);
  if (!st && Is(st.error(), db::ErrNoRows)) return std::string();
  if (!st) return Fail(Wrap(st.error(), "check existing shift"));
  return id;
}

Status POSRepo::InsertShift(const Context& ctx, db::Tx* tx, std::string_view shift_id, std::string_view register_id,
                            int64_t opening_cash, std::string_view cashier_id, std::string_view opened_at) const {
  // closed_at is not set here: a NULL there is what the other queries take as an open shift. The
  // statement itself does not look for another open shift on the register;
  // FindOpenShiftForRegister answers that.
  auto r = on(tx).Exec(ctx,
                       "INSERT INTO shifts (id, register_id, cashier_id, opened_at, opening_cash) VALUES (?, ?, ?, ?, ?)",
                       shift_id, register_id, cashier_id, opened_at, opening_cash);
  if (!r) return Fail(Wrap(r.error(), "insert shift"));
  return Ok();
}

Result<bool> POSRepo::ShiftOpenExists(const Context& ctx, db::Tx* tx, std::string_view shift_id) const {
  // EXISTS yields one row holding 0 or 1, so an unknown or closed shift reads as false without a
  // no-rows case.
  auto r = on(tx).QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM shifts WHERE id = ? AND closed_at IS NULL)", shift_id)
               .Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "query shift"));
  return *r != 0;
}

// Keeps two cases apart: no value for an unknown or closed shift, and 0 for an open shift that
// started with an empty drawer. It reads through the handle, not through a transaction.
Result<std::optional<int64_t>> POSRepo::GetShiftOpeningCash(const Context& ctx, std::string_view shift_id) const {
  int64_t cash = 0;
  auto st = db_->QueryRow(ctx, "SELECT opening_cash FROM shifts WHERE id = ? AND closed_at IS NULL", shift_id)
                .Scan(cash);
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<int64_t>();
  if (!st) return Fail(Wrap(st.error(), "query shift"));
  return std::optional<int64_t>(cash);
}

Result<ShiftForClose> POSRepo::LoadShiftForClose(const Context& ctx, db::Tx* tx, std::string_view shift_id) const {
  ShiftForClose s;
  auto st = on(tx).QueryRow(ctx,
                            "SELECT register_id, cashier_id, opened_at, opening_cash FROM shifts "
                            "WHERE id = ? AND closed_at IS NULL",
                            shift_id)
                .Scan(s.RegisterID, s.CashierID, s.OpenedAt, s.OpeningCash);
  // An unknown id and a closed shift look the same here, and both end the close with
  // ErrShiftNotOpen.
  if (!st && Is(st.error(), db::ErrNoRows)) return Fail(ErrShiftNotOpen);
  if (!st) return Fail(Wrap(st.error(), "query shift"));
  return s;
}

Status POSRepo::UpdateShiftClose(const Context& ctx, db::Tx* tx, const ShiftClose& c) const {
  // Only an open shift closes: a second close (a retried request, two
  // screens) must not write its figures, or its skim, again.
  auto r = on(tx).Exec(ctx,
                       "UPDATE shifts SET closed_at = ?, closing_cash = ?, expected_cash = ?, new_float = ?, note = ?, "
                       "count_protocol = ? WHERE id = ? AND closed_at IS NULL",
                       c.ClosedAt, c.ClosingCash, c.ExpectedCash, c.NewFloat, db::NullIfEmpty(c.Note),
                       db::NullIfEmpty(c.CountProtocol), c.ShiftID);
  if (!r) return Fail(Wrap(r.error(), "update shift"));
  // Zero rows mean that the id is unknown or that the shift was closed since LoadShiftForClose
  // read it. The wrapped error can still be told apart from a database failure.
  if (r->rows_affected != 1) return Fail(Wrap(ErrShiftNotOpen, "update shift"));
  return Ok();
}

Result<std::optional<int64_t>> POSRepo::LastClosedShiftCarryForward(const Context& ctx,
                                                                    std::string_view register_id) const {
  int64_t amount = 0;
  // Takes the cash left in the drawer by the latest close. With 25000 counted and a new_float of
  // 10000 it gives 10000; with new_float NULL it falls back to the 25000. A new_float of 0 is a
  // real value and is carried as 0.
  auto st = db_->QueryRow(ctx,
                          "SELECT COALESCE(new_float, closing_cash, 0) FROM shifts "
                          "WHERE register_id = ? AND closed_at IS NOT NULL ORDER BY closed_at DESC LIMIT 1",
                          register_id)
                .Scan(amount);
  // No closed shift yet gives no value, which differs from a carried amount of 0.
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<int64_t>();
  if (!st) return Fail(Wrap(st.error(), "last closed shift carry-forward"));
  return std::optional<int64_t>(amount);
}

// Serves both public lookups; context is the text put before their errors.
Result<std::optional<ShiftSummary>> POSRepo::currentOpenShift(const Context& ctx,
                                                              std::optional<std::string_view> register_id,
                                                              std::string_view context) const {
  // register_id decides both the extra placeholder here and the extra argument below; the two must
  // change together. Should several shifts be open, the one opened last wins.
  std::string sql = std::string(kSummaryColumns) + " WHERE closed_at IS NULL" +
                    (register_id ? " AND register_id = ?" : "") + " ORDER BY opened_at DESC LIMIT 1";
  auto rows = register_id ? db_->Query(ctx, sql, *register_id) : db_->Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), context));
  if (!rows->Next()) {
    // Next returns false at the end and on a failure alike, so the error is checked before
    // answering that no shift is open.
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), context));
    return std::optional<ShiftSummary>();
  }
  ShiftSummary s;
  if (auto st = scanSummary(*rows, s); !st) return Fail(Wrap(st.error(), context));
  return std::optional<ShiftSummary>(std::move(s));
}

// Looks across all registers.
Result<std::optional<ShiftSummary>> POSRepo::CurrentOpenShift(const Context& ctx) const {
  return currentOpenShift(ctx, std::nullopt, "current open shift");
}

Result<std::optional<ShiftSummary>> POSRepo::CurrentOpenShiftForRegister(const Context& ctx,
                                                                         std::string_view register_id) const {
  return currentOpenShift(ctx, register_id, "current open shift for register");
}

// Lists open and closed shifts together, the latest opened first.
Result<std::vector<ShiftSummary>> POSRepo::ListRecentShifts(const Context& ctx, int limit) const {
  auto rows = db_->Query(ctx, std::string(kSummaryColumns) + " ORDER BY opened_at DESC LIMIT ?",
                         limit > 0 ? limit : kDefaultRecentShifts);
  if (!rows) return Fail(Wrap(rows.error(), "list shifts"));
  std::vector<ShiftSummary> out;
  while (rows->Next()) {
    ShiftSummary s;
    if (auto st = scanSummary(*rows, s); !st) return Fail(Wrap(st.error(), "scan shift"));
    out.push_back(std::move(s));
  }
  // Without this check, a read that broke off midway would return a shortened list as complete.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate shifts"));
  return out;
}

}  // namespace cv::data
