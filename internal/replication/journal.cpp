#include "internal/replication/journal.h"

#include <algorithm>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_reads.h"
#include "internal/db/unique_violation.h"
#include "internal/fleet/tills_repo.h"
#include "internal/logging/logger.h"
#include "internal/money/amount_bound.h"
#include "internal/pos/basket_line.h"
#include "internal/pos/returns.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/sales.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/pos/till_register.h"
#include "internal/pos/void_sale.h"
#include "internal/reports/reports_repo.h"
#include "internal/salesmirror/copied_returns.h"
#include "internal/sales/payment_methods_repo.h"
#include "internal/sales/quantities.h"
#include "internal/sales/refund_hold_wire.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/till_lineage.h"
#include "internal/sales/void_holds_repo.h"
#include "internal/syncstore/quarantine_repo.h"
#include "internal/tilljournal/records.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::replication {

namespace {

using nlohmann::json;
using money::Money;

constexpr int kSQLiteForeignKey = 787;  // SQLITE_CONSTRAINT_FOREIGNKEY
constexpr int64_t kMaxBasisPoints = 10000;

std::string joinedList(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

// Reads the members of one record; a member of the wrong type, or a number
// outside what its member may hold, marks the record malformed and reads as
// empty. A null or missing member is empty, but for a line's quantity.
struct reader {
  const json& j;
  std::string bad;

  const json* at(const char* key) const {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  }
  void mark(const char* key) {
    if (!bad.empty()) bad += ", ";
    bad += key;
  }
  // The member as T when is() holds for it, else T{}.
  template <class T>
  T typed(const char* key, bool (json::*is)() const noexcept) {
    const json* v = at(key);
    if (!v) return T{};
    if (!(v->*is)()) {
      mark(key);
      return T{};
    }
    return v->get<T>();
  }
  std::string str(const char* key) { return typed<std::string>(key, &json::is_string); }
  bool flag(const char* key) { return typed<bool>(key, &json::is_boolean); }
  // An integer from min to max, read as every route reads an amount: a
  // fraction, an exponent or a number beyond 64 bits is none.
  int64_t bounded(const char* key, int64_t min, int64_t max) {
    const json* v = at(key);
    if (!v) return 0;
    auto a = money::AmountFromJSON(key, *v, min, max);
    if (!a) {
      mark(key);
      return 0;
    }
    return *a;
  }
  // An amount within the one bound the books keep on amounts.
  int64_t amount(const char* key, int64_t min = 0) { return bounded(key, min, money::kMaxAmountMinor); }
  // A rate or share in basis points, 0 to 100%.
  int64_t basisPoints(const char* key) { return bounded(key, 0, kMaxBasisPoints); }
  // A line's quantity in whole thousandths, above 0 and at most what a
  // basket line holds; required.
  double qty(const char* key) {
    const json* v = at(key);
    std::optional<int64_t> t;
    if (v && v->is_number()) t = sales::ExactQtyThousandths(v->get<double>());
    if (!t || *t <= 0 || *t > sales::QtyThousandths(pos::kMaxScanQty)) {
      mark(key);
      return 0;
    }
    return sales::QtyOfThousandths(*t);
  }
  // The array member's objects; anything else marks it.
  std::vector<const json*> list(const char* key) {
    std::vector<const json*> out;
    const json* v = at(key);
    if (!v) return out;
    if (!v->is_array()) {
      mark(key);
      return out;
    }
    for (const json& e : *v) {
      if (!e.is_object()) {
        mark(key);
        return {};
      }
      out.push_back(&e);
    }
    return out;
  }
};

// The void a record of a voided sale carries: who voided it on its till,
// whose own rights did not allow it when a manager approved it, why, and
// when by that till's clock. A till of an older build sends none.
struct pushedVoid {
  std::string actor, blocked, reason, at;
};
constexpr size_t kMaxActorID = 64;

// None when the record carries no void; bad is set when it carries one that
// does not read.
std::optional<pushedVoid> readVoid(const json& record, bool& bad) {
  bad = false;
  auto it = record.find("void");
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) {
    bad = true;
    return std::nullopt;
  }
  reader r{*it};
  pushedVoid v{.actor = r.str("actor_id"), .blocked = r.str("blocked_actor_id"), .reason = r.str("reason"),
               .at = r.str("voided_at")};
  bad = !r.bad.empty() || v.actor.size() > kMaxActorID || v.blocked.size() > kMaxActorID ||
        (!v.at.empty() && !ParseRFC3339(v.at));
  if (bad) return std::nullopt;
  return v;
}

struct parsedRecord {
  pos::SaleInput in;
  std::string register_id;
  int64_t subtotal = 0, tax_total = 0, total = 0;
  std::string problem;  // malformed fields, else ""
};

parsedRecord parseRecord(const json& record) {
  parsedRecord p;
  if (!record.is_object() || !record.contains("sale") || !record["sale"].is_object()) {
    p.problem = "sale";
    return p;
  }
  reader top{record};
  reader s{record["sale"]};
  pos::SaleInput& in = p.in;
  in.SaleID = s.str("id");
  in.ReceiptNo = s.str("receipt_no");
  in.DisplayNo = s.str("display_no");
  in.SaleType = s.str("sale_type");
  in.OrderType = s.str("order_type");
  in.TableID = s.str("table_id");
  in.Offline = s.flag("offline");
  in.Currency = s.str("currency");
  p.subtotal = s.amount("subtotal");
  int64_t discount = s.amount("discount_total", -money::kMaxAmountMinor);
  p.tax_total = s.amount("tax_total");
  p.total = s.amount("total");
  int64_t service = s.amount("service_charge");
  int64_t service_bp = s.basisPoints("service_charge_tax_basis_bp");
  int64_t issued = s.amount("voucher_issue_total");
  in.CreatedAt = s.str("created_at");
  in.CashierID = s.str("cashier_id");
  in.ActorID = in.CashierID;
  p.register_id = s.str("register_id");
  in.CustomerID = s.str("customer_id");
  in.Note = s.str("note");
  // Older tills send no flag: their totals tell.
  if (s.at("prices_include_tax")) {
    in.TaxInclusive = s.flag("prices_include_tax");
  } else {
    in.TaxInclusive = p.tax_total != 0 && p.total == p.subtotal - discount + service + issued;
  }
  in.OriginalSaleID = top.str("original_sale_id");
  // A void that does not read would leave the sale stored and its void
  // set aside: the record is kept whole instead.
  bool bad_void = false;
  (void)readVoid(record, bad_void);
  if (bad_void) top.mark("void");
  if (discount > 0) in.Discount = Money::FromMinor(discount);
  for (const json* l : s.list("lines")) {
    reader r{*l};
    pos::SaleLineInput line;
    line.ItemID = r.str("item_id");
    line.VariantID = r.str("variant_id");
    line.SKU = r.str("sku");
    line.Name = r.str("name");
    line.Qty = r.qty("qty");
    line.UnitPrice = Money::FromMinor(r.amount("unit_price"));
    line.TaxRateBasisPoints = r.basisPoints("tax_rate_bp");
    line.LineDiscount = Money::FromMinor(r.amount("line_discount"));
    line.OrderType = r.str("order_type");
    if (!r.bad.empty()) s.mark("lines");
    in.Lines.push_back(std::move(line));
  }
  for (const json* c : s.list("charges")) {
    reader r{*c};
    in.Charges.push_back({.Key = r.str("key"), .Label = r.str("label"), .Amount = Money::FromMinor(r.amount("amount")),
                          .TaxBasisBP = r.basisPoints("tax_basis_bp"), .Base = r.str("base")});
    if (!r.bad.empty()) s.mark("charges");
  }
  if (in.Charges.empty() && service > 0) {
    in.Charges.push_back({.Key = "service_charge", .Label = "", .Amount = Money::FromMinor(service),
                          .TaxBasisBP = service_bp, .Base = "net_lines"});
  }
  for (const json* pay : s.list("payments")) {
    reader r{*pay};
    pos::PaymentInput leg;
    leg.MethodID = r.str("method");
    leg.Amount = Money::FromMinor(r.amount("amount"));
    leg.Currency = in.Currency;
    leg.Reference = r.str("reference");
    leg.ChangeGiven = Money::FromMinor(r.amount("change_given"));
    leg.TipAmount = Money::FromMinor(r.amount("tip_amount"));
    leg.TipRecipient = r.str("tip_recipient");
    leg.MaskedPAN = r.str("masked_pan");
    leg.AuthCode = r.str("auth_code");
    leg.TerminalID = r.str("terminal_id");
    leg.TraceID = r.str("trace_id");
    leg.VoucherID = r.str("voucher_id");
    if (!r.bad.empty()) s.mark("payments");
    in.Payments.push_back(std::move(leg));
  }
  for (const json* v : s.list("voucher_issues")) {
    reader r{*v};
    in.VoucherIssues.push_back({.VoucherID = r.str("voucher_id"), .HolderLabel = r.str("holder_label"),
                                .Amount = Money::FromMinor(r.amount("amount")), .Purpose = r.str("purpose"),
                                .VATRateBasisPoints = r.basisPoints("vat_rate_bp"), .TopUp = r.flag("top_up")});
    if (!r.bad.empty()) s.mark("voucher_issues");
  }
  // The sale happened: its stock and its vouchers are applied as the till
  // recorded them; a voucher that no longer held a leg's amount stops at
  // zero with the rest recorded as the sale's shortfall.
  in.AllowNegativeInventory = true;
  in.VouchersPreauthorized = true;
  in.ForceVoucherTopUps = true;

  std::vector<std::string> missing;
  if (in.SaleID.empty()) missing.push_back("id");
  if (in.ReceiptNo.empty()) missing.push_back("receipt_no");
  if (in.SaleType.empty()) missing.push_back("sale_type");
  std::string problem = s.bad.empty() ? top.bad : s.bad;
  if (!missing.empty()) problem = "missing " + joinedList(missing) + (problem.empty() ? "" : ", " + problem);
  if (!in.CreatedAt.empty() && !ParseRFC3339(in.CreatedAt)) problem += problem.empty() ? "created_at" : ", created_at";
  if (in.CreatedAt.empty()) problem += problem.empty() ? "missing created_at" : ", missing created_at";
  p.problem = std::move(problem);
  return p;
}

std::string stringOr(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Status quarantine(const Context& ctx, db::DB& db, std::string_view till_id, std::string_view reason,
                  const json& record, std::string_view sale_id, std::string_view receipt,
                  std::string_view meets = {}) {
  logging::L().Warnf(
      "journal entry quarantined: receipt {} (sale {}) from till {} — {}{}{}, skipping and continuing replication",
      Quote(receipt), sale_id, till_id, reason, meets.empty() ? "" : ": ", meets);
  std::string payload = record.dump(-1, ' ', false, json::error_handler_t::replace);
  if (payload.size() > kQuarantinePayloadCap) payload.resize(kQuarantinePayloadCap);
  auto st = syncstore::QuarantineRepo().InsertJournalQuarantine(
      ctx, db,
      {.TillID = std::string(till_id), .SaleID = std::string(sale_id), .ReceiptNo = std::string(receipt),
       .Reason = std::string(reason), .PayloadJSON = std::move(payload),
       .QuarantinedAt = FormatRFC3339UTC(clock::Now()), .MeetsReceipts = std::string(meets)});
  if (!st) logging::L().Errorf("journal quarantine {}: persist failed: {}", receipt, st.error());
  return st;
}

void warnAfterReplay(const Context& ctx, db::DB& db, const pos::SaleInput& in, std::string_view till_id) {
  const std::string what = fmt::format("journaled sale {} from till {}", in.ReceiptNo, till_id);
  // A voucher leg beyond what the voucher still held was taken whole and
  // its shortfall listed by the ledger as it stored the sale.
  vouchers::VoucherRepo repo;
  for (const auto& i : in.VoucherIssues) {
    if (!i.TopUp) continue;
    auto v = repo.GetVoucherBalance(ctx, db, i.VoucherID);
    if (!v) continue;
    if (v->Status == "void") {
      logging::L().Warnf(
          "voucher top-up on a void voucher: {} was topped up by {} after it was voided (balance now {}, status "
          "still void) — a manager should refund the customer or reissue the voucher",
          Quote(i.VoucherID), what, v->BalanceMinor);
    } else if (v->BalanceMinor > pos::kMaxVoucherIssueMinor) {
      logging::L().Warnf(
          "voucher top-up over the limit: {} balance is {} after {}, above the maximum voucher balance — a "
          "manager should refund the customer or reissue the voucher",
          Quote(i.VoucherID), v->BalanceMinor, what);
    }
  }
}

// What the pushing till did with a sale before any push carried it, to be
// stored with the sale: the holds of its refunds, read with their bounds (a
// list that does not read is left out, and its returns count once they
// arrive).
std::vector<sales::RefundHold> carriedHolds(const json& record, std::string_view sale_id, std::string_view till_id) {
  auto it = record.find("refund_holds");
  if (it == record.end() || it->is_null()) return {};
  auto holds = sales::ParseRefundHoldsWire(*it);
  if (!holds) {
    logging::L().Warnf("journaled sale {} from till {}: its refund holds are not taken: {}", sale_id, till_id,
                       holds.error());
    return {};
  }
  for (auto& h : *holds) {
    h.OriginalSaleID = std::string(sale_id);
    h.TillID = std::string(till_id);
  }
  return std::move(*holds);
}

// The refund holds a record carries of a sale these books hold already (a
// till that joins again after a promotion sends its sales once more): the
// ones of returns these books have neither held nor stored are kept, so what
// that till gave back of the sale counts here before its returns arrive.
// Only of the pushing till's own sale, under its id or one it had before it
// joined again (as it named them at its join): a till holds nothing of
// another till's sales, this way or any other.
Status keepCarriedHolds(const Context& ctx, db::DB& db, const json& record, std::string_view sale_id,
                        std::string_view till_id, std::string_view receipt) {
  const std::vector<sales::RefundHold> holds = carriedHolds(record, sale_id, till_id);
  if (holds.empty()) return Ok();
  return db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    auto own = sales::SalesRepo().SaleOfTill(ctx, tx, sale_id, till_id);
    if (!own) return Fail(own.error());
    if (!own->value_or(false)) {
      logging::L().Warnf("journaled sale {} from till {}: its refund holds are not taken: the sale is not that till's",
                         receipt, till_id);
      return Ok();
    }
    for (const auto& h : holds) {
      auto known = db::rowExists(ctx, tx, "SELECT 1 FROM refund_holds WHERE id = ?1 UNION ALL SELECT 1 FROM sales "
                                          "WHERE id = ?1",
                                 h.ID);
      if (!known) return Fail(known.error());
      if (*known) continue;
      if (auto put = sales::RefundHoldsRepo().Put(ctx, tx, h); !put) return Fail(put.error());
    }
    return Ok();
  });
}

