// The one decision of a void and its writes.
#include "internal/pos/void_sale.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/test_switches.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/tender.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/sales/payment_methods_repo.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/till_lineage.h"
#include "internal/sales/void_holds_repo.h"
#include "internal/stock/stock_repo.h"
#include "internal/syncstore/sent_mark.h"

namespace cv::pos {

const Error ErrSaleBeingVoided("another till is voiding the sale");
const Error ErrVoidOfAnotherTillsSale("a sale is voided only on the till that made it");
const Error ErrVoidOfVoucherPayment("a void here cannot give the voucher its money back");

namespace {

// The stock type of the movements that undo a voided sale's.
constexpr std::string_view kVoidMovement = "void";

Error anotherTillsSale(std::string_view sale_id, const sales::SaleMaker& maker) {
  return Errorw(fmt::format("{}: {} was made on till {}", ErrVoidOfAnotherTillsSale.message(), sale_id,
                            maker.TillName.empty() ? maker.TillID : maker.TillName),
                {ErrVoidOfAnotherTillsSale})
      .WithDetail(VoidOfAnotherTillsSale{maker.TillID, maker.TillName});
}

// The hold another till asks for: of its own sale only (or of one these
// books do not hold yet), and never one it gave up.
Status requireOwnHold(const Context& ctx, db::Tx& tx, const VoidAsk& ask) {
  auto held = sales::VoidHoldsRepo().Get(ctx, tx, ask.SaleID);
  if (!held) return Fail(held.error());
  std::optional<HeldBy> now;
  if (*held) now = HeldBy{(*held)->TillID, (*held)->Ask};
  return RequireOwnHold(ctx, tx, sales::kVoidHoldKind, ask.SaleID, ask.SaleID, ask.TillID, ask.Ask, now);
}

// Whose sale it is, by where the void comes from: a till's journal voids
// only the sales it made (under its id, or one it proved it had before it
// joined again); this till, where it follows no main till, only its own. A
// till that follows one holds only its own sales, and the main till decides
// its hold of them.
Status requireMaker(const Context& ctx, db::Tx& tx, const VoidAsk& ask) {
  if (ask.From == VoidFrom::kTillJournal) {
    auto own = sales::SalesRepo().SaleOfTill(ctx, tx, ask.SaleID, ask.TillID);
    if (!own) return Fail(own.error());
    if (own->value_or(false)) return Ok();
  } else if (ask.From != VoidFrom::kThisTill || ask.FollowsMain) {
    return Ok();
  }
  auto maker = sales::SalesRepo().MadeBy(ctx, tx, ask.SaleID);
  if (!maker) return Fail(maker.error());
  if (!*maker) return Ok();  // read as the status was: the status said it is here
  if (ask.From == VoidFrom::kThisTill && (*maker)->TillID.empty()) return Ok();
  return Fail(anotherTillsSale(ask.SaleID, **maker));
}

// The vouchers the sale's legs redeemed, each once, in payment order.
Result<std::vector<std::string>> voucherLegs(const Context& ctx, db::Tx& tx, std::string_view sale_id) {
  auto legs = sales::PaymentMethodsRepo().SalePaymentMethods(ctx, tx, sale_id);
  if (!legs) return Fail(legs.error());
  std::vector<std::string> out;
  for (const auto& l : *legs) {
    if (!l.VoucherID.empty() && std::find(out.begin(), out.end(), l.VoucherID) == out.end()) {
      out.push_back(l.VoucherID);
    }
  }
  return out;
}

// The sale's stock movements undone, each at its own location.
Result<std::vector<stock::StockMovementInput>> stockBack(const Context& ctx, db::Tx& tx, const VoidAsk& ask) {
  auto moved = stock::StockRepo().SaleLineMovements(ctx, tx, ask.SaleID);
  if (!moved) return Fail(moved.error());
  std::vector<stock::StockMovementInput> out;
  for (auto& m : *moved) {
    if (m.Type == kVoidMovement || m.Quantity == 0) continue;
    m.Type = std::string(kVoidMovement);
    m.Quantity = -m.Quantity;
    m.ActorID = ask.ActorID;
    m.Reason = ask.Reason;
    out.push_back(std::move(m));
  }
  return out;
}

Status writeVoid(const Context& ctx, db::Tx& tx, const VoidAsk& ask, const VoidGives& gives, VoucherLedger& ledger) {
  if (auto st = sales::SalesRepo().UpdateSaleStatus(ctx, tx, ask.SaleID, gives.From, "voided"); !st) {
    if (Is(st.error(), sales::ErrSaleStatusChangedConcurrently)) {
      return Fail(Errorw(fmt::format("{}: {}", ErrSaleStatusTransition.message(), st.error().message()),
                         {ErrSaleStatusTransition}));
    }
    return st;
  }
  if (auto st = ledger.VoidIssuedInSale(ctx, tx, ask.SaleID); !st) return st;
  const std::string now = FormatRFC3339UTC(clock::Now());
  for (const auto& v : gives.Vouchers) {
    auto back = ledger.GiveBack(ctx, tx, v, ask.SaleID, now);
    if (back) continue;
    if (Is(back.error(), ErrVoucherNotFound) || Is(back.error(), vouchers::ErrVoucherNotActive)) {
      return Fail(Errorw(fmt::format("{}: {}", ErrVoidOfVoucherPayment.message(), back.error().message()),
                         {ErrVoidOfVoucherPayment, back.error()}));
    }
    return Fail(back.error());
  }
  if (!gives.Stock.empty()) {
    if (auto st = stock::StockRepo().RecordStockMovementsBatch(ctx, tx, gives.Stock, nullptr); !st) {
      return Fail(st.error());
    }
  }
  // The void is in these books: its hold has done its work, and a till
  // that asked for one owes no release of it.
  if (auto st = sales::VoidHoldsRepo().Done(ctx, tx, ask.SaleID); !st) return st;
  if (auto st = sales::RefundHoldsRepo().Released(ctx, tx, VoidHoldReleaseID(ask.SaleID)); !st) return st;
  // The audit names the amounts of the sale voided: a void of a sale of
  // 25.00 says 25.00.
  auto totals = sales::SaleDetailRepo().SaleTotals(ctx, tx, ask.SaleID);
  if (!totals) return Fail(totals.error());
  nlohmann::json details = {{"reason", ask.Reason},
                            {"status", "voided"},
                            {"from", gives.From},
                            {"ts", now},
                            {"subtotal", totals->Subtotal},
                            {"taxTotal", totals->TaxTotal},
                            {"total", totals->Total}};
  // Another till's void: the till named as its roster names it, as every
  // change applied for another till is.
  if (ask.From == VoidFrom::kTillJournal) {
    details["via"] = "till-sync";
    details["till_id"] = ask.TillID;
    details["till"] = ask.TillName.empty() ? ask.TillID : ask.TillName;
    if (!ask.VoidedOnTillAt.empty()) details["voided_on_till_at"] = ask.VoidedOnTillAt;
    if (!ask.NamedActorID.empty()) details["named_actor_id"] = ask.NamedActorID;
    if (!ask.NamedBlockedActorID.empty()) details["named_blocked_actor_id"] = ask.NamedBlockedActorID;
  }
  return audit::AuditRepo().InsertAuditElevated(
      ctx, tx, {.ActorID = ask.ActorID, .EntityType = "sale", .EntityID = ask.SaleID, .Action = "voided", .CreatedAt = now},
      ask.BlockedActorID, details);
}

}  // namespace

Result<VoidGives> DecideVoid(const Context& ctx, db::Tx& tx, const VoidAsk& ask) {
  if (ask.SaleID.empty()) return Fail(Error("saleID required"));
  const bool here = ask.From == VoidFrom::kThisTill;
  const bool hold = ask.From == VoidFrom::kHeldForTill;
  if (hold && !ask.TillID.empty()) {
    if (auto own = requireOwnHold(ctx, tx, ask); !own) return Fail(own.error());
    // A till these books wait for holds nothing here, its own sales not held
    // yet included: what it did with them since may not be here.
    if (auto caught = RequireTillCaughtUp(ctx, tx, ask.TillID); !caught) return Fail(caught.error());
  }
  VoidGives out;
  auto status = sales::SalesRepo().SaleStatus(ctx, tx, ask.SaleID);
  // A sale these books do not hold yet is held as asked: nobody but the
  // till that made it can refund it before it arrives, and that till's
  // refund holds of it are here.
  const bool held_as_asked = !status && hold && Is(status.error(), sales::ErrSaleNotFound);
  if (!status && !held_as_asked) return Fail(status.error());
  if (status) {
    if (!SaleStatusTransitionAllowed(*status, "voided")) {
      return Fail(Errorw(fmt::format("{}: {} -> voided", ErrSaleStatusTransition.message(), *status),
                         {ErrSaleStatusTransition}));
    }
    out.From = *status;
    if (auto made = requireMaker(ctx, tx, ask); !made) return Fail(made.error());
    // What the sale's till gave back of it may not be here yet, unless the
    // void is that till's own, from its journal.
    if (ask.From != VoidFrom::kTillJournal) {
      auto maker = sales::SalesRepo().MadeBy(ctx, tx, ask.SaleID);
      if (!maker) return Fail(maker.error());
      if (*maker) {
        if (auto caught = RequireTillCaughtUp(ctx, tx, (*maker)->TillID); !caught) return Fail(caught.error());
      }
    }
  }
  // What the refunds gave back (or are giving back now, under a hold)
  // would go out a second time.
  auto returns = CountedReturnsOf(ctx, tx, ask.SaleID);
  if (!returns) return Fail(returns.error());
  if (!returns->empty()) {
    return Fail(Errorw(fmt::format("{}: {} has {}", ErrSaleHasRefunds.message(), ask.SaleID, returns->size()),
                       {ErrSaleHasRefunds}));
  }
  // Another till's void gives the money back. One the asking till held
  // under an id it had before is its own.
  auto holder = sales::VoidHoldsRepo().HolderOf(ctx, tx, ask.SaleID);
  if (!holder) return Fail(holder.error());
  if (*holder) {
    auto mine = sales::SameTill(ctx, tx, here ? std::string_view() : std::string_view(ask.TillID), **holder);
    if (!mine) return Fail(mine.error());
    if (!*mine) {
      return Fail(Errorw(fmt::format("{}: {} is being voided on till {}", ErrSaleBeingVoided.message(), ask.SaleID,
                                     **holder),
                         {ErrSaleBeingVoided}));
    }
  }
  if (hold) return out;
  // The customer's card money would stay taken for a sale the books no
  // longer hold: it goes back through a refund. A void another till made
  // stands as it made it.
  if (here) {
    if (auto card = CheckVoidGivesNoCardMoneyBack(ctx, tx, ask.SaleID); !card) return Fail(card.error());
  }
  // The vouchers live on the main till: voiding them here would leave them
  // spendable there, and a voucher leg's money could only go back to this
  // till's copy of the voucher.
  auto ledger = CurrentVoucherLedger();
  auto issues = ledger->SaleHasIssueOrTopUp(ctx, tx, ask.SaleID);
  if (!issues) return Fail(issues.error());
  out.VoucherIssues = *issues;
  const bool ledger_elsewhere = here && ask.FollowsMain;
  if (out.VoucherIssues && ledger_elsewhere) return Fail(ErrVoucherVoidOnAdditionalTill);
  auto legs = voucherLegs(ctx, tx, ask.SaleID);
  if (!legs) return Fail(legs.error());
  if (!legs->empty() && ledger_elsewhere) {
    return Fail(Errorw(fmt::format("{}: {} was paid by voucher {} of the main till", ErrVoidOfVoucherPayment.message(),
                                   ask.SaleID, legs->front()),
                       {ErrVoidOfVoucherPayment}));
  }
  out.Vouchers = std::move(*legs);
  auto stock = stockBack(ctx, tx, ask);
  if (!stock) return Fail(stock.error());
  out.Stock = std::move(*stock);
  return out;
}

namespace {

// A text member of an audit row's details; NULL for anything else.
std::string textMember(std::string_view key) {
  return fmt::format("CASE WHEN json_valid(a.data_json) AND json_type(a.data_json, '$.{0}') = 'text' THEN "
                     "json_extract(a.data_json, '$.{0}') END",
                     key);
}

}  // namespace

Result<std::optional<VoidRecord>> VoidRecordOf(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  VoidRecord v;
  std::optional<std::string> actor, name, blocked, reason, till_id, till;
  auto st = q.QueryRow(ctx,
                       "SELECT a.actor_id, u.display_name, a.blocked_actor_id, " + textMember("reason") +
                           ", a.created_at, " + textMember("till_id") + ", " + textMember("till") +
                           " "
                       "FROM audit_log a LEFT JOIN users u ON u.id = a.actor_id "
                       "WHERE a.entity_type = 'sale' AND a.entity_id = ? AND a.action = 'voided' "
                       "ORDER BY a.created_at DESC, a.rowid DESC LIMIT 1",
                       sale_id)
                .Scan(actor, name, blocked, reason, v.At, till_id, till);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<VoidRecord>();
    return Fail(Wrap(st.error(), "void record"));
  }
  v.ActorID = actor.value_or("");
  v.ActorName = name.value_or("");
  v.BlockedActorID = blocked.value_or("");
  v.Reason = reason.value_or("");
  v.TillID = till_id.value_or("");
  v.TillName = till.value_or("");
  return std::optional<VoidRecord>(std::move(v));
}

