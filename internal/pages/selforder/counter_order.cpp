/*
 * Turns a guest's basket into an order to be paid at the counter. placeCounterOrder records the
 * order, starts its fiscal side, and parks the basket as a held sale under the same id; if parking
 * fails, the record is removed again. Orders for a table also send kitchen tickets, either before
 * parking, so that the sent marks go into the parked payload, or in the background afterwards,
 * when the marks are swapped in only if the payload is unchanged. The label functions write the
 * held sale's label and put it into another language later.
 */
#include "internal/pages/selforder/counter_order.h"

#include <algorithm>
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
#include "internal/sales/sale_detail_repo.h"

namespace cv::pages::selforder {

namespace {

// Half of the background limit below, so that slow printers still leave time to store the marks.
constexpr auto kTicketLimit = std::chrono::seconds(5);
// The ticket's own limit and room to record its marks afterwards.
constexpr auto kTicketAfterParkLimit = std::chrono::seconds(10);
constexpr auto kUndoLimit = std::chrono::seconds(5);

const std::vector<std::string> kHeldSalesChanged{"held_sales"};

// Keeps only what describes the order: name, quantity and the names of the chosen options. Prices
// stay in the snapshot.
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

// The lines that reached the kitchen are not sent again when the order is paid.
void markSent(pos::BasketSnapshot& snap, const std::vector<bool>& sent) {
  // Both lengths are checked, so a shorter list of marks leaves the remaining lines unsent. A
  // marked line counts as sent with its full quantity.
  for (size_t i = 0; i < snap.Lines.size() && i < sent.size(); ++i) {
    if (sent[i]) snap.Lines[i].KitchenSentQty = snap.Lines[i].Qty;
  }
}

bool anySent(const std::vector<bool>& sent) { return std::find(sent.begin(), sent.end(), true) != sent.end(); }

// The recorded order goes again when it could not be parked; the guest's
// request may be gone by now, the undo is not.
void removeUnparked(const Deps& deps, const std::string& id) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kUndoLimit);
  // A failed delete is only logged, because the caller is already returning the parking error.
  if (auto st = counterorders::KioskCounterOrdersRepo().DeleteHeld(ctx, *deps.Db, id); !st) {
    logging::L().Errorf("self-order counter checkout: remove unparked order {}: {}", id, st.error());
  }
  cancel();
}

}  // namespace

namespace {

// Labels are both built and taken apart with this text. Labels already stored hold the old
// separator, so after a change here they would no longer be recognised and would stay in their
// first language.
constexpr std::string_view kLabelSeparator = " · ";

// The name of each order type as a counter order's label says it.
struct orderTypeName {
  std::string_view type, key;
};
// The dine-in row has to stay third, since counterOrderLabelIn takes its default from index 2. Its
// empty type also stands for dine-in when a label is read back.
constexpr orderTypeName kOrderTypeNames[] = {{"takeaway", "basket.order_type.takeaway"},
                                             {"mixed", "basket.order_type.mixed"},
                                             {"", "selforder.order_type.dine_in"}};

}  // namespace

// An order type missing from the table is named as dine-in. "C-7" with "takeaway" gives "C-7 · "
// followed by the locale's word for takeaway.
std::string counterOrderLabelIn(std::string_view locale, std::string_view display_no, std::string_view order_type) {
  std::string_view key = kOrderTypeNames[2].key;
  for (const auto& n : kOrderTypeNames) {
    if (n.type == order_type) key = n.key;
  }
  return std::string(display_no) + std::string(kLabelSeparator) + l10n::T(locale, key).str();
}

// A label stores words and not the order type, so the type is recovered by comparing those words
// with every known translation. Whatever does not fit the pattern comes back unchanged, which
// keeps labels of other origin as they were written.
std::string counterOrderLabelAgainIn(std::string_view label, std::string_view locale) {
  const size_t at = label.find(kLabelSeparator);
  if (at == std::string_view::npos) return std::string(label);
  // A counter order's number: "C-" and no blank ("C-7", "C-7~12", "C-AB12").
  const std::string_view number = label.substr(0, at);
  // "Table 4 · takeaway" fails here, because its first part does not start with "C-".
  if (!number.starts_with("C-") || number.size() > 32 || number.find(' ') != std::string_view::npos) {
    return std::string(label);
  }
  const std::string_view type_name = label.substr(at + kLabelSeparator.size());
  std::vector<std::string> locales = l10n::AvailableLocales();
  // English is tried as well, even if the available locales do not list it; a repeated entry only
  // costs another comparison. The first match wins.
  locales.push_back("en");
  for (const auto& l : locales) {
    for (const auto& n : kOrderTypeNames) {
      if (type_name == l10n::T(l, n.key).str()) return counterOrderLabelIn(locale, number, n.type);
    }
  }
  return std::string(label);
}