// The receipts of the sale's returns in these books that the pushing till
// did not make (this till's own, another till's), ", " between them: a
// return or void that till pushes of the same goods paid them out again.
Result<std::string> refundsMadeElsewhere(const Context& ctx, db::DB& db, std::string_view sale_id,
                                         std::string_view till_id) {
  auto receipts = db::collectRows<std::string>(
      ctx, db,
      fmt::format("SELECT r.receipt_no FROM sales r JOIN sale_links k ON k.sale_id = r.id WHERE k.original_sale_id = "
                  "?1 AND r.sale_type = 'return' AND r.status = 'completed' AND NOT {} ORDER BY r.created_at, r.id",
                  sales::OfTillSQL("COALESCE(r.till_id, '')", 2)),
      {db::Value(std::string(sale_id)), db::Value(std::string(till_id))}, "refunds made elsewhere",
      "scan refund made elsewhere", [](db::Rows& r, std::string& receipt) { return r.Scan(receipt); });
  if (!receipts) return Fail(receipts.error());
  return joinedList(*receipts);
}

// The void another till's record says it made, as these books record it:
// by the person who voided the sale there and for the reason they gave,
// the till named as the roster names it. A person these books do not know
// is named in the audit row beside "system", which stands as its actor. A
// record of an older build names nobody: "system" voided it on that till.
Result<pos::VoidAsk> journaledVoid(const Context& ctx, db::DB& db, std::string_view till_id, const std::string& id,
                                   const std::optional<pushedVoid>& pushed) {
  auto name = fleet::TillsRepo().NameOnRecord(ctx, db, till_id);
  if (!name) return Fail(name.error());
  pos::VoidAsk ask{.SaleID = id, .From = pos::VoidFrom::kTillJournal, .TillID = std::string(till_id)};
  ask.TillName = *name;
  if (!pushed) {
    ask.ActorID = "system";
    ask.Reason = fmt::format("voided on till {}", name->empty() ? std::string(till_id) : *name);
    return ask;
  }
  auto known = [&](const std::string& user) { return db::rowExists(ctx, db, "SELECT 1 FROM users WHERE id = ?", user); };
  auto actor = known(pushed->actor);
  if (!actor) return Fail(actor.error());
  if (pushed->actor.empty()) {
    ask.ActorID = "system";
  } else if (*actor) {
    ask.ActorID = pushed->actor;
  } else {
    ask.ActorID = "system";
    ask.NamedActorID = pushed->actor;
  }
  if (!pushed->blocked.empty()) {
    auto blocked = known(pushed->blocked);
    if (!blocked) return Fail(blocked.error());
    (*blocked ? ask.BlockedActorID : ask.NamedBlockedActorID) = pushed->blocked;
  }
  ask.Reason = pushed->reason;
  ask.VoidedOnTillAt = pushed->at;
  return ask;
}

