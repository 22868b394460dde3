// Value changes other than redemption: top-ups sold with a sale, the undoing
// of a voided sale's vouchers, manual corrections and their mirror from the
// main till.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/db/uuid.h"
#include "internal/vouchers/voucher_internal.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::vouchers {

namespace {

// Follows the same rule as the CASE in the correction and mirror updates: 0 is redeemed, any other
// balance is active. It knows nothing of void, so it suits only vouchers that could be corrected.
std::string statusFor(int64_t balance) { return std::string(balance == 0 ? kStatusRedeemed : kStatusActive); }

// Rows are copied into this before anything is written, so the query is finished by the time the
// vouchers change.
struct topUpRow {
  std::string id, voucher_id;
  int64_t amount = 0;
};

// Takes back what the sale's top-ups added, one by one. Each reversal is stored under a fixed
// prefix plus the id of the top-up it undoes, and that id is how a repeat recognises finished
// work. An error midway leaves the earlier reversals in q, so the caller must run this in a
// transaction and roll back.
Status reverseTopUpsInSale(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  // An empty id names no sale, yet it would match ledger rows whose sale id is stored empty.
  if (sale_id.empty()) return Ok();
  std::vector<topUpRow> rows;
  {
    auto r = q.Query(ctx,
                     "SELECT id, voucher_id, amount FROM voucher_transactions WHERE sale_id = ? AND type = 'top_up' "
                     "ORDER BY rowid",
                     sale_id);
    if (!r) return Fail(Wrap(r.error(), "reverse top-ups for sale"));
    while (r->Next()) {
      topUpRow t;
      if (auto st = r->Scan(t.id, t.voucher_id, t.amount); !st) return Fail(Wrap(st.error(), "reverse top-ups for sale: scan"));
      rows.push_back(std::move(t));
    }
    if (auto st = r->Err(); !st) return Fail(Wrap(st.error(), "reverse top-ups for sale"));
  }
  const std::string now = voucherNow();
  for (const auto& t : rows) {
    const std::string reversal = std::string(kTopUpVoidPrefix) + t.id;
    auto done = ledgerRowExists(ctx, q, reversal);
    if (!done) return Fail(Wrap(done.error(), fmt::format("reverse top-up {}: idempotency check", Quote(t.id))));
    // Already reversed by an earlier call: taking the amount off again would lower the balance
    // twice.
    if (*done) continue;
    const std::string where = "reverse top-up of voucher " + Quote(t.voucher_id);
    // The right-hand sides see the balance from before the update, so balance - ?1 is the new one
    // in both places. A top-up of 2000 on a balance of 5000 leaves 3000 and the status as it was;
    // on a balance of 2000 it leaves 0 and 'redeemed'. A void voucher stays void. If part of the
    // top-up is spent, balance >= ?1 fails and no row changes.
    auto r = q.Exec(ctx,
                    "UPDATE vouchers SET balance = balance - ?1, status = CASE WHEN status = 'void' THEN 'void' "
                    "WHEN balance - ?1 = 0 THEN 'redeemed' ELSE status END "
                    "WHERE id = ?2 AND status IN ('active', 'void') AND balance >= ?1 AND purpose = 'multi_purpose'",
                    t.amount, t.voucher_id);
    if (!r) return Fail(Wrap(r.error(), where));
    if (r->rows_affected == 1) {
      // The negative amount goes under the same sale as type 'adjustment', so the ledger follows
      // the balance and the query for top-ups does not pick the row up again.
      if (auto ins = q.Exec(ctx,
                            "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at) "
                            "VALUES (?, ?, ?, 'adjustment', ?, ?)",
                            reversal, t.voucher_id, sale_id, -t.amount, now);
          !ins) {
        return Fail(Wrap(ins.error(), where + ": record"));
      }
      continue;
    }
    // No row was changed, so the voucher is read again just to name the cause: it is gone, or it
    // no longer allows the top-up to be taken back.
    std::string status;
    int64_t balance = 0;
    auto st = q.QueryRow(ctx, "SELECT status, balance FROM vouchers WHERE id = ?", t.voucher_id).Scan(status, balance);
    if (!st) {
      if (Is(st.error(), db::ErrNoRows)) return Fail(Wrap(ErrVoucherNotFound, where));
      return Fail(Wrap(st.error(), where));
    }
    return Fail(Wrap(ErrVoucherIssuedInSaleRedeemed, fmt::format("voucher {} (status {}, balance {}, top-up {})",
                                                                 Quote(t.voucher_id), status, balance, t.amount)));
  }
  return Ok();
}

// Expects the trimmed and range-checked values from AdjustVoucherBalance and a querier inside a
// transaction. The order matters: a repeated id is answered first, because after the first run the
// expected balance no longer fits and a plain retry would be refused as changed. Then come the
// checks on the voucher, the guarded update, the ledger row and the audit row.
Result<VoucherAdjustResult> adjustVoucherBalanceTx(const Context& ctx, db::Querier& q, const VoucherAdjustment& a,
                                                   std::string_view id, std::string_view voucher_id,
                                                   std::string_view reason) {
  const std::string now = a.Now.empty() ? voucherNow() : a.Now;
  const std::string qv = Quote(voucher_id);
  // The adjustment id is the idempotency key on every till.
  {
    std::string row_voucher, row_type, row_reason;
    int64_t row_amount = 0;
    // COALESCE turns a missing reason into an empty string, so it can be read and compared like
    // any other.
    auto st = q.QueryRow(ctx, "SELECT voucher_id, type, amount, COALESCE(reason, '') FROM voucher_transactions WHERE id = ?",
                         id)
                  .Scan(row_voucher, row_type, row_amount, row_reason);
    if (!st && !Is(st.error(), db::ErrNoRows)) {
      return Fail(Wrap(st.error(), fmt::format("adjust voucher {}: idempotency check", qv)));
    }
    if (st) {
      // The id may belong to a row of another voucher or of another kind, such as a top-up; that
      // is a clash and not a retry.
      if (row_voucher != voucher_id || row_type != "adjustment") {
        return Fail(Wrap(ErrVoucherAdjustmentInvalid, fmt::format("adjust voucher {}: id {} already used", qv, Quote(id))));
      }
      // The ledger stores only the difference, so that is what a retry is compared by: a
      // correction from 5000 to 3000 left -2000, and the same id with another difference or
      // another reason is refused.
      if (row_amount != a.NewBalanceMinor - a.ExpectedBalanceMinor || row_reason != reason) {
        return Fail(Wrap(ErrVoucherAdjustmentInvalid,
                         fmt::format("adjust voucher {}: id {} already used for a different correction", qv, Quote(id))));
      }
      auto cur = readVoucher(ctx, q, voucher_id);
      if (!cur) {
        if (Is(cur.error(), db::ErrNoRows)) return Fail(notFound(voucher_id));
        return Fail(Wrap(cur.error(), "adjust voucher " + qv));
      }
      // The answer is rebuilt from the request, on top of the voucher as it is today. If the
      // voucher went from 5000 to 3000 and has since been spent down to 1000, the retry still
      // reports 5000 and 3000, as the first call did.
      VoucherAdjustResult out{*cur, *cur};
      out.Before.BalanceMinor = a.ExpectedBalanceMinor;
      out.Before.Status = statusFor(a.ExpectedBalanceMinor);
      out.After.BalanceMinor = a.NewBalanceMinor;
      out.After.Status = statusFor(a.NewBalanceMinor);
      return out;
    }
  }
  auto before = VoucherRepo().GetVoucherBalance(ctx, q, voucher_id);
  if (!before) return Fail(before.error());
  if (before->Status == kStatusVoid) return Fail(Wrap(ErrVoucherNotActive, fmt::format("voucher {} (status void)", qv)));
  if (before->Purpose != kMultiPurpose) {
    return Fail(Wrap(ErrVoucherNotMultiPurpose, fmt::format("voucher {} (purpose {})", qv, before->Purpose)));
  }
  // The operator decided on the balance they saw. If a redemption came in between, setting the new
  // balance would wipe it out, so the correction is refused.
  if (before->BalanceMinor != a.ExpectedBalanceMinor) {
    return Fail(Wrap(ErrVoucherBalanceChanged,
                     fmt::format("voucher {} (balance {}, expected {})", qv, before->BalanceMinor, a.ExpectedBalanceMinor)));
  }
  // Tested after the repeat check, and it keeps corrections of 0 out of the ledger and the audit
  // log.
  if (a.NewBalanceMinor == before->BalanceMinor) return Fail(Wrap(ErrVoucherAdjustmentNoChange, "voucher " + qv));
  // The conditions checked above are repeated in the WHERE clause, so the write only lands on the
  // voucher as it was read. A new balance above 0 makes a redeemed voucher active again.
  auto r = q.Exec(ctx,
                  "UPDATE vouchers SET balance = ?1, status = CASE WHEN ?1 = 0 THEN 'redeemed' ELSE 'active' END "
                  "WHERE id = ?2 AND balance = ?3 AND status IN ('active', 'redeemed') AND purpose = 'multi_purpose'",
                  a.NewBalanceMinor, voucher_id, before->BalanceMinor);
  if (!r) return Fail(Wrap(r.error(), "adjust voucher " + qv));
  if (r->rows_affected != 1) return Fail(Wrap(ErrVoucherBalanceChanged, "voucher " + qv));
  // Signed: 5000 to 3000 gives -2000. Both values lie between 0 and the allowed maximum, so the
  // subtraction cannot overflow.
  const int64_t delta = a.NewBalanceMinor - before->BalanceMinor;
  const std::string actor(TrimSpace(a.ActorUserID));
  // The adjustment id becomes the id of the ledger row, which is what the repeat check looks up.
  // The sale id stays NULL, so the queries that undo a sale never touch a manual correction.
  if (auto ins = q.Exec(ctx,
                        "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at, "
                        "actor_user_id, reason) VALUES (?, ?, NULL, 'adjustment', ?, ?, ?, ?)",
                        id, voucher_id, delta, now, nullIfEmpty(actor), reason);
      !ins) {
    return Fail(Wrap(ins.error(), fmt::format("adjust voucher {}: record", qv)));
  }
  // The audit row names the actor only when it is a user of this till; the
  // id stays in its data either way.
  std::string known_actor;
  // An unknown actor is no obstacle, as the correction may come from another till. Any other
  // lookup error stops it, so the audit row is not written without a name by accident.
  if (!actor.empty()) {
    auto n = q.QueryRow(ctx, "SELECT id FROM users WHERE id = ?", actor).Get<std::string>();
    if (n) {
      known_actor = *n;
    } else if (!Is(n.error(), db::ErrNoRows)) {
      return Fail(Wrap(n.error(), fmt::format("adjust voucher {}: actor lookup", qv)));
    }
  }
  nlohmann::json data = {{"adjustment_id", std::string(id)}, {"old", before->BalanceMinor},
                         {"new", a.NewBalanceMinor},         {"delta", delta},
                         {"reason", std::string(reason)},     {"actor", a.ActorUserID}};
  // A till id marks a correction that came in from another till; the audit data then says which
  // one.
  if (!a.TillID.empty()) {
    data["via"] = "till-sync";
    data["till"] = a.TillName;
    data["till_id"] = a.TillID;
  }
  // Written through the same querier as the balance, so a failed audit row also keeps the
  // correction from being committed.
  if (auto st = audit::AuditRepo().InsertAudit(
          ctx, q,
          {.ActorID = known_actor, .EntityType = "voucher", .EntityID = voucher_id, .Action = "adjust", .CreatedAt = now},
          data);
      !st) {
    return Fail(Wrap(st.error(), "adjust voucher " + qv));
  }
  // Read back so that the caller gets the stored status, which the update chose, and not one
  // worked out here.
  auto after = VoucherRepo().GetVoucherBalance(ctx, q, voucher_id);
  if (!after) return Fail(after.error());
  return VoucherAdjustResult{*before, *after};
}

}  // namespace

