#include "internal/pages/selforder/counter_order.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/kitchen_print.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/print/kitchen_ticket.h"
#include "internal/print/printer_config.h"
#include "internal/print/transport.h"
#include "internal/sales/order_tracking_repo.h"

namespace cv::pages::selforder {

namespace {

constexpr auto kTicketLimit = std::chrono::seconds(5);
// The ticket's own limit and room to record its marks afterwards.
constexpr auto kTicketAfterParkLimit = std::chrono::seconds(10);
constexpr auto kUndoLimit = std::chrono::seconds(5);

const std::vector<std::string> kHeldSalesChanged{"held_sales"};

std::vector<counterorders::KioskCounterOrderLine> orderLines(const pos::BasketSnapshot& snap) {
  std::vector<counterorders::KioskCounterOrderLine> out;
  out.reserve(snap.Lines.size());
  for (const auto& l : snap.Lines) {
    counterorders::KioskCounterOrderLine line{.Name = l.Name, .Qty = l.Qty};
    for (const auto& m : l.Modifiers) line.Modifiers.push_back(m.OptionName);
    out.push_back(std::move(line));
  }
  return out;
}

void markSent(pos::BasketSnapshot& snap) {
  for (auto& l : snap.Lines) l.KitchenSentQty = l.Qty;
}

// The recorded order goes again when it could not be parked; the guest's
// request may be gone by now, the undo is not.
void removeUnparked(const Deps& deps, const std::string& id) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kUndoLimit);
  if (auto st = counterorders::KioskCounterOrdersRepo().DeleteHeld(ctx, *deps.Db, id); !st) {
    logging::L().Errorf("self-order counter checkout: remove unparked order {}: {}", id, st.error());
  }
  cancel();
}

}  // namespace

std::string counterOrderLabelIn(std::string_view locale, std::string_view display_no, std::string_view order_type) {
  std::string_view key = order_type == "takeaway" ? "basket.order_type.takeaway"
                         : order_type == "mixed"  ? "basket.order_type.mixed"
                                                  : "selforder.order_type.dine_in";
  return std::string(display_no) + " · " + l10n::T(locale, key).str();
}

std::string counterOrderHeldLabel(std::string_view display_no, std::string_view order_type) {
  return counterOrderLabelIn(l10n::DefaultLocale(), display_no, order_type);
}

Result<bool> printCounterOrderTicket(const Context&, const Deps& deps, const counterorders::KioskCounterOrder& order) {
  // The guest's request may end before the printer answers; the ticket does not.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTicketLimit);
  struct ender {
    CancelFunc& c;
    ~ender() { c(); }
  } end{cancel};
  const print::ConfigRead read = print::resolvePrinterConfig(ctx, papers::printerConfigDeps(deps), true);
  if (read.err) return Fail(*read.err);
  const print::Config& cfg = read.config;
  std::string address(TrimSpace(cfg.KitchenAddress));
  if (address.empty()) return false;

  const std::string locale = l10n::DefaultLocale();
  std::vector<print::KitchenItem> items;
  items.reserve(order.Lines.size());
  for (const auto& l : order.Lines) {
    items.push_back({.Qty = l10n::FormatQtyLatin(locale, l.Qty), .Name = l.Name, .Modifiers = l.Modifiers});
  }
  auto transport = print::TransportForAddress(address);
  if (!transport) return Fail(transport.error());
  if (!*transport) return false;
  std::string ticket = print::RenderKitchenTicket(
      papers::kitchenTicketText(locale, cfg.Charset, "kitchen.ticket.station_default"), order.DisplayNo,
      papers::kitchenTicketText(locale, cfg.Charset, "kitchen.ticket.order_label"),
      papers::kitchenOrderTypeLabel(locale, cfg.Charset, order.OrderType), order.TableLabel, order.CreatedAt, items,
      cfg.Charset);
  if (auto st = (*transport)->Print(ctx, ticket); !st) return Fail(st.error());
  return true;
}