// A sale the other till voided after pushing it: voided here once, by the
// void's own decision as that till's (its vouchers and stock too). A void of
// a sale that till did not make is set aside with its reason: it would take
// money out of books and drawers it never paid into. Any other difference
// of a sale held here is skipped.
applyOutcome voidIfVoided(const Context& ctx, db::DB& db, std::string_view till_id, const json& record,
                          const json& sale, applyOutcome out) {
  if (stringOr(sale, "status") != "voided") return out;
  const std::string id = stringOr(sale, "id");
  auto status = sales::SalesRepo().SaleStatus(ctx, db, id);
  if (!status) {
    out.err = status.error();
    return out;
  }
  if (*status != "completed") return out;
  bool bad = false;
  const std::optional<pushedVoid> pushed = readVoid(record, bad);
  if (bad) {
    logging::L().Warnf("journaled void of sale {} from till {}: its void does not read", out.receipt, till_id);
    if (auto q = quarantine(ctx, db, till_id, kReasonMalformed, record, id, out.receipt); !q) {
      out.err = q.error();
      return out;
    }
    out.reason = std::string(kReasonMalformed);
    return out;
  }
  auto ask = journaledVoid(ctx, db, till_id, id, pushed);
  if (!ask) {
    out.err = ask.error();
    return out;
  }
  auto st = pos::VoidSale(ctx, db, *ask);
  if (st) {
    out.applied = true;
  } else if (Is(st.error(), pos::ErrVoidOfAnotherTillsSale)) {
    logging::L().Warnf("journaled void of sale {} from till {}: {}", out.receipt, till_id, st.error());
    if (auto q = quarantine(ctx, db, till_id, kReasonVoidOfAnotherTillsSale, record, id, out.receipt); !q) {
      out.err = q.error();
      return out;
    }
    out.reason = std::string(kReasonVoidOfAnotherTillsSale);
  } else if (Is(st.error(), pos::ErrSaleHasRefunds)) {
    // Refunded here while its till voided it: the money went back twice.
    auto meets = refundsMadeElsewhere(ctx, db, id, till_id);
    if (!meets) {
      out.err = meets.error();
      return out;
    }
    if (meets->empty()) {
      logging::L().Warnf("journaled void of sale {} from till {} not applied: {} — a manager should settle it",
                         out.receipt, till_id, st.error());
      return out;
    }
    if (auto q = quarantine(ctx, db, till_id, kReasonVoidedAfterRefund, record, id, out.receipt, *meets); !q) {
      out.err = q.error();
      return out;
    }
    out.reason = std::string(kReasonVoidedAfterRefund);
  } else if (Is(st.error(), pos::ErrVoucherIssuedAlreadyRedeemed) || Is(st.error(), pos::ErrSaleBeingVoided) ||
             Is(st.error(), pos::ErrVoidOfVoucherPayment)) {
    logging::L().Warnf("journaled void of sale {} from till {} not applied: {} — a manager should settle it",
                       out.receipt, till_id, st.error());
  } else {
    out.err = st.error();
  }
  return out;
}

