/*
 * Places a cloud guest order as a parked counter order and answers repeats from what is already
 * stored. cloudGuestOrder drives it: it takes the order's id in a process-wide set, looks for an
 * earlier placement, resolves the lines on a private basket, then hands the snapshot to
 * placeCounterOrder. The id must be held before the lookup, since the lookup may delete a
 * half-made order that another delivery would still be working on. A final refusal travels as a
 * successful Result with a code, while Fail means that no final answer was reached.
 */
#include "internal/pages/selforder/guest_order.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/variants.h"
#include "internal/clock/clock.h"
#include "internal/counterorders/kiosk_counter_orders_repo.h"
#include "internal/db/db.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/l10n/locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/modifier_choice.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/selforder/counter_order.h"
#include "internal/pages/selforder/kiosk_item_code.h"
#include "internal/pages/till_role.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"
#include "internal/settings/settings_repo.h"
#include "internal/tables/tables_repo.h"
#include "platform/http/values.h"

namespace cv::pages::selforder {

const Error ErrGuestOrderNotParkedYet("guest order: counter order not parked yet");

namespace {

// A counter order this old without its held sale can no longer be told
// apart from one dealt with and forgotten.
constexpr auto kGuestOrderTooOld = std::chrono::hours(24);

// The guest order ids a delivery of this process is placing.
class guestOrderFlights {
 public:
  // Waits on a context derived from ctx, so whichever ends first, the time limit or ctx, ends the
  // wait. After false nothing was inserted, and the caller must not release the id: that would
  // free it under the delivery that holds it.
  bool Acquire(const Context& ctx, const std::string& id) {
    auto [wait_ctx, cancel] = WithTimeout(ctx, kGuestOrderInFlight);
    std::unique_lock lk(mu_);
    const bool free = WaitUntil(wait_ctx, cv_, lk, [&] { return !held_.contains(id); });
    cancel();
    if (!free) return false;
    // Done under the same lock as the test above. If two waiters for one id wake together, the
    // first inserts it and the second finds it held and goes on waiting.
    held_.insert(id);
    return true;
  }
  void Release(const std::string& id) {
    {
      std::lock_guard lk(mu_);
      held_.erase(id);
    }
    // Waiters for different ids share this one condition variable, so all are woken. Waking a
    // single one could pick a waiter for another id and leave the right one asleep until its time
    // runs out.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string, std::less<>> held_;
};

// Built on first use, which the language makes thread-safe, and shared by all deliveries of the
// process.
guestOrderFlights& flights() {
  static guestOrderFlights f;
  return f;
}

// Gives the id back on every way out of the scope. The constructor does not acquire:
// holdGuestOrder must have returned true first. Copying is barred because a second release could
// free an id that another delivery has taken in the meantime.
class guestOrderHold {
 public:
  explicit guestOrderHold(std::string id) : id_(std::move(id)) {}
  ~guestOrderHold() { releaseGuestOrder(id_); }
  guestOrderHold(const guestOrderHold&) = delete;
  guestOrderHold& operator=(const guestOrderHold&) = delete;