void printCounterOrderTicketAfterPark(const Deps& deps, std::string parked_payload,
                                      counterorders::KioskCounterOrder order, pos::BasketSnapshot snap) {
  deps.AsyncWork.Go("pages.guest_order_ticket", [&deps, parked = std::move(parked_payload), order = std::move(order),
                                                 snap = std::move(snap)]() mutable {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kTicketAfterParkLimit);
    struct ender {
      CancelFunc& c;
      ~ender() { c(); }
    } end{cancel};
    auto printed = printCounterOrderTicket(ctx, deps, order);
    if (!printed || !*printed) {
      if (!printed) {
        logging::L().Warnf("guest order {}: kitchen ticket not printed, it will print at payment: {}", order.DisplayNo,
                           printed.error());
      }
      return;
    }
    markSent(snap);
    auto swapped = heldsales::HeldSalesRepo().SwapPayload(ctx, *deps.Db, order.ID, parked, pos::MarshalSnapshot(snap));
    if (!swapped) {
      logging::L().Warnf("guest order {}: ticket printed, sent marks not recorded (it prints again at payment): {}",
                         order.DisplayNo, swapped.error());
      return;
    }
    if (!*swapped) {
      logging::L().Infof(
          "guest order {}: ticket printed, but the order was resumed or changed meanwhile; its lines stay unsent and "
          "print again at payment",
          order.DisplayNo);
      return;
    }
    deps.NudgeLink(kHeldSalesChanged);
  });
}

Result<counterOrderResult> placeCounterOrder(const Context& ctx, const Deps& deps, counterOrderRequest req) {
  pos::BasketSnapshot& snap = req.Snapshot;
  if (snap.Lines.empty()) return Fail(Error("basket is empty"));
  if (!deps.Db) return Fail(Error("self-order counter checkout: no database"));
  auto uuid = db::NewUUID();
  if (!uuid) return Fail(uuid.error());
  counterorders::KioskCounterOrder order{.ID = "hold-" + *uuid,
                                         .OrderType = req.OrderType,
                                         .Status = std::string(counterorders::kStatusHeld),
                                         .TableID = snap.TableID,
                                         .Lines = orderLines(snap),
                                         .GuestOrderID = req.GuestOrderID};
  auto recorded = counterorders::KioskCounterOrdersRepo().Create(ctx, *deps.Db, order);
  if (!recorded) {
    logging::L().Errorf("self-order counter checkout: record order: {}", recorded.error());
    return Fail(recorded.error());
  }
  counterorders::KioskCounterOrder placed = std::move(*recorded);
  placed.TableLabel = snap.TableLabel;  // not stored; the ticket prints it

  signing::dispatchFiscalOrderStart(ctx, deps, placed.ID, "counter", req.Offline);
  snap.DisplayNo = placed.DisplayNo;
  if (auto token = sales::NewOrderTrackingToken()) {
    snap.TrackingToken = std::move(*token);
  } else {
    logging::L().Warnf("self-order counter checkout: no tracking QR for order {}: token: {}", placed.DisplayNo,
                       token.error());
  }

  const bool table = !snap.TableID.empty();
  bool printed = false;
  if (table && !req.PrintTicketAfterPark) {
    auto p = printCounterOrderTicket(ctx, deps, placed);
    if (!p) {
      logging::L().Warnf("self-order counter checkout: kitchen ticket for {} not printed, it will print at payment: {}",
                         placed.DisplayNo, p.error());
    } else if (*p) {
      printed = true;
      markSent(snap);
    }
  }

  const std::string payload = pos::MarshalSnapshot(snap);
  heldsales::HeldSale held{.ID = placed.ID,
                           .Label = counterOrderHeldLabel(placed.DisplayNo, req.OrderType),
                           .TotalMinor = snap.Total.Minor(),
                           .LineCount = static_cast<int64_t>(snap.Lines.size()),
                           .Payload = payload,
                           .TableID = snap.TableID};
  // A till alone keeps its held sales in its own store; the write through a
  // main till belongs to the fleet's held-sale routes.
  if (auto st = heldsales::HeldSalesRepo().Upsert(ctx, *deps.Db, held); !st) {
    logging::L().Errorf("self-order counter checkout: park order {} as held sale: {}", placed.ID, st.error());
    removeUnparked(deps, placed.ID);
    return Fail(st.error());
  }
  deps.NudgeLink(kHeldSalesChanged);
  if (table && req.PrintTicketAfterPark) printCounterOrderTicketAfterPark(deps, payload, placed, snap);
  return counterOrderResult{.Order = std::move(placed), .Snapshot = std::move(snap), .TicketPrinted = printed};
}

}  // namespace cv::pages::selforder
