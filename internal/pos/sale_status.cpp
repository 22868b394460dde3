// Status changes of stored sales.
#include "internal/pos/sale_status.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginreg/tenders_repo.h"
#include "internal/pos/void_sale.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/payment_methods_repo.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/void_holds_repo.h"

namespace cv::pos {

// These texts open the wrapped messages built below, and a test compares this one word for word.
// Code should tell the errors apart with Is, not by their text.
const Error ErrSaleStatusTransition("sale status transition not allowed");
const Error ErrVoucherVoidOnAdditionalTill("void of a voucher sale refused on an additional till");
const Error ErrSaleHasRefunds("the sale has refunds and cannot be voided");
const Error ErrVoidOfCardPayment("a sale paid by card or a payment plug-in is refunded, not voided");

namespace {

// "refunded" and "completed" are known words although no transition leads to them, so asking for
// one fails as a refused transition and not as an invalid status.
bool knownStatus(std::string_view s) {
  return s == "open" || s == "parked" || s == "voided" || s == "refunded" || s == "completed";
}

}  // namespace

// "open" to "open" and "parked" to "parked" pass, so a repeated request succeeds, and
// UpdateSaleStatus writes and audits it again. "voided" and "refunded" are ends: nothing leads out
// of them.
bool SaleStatusTransitionAllowed(std::string_view from, std::string_view to) {
  if (from == "open" || from == "parked") return to == "open" || to == "parked" || to == "voided";
  if (from == "completed") return to == "voided";
  return false;
}

Status UpdateSaleStatus(const Context& ctx, db::DB& db, std::string_view sale_id, std::string_view status,
                        std::string_view actor_id, std::string_view blocked_actor_id, std::string_view reason) {
  if (sale_id.empty()) return Fail(Error("saleID required"));
  if (status.empty()) return Fail(Error("status required"));
  if (!knownStatus(status)) return Fail(Errorf("invalid status: {}", status));
  // What a void gives back is decided and written by the void itself.
  if (status == "voided") return Fail(Error("a void is made by VoidSale"));
  // The status read, the change and its audit entry share one transaction, so that a change is not
  // kept without its audit.
  return db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    auto current = sales::SalesRepo().SaleStatus(ctx, tx, sale_id);
    if (!current) return Fail(current.error());
    if (!SaleStatusTransitionAllowed(*current, status)) {
      return Fail(Errorw(fmt::format("{}: {} -> {}", ErrSaleStatusTransition.message(), *current, status),
                         {ErrSaleStatusTransition}));
    }
    // The status just read goes along as the expected one, so a change made by another writer in
    // between is noticed instead of overwritten.
    if (auto st = sales::SalesRepo().UpdateSaleStatus(ctx, tx, sale_id, *current, status); !st) {
      // That case is turned into ErrSaleStatusTransition, which leaves callers one error to check
      // for; other errors pass through as they came.
      if (Is(st.error(), sales::ErrSaleStatusChangedConcurrently)) {
        return Fail(Errorw(fmt::format("{}: {}", ErrSaleStatusTransition.message(), st.error().message()),
                           {ErrSaleStatusTransition}));
      }
      return st;
    }
    auto totals = sales::SaleDetailRepo().SaleTotals(ctx, tx, sale_id);
    if (!totals) return Fail(totals.error());
    std::string now = FormatRFC3339UTC(clock::Now());
    nlohmann::json details = {{"reason", reason},
                              {"status", status},
                              {"from", *current},
                              {"ts", now},
                              {"subtotal", totals->Subtotal},
                              {"taxTotal", totals->TaxTotal},
                              {"total", totals->Total}};
    // The audit's result is the result of the whole transaction, so a failed audit fails the
    // status change too. One time value serves both the entry and its details.
    return audit::AuditRepo().InsertAuditElevated(
        ctx, tx, {.ActorID = actor_id, .EntityType = "sale", .EntityID = sale_id, .Action = status, .CreatedAt = now},
        blocked_actor_id, details);
  });
}

