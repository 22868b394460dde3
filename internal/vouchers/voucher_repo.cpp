// Issuing, redeeming, reserving and handing over vouchers, and reading one.
#include "internal/vouchers/voucher_repo.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/unique_violation.h"
#include "internal/db/uuid.h"
#include "internal/vouchers/voucher_internal.h"

namespace cv::vouchers {

// These errors are returned wrapped with the voucher or sale concerned, so callers recognise them
// with Is and not by comparing text. New failure paths should wrap the matching one instead of
// building a fresh error.
const Error ErrVoucherNotFound("voucher not found");
const Error ErrVoucherNotSinglePurpose("voucher is not a single-purpose voucher");
const Error ErrVoucherNotMultiPurpose("voucher is a single-purpose voucher and cannot be used as payment");
const Error ErrVoucherIDExists("voucher id already exists");
const Error ErrVoucherNotActive("voucher is not active");
const Error ErrVoucherInsufficientBalance("voucher balance does not cover the tendered amount");
// Raised when the database's unique rule rejects a second redemption of the same voucher in the
// same sale.
const Error ErrVoucherRedemptionRecorded("voucher redemption already recorded for this sale");
// Raised when a reservation is retried with another amount than the one on record.
const Error ErrVoucherRedemptionAmountMismatch(
    "voucher redemption already recorded for this sale at a different amount");
const Error ErrVoucherRedemptionOfStoredSale("voucher redemption belongs to a stored sale");
const Error ErrVoucherReservationOfAnotherTill("voucher reservation was not made for this till");
const Error ErrVoucherIssuedInSaleRedeemed(
    "voucher issued in this sale has already been redeemed; the sale cannot be voided");
const Error ErrVoucherAdjustmentInvalid("voucher adjustment is invalid");
const Error ErrVoucherAdjustmentReason("voucher adjustment needs a reason of 1 to 200 characters");
const Error ErrVoucherAdjustmentNoChange("voucher adjustment does not change the balance");
const Error ErrVoucherBalanceChanged("voucher balance changed since it was read");
const Error ErrVoucherTopUpInvalid("voucher top-up is invalid");
const Error ErrVoucherTopUpRefused("voucher top-up refused");
const Error ErrVoucherTopUpOverMax("voucher top-up would exceed the maximum voucher balance");

// Time comes from the clock module, so a pinned clock in a test also fixes the times written here.
std::string voucherNow() { return FormatRFC3339UTC(clock::Now()); }

// Columns are read by position, so this order must match kVoucherColumns exactly. Change both
// together.
Status scanVoucher(db::Rows& rows, Voucher& v) {
  return rows.Scan(v.ID, v.HolderLabel, v.OriginalAmountMinor, v.BalanceMinor, v.Currency, v.VoucherType, v.Purpose,
                   v.IssueVATRateBP, v.Status, v.IssuedSaleID, v.CreatedAt);
}

// A missing voucher comes back as plain db::ErrNoRows, so that each caller can turn it into its
// own error. GetVoucherBalance makes it ErrVoucherNotFound.
Result<Voucher> readVoucher(const Context& ctx, db::Querier& q, std::string_view id) {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM vouchers v WHERE v.id = ?", kVoucherColumns), id);
  if (!rows) return Fail(rows.error());
  // Next returns false both at the end of the rows and on a failure, so Err is asked first.
  // Otherwise a database error would pass for a missing voucher.
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return Fail(st.error());
    return Fail(db::ErrNoRows);
  }
  Voucher v;
  if (auto st = scanVoucher(*rows, v); !st) return Fail(st.error());
  return v;
}

Error notFound(std::string_view id) { return Wrap(ErrVoucherNotFound, "voucher " + Quote(id)); }

// Both errors are attached as causes, and the message reads text, first, second, joined by colons.
Error twoCauses(std::string text, const Error& first, const Error& second) {
  return Errorw(fmt::format("{}: {}: {}", text, first.message(), second.message()), {first, second});
}

// Turns an empty string into SQL NULL when bound to a statement. The result is a view into the
// caller's string, which must outlive the query.
std::optional<std::string_view> nullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Finds the redemption a sale has on record for a voucher, the first one written if there are
// several. No match is not an error: the result has found set to false, and the other fields mean
// nothing until found is checked. An empty voucher or sale id gives the same answer without a
// query.
Result<redemptionRow> voucherRedemptionRow(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                           std::string_view sale_id) {
  redemptionRow r;
  if (voucher_id.empty() || sale_id.empty()) return r;
  auto st = q.QueryRow(ctx,
                       "SELECT id, amount, till_id FROM voucher_transactions WHERE voucher_id = ? AND sale_id = ? "
                       "AND type = 'redemption' ORDER BY rowid LIMIT 1",
                       voucher_id, sale_id)
                .Scan(r.id, r.amount, r.till_id);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return r;
    return Fail(Wrap(st.error(), "voucher redemption row"));
  }
  r.found = true;
  return r;
}

