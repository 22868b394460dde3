// The main till's vouchers and ledger on the tills that follow it, and the
// ledger a promoted till takes over from them.
#include "internal/vouchers/voucher_copy.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/vouchers/voucher_internal.h"
#include "internal/vouchers/voucher_json.h"

namespace cv::vouchers {

namespace {

using nlohmann::json;

// Copies vouchers and their ledger from one database to another, and merges the copied ledger into
// the local one when asked. A copy is read, written out as JSON, parsed on the other side and
// applied: vouchers are inserted or updated in place, while the ledger rows wait in
// voucher_ledger_copy, apart from the till's own voucher_transactions. AdoptVoucherLedgerCopy
// later adds the rows missing there, derives balances again and empties the waiting table.
// Applying and adopting write in several steps, so both refuse to run outside a transaction.
constexpr std::string_view kLedgerColumns =
    "id, voucher_id, COALESCE(sale_id, ''), type, amount, created_at, COALESCE(actor_user_id, ''), "
    "COALESCE(reason, '')";

// The arguments follow the order of kLedgerColumns, so the two change together. A NULL sale, actor
// or reason arrives as an empty string; nullIfEmpty turns it back into NULL when the row is
// written.
Status scanLedgerRow(db::Rows& rows, VoucherTransaction& t) {
  return rows.Scan(t.ID, t.VoucherID, t.SaleID, t.Type, t.AmountMinor, t.CreatedAt, t.ActorUserID, t.Reason);
}

// Inserts the voucher, or brings the stored one to it; the number of rows changed.
Result<int64_t> upsertVoucher(const Context& ctx, db::Querier& q, const Voucher& v) {
  if (v.ID.empty()) return Fail(Error("copy voucher: id is required"));
  const std::string purpose = v.Purpose.empty() ? std::string(kMultiPurpose) : v.Purpose;
  const std::string type = v.VoucherType.empty() ? std::string(kMultiPurpose) : v.VoucherType;
  const std::string status = v.Status.empty() ? std::string(kStatusActive) : v.Status;
  // A row that already matches is not updated and counts 0. IS NOT also compares NULLs, so a
  // missing holder label on both sides is no difference, while NULL against a name is one.
  auto r = q.Exec(ctx,
                  "INSERT INTO vouchers (id, holder_label, original_amount, balance, currency, voucher_type, purpose, "
                  "issue_vat_rate_bp, status, issued_sale_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                  "?10, ?11) ON CONFLICT (id) DO UPDATE SET holder_label = excluded.holder_label, "
                  "original_amount = excluded.original_amount, balance = excluded.balance, "
                  "currency = excluded.currency, voucher_type = excluded.voucher_type, purpose = excluded.purpose, "
                  "issue_vat_rate_bp = excluded.issue_vat_rate_bp, status = excluded.status, "
                  "issued_sale_id = excluded.issued_sale_id, created_at = excluded.created_at "
                  "WHERE vouchers.holder_label IS NOT excluded.holder_label "
                  "OR vouchers.original_amount IS NOT excluded.original_amount "
                  "OR vouchers.balance IS NOT excluded.balance OR vouchers.currency IS NOT excluded.currency "
                  "OR vouchers.voucher_type IS NOT excluded.voucher_type OR vouchers.purpose IS NOT excluded.purpose "
                  "OR vouchers.issue_vat_rate_bp IS NOT excluded.issue_vat_rate_bp "
                  "OR vouchers.status IS NOT excluded.status OR vouchers.issued_sale_id IS NOT excluded.issued_sale_id "
                  "OR vouchers.created_at IS NOT excluded.created_at",
                  v.ID, nullIfEmpty(v.HolderLabel), v.OriginalAmountMinor, v.BalanceMinor, v.Currency, type, purpose,
                  v.IssueVATRateBP, status, nullIfEmpty(v.IssuedSaleID), v.CreatedAt);
  if (!r) return Fail(Wrap(r.error(), "copy voucher " + Quote(v.ID)));
  return r->rows_affected;
}

std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives nothing for a missing key, a string or a fraction, which lets callers tell an absent
// amount from a real 0.
std::optional<int64_t> intOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // Numbers above INT64_MAX, such as 9223372036854775808, are held as unsigned and would turn
  // negative in the conversion below.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

// Vouchers and ledger are read by two statements, so it takes a transaction from the caller to
// make them describe the same moment.
Result<VoucherCopy> ReadVoucherCopy(const Context& ctx, db::Querier& q) {
  VoucherCopy out;
  {
    auto rows = q.Query(ctx, fmt::format("SELECT {} FROM vouchers v ORDER BY v.id", kVoucherColumns));
    if (!rows) return Fail(Wrap(rows.error(), "read voucher copy"));
    while (rows->Next()) {
      Voucher v;
      if (auto st = scanVoucher(*rows, v); !st) return Fail(Wrap(st.error(), "read voucher copy: scan"));
      out.Vouchers.push_back(std::move(v));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "read voucher copy"));
  }
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM voucher_transactions ORDER BY rowid", kLedgerColumns));
  if (!rows) return Fail(Wrap(rows.error(), "read voucher ledger copy"));
  while (rows->Next()) {
    VoucherTransaction t;
    if (auto st = scanLedgerRow(*rows, t); !st) return Fail(Wrap(st.error(), "read voucher ledger copy: scan"));
    out.Ledger.push_back(std::move(t));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "read voucher ledger copy"));
  return out;
}

