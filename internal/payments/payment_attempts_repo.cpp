/*
 * Keeps the payment_attempts table and moves each row from pending to its outcome through
 * statements that check the stored state. Begin inserts or restarts a row in one transaction, Mark
 * records how it ended, and at a start MarkPendingUnknownAtBoot turns leftover pending rows to
 * unknown, which Mark can still settle. Writes that change a state also copy the current number
 * out of till_runs, so RaiseRun has to come before a start's other writes, or they would count as
 * the previous run's. The reads share one column list and one scan function, and the order of the
 * two has to agree.
 */
#include "internal/payments/payment_attempts_repo.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"

namespace cv::payments {

const Error ErrAttemptInvalid("payment attempt is invalid");
const Error ErrAttemptKeyElsewhere("payment attempt key belongs to a different payment");
const Error ErrAttemptAlreadySettled("payment attempt is already settled");
const Error ErrAttemptNotFound("payment attempt not found");

namespace {

using namespace std::chrono_literals;

// Counted from updated_at, not from creation: an attempt begun on day 0 and approved on day 89
// stays until day 179.
constexpr auto kSettledKept = std::chrono::hours(24 * 90);
constexpr auto kAttentionGrace = 60s;
// Bounds the rows read by listed and by ListNeedingAttention. OpenRefundsOfSale has no such bound.
constexpr int kAttentionRows = 500;

// Every target a Mark may move to is reached from the two open states.
constexpr std::array<std::string_view, 5> kTargets = {kAttemptApproved, kAttemptDeclined, kAttemptCancelled,
                                                      kAttemptUnknown, kAttemptResolvedNotCharged};

// "pending" is not among the targets, so Mark can never reopen an attempt; a row becomes pending
// only through Begin.
bool isTarget(std::string_view state) {
  for (auto t : kTargets) {
    if (t == state) return true;
  }
  return false;
}

// scanAttempt reads these by position, so a column added, dropped or moved here needs the same
// change there. The run column is left out: it is used in conditions and never reaches a
// PaymentAttempt.
constexpr std::string_view kColumns =
    "idempotency_key, provider, amount_minor, currency, state, pi_id, card_brand, last4, reason, tender_ref, "
    "created_at, updated_at, deadline_at, kind, method, plugin_id, sale_id, detail";

// A time that does not parse becomes the zero time instead of failing the read, so one bad text
// does not hide the rest of the row.
Time parsedOrZero(std::string_view text) {
  auto p = ParseRFC3339(text);
  return p ? p->time : Time{};
}

// Expects rows to stand on a row already, after a Next that answered true. The three times are
// stored as text, so they pass through strings before they are parsed.
Status scanAttempt(db::Rows& rows, PaymentAttempt& a) {
  std::string created, updated, deadline;
  if (auto st = rows.Scan(a.Key, a.Provider, a.AmountMinor, a.Currency, a.State, a.PIID, a.CardBrand, a.Last4,
                          a.Reason, a.TenderRef, created, updated, deadline, a.Kind, a.Method, a.PluginID, a.SaleID,
                          a.Detail);
      !st) {
    return st;
  }
  a.CreatedAt = parsedOrZero(created);
  a.UpdatedAt = parsedOrZero(updated);
  a.Deadline = parsedOrZero(deadline);
  return Ok();
}

// Has three outcomes: an error when the read failed, an empty optional when no row has the key,
// and otherwise the attempt. Errors come back unwrapped, so that each caller can name its own
// step.
Result<std::optional<PaymentAttempt>> readAttempt(const Context& ctx, db::Querier& q, std::string_view key) {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM payment_attempts WHERE idempotency_key = ?", kColumns), key);
  if (!rows) return Fail(rows.error());
  if (!rows->Next()) {
    // Next answers false both at the end of the rows and after a failure. Without this check a
    // failed read would pass for an absent key, and Begin would go on to insert.
    if (auto st = rows->Err(); !st) return Fail(st.error());
    return std::optional<PaymentAttempt>();
  }
  PaymentAttempt a;
  if (auto st = scanAttempt(*rows, a); !st) return Fail(st.error());
  return std::optional<PaymentAttempt>(std::move(a));
}

bool validKind(std::string_view k) {
  return k == kKindTap || k == kKindCard || k == kKindRefund || k == kKindReversal;
}

// Accepts exactly three lower-case ASCII letters: "gbp" passes, while "GBP" and "g1p" do not.
// Callers have to lower the case first, as Begin does.
bool validCurrency(std::string_view c) {
  if (c.size() != 3) return false;
  for (char ch : c) {
    if (ch < 'a' || ch > 'z') return false;
  }
  return true;
}

// Shared by Begin and PruneSettled, and answers how many rows went. With now at 1 June the cutoff
// is 3 March; a row updated exactly at the cutoff stays, since the comparison is strict. Pending
// and unknown rows stay whatever their age.
Result<int64_t> prune(const Context& ctx, db::Querier& q, Time now) {
  // The settled states by name (the table's CHECK allows no others), so the
  // index on state and time reads only what goes, not every attempt kept.
  auto r = q.Exec(ctx,
                  "DELETE FROM payment_attempts WHERE state IN ('approved', 'declined', 'cancelled', "
                  "'resolved_not_charged') AND updated_at < ?",
                  ts(now - kSettledKept));
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

}  // namespace

std::string ts(Time t) { return FormatRFC3339Nano(t, 0); }

// The grace is inclusive: a pending attempt due at 12:00:00 is left alone at 12:00:59 and needs
// attention from 12:01:00. An unknown one needs it at once, whatever its deadline.
bool PaymentAttempt::NeedsAttention(Time now) const {
  if (State == kAttemptUnknown) return true;
  if (State == kAttemptPending) return Deadline + kAttentionGrace <= now;
  return false;
}

// Reads the key first and then takes one of three ways: insert a new row, answer or refuse the
// stored one, or set it back to pending. A return before Commit leaves the transaction
// uncommitted, so a failure in a later step also undoes the insert or restart.
Result<PaymentAttempt> PaymentAttemptRepo::Begin(const Context& ctx, db::Querier& q, PaymentAttempt a) const {
  // Lowered before the checks, because validCurrency refuses capitals, and before the comparison
  // with the stored row, so that "GBP" and "gbp" are the same payment.
  a.Currency = ToLowerASCII(a.Currency);
  if (a.Key.empty() || a.Provider.empty() || a.AmountMinor <= 0 || !validCurrency(a.Currency) || !validKind(a.Kind)) {
    return Fail(ErrAttemptInvalid);
  }
  // One reading of the clock serves created_at, updated_at, the default deadline and the prune
  // cutoff, so a new row's two times are equal.
  Time now = clock::Now();
  if (a.Deadline == Time{}) a.Deadline = now;
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin payment attempt"));
  auto have = readAttempt(ctx, *tx, a.Key);
  if (!have) return Fail(Wrap(have.error(), "read payment attempt"));
  if (!*have) {
    auto ins = tx->Exec(ctx,
                        "INSERT INTO payment_attempts (idempotency_key, provider, amount_minor, currency, state, "
                        "tender_ref, created_at, updated_at, deadline_at, kind, method, plugin_id, sale_id, detail, "
                        "run) VALUES (?, ?, ?, ?, 'pending', ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                        "(SELECT n FROM till_runs WHERE id = 1))",
                        a.Key, a.Provider, a.AmountMinor, a.Currency, a.TenderRef, ts(now), ts(now), ts(a.Deadline),
                        a.Kind, a.Method, a.PluginID, a.SaleID, a.Detail);
    if (!ins) return Fail(Wrap(ins.error(), "insert payment attempt"));
  } else {
    const PaymentAttempt& old = **have;
    // Compared before the state is looked at, so a key reused for another amount is refused even
    // where the old attempt was declined and could be restarted. Tender, deadline and detail may
    // differ, since a retry can bring new ones.
    if (old.Provider != a.Provider || old.AmountMinor != a.AmountMinor || ToLowerASCII(old.Currency) != a.Currency ||
        old.Kind != a.Kind) {
      return Fail(ErrAttemptKeyElsewhere);
    }
    // An open attempt is the same payment still under way: no write, no prune.
    if (old.State == kAttemptPending || old.State == kAttemptUnknown) return old;
    // An approved attempt has taken the money, so restarting it could charge the customer twice
    // under one key.
    if (old.State == kAttemptApproved) return Fail(ErrAttemptAlreadySettled);
    // Clears the facts of the earlier try, so that its card or reason is not taken for the new
    // one's. created_at stays, which keeps the attempt's place in the lists that are ordered by
    // it.
    auto up = tx->Exec(ctx,
                       "UPDATE payment_attempts SET state = 'pending', pi_id = '', card_brand = '', last4 = '', "
                       "reason = '', tender_ref = ?, deadline_at = ?, updated_at = ?, detail = ?, "
                       "run = (SELECT n FROM till_runs WHERE id = 1) WHERE idempotency_key = ?",
                       a.TenderRef, ts(a.Deadline), ts(now), a.Detail, a.Key);
    if (!up) return Fail(Wrap(up.error(), "restart payment attempt"));
  }
  // Has to follow the restart. A declined row older than 90 days is pending with a fresh
  // updated_at by now and survives; pruned earlier, it would be gone before the UPDATE, which
  // would then change nothing.
  if (auto pr = prune(ctx, *tx, now); !pr) return Fail(Wrap(pr.error(), "prune payment attempts"));
  // Read back inside the transaction, so that the answer carries what the database holds,
  // including the created_at a restart kept.
  auto row = readAttempt(ctx, *tx, a.Key);
  if (!row) return Fail(Wrap(row.error(), "read payment attempt"));
  if (!*row) return Fail(Wrap(db::ErrNoRows, "read payment attempt"));
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "commit payment attempt"));
  return std::move(**row);
}