// Adds value to a voucher under a sale. With replayed set, the limit and the void check are
// skipped, and a void voucher gains balance but stays void. Refusals that depend on the voucher
// carry two causes, the general ErrVoucherTopUpRefused and the particular reason.
Result<Voucher> VoucherRepo::TopUpVoucher(const Context& ctx, db::Querier& q, std::string_view voucher_id_in,
                                          std::string_view sale_id, int64_t amount, int64_t max_balance, bool replayed,
                                          std::string_view at) const {
  // The balance and its ledger row are separate writes; without a transaction a failure between
  // them would leave a balance the ledger does not explain.
  if (!q.InTransaction()) return Fail(Error("top up voucher: a transaction is required"));
  const std::string voucher_id(TrimSpace(voucher_id_in));
  const std::string qv = Quote(voucher_id);
  if (voucher_id.empty() || TrimSpace(sale_id).empty() || amount < 1) {
    return Fail(Wrap(ErrVoucherTopUpInvalid, "top up voucher " + qv));
  }
  const std::string now = at.empty() ? voucherNow() : std::string(at);
  auto v = GetVoucherBalance(ctx, q, voucher_id);
  if (!v) {
    if (Is(v.error(), ErrVoucherNotFound)) return Fail(twoCauses("voucher " + qv, ErrVoucherTopUpRefused, ErrVoucherNotFound));
    return Fail(v.error());
  }
  if (v->Status == kStatusVoid && !replayed) {
    return Fail(twoCauses(fmt::format("voucher {} (status void)", qv), ErrVoucherTopUpRefused, ErrVoucherNotActive));
  }
  if (v->Purpose != kMultiPurpose) {
    return Fail(twoCauses(fmt::format("voucher {} (purpose {})", qv, v->Purpose), ErrVoucherTopUpRefused,
                          ErrVoucherNotMultiPurpose));
  }
  // Compared without forming balance + amount, which could overflow.
  if (!replayed && v->BalanceMinor > max_balance - amount) {
    // With a maximum of 10000 and a top-up of 3000, a balance of 7000 is accepted and 7001 ends
    // here.
    return Fail(twoCauses(fmt::format("voucher {} (balance {} + {} > {})", qv, v->BalanceMinor, amount, max_balance),
                          ErrVoucherTopUpRefused, ErrVoucherTopUpOverMax));
  }
  // The normal form repeats the status and limit checks in its WHERE clause, so they hold at the
  // moment of writing and not just at the read above. The replayed form asks only for the voucher
  // and its purpose.
  Result<db::ExecResult> r =
      replayed ? q.Exec(ctx,
                        "UPDATE vouchers SET balance = balance + ?1, "
                        "status = CASE WHEN status = 'void' THEN 'void' ELSE 'active' END "
                        "WHERE id = ?2 AND purpose = 'multi_purpose'",
                        amount, voucher_id)
               : q.Exec(ctx,
                        "UPDATE vouchers SET balance = balance + ?1, status = 'active' "
                        "WHERE id = ?2 AND status IN ('active', 'redeemed') AND purpose = 'multi_purpose' "
                        "AND balance <= ?3 - ?1",
                        amount, voucher_id, max_balance);
  if (!r) return Fail(Wrap(r.error(), "top up voucher " + qv));
  if (r->rows_affected != 1) return Fail(twoCauses("voucher " + qv, ErrVoucherTopUpRefused, ErrVoucherNotActive));
  // A new id at each call means that nothing in this method recognises a repeat: calling it twice
  // adds the amount twice.
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  // reverseTopUpsInSale finds this row by its sale id and the type 'top_up'; change either and
  // voiding the sale would no longer take the amount back.
  VoucherTransaction t{.ID = *id, .VoucherID = voucher_id, .SaleID = std::string(sale_id), .Type = "top_up",
                       .AmountMinor = amount, .CreatedAt = now};
  if (auto st = RecordVoucherTransaction(ctx, q, t); !st) return Fail(st.error());
  return GetVoucherBalance(ctx, q, voucher_id);
}

