/*
 * Stores the quick buttons of the sale screen and joins them with their items when they are read.
 * A button row holds only a barcode, label, item and position; price, picture, colour and
 * visibility come from the item at load time. Writes of several statements run in one transaction,
 * so a failure leaves the earlier buttons in place. Positions come from list order when a whole
 * list is given, and from the highest position so far when buttons are added.
 */
#include "internal/catalog/shortcuts_repo.h"

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_lists.h"
#include "internal/db/sql_reads.h"

namespace cv::catalog {

namespace {

// MAX over an empty table is NULL, so the first button gets 0; with positions 0 to 3 taken the
// next gets 4. It is worked out inside each INSERT, so buttons added one after another in a
// transaction get rising numbers.
constexpr std::string_view kNextSortOrder = "(SELECT COALESCE(MAX(sort_order) + 1, 0) FROM shortcut_buttons)";

// Gives each code its index as position: {"B", "A"} sets B to 0 and A to 1. A code without a row
// updates nothing and is no error, and for a repeated code the last index stays. Buttons not
// listed keep their old number and may tie with a listed one. Call it inside a transaction, or a
// failure midway leaves a mixed order.
Status setOrder(const Context& ctx, db::Querier& tx, std::span<const std::string> codes) {
  for (size_t i = 0; i < codes.size(); ++i) {
    auto r = tx.Exec(ctx, "UPDATE shortcut_buttons SET sort_order = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE barcode = ?",
                     static_cast<int64_t>(i), codes[i]);
    if (!r) return Fail(r.error());
  }
  return Ok();
}

// Runs fn in one transaction (the caller's or its own), wrapped under op.
Status writeTx(const Context& ctx, db::Querier& db, std::string_view op,
               const std::function<Status(db::Querier&)>& fn) {
  if (auto st = db::InTx(ctx, db, fn); !st) return Fail(Wrap(st.error(), fmt::format("shortcuts.{}", op)));
  return Ok();
}

}  // namespace

// Shared by both loaders; op serves only the error text. The join leaves out buttons whose item
// does not exist. include_hidden lifts just the hidden filter, so inactive and removed items stay
// out either way.
Result<std::vector<ShortcutButton>> ShortcutsRepo::loadButtons(const Context& ctx, db::Querier& q, std::string_view op,
                                                               bool include_hidden) const {
  // An empty label shows the item's name, but the sort uses the stored label, so among equal
  // positions such a button comes first.
  auto rows = q.Query(
      ctx, fmt::format("SELECT CASE WHEN sb.label = '' THEN i.name ELSE sb.label END, sb.barcode, sb.item_id, "
                       "COALESCE((SELECT im.path FROM item_images im WHERE im.item_id = i.id AND im.role = 'thumbnail' "
                       "LIMIT 1), ''), COALESCE(i.base_price, 0), COALESCE(i.category_id, ''), COALESCE(i.color, ''), "
                       "i.sell_screen_hidden FROM shortcut_buttons sb JOIN items i ON i.id = sb.item_id "
                       "WHERE i.is_active = 1 AND i.sell_screen_removed = 0{} ORDER BY sb.sort_order, sb.label",
                       include_hidden ? "" : " AND i.sell_screen_hidden = 0"));
  if (!rows) return Fail(Wrap(rows.error(), fmt::format("shortcuts.{}", op)));
  std::vector<ShortcutButton> out;
  while (rows->Next()) {
    ShortcutButton b;
    int64_t hidden = 0;
    if (auto st = rows->Scan(b.Label, b.Barcode, b.ItemID, b.ImageURL, b.Price, b.CategoryID, b.Color, hidden); !st) {
      return Fail(Wrap(st.error(), fmt::format("shortcuts.{}", op)));
    }
    b.Hidden = hidden == 1;
    out.push_back(std::move(b));
  }
  // Next also returns false when reading breaks off, so without this check a shortened list would
  // pass for the whole.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), fmt::format("shortcuts.{}", op)));
  return out;
}

Result<std::vector<ShortcutButton>> ShortcutsRepo::LoadButtons(const Context& ctx, db::Querier& q) const {
  return loadButtons(ctx, q, "load_buttons", false);
}

// Hidden items are included here with Hidden set, which leaves it to the caller to tell them
// apart.
Result<std::vector<ShortcutButton>> ShortcutsRepo::LoadGridButtons(const Context& ctx, db::Querier& q) const {
  return loadButtons(ctx, q, "load_grid_buttons", true);
}

// Applies the same active and removed conditions as loadButtons, but counts a NULL hidden flag as
// shown. LIMIT 1 ends the search at the first match.
Result<bool> ShortcutsRepo::AnyShownGridButton(const Context& ctx, db::Querier& q) const {
  auto any = db::rowExists(ctx, q,
                           "SELECT 1 FROM shortcut_buttons sb JOIN items i ON i.id = sb.item_id "
                           "WHERE i.is_active = 1 AND i.sell_screen_removed = 0 AND COALESCE(i.sell_screen_hidden, 0) <> 1 "
                           "LIMIT 1");
  if (!any) return Fail(Wrap(any.error(), "shortcuts.any_shown_grid_button"));
  return *any;
}

// Replaces the whole set, so an empty list clears the table. Barcodes are unique, as the ON
// CONFLICT clauses below require, so a repeated one fails and the old buttons come back with the
// rollback.
Status ShortcutsRepo::SaveButtons(const Context& ctx, db::Querier& q, std::span<const ShortcutButton> buttons) const {
  return writeTx(ctx, q, "save_buttons", [&](db::Querier& tx) -> Status {
    if (auto r = tx.Exec(ctx, "DELETE FROM shortcut_buttons"); !r) return Fail(r.error());
    for (size_t i = 0; i < buttons.size(); ++i) {
      const ShortcutButton& b = buttons[i];
      auto r = tx.Exec(ctx, "INSERT INTO shortcut_buttons (barcode, label, item_id, sort_order) VALUES (?, ?, ?, ?)",
                       b.Barcode, b.Label, b.ItemID, static_cast<int64_t>(i));
      if (!r) return Fail(r.error());
    }
    return Ok();
  });
}

Status ShortcutsRepo::UpdateOrder(const Context& ctx, db::Querier& q, std::span<const std::string> codes) const {
  return writeTx(ctx, q, "update_order", [&](db::Querier& tx) { return setOrder(ctx, tx, codes); });
}

// Inserts come first because setOrder can only number rows that exist. A barcode already present
// keeps its label and item, and the number given at insert lasts only for buttons that order does
// not name.
Status ShortcutsRepo::MaterializeAndReorder(const Context& ctx, db::Querier& q, std::span<const ShortcutButton> add,
                                            std::span<const std::string> order) const {
  return writeTx(ctx, q, "materialize_and_reorder", [&](db::Querier& tx) -> Status {
    for (const ShortcutButton& b : add) {
      auto r = tx.Exec(ctx,
                       fmt::format("INSERT INTO shortcut_buttons (barcode, label, item_id, sort_order) "
                                   "VALUES (?, ?, ?, {}) ON CONFLICT (barcode) DO NOTHING",
                                   kNextSortOrder),
                       b.Barcode, b.Label, b.ItemID);
      if (!r) return Fail(r.error());
    }
    return setOrder(ctx, tx, order);
  });
}

// Works by item, not by barcode: an item that already has a button is relabelled and the barcode
// passed in goes unused. Only an item without one gets a new row.
Status ShortcutsRepo::AddButton(const Context& ctx, db::Querier& q, const ShortcutButton& b) const {
  std::string label(TrimUnicodeSpace(b.Label));
  std::string code(TrimUnicodeSpace(b.Barcode));
  std::string item(TrimUnicodeSpace(b.ItemID));
  if (label.empty() || code.empty() || item.empty()) return Fail(Error("label, barcode, and itemId are required"));
  // Told apart after the transaction by Is, so this message reaches the caller without the
  // operation prefix that other errors get.
  static const Error kNoItem("item not found or inactive");
  auto st = db::InTx(ctx, q, [&](db::Querier& tx) -> Status {
    auto active = tx.QueryRow(ctx, "SELECT 1 FROM items WHERE id = ? AND is_active = 1", item).Get<int64_t>();
    if (!active) return Fail(Is(active.error(), db::ErrNoRows) ? kNoItem : active.error());
    std::string first;
    // An item may have several buttons; the one placed first is relabelled, with the barcode
    // settling ties.
    auto found = tx.QueryRow(ctx,
                             "SELECT barcode FROM shortcut_buttons WHERE item_id = ? "
                             "ORDER BY sort_order, barcode LIMIT 1",
                             item)
                     .Scan(first);
    if (found) {
      auto r = tx.Exec(ctx, "UPDATE shortcut_buttons SET label = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE barcode = ?",
                       label, first);
      if (!r) return Fail(r.error());
    } else if (!Is(found.error(), db::ErrNoRows)) {
      return Fail(found.error());
    } else {
      // If another item's button holds this barcode, the row is handed over to this item.
      // sort_order is not among the updated columns, so it stays where it was.
      auto r = tx.Exec(ctx,
                       fmt::format("INSERT INTO shortcut_buttons (barcode, label, item_id, sort_order) "
                                   "VALUES (?, ?, ?, {}) ON CONFLICT (barcode) DO UPDATE SET label = excluded.label, "
                                   "item_id = excluded.item_id, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')",
                                   kNextSortOrder),
                       code, label, item);
      if (!r) return Fail(r.error());
    }
    // Without this the button would be stored but filtered out by loadButtons. It shares the
    // transaction, so the item is never shown again without its button being saved.
    auto r = tx.Exec(ctx,
                     "UPDATE items SET sell_screen_hidden = 0, sell_screen_removed = 0, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') "
                     "WHERE id = ?",
                     item);
    if (!r) return Fail(r.error());
    return Ok();
  });
  if (!st && Is(st.error(), kNoItem)) return Fail(kNoItem);
  if (!st) return Fail(Wrap(st.error(), "shortcuts.add_button"));
  return Ok();
}

// A code that matches no button deletes nothing and still succeeds. The item's own flags are left
// as they are.
Status ShortcutsRepo::RemoveButton(const Context& ctx, db::Querier& q, std::string_view code) const {
  auto r = q.Exec(ctx, "DELETE FROM shortcut_buttons WHERE barcode = ?", TrimUnicodeSpace(code));
  if (!r) return Fail(Wrap(r.error(), "shortcuts.remove_button"));
  return Ok();
}

// The flag is false for any failed read, an unknown code included, and the id is then empty.
std::pair<std::string, bool> ShortcutsRepo::ItemIDForBarcode(const Context& ctx, db::Querier& q,
                                                             std::string_view code) const {
  std::string item;
  if (!q.QueryRow(ctx, "SELECT item_id FROM shortcut_buttons WHERE barcode = ?", TrimUnicodeSpace(code)).Scan(item)) {
    return {"", false};
  }
  return {item, true};
}

// Codes are matched as given, while the single-code methods trim theirs first. The set folds
// duplicates, also across chunks.
Result<std::set<std::string>> ShortcutsRepo::ExistingBarcodes(const Context& ctx, db::Querier& q,
                                                              std::span<const std::string> codes) const {
  std::set<std::string> out;
  auto st = db::ForEachIDChunk(codes, [&](std::span<const std::string> chunk) -> Status {
    db::Placeholders p = db::inPlaceholders(chunk);
    // One placeholder is bound per code, so the list goes through in chunks to stay within
    // SQLite's limit on bound values.
    auto rows = q.Query(ctx, fmt::format("SELECT barcode FROM shortcut_buttons WHERE barcode IN ({})", p.text), p.args);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string code;
      if (auto s = rows->Scan(code); !s) return s;
      out.insert(std::move(code));
    }
    return rows->Err();
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace cv::catalog