// Object keys come out sorted and the lists keep their order, so equal copies give equal text and
// with it equal fingerprints. Bytes that are not valid UTF-8 are replaced, because dump would
// otherwise throw.
std::string VoucherCopyJSON(const VoucherCopy& c) {
  json vouchers = json::array(), ledger = json::array();
  for (const auto& v : c.Vouchers) vouchers.push_back(v);
  for (const auto& t : c.Ledger) ledger.push_back(t);
  return json{{"vouchers", std::move(vouchers)}, {"ledger", std::move(ledger)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

std::string VoucherCopyFingerprint(std::string_view text) { return SHA256Hex(text).substr(0, 32); }

// Joins three numbers, for example 42:3:7 for generation 42, 3 vouchers and 7 ledger rows. It
// tells that something moved, not what, and needs no JSON or hash.
Result<std::string> VoucherCopySignature(const Context& ctx, db::Querier& q) {
  // The generation moves with every write of either table (a trigger counts
  // them); the counts guard a database that was put back from a copy.
  auto sig = q.QueryRow(ctx,
                        "SELECT (SELECT generation FROM voucher_generation WHERE id = 1) || ':' || "
                        "(SELECT COUNT(*) FROM vouchers) || ':' || (SELECT COUNT(*) FROM voucher_transactions)")
                 .Get<std::string>();
  if (!sig) return Fail(Wrap(sig.error(), "voucher copy signature"));
  return *sig;
}

Result<VoucherCopy> ParseVoucherCopy(std::string_view json_text) {
  // With exceptions off, broken text yields a discarded value that is no object, so it ends in the
  // error below.
  json j = json::parse(json_text, nullptr, false);
  // The is_object test comes first because value throws on other kinds. A missing list falls back
  // to null, which is no array, and is refused too.
  if (!j.is_object() || !j.value("vouchers", json()).is_array() || !j.value("ledger", json()).is_array()) {
    return Fail(Error("voucher copy: not an object with vouchers and ledger lists"));
  }
  VoucherCopy out;
  for (const json& e : j["vouchers"]) {
    if (!e.is_object()) return Fail(Error("voucher copy: a voucher is not an object"));
    auto original = intOf(e, "original_amount"), balance = intOf(e, "balance");
    Voucher v{.ID = textOf(e, "id"), .HolderLabel = textOf(e, "holder_label"), .Currency = textOf(e, "currency"),
              .VoucherType = textOf(e, "voucher_type"), .Purpose = textOf(e, "purpose"), .Status = textOf(e, "status"),
              .IssuedSaleID = textOf(e, "issued_sale_id"), .CreatedAt = textOf(e, "created_at")};
    // An amount of 0 is accepted, an absent one is not. An empty status, type or purpose passes
    // here and gets its default in upsertVoucher.
    if (v.ID.empty() || !original || !balance) return Fail(Error("voucher copy: a voucher without id or amounts"));
    v.OriginalAmountMinor = *original;
    v.BalanceMinor = *balance;
    if (auto rate = intOf(e, "issue_vat_rate_bp")) v.IssueVATRateBP = *rate;
    out.Vouchers.push_back(std::move(v));
  }
  for (const json& e : j["ledger"]) {
    if (!e.is_object()) return Fail(Error("voucher copy: a ledger row is not an object"));
    auto amount = intOf(e, "amount");
    VoucherTransaction t{.ID = textOf(e, "id"), .VoucherID = textOf(e, "voucher_id"), .SaleID = textOf(e, "sale_id"),
                         .Type = textOf(e, "type"), .CreatedAt = textOf(e, "created_at"),
                         .ActorUserID = textOf(e, "actor_user_id"), .Reason = textOf(e, "reason")};
    if (t.ID.empty() || t.VoucherID.empty() || t.Type.empty() || !amount) {
      return Fail(Error("voucher copy: a ledger row without id, voucher, type or amount"));
    }
    t.AmountMinor = *amount;
    out.Ledger.push_back(std::move(t));
  }
  return out;
}

// Returns how many vouchers were inserted or changed; ledger rows are not counted. A voucher the
// copy does not mention stays as it is, since nothing is deleted from vouchers.
Result<int64_t> ApplyVoucherCopy(const Context& ctx, db::Querier& q, const VoucherCopy& c) {
  if (!q.InTransaction()) return Fail(Error("apply voucher copy: a transaction is required"));
  int64_t changed = 0;
  for (const auto& v : c.Vouchers) {
    auto n = upsertVoucher(ctx, q, v);
    if (!n) return Fail(Wrap(n.error(), "apply voucher copy"));
    changed += *n;
  }
  // The ledger copy is replaced whole, so rows gone from the sender go here too. A failure after
  // this point leaves it partly filled until the caller rolls back.
  if (auto r = q.Exec(ctx, "DELETE FROM voucher_ledger_copy"); !r) return Fail(Wrap(r.error(), "apply voucher copy"));
  for (const auto& t : c.Ledger) {
    auto r = q.Exec(ctx,
                    "INSERT INTO voucher_ledger_copy (id, voucher_id, sale_id, type, amount, created_at, actor_user_id, "
                    "reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    t.ID, t.VoucherID, nullIfEmpty(t.SaleID), t.Type, t.AmountMinor, t.CreatedAt,
                    nullIfEmpty(t.ActorUserID), nullIfEmpty(t.Reason));
    if (!r) return Fail(Wrap(r.error(), "apply voucher copy: ledger row " + Quote(t.ID)));
  }
  return changed;
}

Status RefreshVoucherCopy(const Context& ctx, db::Querier& q, const Voucher& v) {
  auto n = upsertVoucher(ctx, q, v);
  if (!n) return Fail(n.error());
  return Ok();
}

// Works in a fixed order: correct adjustments, add rows from the copy, add redemptions known from
// payments, then set balances from the finished ledger. Setting balances sooner would miss rows
// added later. The result counts the rows added, the balances changed and the unknown vouchers.
Result<LedgerAdoption> AdoptVoucherLedgerCopy(const Context& ctx, db::Querier& q) {
  if (!q.InTransaction()) return Fail(Error("adopt voucher ledger: a transaction is required"));
  LedgerAdoption out;
  // What each voucher gained from the rows added here, for the vouchers whose
  // ledger cannot be summed from an issue.
  std::map<std::string, int64_t> added;
  // Example: the main till corrected 4000 to 2500 and recorded -1500, while the copy here stood at
  // 4200 and the mirror recorded -1700. The row here becomes -1500; rows that agree are left
  // alone.
  auto copied = q.Exec(
      ctx,
      // An adjustment the main till recorded is the change that counts: a
      // mirror of it here measured against this till's own copy.
      "UPDATE voucher_transactions AS t SET amount = c.amount FROM voucher_ledger_copy c "
      "WHERE c.id = t.id AND c.voucher_id = t.voucher_id AND c.type = 'adjustment' AND t.type = 'adjustment' "
      "AND c.amount <> t.amount");
  if (!copied) return Fail(Wrap(copied.error(), "adopt voucher ledger: corrections"));
  {
    // Rows are gathered first and inserted afterwards, because the query tests the same table the
    // inserts write to.
    std::vector<VoucherTransaction> missing;
    // A row can be known here under another id, so voucher, sale and type are compared as well: if
    // sale S1 already redeemed 300 here, adding the copied redemption of S1 would take the 300
    // twice. A second issue of a voucher is left out for the same reason.
    auto rows = q.Query(
        ctx,
        fmt::format(
            "SELECT {} FROM voucher_ledger_copy c WHERE EXISTS (SELECT 1 FROM vouchers v WHERE v.id = c.voucher_id) "
            "AND NOT EXISTS (SELECT 1 FROM voucher_transactions t WHERE t.id = c.id) "
            "AND NOT (c.sale_id IS NOT NULL AND EXISTS (SELECT 1 FROM voucher_transactions t WHERE "
            "t.voucher_id = c.voucher_id AND t.sale_id = c.sale_id AND t.type = c.type)) "
            "AND NOT (c.type = 'issue' AND EXISTS (SELECT 1 FROM voucher_transactions t WHERE "
            "t.voucher_id = c.voucher_id AND t.type = 'issue')) "
            // This till's own tender that reserved and never stored its sale.
            "AND NOT (c.type = 'redemption' AND EXISTS (SELECT 1 FROM voucher_reservations_out o WHERE "
            "o.voucher_id = c.voucher_id AND o.sale_id = c.sale_id) AND NOT EXISTS (SELECT 1 FROM sales s WHERE "
            "s.id = c.sale_id)) ORDER BY c.seq",
            kLedgerColumns));
    if (!rows) return Fail(Wrap(rows.error(), "adopt voucher ledger: read the copy"));
    while (rows->Next()) {
      VoucherTransaction t;
      if (auto st = scanLedgerRow(*rows, t); !st) return Fail(Wrap(st.error(), "adopt voucher ledger: scan"));
      missing.push_back(std::move(t));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "adopt voucher ledger: read the copy"));
    for (const auto& t : missing) {
      auto r = q.Exec(ctx,
                      "INSERT INTO voucher_transactions (id, voucher_id, sale_id, type, amount, created_at, "
                      "actor_user_id, reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      t.ID, t.VoucherID, nullIfEmpty(t.SaleID), t.Type, t.AmountMinor, t.CreatedAt,
                      nullIfEmpty(t.ActorUserID), nullIfEmpty(t.Reason));
      if (!r) return Fail(Wrap(r.error(), "adopt voucher ledger: row " + Quote(t.ID)));
      // Redemptions are stored as positive amounts and lower the balance; the other types carry
      // their sign. A top-up of 500 adds 500, an adjustment of -200 takes 200, a redemption of 300
      // takes 300.
      added[t.VoucherID] += t.Type == "redemption" ? -t.AmountMinor : t.AmountMinor;
      ++out.FromCopy;
    }
  }
  {
    struct paid {
      std::string voucher, sale, at;
      int64_t amount = 0;
    };
    std::vector<paid> unrecorded;
    // Runs after the copied rows are in, so a redemption just adopted is not recorded again.
    // Payments are summed per voucher and sale: 300 and 200 in one sale become a single redemption
    // of 500, dated by the earliest.
    auto rows = q.Query(ctx,
                        "SELECT p.voucher_id, p.sale_id, MIN(p.paid_at), SUM(p.amount) FROM payments p "
                        "WHERE COALESCE(p.voucher_id, '') <> '' "
                        "AND EXISTS (SELECT 1 FROM vouchers v WHERE v.id = p.voucher_id) "
                        "AND NOT EXISTS (SELECT 1 FROM voucher_transactions t WHERE t.voucher_id = p.voucher_id "
                        "AND t.sale_id = p.sale_id AND t.type = 'redemption') "
                        "GROUP BY p.voucher_id, p.sale_id ORDER BY MIN(p.paid_at), p.sale_id");
    if (!rows) return Fail(Wrap(rows.error(), "adopt voucher ledger: read the sales"));
    while (rows->Next()) {
      paid p;
      if (auto st = rows->Scan(p.voucher, p.sale, p.at, p.amount); !st) {
        return Fail(Wrap(st.error(), "adopt voucher ledger: scan the sales"));
      }
      // A total of 0 or less, such as 500 and -500, took nothing from the voucher.
      if (p.amount > 0) unrecorded.push_back(std::move(p));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "adopt voucher ledger: read the sales"));
    for (const auto& p : unrecorded) {
      auto id = db::NewUUID();
      if (!id) return Fail(id.error());
      if (auto st = VoucherRepo().RecordVoucherTransaction(
              ctx, q, {.ID = *id, .VoucherID = p.voucher, .SaleID = p.sale, .Type = "redemption",
                       .AmountMinor = p.amount, .CreatedAt = p.at});
          !st) {
        return Fail(Wrap(st.error(), "adopt voucher ledger"));
      }
      added[p.voucher] -= p.amount;
      ++out.FromSales;
    }
  }
  // A voucher that was issued somewhere this ledger knows of is what its
  // ledger sums to; a void one keeps its 0, a single-purpose one its state.
  constexpr std::string_view kSum =
      "(SELECT COALESCE(SUM(CASE WHEN t.type = 'redemption' THEN -t.amount ELSE t.amount END), 0) "
      "FROM voucher_transactions t WHERE t.voucher_id = vouchers.id)";
  constexpr std::string_view kIssued =
      "EXISTS (SELECT 1 FROM voucher_transactions i WHERE i.voucher_id = vouchers.id AND i.type = 'issue')";
  // An issue of 1000, a top-up of 500 and a redemption of 300 give 1200/active; a sum of 0 gives
  // redeemed. The last condition skips rows that are already right, so Rebalanced counts real
  // changes.
  auto rebalanced = q.Exec(
      ctx, fmt::format("UPDATE vouchers SET balance = {0}, status = CASE WHEN {0} > 0 THEN 'active' ELSE 'redeemed' END "
                       "WHERE status <> 'void' AND purpose = 'multi_purpose' AND {1} AND (balance <> {0} OR status <> "
                       "CASE WHEN {0} > 0 THEN 'active' ELSE 'redeemed' END)",
                       kSum, kIssued));
  if (!rebalanced) return Fail(Wrap(rebalanced.error(), "adopt voucher ledger: balances"));
  out.Rebalanced = rebalanced->rows_affected;
  // The map also holds vouchers with an issue, which the statement above has settled; NOT kIssued
  // keeps them from being changed twice.
  for (const auto& [voucher, delta] : added) {
    if (delta == 0) continue;
    // Both uses of balance see the value before the update: 800 with a delta of -300 becomes
    // 500/active, and with -800 it becomes 0/redeemed.
    auto r = q.Exec(ctx,
                    fmt::format("UPDATE vouchers SET balance = balance + ?1, status = CASE WHEN balance + ?1 > 0 THEN "
                                "'active' ELSE 'redeemed' END WHERE id = ?2 AND status <> 'void' AND "
                                "purpose = 'multi_purpose' AND NOT {}",
                                kIssued),
                    delta, voucher);
    if (!r) return Fail(Wrap(r.error(), "adopt voucher ledger: balance of " + Quote(voucher)));
    out.WithoutIssue += r->rows_affected;
  }
  // Counts vouchers, not payments, that sales here name but the vouchers table lacks. The steps
  // above passed over them, so the number is reported and nothing is written for them.
  auto unknown = q.QueryRow(ctx,
                            "SELECT COUNT(DISTINCT p.voucher_id) FROM payments p WHERE COALESCE(p.voucher_id, '') <> '' "
                            "AND NOT EXISTS (SELECT 1 FROM vouchers v WHERE v.id = p.voucher_id)")
                     .Get<int64_t>();
  if (!unknown) return Fail(Wrap(unknown.error(), "adopt voucher ledger: unknown vouchers"));
  out.Unknown = *unknown;
  // Comes last, since the steps above read the copy. A second run then has no copied rows to add.
  if (auto r = q.Exec(ctx, "DELETE FROM voucher_ledger_copy"); !r) {
    return Fail(Wrap(r.error(), "adopt voucher ledger: clear the copy"));
  }
  return out;
}

}  // namespace cv::vouchers