Result<std::optional<PaymentAttempt>> PaymentAttemptRepo::Get(const Context& ctx, db::Querier& q,
                                                              std::string_view key) const {
  auto a = readAttempt(ctx, q, key);
  if (!a) return Fail(Wrap(a.error(), "get payment attempt"));
  return a;
}

// Each fact is bound twice, once for the test and once as the value. With "pi_9" stored, an empty
// PIID leaves "pi_9" in place, so Mark can replace a fact but not clear it; a restart in Begin
// clears them.
Status PaymentAttemptRepo::Mark(const Context& ctx, db::Querier& q, std::string_view key, std::string_view state,
                                const AttemptUpdate& update) const {
  if (!isTarget(state)) return Fail(ErrAttemptInvalid);
  // The one guard against two settlers: the update moves only an open attempt.
  auto r = q.Exec(ctx,
                  "UPDATE payment_attempts SET state = ?, pi_id = CASE WHEN ? <> '' THEN ? ELSE pi_id END, "
                  "card_brand = CASE WHEN ? <> '' THEN ? ELSE card_brand END, "
                  "last4 = CASE WHEN ? <> '' THEN ? ELSE last4 END, "
                  "reason = CASE WHEN ? <> '' THEN ? ELSE reason END, updated_at = ?, "
                  "run = (SELECT n FROM till_runs WHERE id = 1) WHERE idempotency_key = ? AND state IN (?, ?)",
                  state, update.PIID, update.PIID, update.CardBrand, update.CardBrand, update.Last4, update.Last4,
                  update.Reason, update.Reason, ts(clock::Now()), key, kAttemptPending, kAttemptUnknown);
  if (!r) return Fail(Wrap(r.error(), "mark payment attempt"));
  if (r->rows_affected == 1) return Ok();
  // No row changed, which means either that the key is absent or that its attempt is no longer
  // open. This second read tells the two apart for the caller.
  auto have = Get(ctx, q, key);
  if (!have) return Fail(have.error());
  return Fail(*have ? ErrAttemptAlreadySettled : ErrAttemptNotFound);
}

