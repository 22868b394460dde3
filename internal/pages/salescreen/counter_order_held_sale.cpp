/*
 * Converts a counter order, whose lines carry only names, into a held sale. Each line's name is
 * looked up in the catalogue and its modifiers are matched by matchCounterModifiers; a line that
 * resolves without doubt goes into a scratch basket, and any other is listed for adding by hand.
 * The basket's snapshot, together with that list and the order's table and number, becomes the
 * held sale's payload. A failed catalogue or modifier read ends the conversion with its error,
 * whereas a line that merely doesn't match never does.
 */
#include "internal/pages/salescreen/counter_order_held_sale.h"

#include <map>
#include <memory>

#include "internal/base/time.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/lookups.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/counterorders/kiosk_counter_orders_repo.h"
#include "internal/db/db.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/selforder/counter_order.h"
#include "internal/pos/hold.h"
#include "internal/pos/service.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/price_resolver.h"

namespace cv::pages::salescreen {

// Matches all names or none: Chosen may be used only when Matched is true. An error means that the
// groups could not be read, not that a name was unknown.
Result<counterModifierMatch> matchCounterModifiers(const Context& ctx, db::Querier& q,
                                                   const catalog::ModifierRepo& modifiers, std::string_view item_id,
                                                   const std::vector<std::string>& names) {
  auto groups = modifiers.ResolveGroupsForItem(ctx, q, item_id);
  if (!groups) return std::unexpected(groups.error());
  counterModifierMatch out;
  std::map<std::string, int> counts;
  for (const std::string& name : names) {
    const std::string folded = catalog::FoldItemName(name);
    const catalog::ModifierGroup* group = nullptr;
    const catalog::ModifierOption* option = nullptr;
    int hits = 0;
    for (const auto& g : *groups) {
      for (const auto& o : g.Options) {
        if (catalog::FoldItemName(o.Name) != folded) continue;
        ++hits;
        group = &g;
        option = &o;
      }
    }
    // A name has to fit exactly one option across all groups of the item. If two groups both offer
    // "Large", there are two hits and the choice would be a guess; an unknown name has none.
    if (hits != 1) return out;
    out.Chosen.push_back(sales::SelectedModifier{.GroupID = group->ID,
                                                 .OptionID = option->ID,
                                                 .GroupName = group->Name,
                                                 .OptionName = option->Name,
                                                 .PriceDeltaMinor = option->PriceDeltaMinor});
    ++counts[group->ID];
  }
  // Groups without a chosen option are checked too, with a count of 0, so an item whose group
  // needs one choice doesn't match an empty list of names. An option named twice counts twice
  // against MaxSelect.
  for (const auto& g : *groups) {
    const int n = counts[g.ID];
    if (n < g.MinSelect || n > g.MaxSelect || (g.Required && n == 0)) {
      out.Chosen.clear();
      return out;
    }
  }
  out.Matched = true;
  return out;
}

namespace {

// The store's time form of an RFC 3339 text; "" when it does not read.
std::string heldCreatedAt(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  if (!t) return {};
  return heldsales::heldSaleTimeText(t->time);
}

}  // namespace

Result<heldsales::HeldSale> legacyCounterOrderHeldSale(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                                       const counterorders::KioskCounterOrder& order) {
  db::DB& database = *deps.Db;
  std::vector<std::string> names;
  names.reserve(order.Lines.size());
  for (const auto& l : order.Lines) names.push_back(l.Name);
  const catalog::CatalogRepo catalogue;
  // One lookup serves all lines; its result is searched by folded name below.
  auto ids = catalogue.ActiveItemIDsByName(ctx, database, names);
  if (!ids) return std::unexpected(ids.error());

  std::shared_ptr<const tilegrid::ButtonStore> buttons = sale.Buttons;
  if (!buttons) buttons = std::make_shared<const tilegrid::ButtonStore>(database);
  // A scratch basket of this request only: it never becomes the till's.
  pos::Service scratch(deps.Engine ? deps.Engine->Config() : pos::Config{},
                       std::make_shared<tilegrid::PriceResolverAdapter>(*buttons));
  // The basket is read back whole below.
  if (order.OrderType == "takeaway") (void)scratch.SetOrderType("takeaway");

  const catalog::ModifierRepo modifiers;
  std::vector<pos::ByHandLine> by_hand;
  for (const auto& line : order.Lines) {
    auto by_hand_line = [&] { by_hand.push_back(pos::ByHandLine{line.Name, line.Qty, line.Modifiers}); };
    auto found = ids->find(catalog::FoldItemName(line.Name));
    // Zero or several active items under the name, or a quantity that is not positive, leave the
    // line to be added by hand.
    if (found == ids->end() || found->second.size() != 1 || !(line.Qty > 0)) {
      by_hand_line();
      continue;
    }
    const std::string& item_id = found->second.front();
    auto variants = catalogue.ItemVariantsForSale(ctx, database, item_id);
    if (!variants) return std::unexpected(variants.error());
    bool ambiguous = false;
    // A variant with its own barcode or SKU means the name alone doesn't tell which one was
    // ordered.
    for (const auto& v : *variants) ambiguous = ambiguous || !v.Barcode.empty() || !v.SKU.empty();
    if (ambiguous) {
      by_hand_line();
      continue;
    }
    // A price that doesn't resolve affects this line only, unlike the failed reads around it.
    auto resolved = scratch.ResolveBase("item:" + item_id);
    if (!resolved) {
      by_hand_line();
      continue;
    }
    auto match = matchCounterModifiers(ctx, database, modifiers, item_id, line.Modifiers);
    if (!match) return std::unexpected(match.error());
    if (!match->Matched) {
      by_hand_line();
      continue;
    }
    // The basket is read back whole below.
    (void)scratch.AddLineWithModifiers(std::move(match->Chosen), line.Qty, std::move(*resolved));
  }

  // Taken after the last line was added. The table and display number are set on this copy, as the
  // scratch basket never receives them.
  pos::BasketSnapshot snap = scratch.Snapshot();
  snap.TableID = order.TableID;
  snap.TableLabel = order.TableLabel;
  snap.DisplayNo = order.DisplayNo;
  snap.AddByHand = std::move(by_hand);
  const pos::Basket totals = scratch.Basket();

  heldsales::HeldSale held;
  held.ID = order.ID;
  held.Label = selforder::counterOrderHeldLabel(order.DisplayNo, order.OrderType);
  // Total and line count come from the scratch basket, so lines left for adding by hand are in
  // neither.
  held.TotalMinor = totals.Total.Minor();
  held.LineCount = static_cast<int64_t>(scratch.Lines().size());
  held.Payload = pos::MarshalSnapshot(snap);
  held.TableID = order.TableID;
  // An unreadable creation time gives an empty text and does not fail the conversion.
  held.CreatedAt = heldCreatedAt(order.CreatedAt);
  return held;
}

}  // namespace cv::pages::salescreen