// EXISTS yields one row holding 0 or 1 in either case, so an error here is a real failure and not
// a missing row.
Result<bool> ledgerRowExists(const Context& ctx, db::Querier& q, std::string_view id) {
  auto n = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM voucher_transactions WHERE id = ?)", id).Get<int64_t>();
  if (!n) return Fail(n.error());
  return *n != 0;
}

namespace {

// The defaults and NULL rules every insert of a voucher shares.
Result<db::ExecResult> insertVoucher(const Context& ctx, db::Querier& q, const Voucher& v, bool or_ignore) {
  // Purpose and type fall back separately: a voucher given only the purpose single_purpose keeps
  // the multi-purpose default as its type. The redemption checks below go by purpose.
  std::string purpose = v.Purpose.empty() ? std::string(kMultiPurpose) : v.Purpose;
  std::string type = v.VoucherType.empty() ? std::string(kMultiPurpose) : v.VoucherType;
  std::string status = v.Status.empty() ? std::string(kStatusActive) : v.Status;
  // With OR IGNORE, SQLite skips a row that breaks a unique, not-null or check rule and reports
  // success, so that form cannot tell an existing voucher from a rejected one.
  return q.Exec(ctx,
                fmt::format("INSERT {}INTO vouchers (id, holder_label, original_amount, balance, currency, "
                            "voucher_type, purpose, issue_vat_rate_bp, status, issued_sale_id, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            or_ignore ? "OR IGNORE " : ""),
                v.ID, nullIfEmpty(v.HolderLabel), v.OriginalAmountMinor, v.BalanceMinor, v.Currency, type, purpose,
                v.IssueVATRateBP, status, nullIfEmpty(v.IssuedSaleID), v.CreatedAt);
}

}  // namespace

// Stores a new voucher and nothing in the ledger; the caller adds the issue row. The amount must
// be above 0, but the opening balance is taken as given and not compared with it.
Status VoucherRepo::CreateVoucher(const Context& ctx, db::Querier& q, const Voucher& v) const {
  if (v.ID.empty()) return Fail(Error("create voucher: id is required"));
  if (v.OriginalAmountMinor <= 0) return Fail(Error("create voucher: amount must be > 0"));
  auto r = insertVoucher(ctx, q, v, false);
  if (!r) {
    // A taken id gets its own error, so that a caller can tell it from a database failure.
    if (db::isUniqueViolation(r.error())) return Fail(Wrap(ErrVoucherIDExists, "create voucher " + Quote(v.ID)));
    return Fail(Wrap(r.error(), "create voucher"));
  }
  return Ok();
}

// Makes sure a row for this voucher exists. A row already there stays exactly as it is, whatever
// balance or holder is passed in, and success does not tell whether a row was added. Unlike
// CreateVoucher it accepts an original amount of 0, for a voucher whose issue was not recorded
// here.
Status VoucherRepo::EnsureVoucherLocalRow(const Context& ctx, db::Querier& q, const Voucher& v) const {
  if (v.ID.empty()) return Fail(Error("ensure voucher local row: id is required"));
  if (auto r = insertVoucher(ctx, q, v, true); !r) {
    return Fail(Wrap(r.error(), "ensure voucher local row " + Quote(v.ID)));
  }
  return Ok();
}

// Adds one movement to the ledger without touching the balance, so the caller changes the balance
// too, best in the same transaction. Amounts are stored positive and the type gives the direction:
// a redemption of 700 is stored as 700 and counts as -700. Adjustments can be negative or zero and
// are refused here.
Status VoucherRepo::RecordVoucherTransaction(const Context& ctx, db::Querier& q, const VoucherTransaction& t) const {
  if (t.Type != "issue" && t.Type != "redemption" && t.Type != "top_up") {
    return Fail(Errorf("record voucher transaction: invalid type {}", Quote(t.Type)));
  }
  if (t.AmountMinor <= 0) return Fail(Error("record voucher transaction: amount must be > 0"));
  auto r = q.Exec(ctx,
                  "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at, actor_user_id, "
                  "till_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  t.ID, t.VoucherID, nullIfEmpty(t.SaleID), t.Type, t.AmountMinor, t.CreatedAt,
                  nullIfEmpty(t.ActorUserID), t.TillID);
  if (!r) {
    // A duplicate row id and a second redemption for the same voucher and sale are both unique
    // violations. SQLite names the columns in its message, and only the second case mentions
    // voucher_id; a clash of ids falls through to the general error.
    if (db::isUniqueViolation(r.error()) &&
        r.error().message().find("voucher_transactions.voucher_id") != std::string::npos) {
      return Fail(Wrap(ErrVoucherRedemptionRecorded,
                       fmt::format("record voucher transaction {}/{}", Quote(t.VoucherID), Quote(t.SaleID))));
    }
    return Fail(Wrap(r.error(), "record voucher transaction"));
  }
  return Ok();
}

Result<bool> VoucherRepo::VoucherRedemptionRecorded(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                                    std::string_view sale_id) const {
  auto row = voucherRedemptionRow(ctx, q, voucher_id, sale_id);
  if (!row) return Fail(row.error());
  return row->found;
}

// Reads the voucher whatever its status, so callers that are about to spend it check status and
// purpose themselves.
Result<Voucher> VoucherRepo::GetVoucherBalance(const Context& ctx, db::Querier& q, std::string_view voucher_id) const {
  auto v = readVoucher(ctx, q, voucher_id);
  if (!v) {
    if (Is(v.error(), db::ErrNoRows)) return Fail(notFound(voucher_id));
    return Fail(Wrap(v.error(), "get voucher balance"));
  }
  return v;
}

// Takes a payment off the balance and returns the part the voucher did not cover. With
// beyond_balance false the result is 0 or an error. With it true, a balance of 600 against 900
// drops to 0, the voucher becomes redeemed and 300 is returned, which the caller can record with
// RecordVoucherShortfall. No ledger row is written here.
Result<int64_t> VoucherRepo::DebitVoucherForRedemption(const Context& ctx, db::Querier& q,
                                                       std::string_view voucher_id, int64_t amount,
                                                       bool beyond_balance) const {
  if (amount <= 0) return Fail(Error("debit voucher: amount must be > 0"));
  int64_t balance = 0;
  std::string status, purpose;
  auto st = q.QueryRow(ctx, "SELECT balance, status, purpose FROM vouchers WHERE id = ?", voucher_id)
                .Scan(balance, status, purpose);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(notFound(voucher_id));
    return Fail(Wrap(st.error(), "debit voucher"));
  }
  if (purpose != kMultiPurpose) {
    return Fail(Wrap(ErrVoucherNotMultiPurpose, fmt::format("voucher {} (purpose {})", Quote(voucher_id), purpose)));
  }
  // A voucher already spent to zero is accepted only beyond the balance, as when two tills took it
  // while apart. Other statuses, such as void, are refused in both modes.
  if (!(status == kStatusActive || (beyond_balance && status == kStatusRedeemed))) {
    return Fail(Wrap(ErrVoucherNotActive, fmt::format("voucher {} (status {})", Quote(voucher_id), status)));
  }
  if (!beyond_balance && balance < amount) {
    return Fail(Wrap(ErrVoucherInsufficientBalance,
                     fmt::format("voucher {} (balance {}, tendered {})", Quote(voucher_id), balance, amount)));
  }
  // What the voucher still holds, and never more: a voucher is not taken
  // below zero (one a build before this left there stays where it is).
  const int64_t taken = std::clamp<int64_t>(balance, 0, amount);
  // Reached with a balance of 0 or less, which gets this far only beyond the balance. Nothing is
  // taken, the row stays untouched and the whole amount is returned as uncovered.
  if (taken == 0) return amount;
  // The statement repeats every check, so a writer that changed the row since
  // it was read leaves it untouched.
  auto r = q.Exec(ctx,
                  "UPDATE vouchers SET balance = balance - ?1, "
                  "status = CASE WHEN balance - ?1 = 0 THEN 'redeemed' ELSE status END "
                  "WHERE id = ?2 AND balance = ?3 AND status = ?4 AND purpose = 'multi_purpose'",
                  taken, voucher_id, balance, status);
  if (!r) return Fail(Wrap(r.error(), "debit voucher"));
  // No row changed means the balance, status or purpose differs from what was read above, and
  // nothing has been taken. The error depends on the mode, since too small a balance is no reason
  // to refuse beyond the balance.
  if (r->rows_affected != 1) {
    return Fail(Wrap(beyond_balance ? ErrVoucherBalanceChanged : ErrVoucherInsufficientBalance,
                     "voucher " + Quote(voucher_id)));
  }
  return amount - taken;
}

