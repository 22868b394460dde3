// Opening, closing and cash adjustments of shifts.
#include "internal/pos/shifts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/money/amount_bound.h"
#include "internal/tills/registers_repo.h"
#include "internal/tills/shifts_repo.h"

namespace cv::pos {

namespace {

// Rows for an opening, a close and a cash adjustment all carry this entity type with the shift's
// id as entity, so one shift's whole trail is found by those two columns.
constexpr std::string_view kShiftEntity = "shift";

// Reads clock::Now() rather than the system clock, so a pinned clock decides the time written here
// as well.
std::string nowUTC() { return FormatRFC3339UTC(clock::Now()); }

}  // namespace

const Error ErrUnknownRegister("no such register");
const Error ErrShiftAlreadyOpen("register already has an open shift");

// The arguments are checked before any database work, and the order of the checks decides which
// message a caller with several bad fields gets. The shift and its audit row are written in one
// transaction, and the result is returned only when that transaction succeeded.
Result<OpenedShift> OpenShift(const Context& ctx, db::DB& db, std::string_view shift_id, std::string_view register_id,
                              std::string_view cashier_id, Money opening_cash, std::string_view actor_id) {
  if (register_id.empty()) return Fail(Error("register_id required"));
  if (cashier_id.empty()) return Fail(Error("cashier_id required"));
  // Zero passes: a register may open with an empty drawer.
  if (opening_cash.IsNegative()) return Fail(Error("opening_cash must be >= 0"));
  if (auto b = money::BoundedAmount("opening_cash", opening_cash.Minor()); !b) return Fail(b.error());
  // Copies the ids out of the caller's views. OpenedAt stays empty here and is filled inside the
  // transaction.
  OpenedShift out{std::string(shift_id), std::string(register_id), std::string(cashier_id), opening_cash, {}};
  if (out.ShiftID.empty()) {
    auto id = db::NewUUID();
    if (!id) return Fail(id.error());
    out.ShiftID = std::move(*id);
  }
  // The open-shift test runs in the write transaction that inserts, so two
  // tills opening the same register at once cannot both pass it.
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    // Two failures are kept apart: a lookup that did not work passes its own error on, and only a
    // lookup that worked and found nothing becomes ErrUnknownRegister.
    auto known = tills::RegistersRepo().RegisterExists(ctx, tx, register_id);
    if (!known) return Fail(known.error());
    if (!*known) return Fail(Errorw(fmt::format("register {} does not exist", register_id), {ErrUnknownRegister}));
    // An empty string means no shift is open; anything else is the id of the shift in the way,
    // which goes into the message.
    auto open = tills::ShiftsRepo().FindOpenShiftForRegister(ctx, tx, register_id);
    if (!open) return Fail(open.error());
    if (!open->empty()) {
      return Fail(Errorw(fmt::format("register {} already has an open shift: {}", register_id, *open),
                         {ErrShiftAlreadyOpen}));
    }
    // Read once, after the checks have passed, so the shift row, the audit row and the returned
    // value all carry the same time.
    out.OpenedAt = nowUTC();
    if (auto s = tills::ShiftsRepo().InsertShift(ctx, tx, out.ShiftID, register_id, opening_cash.Minor(), cashier_id,
                                                 out.OpenedAt);
        !s) {
      return s;
    }
    nlohmann::json details = {{"register_id", out.RegisterID},
                              {"cashier_id", out.CashierID},
                              {"opening_cash", opening_cash.Minor()}};
    // The result of this insert is the result of the transaction: if the audit row cannot be
    // written, the shift inserted above is not kept either.
    return audit::AuditRepo().InsertAudit(ctx, tx,
                                          {.ActorID = actor_id.empty() ? cashier_id : actor_id,
                                           .EntityType = kShiftEntity,
                                           .EntityID = out.ShiftID,
                                           .Action = "open",
                                           .CreatedAt = out.OpenedAt},
                                          details);
  });
  if (!st) return Fail(st.error());
  return out;
}