// Whether a pushed return is of a sale the pushing till made: these books
// hold the sale as that till's (or not at all: the replay refuses a return
// of no sale), or they hold the return already in their copy of the shop's
// sales (a return the main till made, this till's copy of it not yet in its
// own books: the pushing till was that main till).
Result<bool> returnOfOwnSale(const Context& ctx, db::DB& db, const pos::SaleInput& in, std::string_view till_id) {
  auto own = sales::SalesRepo().SaleOfTill(ctx, db, in.OriginalSaleID, till_id);
  if (!own) return Fail(own.error());
  if (!*own || **own) return true;
  auto copied = salesmirror::CopiedReturnsOf(ctx, db, in.OriginalSaleID);
  if (!copied) return Fail(copied.error());
  return std::any_of(copied->begin(), copied->end(), [&](const sales::SaleDetail& r) { return r.ID == in.SaleID; });
}

// Priced here as this till would store it (a return against the sale and the
// returns these books hold), it comes to what the other till stored.
bool sameTotals(const Context& ctx, db::DB& db, const parsedRecord& p) {
  auto t = pos::PriceToStore(ctx, db, p.in);
  return t && t->Subtotal.Minor() == p.subtotal && t->TaxTotal.Minor() == p.tax_total && t->Total.Minor() == p.total;
}

}  // namespace