// Books the uncovered part of a redemption as a positive adjustment, so that the ledger still sums
// to the balance. A voucher of 1000 redeemed for 1000 and then for 900 gets a shortfall of 900:
// 1000 - 1000 - 900 + 900 = 0. The balance itself is not changed.
Status VoucherRepo::RecordVoucherShortfall(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                           std::string_view sale_id, int64_t amount, std::string_view at) const {
  if (voucher_id.empty() || sale_id.empty()) {
    return Fail(Error("record voucher shortfall: voucher id and sale id are required"));
  }
  if (amount <= 0) return Fail(Error("record voucher shortfall: amount must be > 0"));
  // The id is the same for each attempt, so a repeat is skipped and still succeeds. The first
  // amount stays even if the repeat brings another.
  auto r = q.Exec(ctx,
                  "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at) "
                  "VALUES (?, ?, ?, 'adjustment', ?, ?) ON CONFLICT (id) DO NOTHING",
                  VoucherShortfallID(voucher_id, sale_id), voucher_id, sale_id, amount, at);
  if (!r) return Fail(Wrap(r.error(), fmt::format("record voucher shortfall {}/{}", Quote(voucher_id), Quote(sale_id))));
  return Ok();
}

// The id depends only on its two arguments, which is what makes recording a shortfall repeatable.
// For sale-2 and GV-DEEP it is the prefix followed by sale-2:GV-DEEP.
std::string VoucherShortfallID(std::string_view voucher_id, std::string_view sale_id) {
  // A sale id holds no colon, so the voucher id after it reads back whole.
  return fmt::format("{}{}:{}", kShortfallIDPrefix, sale_id, voucher_id);
}