Status VoidSale(const Context& ctx, db::DB& db, const VoidAsk& ask, MainTill* main) {
  if (ask.SaleID.empty()) return Fail(Error("saleID required"));
  auto ledger = CurrentVoucherLedger();
  // On a till that follows a main till, a void of a completed sale is held
  // there first, against every till's refunds of it, unless no push of this
  // till carried the sale yet: then no other till can know it, and it is
  // voided here alone, the proof read in the void's own transaction. A push
  // that carries it first makes it a void like any other.
  const bool main_decides = ask.From == VoidFrom::kThisTill && ask.FollowsMain;
  bool held = false;
  auto write = [&]() -> Status {
    return db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
      auto gives = DecideVoid(ctx, tx, ask);
      if (!gives) return Fail(gives.error());
      if (main_decides && !held && gives->From == "completed") {
        if (auto alone = syncstore::RequireNeverSent(ctx, tx, ask.SaleID); !alone) return alone;
      }
      return writeVoid(ctx, tx, ask, *gives, *ledger);
    });
  };
  auto st = write();
  if (st || !main_decides || !Is(st.error(), syncstore::ErrSaleSent)) return st;
  if (!main) return Fail(Wrap(ErrVoidUnconfirmed, fmt::format("void of {}: no main till to hold it", ask.SaleID)));
  if (auto hold = main->HoldVoid(ctx, ask.SaleID); !hold) return hold;
  held = true;
  // A till stopped here leaves its hold, which its next start settles.
  FaultPoint("void.after_hold");
  st = write();
  if (!st) main->ReleaseVoid(Context::Background(), ask.SaleID);
  return st;
}

}  // namespace cv::pos