// Each payment is tested from the cheapest check to the dearest: its own fields, then the listed
// plug-in entries, then plug-ins that are absent. The first one found refuses the void, and a
// failed lookup is returned as an error, so a doubt does not pass as cash.
Status CheckVoidGivesNoCardMoneyBack(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  auto legs = sales::PaymentMethodsRepo().SalePaymentMethods(ctx, q, sale_id);
  if (!legs) return Fail(legs.error());
  if (legs->empty()) return Ok();
  // Filled at most once, and only when a payment's own fields do not settle it. Being optional, it
  // keeps "not read yet" apart from "read and empty".
  std::optional<std::vector<pluginreg::PaymentEntryRow>> entries;
  for (const auto& leg : *legs) {
    // A stored type decides where there is one, trimmed and in lower case, so " Card " counts. The
    // method's name is compared, exactly, only when the type is missing.
    bool card = leg.ProviderRef || !leg.PluginID.empty() ||
                (leg.Type ? ToLowerASCII(TrimSpace(*leg.Type)) == "card" : leg.Method == "card");
    if (!card) {
      // A plug-in's tender the books keep under another name, or one whose
      // plug-in is switched off: the plug-in still holds its money.
      if (!entries) {
        auto listed = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(ctx, q);
        if (!listed) return Fail(listed.error());
        entries = std::move(*listed);
      }
      card = std::any_of(entries->begin(), entries->end(),
                         [&](const pluginreg::PaymentEntryRow& e) { return e.EntryKey == leg.Method; });
    }
    if (!card) {
      auto absent = pluginreg::PluginTendersRepo().AbsentPaymentPluginOf(ctx, q, leg.Method);
      if (!absent) return Fail(absent.error());
      card = absent->has_value();
    }
    if (card) {
      return Fail(Errorw(fmt::format("{}: {} paid by {}", ErrVoidOfCardPayment.message(), sale_id, Quote(leg.Method)),
                         {ErrVoidOfCardPayment}));
    }
  }
  return Ok();
}

std::string VoidHoldReleaseID(std::string_view sale_id) {
  return std::string(kVoidHoldReleasePrefix) + std::string(sale_id);
}

// The decision and the hold are made in one transaction, so the hold rests on the same state of
// the sale that DecideVoid judged.
Status HoldVoid(const Context& ctx, db::DB& db, std::string_view sale_id, std::string_view till_id, int64_t ask) {
  if (sale_id.empty()) return Fail(Error("a void hold needs its sale"));
  return db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    const VoidAsk asked{.SaleID = std::string(sale_id), .From = VoidFrom::kHeldForTill, .TillID = std::string(till_id),
                        .Ask = ask};
    if (auto may = DecideVoid(ctx, tx, asked); !may) return Fail(may.error());
    auto held = sales::VoidHoldsRepo().Put(ctx, tx, sale_id, till_id, FormatRFC3339UTC(clock::Now()), ask);
    if (!held) return Fail(held.error());
    // A false value here is no database failure: it means that another till has the hold, and it
    // is told with an error of its own.
    if (!*held) {
      return Fail(Errorw(fmt::format("{}: {} is being voided on another till", ErrSaleBeingVoided.message(), sale_id),
                         {ErrSaleBeingVoided}));
    }
    return Ok();
  });
}

Result<bool> ReleaseVoidHold(const Context& ctx, db::DB& db, std::string_view sale_id, std::string_view till_id,
                             int64_t ask) {
  // Without a till or a positive ask there is no numbered request to check, so the hold is
  // released directly.
  if (till_id.empty() || ask <= 0) return sales::VoidHoldsRepo().Release(ctx, db, sale_id, till_id);
  bool gone = false;
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    if (auto reach = RequireAskInReach(ctx, tx, till_id, ask); !reach) return reach;
    // This runs before the release and whether or not a hold exists. If it fails, the transaction
    // ends with the hold still in place.
    if (auto seen = sales::RefundHoldsRepo().GivenUp(ctx, tx, sales::kVoidHoldKind, sale_id, till_id, ask,
                                                      FormatRFC3339UTC(clock::Now()));
        !seen) {
      return seen;
    }
    auto r = sales::VoidHoldsRepo().Release(ctx, tx, sale_id, till_id, ask);
    if (!r) return Fail(r.error());
    // Set inside the transaction but returned only after it has succeeded; on failure the caller
    // gets the error instead.
    gone = *r;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return gone;
}

}  // namespace cv::pos