// EXISTS gives one row holding 0 or 1, so a sale without vouchers is false and not an error.
// Voiding adds rows and deletes none, so the answer stays true for a voided sale.
Result<bool> VoucherRepo::SaleHasVoucherIssueOrTopUp(const Context& ctx, db::Querier& q,
                                                     std::string_view sale_id) const {
  auto n = q.QueryRow(ctx,
                      "SELECT EXISTS (SELECT 1 FROM voucher_transactions WHERE sale_id = ? "
                      "AND type IN ('issue', 'top_up'))",
                      sale_id)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "sale voucher issue/top-up check"));
  return *n != 0;
}

// Top-ups are reversed before the issued vouchers are voided, and that order is needed: a voucher
// issued at 5000 and topped up by 2000 in the same sale holds 7000, and only after the reversal
// does it equal its original amount, as the void below demands. An error can leave some vouchers
// changed, so the caller's transaction has to cover the whole call.
Status VoucherRepo::VoidVouchersIssuedInSale(const Context& ctx, db::Querier& q, std::string_view sale_id) const {
  if (auto st = reverseTopUpsInSale(ctx, q, sale_id); !st) return st;
  struct issued {
    std::string tx, voucher;
  };
  std::vector<issued> issues;
  {
    auto r = q.Query(ctx,
                     "SELECT id, voucher_id FROM voucher_transactions WHERE sale_id = ? AND type = 'issue' "
                     "ORDER BY voucher_id, rowid",
                     sale_id);
    if (!r) return Fail(Wrap(r.error(), "void vouchers for sale"));
    while (r->Next()) {
      issued i;
      if (auto st = r->Scan(i.tx, i.voucher); !st) return Fail(Wrap(st.error(), "void vouchers for sale: scan"));
      // The rows are sorted by voucher, so repeats are neighbours and comparing with the last one
      // kept is enough. The first issue row gives the void entry its id.
      if (!issues.empty() && issues.back().voucher == i.voucher) continue;
      issues.push_back(std::move(i));
    }
    if (auto st = r->Err(); !st) return Fail(Wrap(st.error(), "void vouchers for sale"));
  }
  const std::string now = voucherNow();
  for (const auto& [tx, id] : issues) {
    const std::string where = "void voucher " + Quote(id);
    int64_t value = 0;
    // Only a voucher with its full value can be voided. RETURNING reports the row after the
    // update, when the balance is already 0, so the original amount is what tells how much was
    // taken off.
    auto held = q.QueryRow(ctx,
                           "UPDATE vouchers SET status = 'void', balance = 0 "
                           "WHERE id = ? AND status = 'active' AND balance = original_amount RETURNING original_amount",
                           id)
                    .Scan(value);
    if (held) {
      // The ledger takes off what the voucher held, under the sale, once:
      // it sums to the balance of 0 the void leaves.
      if (auto ins = q.Exec(ctx,
                            "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at) "
                            "VALUES (?, ?, ?, 'adjustment', ?, ?) ON CONFLICT (id) DO NOTHING",
                            std::string(kIssueVoidPrefix) + tx, id, sale_id, -value, now);
          !ins) {
        return Fail(Wrap(ins.error(), where + ": record"));
      }
      continue;
    }
    // No row means that the voucher did not meet the conditions, and the status below decides what
    // that means. Any other error is a real failure.
    if (!Is(held.error(), db::ErrNoRows)) return Fail(Wrap(held.error(), where));
    std::string status;
    auto st = q.QueryRow(ctx, "SELECT status FROM vouchers WHERE id = ?", id).Scan(status);
    if (!st) {
      if (Is(st.error(), db::ErrNoRows)) return Fail(Wrap(ErrVoucherNotFound, where));
      return Fail(Wrap(st.error(), where));
    }
    if (status == kStatusVoid) continue;  // an earlier void of this sale did it
    // What is left has been used or corrected: an active voucher whose balance differs from its
    // original amount, or one fully redeemed. The whole void is refused.
    return Fail(Wrap(ErrVoucherIssuedInSaleRedeemed, fmt::format("voucher {} (status {})", Quote(id), status)));
  }
  return Ok();
}