std::string permanentJournalFailureReason(const Error& err) {
  if (Is(err, vouchers::ErrVoucherTopUpRefused) && Is(err, vouchers::ErrVoucherNotFound)) {
    return "unknown voucher on top-up replay";
  }
  if (Is(err, vouchers::ErrVoucherTopUpRefused) && Is(err, vouchers::ErrVoucherNotMultiPurpose)) {
    return "single-purpose voucher on top-up replay";
  }
  if (Is(err, vouchers::ErrVoucherNotFound)) return "unknown voucher on redemption replay";
  if (Is(err, vouchers::ErrVoucherIDExists)) return "voucher id collision on issue replay";
  if (const auto* e = db::AsSQLite(err); e && e->extended_code == kSQLiteForeignKey) {
    // Which write refused it, by the stores' own step names.
    std::string text = err.message();
    if (text.find("insert sale lines batch:") != std::string::npos) {
      return "unknown item/variant id on replica-local sale line";
    }
    if (text.find("insert sale:") != std::string::npos) {
      return "unknown cashier/customer/register/table id on replica-local sale";
    }
    return "foreign key violation on replay (unresolved replica-local reference)";
  }
  if (Is(err, pos::ErrDuplicateVoucherPayment) || Is(err, vouchers::ErrVoucherRedemptionRecorded)) {
    return "same voucher redeemed twice in one journaled sale";
  }
  // What other tills gave back of the sale leaves no room for it: storing it
  // would pay the same goods or money out twice.
  if (Is(err, pos::ErrReturnExceedsSale) || Is(err, pos::ErrReturnExceedsMethod)) {
    return std::string(kReasonReturnExceedsSale);
  }
  if (Is(err, pos::ErrReturnOfUncompletedSale)) return std::string(kReasonReturnOfUncompletedSale);
  return {};
}

