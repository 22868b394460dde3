/*
 * Clears up refund and void holds that were left without an end. SettleOwnHolds deals with this
 * till's holds, those with an empty till id, and StuckHoldsOfOtherTills and EndStuckHold with
 * holds that carry another till's id and are old enough. Each of the two that change anything
 * works in one transaction, so its checks and its releases belong together.
 */
#include "internal/pos/unfinished_holds.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/pos/sale_status.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/void_holds_repo.h"

namespace cv::pos {

// EndStuckHold wraps this with the hold and till in the message, so callers should test for it
// with Is, not by comparing texts.
const Error ErrHoldNotStuck("no hold of that till is that old");

namespace {

// Whether the refund attempts of open outcome keep the hold: one names it,
// or one names no hold at all (made before attempts named their holds).
bool keptByOpenRefund(const std::vector<payments::PaymentAttempt>& open, std::string_view hold_id) {
  return std::any_of(open.begin(), open.end(), [&](const payments::PaymentAttempt& a) {
    const std::string named = RefundHoldOf(a);
    // One attempt without a name keeps all the holds checked against it, since it could belong to
    // any of them.
    return named.empty() || named == hold_id;
  });
}

bool olderThan(std::string_view created_at, Time now, std::chrono::minutes age) {
  // The age is inclusive: a hold exactly as old as the limit already counts.
  auto t = ParseRFC3339(created_at);
  // A time that does not read is no reason to keep money out of reach.
  return !t || now - t->time >= age;
}

// Adds what the hold itself lacks. A refund hold brings its own amount, while a void hold takes
// the sale's total. When the sale is not found the fields stay as they are, and the hold is still
// listed.
Status fillSale(const Context& ctx, db::Querier& q, StuckHold& h) {
  auto head = sales::SaleDetailRepo().SaleTotals(ctx, q, h.SaleID);
  if (!head) {
    if (Is(head.error(), db::ErrNoRows)) return Ok();
    return Fail(Wrap(head.error(), "stuck hold's sale"));
  }
  h.ReceiptNo = head->ReceiptNo;
  if (h.Void) h.Amount = head->Total;
  return Ok();
}

}  // namespace

std::string RefundHoldOf(const payments::PaymentAttempt& a) {
  // The last argument turns off exceptions: text that does not parse gives a discarded value,
  // which is no object. Unreadable, missing and non-string names thus all come out empty, and
  // keptByOpenRefund then keeps the hold.
  auto detail = nlohmann::json::parse(a.Detail, nullptr, false);
  if (!detail.is_object()) return {};
  auto it = detail.find(kRefundHoldDetailKey);
  return it != detail.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Must run before this run asks for any hold, because the releases owed reach up to the latest ask
// number. Refund holds are kept while an open attempt may still need them; void holds are decided
// by the sale's status alone.
Result<OwnHoldsSettled> SettleOwnHolds(const Context& ctx, db::DB& db, bool owe_releases) {
  OwnHoldsSettled out;
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    // Starts from empty, so the lists hold only what this pass of the body settled.
    out = {};
    sales::RefundHoldsRepo holds;
    const std::string now = FormatRFC3339UTC(clock::Now());
    // No request of this run is under way yet: a release up to the latest
    // number gives up whatever the last run asked for.
    auto last = holds.LastAsk(ctx, tx);
    if (!last) return Fail(last.error());
    auto pending = holds.Pending(ctx, tx);
    if (!pending) return Fail(pending.error());
    for (const auto& h : *pending) {
      if (!h.TillID.empty()) continue;
      auto open = payments::PaymentAttemptRepo().OpenRefundsOfSale(ctx, tx, h.OriginalSaleID);
      if (!open) return Fail(open.error());
      if (keptByOpenRefund(*open, h.ID)) {
        out.Kept.push_back(h.ID);
        continue;
      }
      auto gone = holds.Release(ctx, tx, h.ID, "");
      if (!gone) return Fail(gone.error());
      if (owe_releases) {
        // Noted in the same transaction as the release, so that a hold is not given up here
        // without the debt being recorded.
        if (auto owed = holds.OweRelease(ctx, tx, h.ID, *last, now); !owed) return owed;
      }
      out.Released.push_back(h.ID);
    }
    sales::VoidHoldsRepo voids;
    auto held = voids.List(ctx, tx);
    if (!held) return Fail(held.error());
    for (const auto& v : *held) {
      if (!v.TillID.empty()) continue;
      auto status = sales::SalesRepo().SaleStatus(ctx, tx, v.SaleID);
      // A sale that is not found is no failure here: it cannot be voided, so its hold is released
      // below like that of a sale still standing.
      if (!status && !Is(status.error(), sales::ErrSaleNotFound)) return Fail(status.error());
      // A void stored here ends its hold where it is stored; it reaches the
      // main till with this till's journal, and ends the hold there.
      if (status && *status == "voided") {
        if (auto done = voids.Done(ctx, tx, v.SaleID); !done) return done;
        continue;
      }
      auto gone = voids.Release(ctx, tx, v.SaleID, "");
      if (!gone) return Fail(gone.error());
      if (owe_releases) {
        // Void holds are known by their sale, so the owed release goes under an id derived from
        // the sale id. It shares the list and the ask number with the refund holds.
        if (auto owed = holds.OweRelease(ctx, tx, VoidHoldReleaseID(v.SaleID), *last, now); !owed) return owed;
      }
      out.VoidsReleased.push_back(v.SaleID);
    }
    return Ok();
  });
  if (!st) return Fail(Wrap(st.error(), "settle own holds"));
  return out;
}

