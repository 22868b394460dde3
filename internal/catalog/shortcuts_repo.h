#pragma once
// The quick buttons of the sale screen that have been made explicit (table
// shortcut_buttons): one row per button, keyed by its code (any text unique
// among the buttons), pointing at an item, with its own label and position.
// The button grid reads them, stores a new arrangement, turns implicit tiles
// into rows when the operator reorders them, adds a button from the item
// search and finds the item behind a button.
//
// A ShortcutsRepo holds nothing: every operation runs on the querier it is
// given; any number may be used from any thread. Every write moves the
// sell-screen and admin generations through the table's triggers; each write
// but RemoveButton runs in one transaction (the caller's or its own), so a
// grid is never seen half-written. Failures come back wrapped with the
// operation ("shortcuts.save_buttons: ..."), never logged here.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::catalog {

struct ShortcutButton {
  // The stored label, or the item's name when the stored label is empty.
  std::string Label;
  std::string Barcode;
  std::string ItemID;
  std::string ImageURL;  // the item's thumbnail, "" without one
  int64_t Price = 0;     // the item's base price
  std::string CategoryID;
  std::string Color;
  bool Hidden = false;  // the item is kept off the sale screen at rest
  bool operator==(const ShortcutButton&) const = default;
};

class ShortcutsRepo {
 public:
  // Buttons of active items still on the sale screen, by position then by
  // stored label; LoadButtons leaves hidden items out, LoadGridButtons keeps
  // them with Hidden set.
  Result<std::vector<ShortcutButton>> LoadButtons(const Context& ctx, db::Querier& q) const;
  Result<std::vector<ShortcutButton>> LoadGridButtons(const Context& ctx, db::Querier& q) const;
  // Whether LoadGridButtons has a button that is not hidden.
  Result<bool> AnyShownGridButton(const Context& ctx, db::Querier& q) const;
  // Replaces every button with these, positioned in list order.
  Status SaveButtons(const Context& ctx, db::Querier& q, std::span<const ShortcutButton> buttons) const;
  // Positions the listed codes 0, 1, …; unknown codes are no error and other
  // buttons keep their positions.
  Status UpdateOrder(const Context& ctx, db::Querier& q, std::span<const std::string> codes) const;
  // Inserts the buttons whose codes have no row yet at the end, then
  // reorders as UpdateOrder does.
  Status MaterializeAndReorder(const Context& ctx, db::Querier& q, std::span<const ShortcutButton> add,
                               std::span<const std::string> order) const;
  // A quick button for an active item (only Label, Barcode and ItemID are
  // read): relabels the item's first button when it has one, otherwise adds
  // the button at the end (taking over a code another item's button holds);
  // and puts a hidden or removed item back on the sale screen.
  Status AddButton(const Context& ctx, db::Querier& q, const ShortcutButton& b) const;
  // Deleting a missing button succeeds.
  Status RemoveButton(const Context& ctx, db::Querier& q, std::string_view code) const;
  // The item behind a button; "" and false when none (or the read fails).
  std::pair<std::string, bool> ItemIDForBarcode(const Context& ctx, db::Querier& q, std::string_view code) const;
  // Which of the codes have buttons.
  Result<std::set<std::string>> ExistingBarcodes(const Context& ctx, db::Querier& q,
                                                 std::span<const std::string> codes) const;

 private:
  Result<std::vector<ShortcutButton>> loadButtons(const Context& ctx, db::Querier& q, std::string_view op,
                                                  bool include_hidden) const;
};

}  // namespace cv::catalog