// Takes the amount off the voucher ahead of its sale and returns the voucher as it stood before.
// Reserving 700 of 4000 stores 3300 and returns 4000. ReleaseVoucherRedemption undoes it as long
// as the sale is not stored.
Result<Voucher> VoucherRepo::ReserveVoucherRedemption(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                                      std::string_view sale_id, int64_t amount,
                                                      std::string_view at, std::string_view actor,
                                                      std::string_view till_id) const {
  // The debit and its ledger row must take effect together. Without a transaction, a failure
  // between them would leave value gone with no record of where it went.
  if (!q.InTransaction()) return Fail(Error("reserve voucher redemption: a transaction is required"));
  if (voucher_id.empty() || sale_id.empty()) {
    return Fail(Error("reserve voucher redemption: voucher id and sale id are required"));
  }
  if (amount <= 0) return Fail(Error("reserve voucher redemption: amount must be > 0"));
  // The lookup comes before the debit, because a retry would otherwise take the amount a second
  // time.
  auto row = voucherRedemptionRow(ctx, q, voucher_id, sale_id);
  if (!row) return Fail(Wrap(row.error(), "reserve voucher redemption"));
  if (row->found) {
    if (row->amount != amount) {
      return Fail(Wrap(ErrVoucherRedemptionAmountMismatch,
                       fmt::format("reserve voucher redemption {} for sale {} (recorded {}, retried at {})",
                                   Quote(voucher_id), sale_id, row->amount, amount)));
    }
    // A retry after a lost answer gets the same answer as the first call.
    auto v = GetVoucherBalance(ctx, q, voucher_id);
    if (!v) return Fail(v.error());
    // The stored balance already lacks the amount, so 3300 plus 700 gives the 4000 of the first
    // answer. The status goes back to active because a first call that emptied the voucher left it
    // redeemed, and only an active voucher could be reserved.
    v->BalanceMinor += row->amount;
    v->Status = kStatusActive;
    return v;
  }
  auto before = GetVoucherBalance(ctx, q, voucher_id);
  if (!before) return Fail(before.error());
  // Without beyond_balance the debit covers the full amount or fails, so the returned remainder is
  // 0 and needs no look.
  if (auto st = DebitVoucherForRedemption(ctx, q, voucher_id, amount, false); !st) return Fail(st.error());
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  VoucherTransaction t{.ID = *id, .VoucherID = std::string(voucher_id), .SaleID = std::string(sale_id),
                       .Type = "redemption", .AmountMinor = amount, .CreatedAt = std::string(at),
                       .ActorUserID = std::string(actor), .TillID = std::string(till_id)};
  if (auto st = RecordVoucherTransaction(ctx, q, t); !st) return Fail(st.error());
  return before;
}