// The label is stored for whoever opens the held sales, so it is written in the default locale and
// not in the guest's.
std::string counterOrderHeldLabel(std::string_view display_no, std::string_view order_type) {
  return counterOrderLabelIn(l10n::DefaultLocale(), display_no, order_type);
}

// There are three outcomes to tell apart. An error means the tickets could not be prepared and
// none were sent; a result with no failures and no sent lines can mean that kitchen printing is
// off; otherwise failures names the stations that did not print. The context argument is ignored
// in favour of a time limit of its own.
Result<counterTicketPrint> printCounterOrderTicket(const Context&, const Deps& deps,
                                                   const counterorders::KioskCounterOrder& order,
                                                   const pos::BasketSnapshot& snap) {
  // The guest's request may end before the printers answer; the tickets do not.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTicketLimit);
  // Cancels the context on every way out, including the early returns below.
  struct ender {
    CancelFunc& c;
    ~ender() { c(); }
  } end{cancel};
  // Has one entry per snapshot line, in the same order, because markSent matches the two by index.
  counterTicketPrint out{.sent = std::vector<bool>(snap.Lines.size(), false)};
  auto enabled = papers::kitchenPrintingEnabledChecked(ctx, deps);
  if (!enabled) return Fail(enabled.error());
  if (!*enabled) return out;

  // No line is skipped here, so the indexes in a target's lines also fit the snapshot and
  // out.sent.
  std::vector<sales::SaleDetailLine> lines;
  lines.reserve(snap.Lines.size());
  for (const auto& l : snap.Lines) {
    sales::SaleDetailLine d{.Name = l.Name, .SKU = l.SKU, .ItemID = l.ItemID, .VariantID = l.VariantID, .Qty = l.Qty};
    for (const auto& m : l.Modifiers) d.Modifiers.push_back(m.OptionName);
    d.OrderType = l.OrderType;
    lines.push_back(std::move(d));
  }
  // Routed by station as the sale will be: what only a display station
  // makes goes on paper to the kitchen printer.
  papers::kitchenTicketHead head{.DisplayNo = order.DisplayNo,
                                 .OrderType = order.OrderType,
                                 .TableLabel = order.TableLabel,
                                 .CreatedAt = order.CreatedAt};
  auto targets = papers::kitchenTargetsFor(ctx, deps, head, lines, "");
  if (!targets) return Fail(targets.error());
  std::vector<Status> sent = papers::sendKitchenTargets(*targets);
  // A line is sent once every ticket that carries it printed.
  std::vector<int> pending(lines.size(), 0), failed(lines.size(), 0);
  // A line may be on several tickets. With two tickets of which one fails, pending is 2 and failed
  // is 1, so the line stays unsent and goes again at payment. A line on no ticket has pending 0
  // and is not marked sent either.
  for (size_t t = 0; t < targets->size(); ++t) {
    for (size_t i : (*targets)[t].lines) {
      ++pending[i];
      if (!sent[t]) ++failed[i];
    }
    if (!sent[t]) out.failures.push_back({(*targets)[t].station, sent[t].error()});
  }
  for (size_t i = 0; i < lines.size(); ++i) out.sent[i] = pending[i] > 0 && failed[i] == 0;
  return out;
}

