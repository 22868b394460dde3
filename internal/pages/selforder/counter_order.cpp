#include "internal/pages/selforder/counter_order.h"

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/sales/order_tracking_repo.h"

namespace cv::pages::selforder {

std::string counterOrderHeldLabel(std::string_view display_no, std::string_view order_type) {
  std::string locale = l10n::DefaultLocale();
  if (locale.empty()) locale = "en";
  std::string_view key = "basket.order_type.dine_in";
  if (order_type == "mixed") key = "basket.order_type.mixed";
  if (order_type == pos::kTakeaway) key = "basket.order_type.takeaway";
  return fmt::format("{} · {}", display_no, l10n::T(locale, key).str());
}

Result<counterOrderResult> placeCounterOrder(const Context& ctx, const Deps& deps, counterOrderRequest req) {
  if (req.Snapshot.Lines.empty()) return Fail(Error("basket is empty"));
  auto uuid = db::NewUUID();
  if (!uuid) return Fail(Wrap(uuid.error(), "new counter order id"));
  counterorders::KioskCounterOrder order{.ID = "hold-" + *uuid,
                                         .OrderType = req.OrderType,
                                         .Status = std::string(counterorders::kStatusHeld),
                                         .TableID = req.Snapshot.TableID,
                                         .TableLabel = req.Snapshot.TableLabel,
                                         .GuestOrderID = req.GuestOrderID};
  for (const pos::SnapshotLine& l : req.Snapshot.Lines) {
    counterorders::KioskCounterOrderLine line{.Name = l.Name, .Qty = l.Qty};
    for (const pos::SelectedModifier& m : l.Modifiers) line.Modifiers.push_back(m.OptionName);
    order.Lines.push_back(std::move(line));
  }
  const counterorders::KioskCounterOrdersRepo orders;
  auto recorded = orders.Create(ctx, *deps.Db, order);
  if (!recorded) {
    logging::L().Errorf("self-order counter checkout: record order: {}", recorded.error());
    return Fail(recorded.error());
  }
  // The label is not stored; the answer keeps it for the kitchen ticket.
  recorded->TableLabel = req.Snapshot.TableLabel;
  signing::dispatchFiscalOrderStart(ctx, deps, recorded->ID, "counter", req.Offline);

  counterOrderResult out{.Order = std::move(*recorded), .Snapshot = std::move(req.Snapshot)};
  out.Snapshot.DisplayNo = out.Order.DisplayNo;
  if (auto token = sales::NewOrderTrackingToken()) {
    out.Snapshot.TrackingToken = std::move(*token);
  } else {
    logging::L().Warnf("self-order counter checkout: no tracking QR for order {}: token: {}", out.Order.DisplayNo,
                       token.error());
  }
  heldsales::HeldSale held{.ID = out.Order.ID,
                           .Label = counterOrderHeldLabel(out.Order.DisplayNo, req.OrderType),
                           .TotalMinor = out.Snapshot.Total.Minor(),
                           .LineCount = static_cast<int64_t>(out.Snapshot.Lines.size()),
                           .Payload = pos::MarshalSnapshot(out.Snapshot),
                           .TableID = out.Snapshot.TableID};
  if (auto st = heldsales::HeldSalesRepo().Upsert(ctx, *deps.Db, held); !st) {
    logging::L().Errorf("self-order counter checkout: park order {} as held sale: {}", out.Order.ID, st.error());
    // No counter order may stay without its held sale; the removal must
    // happen even when the caller has given up.
    if (auto del = orders.DeleteHeld(Context::Background(), *deps.Db, out.Order.ID); !del) {
      logging::L().Errorf("self-order counter checkout: remove unparked order {}: {}", out.Order.ID, del.error());
    }
    return Fail(Wrap(st.error(), fmt::format("park counter order {}", out.Order.ID)));
  }
  return out;
}

}  // namespace cv::pages::selforder