Result<int64_t> PaymentAttemptRepo::PruneSettled(const Context& ctx, db::Querier& q, Time now) const {
  auto n = prune(ctx, q, now);
  if (!n) return Fail(Wrap(n.error(), "prune payment attempts"));
  return n;
}

// Given run 2, a pending row last written in run 1 changes and one written in run 2 stays. The
// reason is overwritten while the card facts remain. LeftPending for the same run has to be read
// before this, because afterwards those rows are no longer pending.
Result<int64_t> PaymentAttemptRepo::MarkPendingUnknownAtBoot(const Context& ctx, db::Querier& q, Time now,
                                                             int64_t run) const {
  auto r = q.Exec(ctx,
                  "UPDATE payment_attempts SET state = 'unknown', reason = 'till_restarted', updated_at = ?1, "
                  "run = (SELECT n FROM till_runs WHERE id = 1) WHERE state = 'pending' AND (?2 = 0 OR run < ?2)",
                  ts(now), run);
  if (!r) return Fail(Wrap(r.error(), "mark pending payment attempts unknown"));
  return r->rows_affected;
}

// Raises and reads the number in one statement, so two callers cannot be given the same one.
Result<int64_t> PaymentAttemptRepo::RaiseRun(const Context& ctx, db::Querier& q) const {
  auto n = q.QueryRow(ctx, "UPDATE till_runs SET n = n + 1 WHERE id = 1 RETURNING n").Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "number this run of the till"));
  return n;
}