// Takes its order and snapshot by value, since the work outlives the request. parked_payload must
// be the exact text that was stored, because the swap at the end compares against it.
void printCounterOrderTicketAfterPark(const Deps& deps, std::string parked_payload,
                                      counterorders::KioskCounterOrder order, pos::BasketSnapshot snap) {
  // deps is captured by reference and has to outlive the background work; the other values are
  // moved in.
  deps.AsyncWork.Go("pages.guest_order_ticket", [&deps, parked = std::move(parked_payload), order = std::move(order),
                                                 snap = std::move(snap)]() mutable {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kTicketAfterParkLimit);
    struct ender {
      CancelFunc& c;
      ~ender() { c(); }
    } end{cancel};
    // Printing runs under its own five seconds, whatever this context allows, so the rest of the
    // ten remains for the swap.
    auto printed = printCounterOrderTicket(ctx, deps, order, snap);
    if (!printed) {
      logging::L().Warnf("guest order {}: kitchen ticket not printed, it will print at payment: {}", order.DisplayNo,
                         printed.error());
      return;
    }
    for (const auto& f : printed->failures) {
      logging::L().Warnf("guest order {}: kitchen ticket not printed at {}, it will print at payment: {}",
                         order.DisplayNo, f.Station, f.Err);
    }
    // With nothing printed the payload would not change, so the held sale is left alone.
    if (!anySent(printed->sent)) return;
    markSent(snap, printed->sent);
    // The payload is replaced only while the stored one still equals the parked text. If a cashier
    // has resumed or changed the order meanwhile, their version stands and the marks are dropped.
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

// The order of steps matters: the display number exists only once the order is recorded, and the
// number, the tracking token and any sent marks must be in the snapshot before it is turned into
// the payload.
Result<counterOrderResult> placeCounterOrder(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                             counterOrderRequest req) {
  // A reference into the request, which was passed by value, so the changes below do not reach the
  // caller's basket; the result hands back the changed snapshot.
  pos::BasketSnapshot& snap = req.Snapshot;
  if (snap.Lines.empty()) return Fail(Error("basket is empty"));
  if (!deps.Db) return Fail(Error("self-order counter checkout: no database"));
  auto uuid = db::NewUUID();
  if (!uuid) return Fail(uuid.error());
  // This id names both the counter order and the held sale, which is how the undo and the later
  // payload swap find their row.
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

  signing::dispatchFiscalOrderStart(ctx, deps, sale, placed.ID, "counter", req.Offline);
  snap.DisplayNo = placed.DisplayNo;
  // A missing token costs only the tracking QR, so the order goes on without it.
  if (auto token = sales::NewOrderTrackingToken()) {
    snap.TrackingToken = std::move(*token);
  } else {
    logging::L().Warnf("self-order counter checkout: no tracking QR for order {}: token: {}", placed.DisplayNo,
                       token.error());
  }

  // An order without a table prints no ticket here.
  const bool table = !snap.TableID.empty();
  bool printed = false;
  // A ticket that fails does not stop the order: its lines stay unmarked and print at payment.
  if (table && !req.PrintTicketAfterPark) {
    auto p = printCounterOrderTicket(ctx, deps, placed, snap);
    if (!p) {
      logging::L().Warnf("self-order counter checkout: kitchen ticket for {} not printed, it will print at payment: {}",
                         placed.DisplayNo, p.error());
    } else {
      for (const auto& f : p->failures) {
        logging::L().Warnf(
            "self-order counter checkout: kitchen ticket for {} not printed at {}, it will print at payment: {}",
            placed.DisplayNo, f.Station, f.Err);
      }
      printed = anySent(p->sent);
      // Has to come before the snapshot is marshalled, or the parked order would send these lines
      // to the kitchen again at payment.
      markSent(snap, p->sent);
    }
  }

  // Kept as a string because the same text is both stored and later compared by the background
  // swap.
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
    // Without this the recorded order would remain with no held sale behind it to be paid.
    removeUnparked(deps, placed.ID);
    return Fail(st.error());
  }
  deps.NudgeLink(kHeldSalesChanged);
  // Starts only once the held sale exists, as the swap needs a stored payload to match. It gets
  // copies, because the result below still moves from placed and snap.
  if (table && req.PrintTicketAfterPark) printCounterOrderTicketAfterPark(deps, payload, placed, snap);
  // TicketPrinted is true when at least one line reached the kitchen before parking; for a ticket
  // left until afterwards it is false.
  return counterOrderResult{.Order = std::move(placed), .Snapshot = std::move(snap), .TicketPrinted = printed};
}

}  // namespace cv::pages::selforder