// Puts back on the voucher what a sale took from it, and returns the amount actually given back.
// The result is 0, without an error, when an earlier call did it or when there is nothing to
// return.
Result<int64_t> VoucherRepo::GiveBackRedemption(const Context& ctx, db::Querier& q, std::string_view voucher_id,
                                                std::string_view sale_id, std::string_view at) const {
  if (!q.InTransaction()) return Fail(Error("give back voucher redemption: a transaction is required"));
  const std::string where = fmt::format("give back voucher {} of sale {}", Quote(voucher_id), sale_id);
  auto row = voucherRedemptionRow(ctx, q, voucher_id, sale_id);
  if (!row) return Fail(Wrap(row.error(), where));
  if (!row->found) return Fail(Wrap(ErrVoucherNotFound, where + ": no redemption"));
  // Derived from the redemption's own ledger id, so a redemption can be given back once and a
  // second call finds this row.
  const std::string back_id = std::string(kRedemptionVoidPrefix) + row->id;
  auto done = ledgerRowExists(ctx, q, back_id);
  if (!done) return Fail(Wrap(done.error(), where + ": idempotency check"));
  if (*done) return int64_t{0};
  // What the voucher gave: a sale another till took whole may have found it
  // holding less, and its shortfall was never taken off the voucher.
  int64_t short_minor = 0;
  // SUM over no rows is NULL, which COALESCE turns into 0: the usual case of a redemption without
  // a shortfall.
  if (auto st = q.QueryRow(ctx, "SELECT COALESCE(SUM(amount), 0) FROM voucher_transactions WHERE id = ?",
                           VoucherShortfallID(voucher_id, sale_id))
                    .Scan(short_minor);
      !st) {
    return Fail(Wrap(st.error(), where + ": shortfall"));
  }
  // A redemption of 5000 with a shortfall of 2000 took only 3000 off the voucher, so 3000 goes
  // back. Returning the full 5000 would create value.
  const int64_t back = row->amount - short_minor;
  if (back <= 0) return int64_t{0};
  // A voucher voided meanwhile took its value with it: nothing goes back to it.
  auto r = q.Exec(ctx,
                  "UPDATE vouchers SET balance = balance + ?1, status = 'active' "
                  "WHERE id = ?2 AND status IN ('active', 'redeemed') AND purpose = 'multi_purpose'",
                  back, voucher_id);
  if (!r) return Fail(Wrap(r.error(), where));
  // Refused before the ledger row is written, so a later attempt is not mistaken for one already
  // done.
  if (r->rows_affected != 1) return Fail(Wrap(ErrVoucherNotActive, where));
  if (auto ins = q.Exec(ctx,
                        "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at) "
                        "VALUES (?, ?, ?, 'adjustment', ?, ?)",
                        back_id, voucher_id, sale_id, back, at.empty() ? voucherNow() : std::string(at));
      !ins) {
    return Fail(Wrap(ins.error(), where + ": record"));
  }
  return back;
}