Result<int64_t> PaymentAttemptRepo::LastRun(const Context& ctx, db::Querier& q) const {
  auto n = q.QueryRow(ctx, "SELECT n FROM till_runs WHERE id = 1").Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "read the till's run number"));
  return n;
}

namespace {

// The where text goes into the statement as it is, so it has to be constant SQL; the varying value
// is bound instead. The table is aliased as a, which kChargedWithoutSale needs to refer to the
// outer row. The what text names the step in a query error.
Result<std::vector<PaymentAttempt>> listed(const Context& ctx, db::Querier& q, std::string_view where,
                                           int64_t before_run, std::string_view what) {
  auto rows = q.Query(ctx,
                      fmt::format("SELECT {} FROM payment_attempts a WHERE {} AND run < ? "
                                  "ORDER BY created_at, idempotency_key LIMIT {}",
                                  kColumns, where, kAttentionRows),
                      before_run);
  if (!rows) return Fail(Wrap(rows.error(), what));
  std::vector<PaymentAttempt> out;
  while (rows->Next()) {
    PaymentAttempt a;
    if (auto st = scanAttempt(*rows, a); !st) return Fail(Wrap(st.error(), "scan payment attempt"));
    out.push_back(std::move(a));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), what));
  return out;
}

}  // namespace

Result<std::vector<PaymentAttempt>> PaymentAttemptRepo::ListOpen(const Context& ctx, db::Querier& q) const {
  // Every run comes before the last there can be: no bound on when it was left.
  return listed(ctx, q, "state IN ('pending', 'unknown')", std::numeric_limits<int64_t>::max(),
                "list open payment attempts");
}

Result<std::vector<PaymentAttempt>> PaymentAttemptRepo::LeftPending(const Context& ctx, db::Querier& q,
                                                                    int64_t run) const {
  return listed(ctx, q, "state = 'pending'", run, "list payment attempts left pending");
}

// The partial index idx_payment_attempts_charged holds exactly these rows.
constexpr std::string_view kChargedWithoutSale =
    "state = 'approved' AND reason = 'charged' AND sale_id = '' AND kind IN ('card', 'tap') "
    "AND NOT EXISTS (SELECT 1 FROM payment_attempts r WHERE r.idempotency_key = 'reversal:' || "
    "a.idempotency_key)";