Result<bool> journalUnchanged(const Context& ctx, db::Querier& q, const nlohmann::ordered_json& record) {
  const auto& sale = record.at("sale");
  const std::string id = sale.value("id", std::string());
  auto status = sales::SalesRepo().SaleStatus(ctx, q, id);
  if (!status && Is(status.error(), sales::ErrSaleNotFound)) return false;
  if (!status) return Fail(status.error());
  if (*status != sale.value("status", std::string())) return false;
  if (sale.value("sale_type", std::string()) == "return") return true;
  auto holds = tilljournal::OwnRefundHolds(ctx, q, id);
  if (!holds) return Fail(holds.error());
  return *holds == record.value("refund_holds", nlohmann::ordered_json::array());
}

applyOutcome applyJournal(const Context& ctx, db::DB& db, std::string_view till_id, std::string_view shop_currency,
                          const json& record) {
  applyOutcome out;
  parsedRecord p = parseRecord(record);
  const json empty = json::object();
  const json& sale = record.is_object() && record.contains("sale") && record["sale"].is_object() ? record["sale"] : empty;
  out.receipt = stringOr(sale, "receipt_no");
  const std::string sale_id = stringOr(sale, "id");
  auto set_aside = [&](std::string_view reason, std::string_view meets = {}) {
    if (auto st = quarantine(ctx, db, till_id, reason, record, sale_id, out.receipt, meets); !st) {
      out.err = st.error();
      return out;
    }
    out.reason = std::string(reason);
    return out;
  };
  // Without an id no sale can ever be made of it: the first such record is
  // kept, and the till's journal goes on past it.
  if (sale_id.empty()) {
    logging::L().Warnf("invalid journal entry (sale id {}): {}", Quote(sale_id), p.problem);
    return set_aside(kReasonMalformed);
  }
  auto held = sales::SalesRepo().SaleExists(ctx, db, sale_id);
  if (!held) {
    out.err = held.error();
    return out;
  }
  if (*held) {
    if (auto kept = keepCarriedHolds(ctx, db, record, sale_id, till_id, out.receipt); !kept) {
      out.err = kept.error();
      return out;
    }
    return voidIfVoided(ctx, db, till_id, record, sale, out);
  }
  if (record.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxRecordBytes) {
    return set_aside(kReasonTooLarge);
  }
  if (!p.problem.empty()) {
    logging::L().Warnf("invalid journal entry (sale id {}): {}", Quote(sale_id), p.problem);
    return set_aside(kReasonMalformed);
  }
  if (!p.in.Currency.empty() && !shop_currency.empty() && p.in.Currency != shop_currency) {
    logging::L().Warnf("invalid journal entry (sale id {}): invalid currency ({}, shop is {})", Quote(sale_id),
                       Quote(p.in.Currency), Quote(shop_currency));
    return set_aside(kReasonForeignCurrency);
  }
  auto in_lane = fleet::TillsRepo().InOwnReceiptLane(ctx, db, till_id, p.in.ReceiptNo);
  if (!in_lane) {
    out.err = in_lane.error();
    return out;
  }
  if (!*in_lane) {
    logging::L().Warnf("journaled {} {} from till {}: numbered outside that till's receipt lane", p.in.SaleType,
                       out.receipt, till_id);
    return set_aside(kReasonOutsideReceiptLane);
  }
  // The register only when this till knows it; its stock location either way.
  if (!p.register_id.empty()) {
    auto known = db::rowExists(ctx, db, "SELECT 1 FROM registers WHERE id = ?", p.register_id);
    if (!known) {
      out.err = known.error();
      return out;
    }
    if (*known) p.in.RegisterID = p.register_id;
  }
  auto location = pos::ResolveStockLocationID(ctx, db, p.in.RegisterID);
  if (!location) {
    out.err = location.error();
    return out;
  }
  for (auto& l : p.in.Lines) l.LocationID = *location;
  if (p.in.SaleType == "return" && !p.in.OriginalSaleID.empty()) {
    auto own = returnOfOwnSale(ctx, db, p.in, till_id);
    if (!own) {
      out.err = own.error();
      return out;
    }
    if (!*own) {
      logging::L().Warnf("journaled return {} from till {}: the refunded sale {} is another till's", out.receipt,
                         till_id, p.in.OriginalSaleID);
      return set_aside(kReasonReturnOfAnotherTillsSale);
    }
  }
  // A return that no longer fits because a refund made elsewhere gave the
  // same back is a customer paid twice, named with that refund.
  auto paid_twice = [&](std::string_view otherwise) {
    if (p.in.SaleType != "return" || p.in.OriginalSaleID.empty()) return set_aside(otherwise);
    pos::SaleInput as_sent = p.in;
    as_sent.TillID = std::string(till_id);
    auto fits = pos::CheckReturnFits(ctx, db, as_sent, p.total);
    if (fits || !(Is(fits.error(), pos::ErrReturnExceedsSale) || Is(fits.error(), pos::ErrReturnExceedsMethod))) {
      return set_aside(otherwise);
    }
    auto meets = refundsMadeElsewhere(ctx, db, p.in.OriginalSaleID, till_id);
    if (!meets) {
      out.err = meets.error();
      return out;
    }
    return meets->empty() ? set_aside(otherwise) : set_aside(kReasonRefundedTwice, *meets);
  };
  if (!sameTotals(ctx, db, p)) return paid_twice(kReasonTotalsDiffer);
  for (const auto& leg : p.in.Payments) {
    if (leg.MethodID.empty()) continue;
    if (auto st = sales::PaymentMethodsRepo().EnsurePaymentMethod(ctx, db, leg.MethodID); !st) {
      out.err = st.error();
      return out;
    }
  }
  p.in.TillID = std::string(till_id);
  pos::SaleInput replay = p.in;
  const std::vector<sales::RefundHold> holds = carriedHolds(record, sale_id, till_id);
  const bool voided = stringOr(sale, "status") == "voided";
  // Stored with the sale, in its transaction: the moment these books hold
  // the sale, they count what its till gave back of it before the push, and
  // a sale that comes voided takes no refund before its void is applied.
  auto with_sale = [&](db::Tx& tx, const std::string& id) -> Status {
    // What other tills held of the sale before it arrived holds nothing of
    // theirs: the sale is the pushing till's.
    if (replay.SaleType != "return") {
      auto dropped = pos::DropHoldsOfOtherTills(ctx, tx, id, till_id);
      if (!dropped) return Fail(dropped.error());
      if (*dropped > 0) {
        logging::L().Warnf("journaled sale {} from till {}: {} hold(s) other tills took of it dropped", out.receipt,
                           till_id, *dropped);
      }
    }
    for (const auto& h : holds) {
      auto put = sales::RefundHoldsRepo().Put(ctx, tx, h);
      if (!put) return Fail(put.error());
      if (!*put) logging::L().Warnf("journaled sale {}: refund hold {} is another till's", out.receipt, h.ID);
    }
    if (!voided) return Ok();
    auto held = sales::VoidHoldsRepo().Put(ctx, tx, id, till_id, FormatRFC3339UTC(clock::Now()));
    if (!held) return Fail(held.error());
    return Ok();
  };
  auto done = pos::CompleteSale(ctx, db, replay, with_sale);
  if (!done) {
    // Another request stored it meanwhile: a skip.
    if (auto again = sales::SalesRepo().SaleExists(ctx, db, sale_id); again && *again) return out;
    std::string reason = permanentJournalFailureReason(done.error());
    if (reason.empty() && db::isUniqueViolation(done.error())) reason = kReasonReceiptTaken;
    if (reason.empty()) {
      out.err = done.error();
      return out;
    }
    if (reason == kReasonReturnExceedsSale) return paid_twice(reason);
    return set_aside(reason);
  }
  out.applied = true;
  FaultPoint("journal.after_replay_commit");
  PausePoint("journal.after_replay_commit");
  warnAfterReplay(ctx, db, replay, till_id);
  return voidIfVoided(ctx, db, till_id, record, sale, out);
}