// Checks the input by itself, loads the shift, then in one transaction works out the expected
// cash, closes the row and writes the audit rows. For example, an opening of 10000 and cash sales
// of 500 give 10500 expected; a count of 10400 with a skim of 400 then gives a variance of -100
// and a new float of 10000.
Result<ClosedShift> CloseShift(const Context& ctx, db::DB& db, const CloseShiftInput& in) {
  if (in.ShiftID.empty()) return Fail(Error("shift_id required"));
  if (in.ClosingCash.IsNegative()) return Fail(Error("closing_cash must be >= 0"));
  if (in.Skim.IsNegative()) return Fail(Error("skim must be >= 0"));
  if (auto b = money::BoundedAmount("closing_cash", in.ClosingCash.Minor()); !b) return Fail(b.error());
  // A skim equal to the count is allowed and leaves a float of 0. This check keeps NewFloat from
  // going negative, and since the count was bounded just above, it bounds the skim too.
  if (in.Skim > in.ClosingCash) return Fail(Error("skim cannot exceed the counted closing cash"));
  if (in.Skim.IsPositive() && in.ApproverID.empty()) return Fail(Error("skim requires an authorized approver"));
  // An empty protocol means none was made and skips the check.
  if (!in.CountProtocol.empty() && !ValidCountProtocol(in.CountProtocol)) {
    return Fail(Error("count_protocol must be a flat JSON object of denomination:count"));
  }
  // This read, ahead of the transaction, supplies the register, cashier, opening time and opening
  // cash, and refuses a missing or closed shift early. It does not settle that the shift is still
  // open; the update below does.
  auto shift = tills::ShiftsRepo().LoadShiftForClose(ctx, db, in.ShiftID);
  if (!shift) return Fail(shift.error());

  ClosedShift out;
  out.ShiftID = in.ShiftID;
  out.RegisterID = shift->RegisterID;
  out.CashierID = shift->CashierID;
  out.OpenedAt = shift->OpenedAt;
  out.OpeningCash = Money::FromMinor(shift->OpeningCash);
  out.ClosingCash = in.ClosingCash;
  out.Skim = in.Skim;
  // Stored with the close, where LastClosedShiftNewFloat finds it for the register's next shift.
  out.NewFloat = in.ClosingCash.Sub(in.Skim);
  std::string skim_id;
  // Drawn ahead of the transaction, so a failure to get an id leaves nothing to undo. Without a
  // skim it stays empty and no row uses it.
  if (in.Skim.IsPositive()) {
    auto id = db::NewUUID();
    if (!id) return Fail(id.error());
    skim_id = std::move(*id);
  }
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    // In the close's write transaction: a sale or an adjustment written while
    // the shift is open is in this figure, and one after the close is the
    // next shift's. Before the skim row exists, so the skim moves neither
    // this shift's expected cash nor its variance.
    auto expected = tills::ShiftsRepo().ComputeExpectedCash(ctx, tx, in.ShiftID, shift->OpeningCash);
    if (!expected) return Fail(Wrap(expected.error(), "compute expected cash"));
    out.ExpectedCash = Money::FromMinor(*expected);
    // Positive when the drawer holds more than the books expect, negative when it is short.
    out.Variance = in.ClosingCash.Sub(out.ExpectedCash);
    out.ClosedAt = nowUTC();
    // The update closes only an open shift; of two closes racing past the
    // load above, the second finds it closed here and writes nothing.
    tills::ShiftClose c{
        in.ShiftID,  in.ClosingCash.Minor(), out.ExpectedCash.Minor(), out.NewFloat.Minor(), in.Note, in.CountProtocol,
        out.ClosedAt};
    // The bare ErrShiftNotOpen replaces whatever the store wrapped around it, so the caller sees
    // one message for this case; other errors pass through as they are.
    if (auto s = tills::ShiftsRepo().UpdateShiftClose(ctx, tx, c); !s) {
      if (Is(s.error(), tills::ErrShiftNotOpen)) return Fail(tills::ErrShiftNotOpen);
      return s;
    }
    nlohmann::json close = {{"closing_cash", out.ClosingCash.Minor()},
                            {"expected_cash", out.ExpectedCash.Minor()},
                            {"variance", out.Variance.Minor()},
                            {"note", in.Note},
                            {"cashier_id", out.CashierID}};
    if (auto s = audit::AuditRepo().InsertAudit(ctx, tx,
                                                {.ActorID = in.ActorID.empty() ? out.CashierID : in.ActorID,
                                                 .EntityType = kShiftEntity,
                                                 .EntityID = in.ShiftID,
                                                 .Action = "close",
                                                 .CreatedAt = out.ClosedAt},
                                                close);
        !s) {
      return s;
    }
    // Without a skim the close's audit row is the last write, and no adjustment of zero is
    // recorded.
    if (!in.Skim.IsPositive()) return Ok();
    // Negative because the cash leaves the drawer: a skim of 300 is written as -300, the same sign
    // RecordCashAdjustment uses. The at_close member tells this row from a skim recorded during
    // the shift.
    nlohmann::json skim = {{"shift_id", in.ShiftID},
                           {"type", "skim"},
                           {"amount", in.Skim.Neg().Minor()},
                           {"reason", in.SkimReason.empty() ? std::string(kSkimToSafe) : in.SkimReason},
                           {"at_close", true}};
    // Written in the approver's name, not the closer's. If it fails, the close fails with it, so a
    // shift is never closed with its skim unrecorded.
    return audit::AuditRepo().InsertAuditElevated(ctx, tx,
                                                  {.ActorID = in.ApproverID,
                                                   .EntityType = kShiftEntity,
                                                   .EntityID = in.ShiftID,
                                                   .Action = "cash_adjustment",
                                                   .CreatedAt = out.ClosedAt,
                                                   .ID = skim_id},
                                                  in.BlockedActorID, skim);
  });
  if (!st) return Fail(st.error());
  return out;
}