// Gives a reservation back: the ledger row goes and the balance is credited. If nothing is
// reserved this succeeds without a change, so a repeated release does no harm. Leaving for_till
// unset skips the check of which till made the reservation.
Status VoucherRepo::ReleaseVoucherRedemption(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                             std::string_view sale_id,
                                             std::optional<std::string_view> for_till) const {
  if (!q.InTransaction()) return Fail(Error("release voucher redemption: a transaction is required"));
  auto row = voucherRedemptionRow(ctx, q, voucher_id, sale_id);
  if (!row) return Fail(Wrap(row.error(), "release voucher redemption"));
  if (!row->found) return Ok();
  std::string where = fmt::format("release voucher redemption {}/{}", Quote(voucher_id), Quote(sale_id));
  // The sale is in the books: its redemption is no longer held for a tender.
  auto stored = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM sales WHERE id = ?)", sale_id).Get<int64_t>();
  if (!stored) return Fail(Wrap(stored.error(), where + ": sale check"));
  if (*stored) return Fail(Wrap(ErrVoucherRedemptionOfStoredSale, where));
  // A till's word frees only what it held itself: a reservation made for no
  // till it can name rests on a person's proof.
  if (for_till && (for_till->empty() || row->till_id != *for_till)) {
    return Fail(Wrap(ErrVoucherReservationOfAnotherTill,
                     fmt::format("{} (reserved for till {}, asked by {})", where, Quote(row->till_id), Quote(*for_till))));
  }
  // Removing the row lets the same sale reserve the voucher again, and a second release then finds
  // nothing to credit. If the credit below fails, the caller must roll back, or the reservation
  // would be gone without its value returned.
  if (auto r = q.Exec(ctx, "DELETE FROM voucher_transactions WHERE id = ?", row->id); !r) {
    return Fail(Wrap(r.error(), where + ": delete"));
  }
  // A voucher voided meanwhile keeps its balance of 0: the value went with it.
  if (auto r = q.Exec(ctx,
                      "UPDATE vouchers SET balance = balance + ?, status = 'active' "
                      "WHERE id = ? AND status IN ('active', 'redeemed')",
                      row->amount, voucher_id);
      !r) {
    return Fail(Wrap(r.error(), where + ": credit"));
  }
  return Ok();
}

// Spends a single-purpose voucher as a whole; there is no partial amount. Unlike
// ReserveVoucherRedemption it returns the voucher as it stands afterwards, with balance 0 and
// status redeemed.
Result<Voucher> VoucherRepo::RedeemSinglePurposeVoucher(const Context& ctx, db::Querier& q,
                                                        std::string_view voucher_id, std::string_view sale_id,
                                                        std::string_view at) const {
  if (voucher_id.empty()) return Fail(Error("redeem single-purpose voucher: id is required"));
  auto v = GetVoucherBalance(ctx, q, voucher_id);
  if (!v) return Fail(v.error());
  if (v->Purpose != kSinglePurpose) {
    return Fail(
        Wrap(ErrVoucherNotSinglePurpose, fmt::format("voucher {} (purpose {})", Quote(voucher_id), v->Purpose)));
  }
  if (v->Status != kStatusActive) {
    return Fail(Wrap(ErrVoucherNotActive, fmt::format("voucher {} (status {})", Quote(voucher_id), v->Status)));
  }
  std::string where = "redeem single-purpose voucher " + Quote(voucher_id);
  auto r = q.Exec(ctx,
                  "UPDATE vouchers SET balance = 0, status = 'redeemed' "
                  "WHERE id = ? AND status = 'active' AND purpose = 'single_purpose'",
                  voucher_id);
  if (!r) return Fail(Wrap(r.error(), where));
  // The update repeats the status and purpose checks, so of two redemptions that both read the
  // voucher as active only one changes the row. The other ends here, before a ledger row is
  // written.
  if (r->rows_affected != 1) return Fail(Wrap(ErrVoucherNotActive, "voucher " + Quote(voucher_id)));
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  // The ledger gets the original amount, since the balance is already 0 by now. It must be above
  // 0, or RecordVoucherTransaction refuses the row.
  VoucherTransaction t{.ID = *id, .VoucherID = std::string(voucher_id), .SaleID = std::string(sale_id),
                       .Type = "redemption", .AmountMinor = v->OriginalAmountMinor, .CreatedAt = std::string(at)};
  if (auto st = RecordVoucherTransaction(ctx, q, t); !st) return Fail(st.error());
  return GetVoucherBalance(ctx, q, voucher_id);
}

}  // namespace cv::vouchers