// --- No-sale openings and cleared baskets -------------------------------------

namespace {

struct eventFields {
  reader r;
  std::vector<std::string> bad;
  void check(const char* key, bool ok) {
    if (!ok) bad.push_back(key);
  }
  // A text member of at most max bytes (max_runes: code points); required: not empty.
  void text(const char* key, size_t max, bool required = false, bool runes = false) {
    const json* v = r.at(key);
    if (v && !v->is_string()) return check(key, false);
    std::string s = v ? v->get<std::string>() : "";
    check(key, (!required || !s.empty()) && (runes ? RuneCount(s) : s.size()) <= max);
  }
  void time(const char* key) {
    const json* v = r.at(key);
    check(key, v && v->is_string() && ParseRFC3339(v->get<std::string>()));
  }
  void integer(const char* key, int64_t lo, int64_t hi) {
    const json* v = r.at(key);
    check(key, v && v->is_number_integer() && v->get<int64_t>() >= lo && v->get<int64_t>() <= hi);
  }
  // An amount of money, within the one bound on amounts the books keep.
  void amount(const char* key) {
    const json* v = r.at(key);
    check(key, v && money::AmountFromJSON(key, *v).has_value());
  }
  std::string joined() const { return joinedList(bad); }
};

}  // namespace

std::string invalidJournalNoSale(const json& rec) {
  if (!rec.is_object()) return "id, created_at";
  eventFields f{{rec}, {}};
  f.text("id", 64, true);
  f.time("created_at");
  f.text("register_id", 64);
  f.text("actor_id", 64);
  f.text("approver_id", 64);
  f.text("reason", 200, false, true);
  return f.joined();
}