// The audit row is the only thing written for the movement, and the close's expected cash takes it
// in: -200 on an opening of 1000 leaves 800 expected.
Result<std::string> RecordCashAdjustment(const Context& ctx, db::DB& db, std::string_view shift_id,
                                         std::string_view kind, Money amount, std::string_view reason,
                                         std::string_view actor_id, std::string_view blocked_actor_id) {
  if (shift_id.empty()) return Fail(Error("shift_id required"));
  // The match is exact, so "Payout" is refused. The kind is only recorded; the sign of the amount
  // says which way the cash went.
  if (kind != "payout" && kind != "adjustment" && kind != "skim") {
    return Fail(Error("type must be 'payout', 'adjustment' or 'skim'"));
  }
  if (amount.IsZero()) return Fail(Error("amount must be non-zero"));
  // An adjustment may be negative, unlike an opening or a count, so a lower limit is passed as
  // well.
  if (auto b = money::BoundedAmount("amount", amount.Minor(), -money::kMaxAmountMinor); !b) return Fail(b.error());
  if (reason.empty()) return Fail(Error("reason required"));
  if (actor_id.empty()) return Fail(Error("actor_id required"));
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  nlohmann::json details = {
      {"shift_id", shift_id}, {"type", kind}, {"amount", amount.Minor()}, {"reason", reason}};
  // The test and the row in one write transaction: cash moved by a shift
  // that a close ends meanwhile is the closed shift's only if the close
  // counted it.
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    auto open = tills::ShiftsRepo().ShiftOpenExists(ctx, tx, shift_id);
    if (!open) return Fail(open.error());
    if (!*open) return Fail(tills::ErrShiftNotOpen);
    return audit::AuditRepo().InsertAuditElevated(ctx, tx,
                                                  {.ActorID = actor_id,
                                                   .EntityType = kShiftEntity,
                                                   .EntityID = shift_id,
                                                   .Action = "cash_adjustment",
                                                   .CreatedAt = nowUTC(),
                                                   .ID = *id},
                                                  blocked_actor_id, details);
  });
  if (!st) return Fail(st.error());
  // The transaction's lambda reads the id by reference, so it may be moved out only after WithTx
  // has returned.
  return std::move(*id);
}

// Callers must test two layers: the Result fails on an empty register id or a failed read, and the
// optional inside is empty when there is no closed shift. A present value of 0 is different from
// both: the last close left nothing in the drawer.
Result<std::optional<Money>> LastClosedShiftNewFloat(const Context& ctx, db::DB& db, std::string_view register_id) {
  if (register_id.empty()) return Fail(Error("register_id required"));
  auto r = tills::ShiftsRepo().LastClosedShiftCarryForward(ctx, db, register_id);
  if (!r) return Fail(r.error());
  if (!*r) return std::optional<Money>();
  return std::optional<Money>(Money::FromMinor(**r));
}

}  // namespace cv::pos