// Checks the request without touching the database, then does the work in a transaction. The
// trimmed id, voucher and reason are passed on separately, so the values compared on a retry are
// the trimmed ones that were stored.
Result<VoucherAdjustResult> VoucherRepo::AdjustVoucherBalance(const Context& ctx, db::Querier& q,
                                                              const VoucherAdjustment& a) const {
  const std::string id(TrimSpace(a.ID));
  const std::string voucher_id(TrimSpace(a.VoucherID));
  const std::string reason(TrimSpace(a.Reason));
  if (id.empty() || voucher_id.empty()) {
    return Fail(Wrap(ErrVoucherAdjustmentInvalid, "adjust voucher: adjustment id and voucher id are required"));
  }
  // Both ends are allowed: 0 empties the voucher, and the maximum itself still passes.
  if (a.NewBalanceMinor < 0 || a.NewBalanceMinor > kMaxAdjustedBalanceMinor) {
    return Fail(Wrap(ErrVoucherAdjustmentInvalid,
                     fmt::format("adjust voucher {}: new balance {} out of range", Quote(voucher_id), a.NewBalanceMinor)));
  }
  // The balance the operator saw was a balance: the change from it is
  // worked out in 64 bits.
  if (a.ExpectedBalanceMinor < 0 || a.ExpectedBalanceMinor > kMaxAdjustedBalanceMinor) {
    return Fail(Wrap(ErrVoucherAdjustmentInvalid, fmt::format("adjust voucher {}: expected balance {} out of range",
                                                              Quote(voucher_id), a.ExpectedBalanceMinor)));
  }
  // Counts characters and not bytes, so accented letters do not use up the limit faster. The
  // reason is already trimmed: one made of spaces counts 0 and is refused, 200 characters pass and
  // 201 do not.
  size_t chars = RuneCount(reason);
  if (chars == 0 || chars > 200) {
    return Fail(Wrap(ErrVoucherAdjustmentReason,
                     fmt::format("adjust voucher {}: reason of {} characters", Quote(voucher_id), chars)));
  }
  auto scope = db::TxScope::Begin(ctx, q);
  if (!scope) return Fail(Wrap(scope.error(), "adjust voucher: begin"));
  auto out = adjustVoucherBalanceTx(ctx, *scope, a, id, voucher_id, reason);
  if (!out) return Fail(out.error());
  // Commits only a transaction that this call began. Inside a caller's transaction the correction
  // waits for the caller's own commit.
  if (scope->Own()) {
    if (auto st = scope->Commit(); !st) return Fail(Wrap(st.error(), "adjust voucher: commit"));
  }
  return out;
}

