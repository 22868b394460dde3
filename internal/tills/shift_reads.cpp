// The reads of one shift behind the X report and the count detail, and the
// open shifts of the X report picker.
#include "internal/db/db.h"
#include "internal/tills/shifts_repo.h"

namespace cv::tills {

// Reads shift rows through whatever querier the caller passes and shapes them for the reports.
// getShiftRow does the query and the NULL mapping; GetShift runs it and drops the raw window ends.
// ListOpenShifts depends on its sort order to cut the rows down to one per register. ShiftCount
// answers only for a row that has a closed_at.
const Error ErrShiftNotClosed("shift not closed");

Result<ShiftRow> ShiftsRepo::getShiftRow(const Context& ctx, db::Querier& q, std::string_view shift_id) const {
  // An empty id gets the same wrapped ErrNoRows as an unknown one, without a query, so callers
  // have one case to handle.
  if (shift_id.empty()) return Fail(Wrap(db::ErrNoRows, "get shift"));
  ShiftRow r;
  ShiftSummary& s = r.Summary;
  std::optional<std::string> cashier, note;
  std::optional<int64_t> closing, expected;
  if (auto st = q.QueryRow(ctx,
                           "SELECT id, register_id, cashier_id, opened_at, closed_at, opening_cash, closing_cash, "
                           "expected_cash, note FROM shifts WHERE id = ?",
                           shift_id)
                    .Scan(s.ID, s.RegisterID, cashier, r.OpenedAt, r.ClosedAt, s.OpeningCash, closing, expected, note);
      !st) {
    return Fail(Wrap(st.error(), "get shift"));
  }
  s.CashierID = cashier.value_or("");
  // The summary folds NULL into ""; r.OpenedAt and r.ClosedAt keep the difference for callers that
  // need the raw ends.
  s.OpenedAt = r.OpenedAt.value_or("");
  s.ClosedAt = r.ClosedAt.value_or("");
  s.ClosingCash = closing.value_or(0);
  s.Expected = expected.value_or(0);
  s.Note = note.value_or("");
  s.Open = s.ClosedAt.empty();
  // Counted 9900 against expected 10000 gives -100, a short drawer. A closed row with no expected
  // cash reads it as 0, so its whole count shows as variance.
  s.Variance = s.Open ? 0 : s.ClosingCash - s.Expected;
  return r;
}

Result<ShiftSummary> ShiftsRepo::GetShift(const Context& ctx, db::Querier& q, std::string_view shift_id) const {
  auto r = getShiftRow(ctx, q, shift_id);
  if (!r) return Fail(r.error());
  return std::move(r->Summary);
}

Result<std::vector<OpenShift>> ShiftsRepo::ListOpenShifts(const Context& ctx, db::Querier& q) const {
  // Sorting by register_id after rname keeps two registers of the same name from interleaving,
  // which the comparison with out.back() below relies on. The LEFT JOINs keep a shift whose
  // register or user row is missing.
  auto rows = q.Query(ctx,
                      "SELECT s.id, s.register_id, COALESCE(NULLIF(r.name, ''), s.register_id) AS rname, "
                      "COALESCE(s.cashier_id, ''), "
                      "COALESCE(NULLIF(u.display_name, ''), NULLIF(u.username, ''), s.cashier_id, ''), s.opened_at "
                      "FROM shifts s LEFT JOIN registers r ON r.id = s.register_id "
                      "LEFT JOIN users u ON u.id = s.cashier_id WHERE s.closed_at IS NULL "
                      "ORDER BY rname, s.register_id, s.opened_at DESC, s.id DESC");
  if (!rows) return Fail(Wrap(rows.error(), "list open shifts"));
  std::vector<OpenShift> out;
  while (rows->Next()) {
    OpenShift o;
    if (auto st = rows->Scan(o.ShiftID, o.RegisterID, o.RegisterName, o.CashierID, o.CashierName, o.OpenedAt); !st) {
      return Fail(Wrap(st.error(), "list open shifts"));
    }
    // Rows come newest first within a register: keep its first.
    if (!out.empty() && out.back().RegisterID == o.RegisterID) continue;
    out.push_back(std::move(o));
  }
  // Next() also ends the loop on a failure; without this test a cut-off list would pass for a
  // complete one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list open shifts"));
  return out;
}

Result<tills::ShiftCount> ShiftsRepo::ShiftCount(const Context& ctx, db::Querier& q, std::string_view shift_id) const {
  tills::ShiftCount c;
  std::optional<std::string> closed, protocol;
  std::optional<int64_t> counted;
  if (auto st = q.QueryRow(ctx,
                           "SELECT id, opened_at, closed_at, closing_cash, count_protocol FROM shifts WHERE id = ?",
                           shift_id)
                    .Scan(c.ShiftID, c.OpenedAt, closed, counted, protocol);
      !st) {
    return Fail(Wrap(st.error(), "shift count"));
  }
  if (!closed) return Fail(ErrShiftNotClosed);
  c.ClosedAt = *closed;
  c.Counted = counted.value_or(0);
  c.Protocol = protocol.value_or("");
  return c;
}

}  // namespace cv::tills