// The attempt "k1" drops out once a row "reversal:k1" exists, whatever state that row is in. The
// run compared is that of the last state change: a leg begun in run 1 but approved in run 2 is not
// listed for run 2.
Result<std::vector<PaymentAttempt>> PaymentAttemptRepo::ChargedWithoutSale(const Context& ctx, db::Querier& q,
                                                                           int64_t run) const {
  return listed(ctx, q, kChargedWithoutSale, run, "list card payments charged without a sale");
}

Result<std::vector<PaymentAttempt>> PaymentAttemptRepo::ListChargedWithoutSale(const Context& ctx,
                                                                               db::Querier& q) const {
  // Every run comes before the last there can be: no bound on when it was charged.
  return listed(ctx, q, kChargedWithoutSale, std::numeric_limits<int64_t>::max(),
                "list card payments charged without a sale");
}

// A key that is absent, or whose row already names a sale, changes nothing and is still Ok, so a
// repeat keeps the first sale. Refunds are left out because their sale_id already names the sale
// they pay back. A failure midway leaves the earlier keys written unless the caller's transaction
// undoes them.
Status PaymentAttemptRepo::NoteSold(const Context& ctx, db::Querier& q, const std::vector<std::string>& keys,
                                    std::string_view sale_id) const {
  for (const auto& key : keys) {
    auto r = q.Exec(ctx,
                    "UPDATE payment_attempts SET sale_id = ? WHERE idempotency_key = ? AND kind IN ('card', 'tap') "
                    "AND sale_id = ''",
                    sale_id, key);
    if (!r) return Fail(Wrap(r.error(), "note the sale of a card payment"));
  }
  return Ok();
}

Result<std::vector<PaymentAttempt>> PaymentAttemptRepo::ListNeedingAttention(const Context& ctx, db::Querier& q,
                                                                             Time now, std::string_view provider,
                                                                             int limit) const {
  if (limit < 1 || limit > kAttentionRows) limit = kAttentionRows;
  // The provider is bound twice, first to test for empty and then to match. The deadline is judged
  // afterwards by NeedsAttention, so pending rows not yet due are read here and dropped in the
  // loop.
  auto rows = q.Query(ctx,
                      fmt::format("SELECT {} FROM payment_attempts WHERE state IN ('pending', 'unknown') "
                                  "AND (? = '' OR (provider = ? AND kind = 'tap')) "
                                  "ORDER BY created_at, idempotency_key LIMIT {}",
                                  kColumns, kAttentionRows),
                      provider, provider);
  if (!rows) return Fail(Wrap(rows.error(), "list payment attempts needing attention"));
  std::vector<PaymentAttempt> out;
  while (rows->Next()) {
    PaymentAttempt a;
    if (auto st = scanAttempt(*rows, a); !st) return Fail(Wrap(st.error(), "scan payment attempt"));
    if (static_cast<int>(out.size()) < limit && a.NeedsAttention(now)) out.push_back(std::move(a));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list payment attempts needing attention"));
  return out;
}

Result<std::vector<PaymentAttempt>> PaymentAttemptRepo::OpenRefundsOfSale(const Context& ctx, db::Querier& q,
                                                                          std::string_view sale_id) const {
  std::vector<PaymentAttempt> out;
  // An empty id stands for an attempt without a sale, so the answer is an empty list and no query
  // runs.
  if (sale_id.empty()) return out;
  auto rows = q.Query(ctx,
                      // "sale_id <> ''" lets the sale's own (partial) index
                      // answer, not every open attempt of the till.
                      fmt::format("SELECT {} FROM payment_attempts WHERE sale_id = ? AND sale_id <> '' AND state IN "
                                  "('pending', 'unknown') AND kind = 'refund' ORDER BY created_at, idempotency_key",
                                  kColumns),
                      sale_id);
  if (!rows) return Fail(Wrap(rows.error(), "list open refunds of sale"));
  while (rows->Next()) {
    PaymentAttempt a;
    if (auto st = scanAttempt(*rows, a); !st) return Fail(Wrap(st.error(), "scan payment attempt"));
    out.push_back(std::move(a));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list open refunds of sale"));
  return out;
}

}  // namespace cv::payments