// Copies a correction decided on the main till into this till's books. It sets the balance
// outright instead of adding a difference, so the copy ends up right even if it had drifted. If
// the main till says 3000 and this copy holds 4500, the balance becomes 3000 and the ledger here
// gets -1500, whatever the main till's own entry says.
Status VoucherRepo::MirrorVoucherAdjustment(const Context& ctx, db::Querier& q, std::string_view voucher_id_in,
                                            std::string_view adjustment_id_in, int64_t new_balance,
                                            std::string_view reason, std::string_view actor,
                                            std::string_view at) const {
  if (!q.InTransaction()) return Fail(Error("mirror voucher adjustment: a transaction is required"));
  const std::string voucher_id(TrimSpace(voucher_id_in));
  const std::string adjustment_id(TrimSpace(adjustment_id_in));
  if (voucher_id.empty() || adjustment_id.empty()) {
    return Fail(Wrap(ErrVoucherAdjustmentInvalid,
                     "mirror voucher adjustment: adjustment id and voucher id are required"));
  }
  const std::string now = at.empty() ? voucherNow() : std::string(at);
  const std::string where = "mirror voucher adjustment " + Quote(adjustment_id);
  auto done = ledgerRowExists(ctx, q, adjustment_id);
  if (!done) return Fail(Wrap(done.error(), where + ": idempotency check"));
  // The adjustment id is the same on both tills. Returning before the update keeps a late repeat
  // from overwriting a balance that has changed since.
  if (*done) return Ok();
  int64_t local = 0;
  // Read before the update, because the ledger entry needs the old balance of this copy.
  auto st = q.QueryRow(ctx, "SELECT balance FROM vouchers WHERE id = ?", voucher_id).Scan(local);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(notFound(voucher_id));
    return Fail(Wrap(st.error(), where));
  }
  // The main till's decision stands, whatever this copy's status and purpose.
  if (auto r = q.Exec(ctx, "UPDATE vouchers SET balance = ?1, status = CASE WHEN ?1 = 0 THEN 'redeemed' ELSE 'active' END "
                           "WHERE id = ?2",
                      new_balance, voucher_id);
      !r) {
    return Fail(Wrap(r.error(), where));
  }
  // Tested after the update and not before it, since the status may have to change even when the
  // balance already agrees. A difference of 0 gets no ledger row.
  if (new_balance == local) return Ok();
  const std::string trimmed_actor(TrimSpace(actor));
  // As with a correction made here, the sale id is NULL, which keeps the row out of anything done
  // per sale.
  if (auto r = q.Exec(ctx,
                      "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at, "
                      "actor_user_id, reason) VALUES (?, ?, NULL, 'adjustment', ?, ?, ?, ?)",
                      adjustment_id, voucher_id, new_balance - local, now, nullIfEmpty(trimmed_actor),
                      std::string(TrimSpace(reason)));
      !r) {
    return Fail(Wrap(r.error(), where + ": record"));
  }
  return Ok();
}

}  // namespace cv::vouchers