std::string invalidJournalClearedBasket(const json& rec) {
  if (!rec.is_object()) return "id, created_at";
  eventFields f{{rec}, {}};
  f.text("id", 64, true);
  f.time("created_at");
  f.text("register_id", 64);
  f.text("actor_id", 64);
  f.integer("line_count", 0, 10000);
  f.amount("total_minor");
  return f.joined();
}

Result<bool> applyJournalNoSale(const Context& ctx, db::DB& db, std::string_view till_id, const json& rec) {
  reports::NoSaleEvent e{.ID = stringOr(rec, "id"), .CreatedAt = stringOr(rec, "created_at"),
                         .RegisterID = stringOr(rec, "register_id"), .TillID = std::string(till_id),
                         .ActorID = stringOr(rec, "actor_id"), .ApproverID = stringOr(rec, "approver_id"),
                         .Reason = stringOr(rec, "reason"), .ReceivedAt = ""};
  return reports::ReportsRepo().ApplyJournaledNoSaleEvent(ctx, db, e);
}

Result<bool> applyJournalClearedBasket(const Context& ctx, db::DB& db, std::string_view till_id, const json& rec) {
  reports::ClearedBasket b{.ID = stringOr(rec, "id"), .CreatedAt = stringOr(rec, "created_at"),
                           .RegisterID = stringOr(rec, "register_id"), .TillID = std::string(till_id),
                           .ActorID = stringOr(rec, "actor_id"), .LineCount = rec.value("line_count", int64_t{0}),
                           .Total = Money::FromMinor(rec.value("total_minor", int64_t{0})), .ReceivedAt = ""};
  return reports::ReportsRepo().ApplyJournaledClearedBasket(ctx, db, b);
}

}  // namespace cv::replication