// Collects refund holds first, then void holds, and fills in the sale's details before sorting by
// age, oldest first.
Result<std::vector<StuckHold>> StuckHoldsOfOtherTills(const Context& ctx, db::Querier& q, Time now) {
  std::vector<StuckHold> out;
  auto pending = sales::RefundHoldsRepo().Pending(ctx, q);
  if (!pending) return Fail(pending.error());
  for (const auto& h : *pending) {
    if (h.TillID.empty() || !olderThan(h.CreatedAt, now, kStuckHoldAge)) continue;
    out.push_back({.ID = h.ID, .SaleID = h.OriginalSaleID, .TillID = h.TillID, .Amount = h.Total,
                   .Method = h.Method, .CreatedAt = h.CreatedAt});
  }
  auto voids = sales::VoidHoldsRepo().List(ctx, q);
  if (!voids) return Fail(voids.error());
  for (const auto& v : *voids) {
    if (v.TillID.empty() || !olderThan(v.CreatedAt, now, kStuckHoldAge)) continue;
    // The sale id serves as the hold's id too. Amount is left for fillSale, which sets it for
    // voids.
    out.push_back({.Void = true, .ID = v.SaleID, .SaleID = v.SaleID, .TillID = v.TillID, .CreatedAt = v.CreatedAt});
  }
  for (auto& h : out) {
    if (auto st = fillSale(ctx, q, h); !st) return Fail(st.error());
  }
  auto at = [](const StuckHold& h) {
    auto t = ParseRFC3339(h.CreatedAt);
    // An unreadable time gets the default Time as its key; such holds are in the list because
    // olderThan lets them through.
    return t ? t->time : Time{};
  };
  // Stable, so holds with equal times keep the order they were collected in, refunds before voids.
  std::stable_sort(out.begin(), out.end(), [&](const StuckHold& a, const StuckHold& b) { return at(a) < at(b); });
  return out;
}

// Looks the hold up again inside its own transaction instead of relying on a list shown earlier:
// one that has since ended, or is not old enough, is refused. Answers the hold as it stood before
// the release.
Result<StuckHold> EndStuckHold(const Context& ctx, db::DB& db, Time now, bool is_void, std::string_view id,
                               std::string_view till_id) {
  StuckHold ended;
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    auto stuck = StuckHoldsOfOtherTills(ctx, tx, now);
    if (!stuck) return Fail(stuck.error());
    auto it = std::find_if(stuck->begin(), stuck->end(), [&](const StuckHold& h) {
      // The kind has to match as well as the id, because a void hold's id is a sale id and a
      // refund hold's is its own.
      return h.Void == is_void && h.ID == id && h.TillID == till_id;
    });
    if (it == stuck->end()) {
      return Fail(Errorw(fmt::format("{}: {} of till {}", ErrHoldNotStuck.message(), id, till_id), {ErrHoldNotStuck}));
    }
    ended = *it;
    // Releases under the other till's id, where SettleOwnHolds passes an empty one for its own
    // holds.
    auto gone = is_void ? sales::VoidHoldsRepo().Release(ctx, tx, id, till_id)
                        : sales::RefundHoldsRepo().Release(ctx, tx, id, till_id);
    if (!gone) return Fail(gone.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return ended;
}

}  // namespace cv::pos