 private:
  std::string id_;
};

GuestOrderAnswer refusal(std::string_view code) { return GuestOrderAnswer{.Code = std::string(code)}; }

guestLineResolution refuseLine(std::string_view code) { return guestLineResolution{.code = std::string(code)}; }

}  // namespace

bool holdGuestOrder(const Context& ctx, const std::string& guest_order_id) {
  return flights().Acquire(ctx, guest_order_id);
}

void releaseGuestOrder(const std::string& guest_order_id) { flights().Release(guest_order_id); }

// Weighs the evidence in order: the held sale, the counter order's status, the tombstone, and last
// the age. Only when the first three say nothing is the order treated as a stray.
Result<guestPlacedCheck> guestOrderAlreadyPlaced(const Context& ctx, const Deps& deps, std::string_view guest_order_id,
                                                 std::string_view currency) {
  const counterorders::KioskCounterOrdersRepo orders;
  auto found = orders.FindByGuestOrderID(ctx, *deps.Db, guest_order_id);
  if (!found) return Fail(found.error());
  if (!*found) return guestPlacedCheck{};
  const counterorders::KioskCounterOrder& order = **found;
  guestPlacedCheck placed{.placed = true,
                          .answer = {.DisplayNo = order.DisplayNo, .Currency = std::string(currency)}};

  const heldsales::HeldSalesRepo held;
  auto sale = held.Get(ctx, *deps.Db, order.ID);
  if (!sale) return Fail(sale.error());
  if (sale->Found) {
    placed.answer.TotalMinor = sale->Sale.TotalMinor;
    return placed;
  }
  // Resumed and moved on at a till.
  if (order.Status != counterorders::kStatusHeld) return placed;
  // The status can still read held although the sale is gone. The tombstone shows that the sale
  // did exist and was taken; without this test the order would be deleted below and placed a
  // second time.
  auto taken = held.HasTombstone(ctx, *deps.Db, order.ID);
  if (!taken) return Fail(taken.error());
  if (*taken) return placed;

  // Recorded, but its held sale never came to exist: an attempt stopped
  // half-way. No other delivery of this process is placing it (the caller
  // holds the id), so it is a stray of an earlier attempt or run.
  const std::optional<ParsedTime> created = ParseRFC3339(order.CreatedAt);
  // The unreadable time is tested first, as created may only be dereferenced when it has a value.
  // An order made at 09:00 is still replaced at 08:59 the next day, and refused from 09:00 on.
  if (!created || clock::Now() - created->time >= kGuestOrderTooOld) {
    logging::L().Errorf(
        "guest order {}: counter order {} ({}) was never parked or was dealt with too long ago to tell — refused; "
        "the guest is asked to order at the counter",
        guest_order_id, order.ID, order.DisplayNo);
    // placed is true although the answer is a refusal, so that the caller returns it instead of
    // placing the order. The record stays, and a later delivery that finds it unchanged is refused
    // again.
    return guestPlacedCheck{.placed = true, .answer = refusal(kGuestItemUnavailable)};
  }
  // The record has to go before a new attempt: guest order ids are unique among counter orders, so
  // the old one would block the new one.
  if (auto st = orders.DeleteHeld(ctx, *deps.Db, order.ID); !st) return Fail(st.error());
  logging::L().Warnf("guest order {}: counter order {} ({}) was never parked — removed, placing the order again",
                     guest_order_id, order.ID, order.DisplayNo);
  return guestPlacedCheck{};
}

// Adds nothing to basket itself; the caller does that once all lines have passed. Tests run from
// the line's own numbers to the catalog and then to the choices, and the first that fails decides
// the code.
Result<guestLineResolution> resolveGuestOrderLine(const Context& ctx, const Deps& deps, pos::Service& basket,
                                                  const std::vector<std::string>& enabled_symbologies,
                                                  const GuestOrderLine& line) {
  // 1 and 99 pass, 0 and 100 are refused.
  if (line.Qty < 1 || line.Qty > kMaxGuestLineQty) return refuseLine(kGuestBadOrder);
  const catalog::CatalogRepo catalog;
  auto item = catalog.GetItem(ctx, *deps.Db, line.ItemID);
  if (!item) return Fail(item.error());
  if (!*item || !(*item)->IsActive || (*item)->ItemType == pos::kGiftVoucherItemType || (*item)->IsWeighed) {
    return refuseLine(kGuestItemUnavailable);
  }
  auto barcodes = catalog.ItemBarcodesFor(ctx, *deps.Db, line.ItemID);
  if (!barcodes) return Fail(barcodes.error());
  const std::string code = kioskItemCode((*item)->SKU, *barcodes, enabled_symbologies);
  if (code.empty()) return refuseLine(kGuestItemUnavailable);

  auto variants = catalog.ItemVariantsFor(ctx, *deps.Db, line.ItemID);
  if (!variants) return Fail(variants.error());
  const bool has_sellable = std::any_of(variants->begin(), variants->end(), sellableVariant);
  // A missing variant is the guest's incomplete choice and gives kGuestBadOrder. One that is named
  // but unknown or not sellable gives kGuestItemUnavailable.
  if (line.VariantID.empty()) {
    if (has_sellable) return refuseLine(kGuestBadOrder);
  } else if (std::none_of(variants->begin(), variants->end(), [&](const catalog::VariantView& v) {
               return v.ID == line.VariantID && sellableVariant(v);
             })) {
    return refuseLine(kGuestItemUnavailable);
  }

  const catalog::ModifierRepo modifiers;
  auto groups = modifiers.ResolveGroupsForItem(ctx, *deps.Db, line.ItemID);
  if (!groups) return Fail(groups.error());
  // The form the self-order picker would post for this choice.
  http::Values form;
  if (!line.VariantID.empty()) form.Set("variantId", line.VariantID);
  // The options arrive as a flat list without their groups, so each is looked up in the item's
  // groups to build its form key. An option that none of them has refuses the whole line.
  for (const std::string& option : line.ModifierOptionIDs) {
    auto owner = std::find_if(groups->begin(), groups->end(), [&](const catalog::ModifierGroup& g) {
      return std::any_of(g.Options.begin(), g.Options.end(), [&](const auto& o) { return o.ID == option; });
    });
    if (owner == groups->end()) return refuseLine(kGuestItemUnavailable);
    form.Add("mod_" + owner->ID, option);
  }
  // Goes through all the item's groups, not just those chosen from, so a required group left out
  // is caught as zero. With bounds 1 to 2, no option or three are refused, and one or two pass.
  for (const catalog::ModifierGroup& g : *groups) {
    const std::vector<std::string>* chosen = form.All("mod_" + g.ID);
    const int n = chosen ? static_cast<int>(chosen->size()) : 0;
    if (n < g.MinSelect || n > g.MaxSelect) return refuseLine(kGuestBadOrder);
  }

  modifierChoice choice = resolveModifierChoice(ctx, *deps.Db, basket, catalog, modifiers, l10n::DefaultLocale(), code,
                                                form, line.ItemID);
  // The message tells the two kinds of error apart: with one, the choice cannot be sold and the
  // guest gets a final refusal; without one, the error is passed up as a failure.
  if (choice.Err) {
    if (!choice.Message.empty()) return refuseLine(kGuestItemUnavailable);
    return Fail(*choice.Err);
  }
  // A price- or weight-carrying code sets its own quantity: not for a guest.
  if (choice.Line->IsGiftVoucherItem() || choice.Line->QtyFromCode) return refuseLine(kGuestItemUnavailable);
  return guestLineResolution{.line = resolvedLine{std::move(*choice.Line), line.Qty, std::move(choice.Mods)}};
}

Result<GuestOrderAnswer> cloudGuestOrder(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                         std::string_view guest_order_id, std::string_view /*directive_id*/,
                                         std::string_view table_token, std::span<const GuestOrderLine> lines,
                                         std::string_view locale) {
  if (auto st = requirePrimaryDirective(ctx, deps); !st) return Fail(st.error());
  const std::string currency = deps.CurrentState().Currency;
  const std::string id(TrimSpace(guest_order_id));
  // Without its id a guest order could not be told from its repeats.
  if (id.empty()) return refusal(kGuestBadOrder);
  if (!holdGuestOrder(ctx, id)) {
    return Fail(Errorw(fmt::format("guest order {}: {}", id, ErrGuestOrderNotParkedYet.message()),
                       {ErrGuestOrderNotParkedYet}));
  }
  // Held until this function returns, so the placement and the second lookup after a failed one
  // are covered too.
  guestOrderHold hold(id);

  auto earlier = guestOrderAlreadyPlaced(ctx, deps, id, currency);
  if (!earlier) return Fail(earlier.error());
  if (earlier->placed) return earlier->answer;

  // Comes after the lookup of an earlier placement, so a repeat still gets its answer when the
  // table has been disabled since.
  auto table = tables::TablesRepo().TableByGuestToken(ctx, *deps.Db, table_token);
  if (!table) return Fail(table.error());
  if (!table->Found || !table->T.Enabled) return refusal(kGuestUnknownTable);
  if (lines.empty() || lines.size() > kMaxGuestOrderLines) return refusal(kGuestBadOrder);

  // A basket of this call alone, never a session's, dropped afterwards.
  std::shared_ptr<pos::Service> basket = sale.SelfOrderSessions ? sale.SelfOrderSessions->build() : nullptr;
  if (!basket) return Fail(Error("guest order: no self-order basket factory"));
  auto enabled = settings::SettingsRepo(*deps.Db).EnabledBarcodeSymbologies(ctx, *deps.Db);
  if (enabled.err) return Fail(Wrap(*enabled.err, "guest order: barcode symbologies"));

  std::vector<resolvedLine> resolved;
  // Resolves every line before the first is added. If the third of five is refused, the basket is
  // still empty and nothing has been recorded.
  for (const GuestOrderLine& l : lines) {
    auto r = resolveGuestOrderLine(ctx, deps, *basket, *enabled.ids, l);
    if (!r) return Fail(r.error());
    if (!r->code.empty()) return refusal(r->code);
    resolved.push_back(std::move(*r->line));
  }
  for (resolvedLine& l : resolved) basket->AddLineWithModifiers(std::move(l.selected), l.qty, std::move(l.base));
  basket->SetTable(table->T.ID, table->T.Label);
  // Reading the id back is how a table that did not bind is noticed; otherwise the order would be
  // parked without its table.
  if (basket->TableID() != table->T.ID) {
    return Fail(Error(fmt::format("guest order {}: table {} did not bind", id, table->T.ID)));
  }
  pos::BasketSnapshot snap = basket->Snapshot();
  // There was at least one line going in, so an empty snapshot means that the basket took none of
  // them.
  if (snap.Lines.empty()) return refusal(kGuestItemUnavailable);
  const std::vector<std::string> installed = l10n::AvailableLocales();
  snap.CustomerLocale = l10n::MatchLocale(locale, installed);

  // snap is moved away here, which is why the answer below takes its total from the snapshot that
  // was parked.
  auto placed = placeCounterOrder(ctx, deps, sale,
                                  counterOrderRequest{.Snapshot = std::move(snap),
                                                      .OrderType = basket->OrderType(),
                                                      .GuestOrderID = id,
                                                      .PrintTicketAfterPark = true});
  if (!placed) {
    // Another attempt may have got there first (the guest order id is
    // unique among counter orders): its order is the answer.
    if (auto again = guestOrderAlreadyPlaced(ctx, deps, id, currency); again && again->placed) return again->answer;
    // Also reached when the second lookup itself fails: the placement's error is the one reported,
    // and the next delivery starts again from the lookup.
    return Fail(placed.error());
  }
  logging::L().Infof("cloudsync: guest order {} parked as {} for table {}", id, placed->Order.DisplayNo,
                     table->T.Label);
  return GuestOrderAnswer{.DisplayNo = placed->Order.DisplayNo,
                          .TotalMinor = placed->Snapshot.Total.Minor(),
                          .Currency = currency};
}

}  // namespace cv::pages::selforder
