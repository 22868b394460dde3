#include "internal/tilljournal/records.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/logging/logger.h"
#include "internal/pos/sale_bands.h"
#include "internal/pos/void_sale.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/refund_hold_wire.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/refunds_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/salesmirror/copy_switch.h"
#include "internal/salesmirror/repo.h"
#include "internal/settings/settings_repo.h"

namespace cv::tilljournal {

using ojson = nlohmann::ordered_json;

Result<std::optional<ojson>> SaleRecord(const Context& ctx, db::Querier& q, std::string_view receipt,
                                        std::string_view register_id) {
  auto detail = sales::SaleDetailRepo().GetSaleDetail(ctx, q, receipt);
  if (!detail) return Fail(detail.error());
  if (!*detail) return std::optional<ojson>();
  sales::SaleDetail& d = **detail;
  if (!register_id.empty()) d.RegisterID = std::string(register_id);
  ojson sale = d;
  std::optional<std::string> customer, note;
  if (auto st = q.QueryRow(ctx, "SELECT customer_id, note FROM sales WHERE id = ?", d.ID).Scan(customer, note); !st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<ojson>();
    return Fail(st.error());
  }
  if (customer && !customer->empty()) sale["customer_id"] = *customer;
  if (note && !note->empty()) sale["note"] = *note;
  // The rule the sale engine totals by: inclusive prices add no tax on top
  // (a sale discounted to nothing tells by its lines). A main till of an
  // older build, which reads no flag, tells by the totals.
  sale["prices_include_tax"] = pos::StoredPricesIncludeTax(d);
  ojson rec{{"sale", std::move(sale)}};
  // Who voided it here and why, for the main till's books to say so.
  if (d.Status == "voided") {
    auto voided = pos::VoidRecordOf(ctx, q, d.ID);
    if (!voided) return Fail(voided.error());
    if (*voided) {
      ojson v{{"actor_id", (*voided)->ActorID}, {"reason", (*voided)->Reason}, {"voided_at", (*voided)->At}};
      if (!(*voided)->BlockedActorID.empty()) v["blocked_actor_id"] = (*voided)->BlockedActorID;
      rec["void"] = std::move(v);
    }
  }
  if (d.SaleType == "return") {
    // A return that does not say what it gives back from would be stored as
    // one of nothing, and that sale refunded again: an unreadable link
    // sends nothing now and the record goes as it is later.
    auto original = sales::RefundsRepo().OriginalSaleIDFor(ctx, q, d.ID);
    if (!original) return Fail(original.error());
    if (!original->empty()) rec["original_sale_id"] = *original;
  } else {
    auto holds = OwnRefundHolds(ctx, q, d.ID);
    if (!holds) return Fail(holds.error());
    if (!holds->empty()) rec["refund_holds"] = std::move(*holds);
  }
  return std::optional<ojson>(std::move(rec));
}

Result<ojson> OwnRefundHolds(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  auto holds = sales::RefundHoldsRepo().TakenBy(ctx, q, sale_id, "");
  if (!holds) return Fail(holds.error());
  return sales::RefundHoldsWire(*holds);
}

ojson NoSaleRecord(const reports::NoSaleEvent& e) {
  return ojson{{"id", e.ID},           {"created_at", e.CreatedAt},   {"register_id", e.RegisterID},
               {"actor_id", e.ActorID}, {"approver_id", e.ApproverID}, {"reason", e.Reason}};
}

ojson ClearedBasketRecord(const reports::ClearedBasket& b) {
  return ojson{{"id", b.ID},           {"created_at", b.CreatedAt},   {"register_id", b.RegisterID},
               {"actor_id", b.ActorID}, {"line_count", b.LineCount}, {"total_minor", b.Total.Minor()}};
}

bool DayClosesGo(const Context& ctx, db::DB& db) {
  if (!salesmirror::CopyOn(ctx, db)) return false;
  auto role = settings::SettingsRepo(db).Get(ctx, db, "sync.till_role");
  return !role || !*role || TrimSpace(**role) != "satellite";
}

Result<DayClosesPage> DayClosesAfter(const Context& ctx, db::DB& db, int64_t after, int limit) {
  auto closes = salesmirror::SalesMirrorRepo(db).OwnClosesAfterSeq(ctx, after, limit);
  if (!closes) return Fail(closes.error());
  DayClosesPage page;
  std::vector<salesmirror::MirrorClose> complete;
  for (const auto& [seq, c] : *closes) {
    page.last = seq;
    if (salesmirror::validPeerClose(c)) {
      complete.push_back(c);
    } else {
      logging::L().Warnf("sales mirror: day close {} cannot be sent to the main till (malformed) and is skipped", c.ID);
    }
  }
  page.read = closes->size();
  page.sent = complete.size();
  page.body = salesmirror::MirrorClosesJSON(complete);
  return page;
}

}  // namespace cv::tilljournal
