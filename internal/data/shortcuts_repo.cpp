/*
 * Stores the sell screen's shortcut buttons, one row per barcode, each pointing to an item. Their
 * order is the sort_order column: setOrder and SaveButtons number from 0, and single additions go
 * to the end through kNextSortOrder. Reads join the items table, so a button shows only while its
 * item is active and not removed, and the grid view also gets the hidden ones. Writes of several
 * statements run in one transaction, so that a half-changed set of buttons is not left behind.
 */
#include "internal/data/shortcuts_repo.h"

#include "internal/base/text.h"
#include "internal/data/observability.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_lists.h"
#include "internal/logging/logger.h"

namespace cv::data {

namespace {

const repoObservability& obs() {
  static const repoObservability o("shortcuts", &logging::L());
  return o;
}

// One past the highest place in use: with places 0, 1 and 4 it gives 5. On an empty table MAX is
// NULL, and COALESCE turns that into 0.
constexpr std::string_view kNextSortOrder = "(SELECT COALESCE(MAX(sort_order) + 1, 0) FROM shortcut_buttons)";

// Gives each listed barcode its index as its place. A barcode without a row changes nothing and is
// no error, a repeated one ends at its last index, and buttons not listed keep their old number.
Status setOrder(const Context& ctx, db::Tx& tx, std::span<const std::string> codes) {
  for (size_t i = 0; i < codes.size(); ++i) {
    auto r = tx.Exec(ctx, "UPDATE shortcut_buttons SET sort_order = ?, updated_at = datetime('now') WHERE barcode = ?",
                     static_cast<int64_t>(i), codes[i]);
    if (!r) return Fail(r.error());
  }
  return Ok();
}

// Runs fn in one transaction, traced and wrapped under op.
Status writeTx(const Context& ctx, db::DB& db, std::string_view op, const std::function<Status(db::Tx&)>& fn) {
  return obs().traced(op, [&]() -> Status {
    if (auto st = db::WithTx(ctx, db, fn); !st) return Fail(obs().wrap(op, st.error()));
    return Ok();
  });
}

}  // namespace

// op names the calling method in traces and errors. An empty label is replaced by the item's name,
// and missing image, price, category and color read as "" or 0.
Result<std::vector<ShortcutButton>> ShortcutsRepo::loadButtons(const Context& ctx, std::string_view op,
                                                               bool include_hidden) const {
  return obs().traced(op, [&]() -> Result<std::vector<ShortcutButton>> {
    auto rows = db_->Query(
        ctx,
        fmt::format("SELECT CASE WHEN sb.label = '' THEN i.name ELSE sb.label END, sb.barcode, sb.item_id, "
                    "COALESCE((SELECT im.path FROM item_images im WHERE im.item_id = i.id AND im.role = 'thumbnail' "
                    "LIMIT 1), ''), COALESCE(i.base_price, 0), COALESCE(i.category_id, ''), COALESCE(i.color, ''), "
                    "i.sell_screen_hidden FROM shortcut_buttons sb JOIN items i ON i.id = sb.item_id "
                    "WHERE i.is_active = 1 AND i.sell_screen_removed = 0{} ORDER BY sb.sort_order, sb.label",
                    include_hidden ? "" : " AND i.sell_screen_hidden = 0"));
    if (!rows) return Fail(obs().wrap(op, rows.error()));
    std::vector<ShortcutButton> out;
    while (rows->Next()) {
      ShortcutButton b;
      int64_t hidden = 0;
      if (auto st = rows->Scan(b.Label, b.Barcode, b.ItemID, b.ImageURL, b.Price, b.CategoryID, b.Color, hidden); !st) {
        return Fail(obs().wrap(op, st.error()));
      }
      // The flag is a number in the table, so it is read into an integer first.
      b.Hidden = hidden == 1;
      out.push_back(std::move(b));
    }
    if (auto st = rows->Err(); !st) return Fail(obs().wrap(op, st.error()));
    return out;
  });
}

// Leaves out items hidden from the sell screen.
Result<std::vector<ShortcutButton>> ShortcutsRepo::LoadButtons(const Context& ctx) const {
  return loadButtons(ctx, "load_buttons", false);
}

// Keeps hidden items in the list, marked by Hidden, so the caller can tell them apart.
Result<std::vector<ShortcutButton>> ShortcutsRepo::LoadGridButtons(const Context& ctx) const {
  return loadButtons(ctx, "load_grid_buttons", true);
}

// Replaces the whole set: the span's order becomes the sort order, and an empty span clears all
// buttons. Barcodes are unique, so a repeated one fails the insert and with it the save.
Status ShortcutsRepo::SaveButtons(const Context& ctx, std::span<const ShortcutButton> buttons) const {
  return writeTx(ctx, *db_, "save_buttons", [&](db::Tx& tx) -> Status {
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

Status ShortcutsRepo::UpdateOrder(const Context& ctx, std::span<const std::string> codes) const {
  return writeTx(ctx, *db_, "update_order", [&](db::Tx& tx) { return setOrder(ctx, tx, codes); });
}

// Creates the missing buttons first, because setOrder only updates rows that exist. A barcode
// already present keeps its label and item.
Status ShortcutsRepo::MaterializeAndReorder(const Context& ctx, std::span<const ShortcutButton> add,
                                            std::span<const std::string> order) const {
  return writeTx(ctx, *db_, "materialize_and_reorder", [&](db::Tx& tx) -> Status {
    for (const ShortcutButton& b : add) {
      // The next place is worked out anew for each insert: with 4 as the highest, two new buttons
      // get 5 and 6 until setOrder numbers those listed in order.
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

Status ShortcutsRepo::AddButton(const Context& ctx, const ShortcutButton& b) const {
  // Trimmed before the test, so a field of spaces counts as empty, and the trimmed text is what
  // gets stored.
  std::string label(TrimUnicodeSpace(b.Label));
  std::string code(TrimUnicodeSpace(b.Barcode));
  std::string item(TrimUnicodeSpace(b.ItemID));
  if (label.empty() || code.empty() || item.empty()) return Fail(Error("label, barcode, and itemId are required"));
  // One fixed error, so that the check after the transaction can recognise it.
  static const Error kNoItem("item not found or inactive");
  return obs().traced("add_button", [&]() -> Status {
    auto st = db::WithTx(ctx, *db_, [&](db::Tx& tx) -> Status {
      auto active = tx.QueryRow(ctx, "SELECT 1 FROM items WHERE id = ? AND is_active = 1", item).Get<int64_t>();
      // Only a missing row means that the item is unknown or inactive; other failures pass through
      // as they are.
      if (!active) return Fail(Is(active.error(), db::ErrNoRows) ? kNoItem : active.error());
      std::string first;
      // An item that already has buttons gets no new one: the first in sort order is relabelled,
      // and the barcode passed in is not used.
      auto found = tx.QueryRow(ctx,
                               "SELECT barcode FROM shortcut_buttons WHERE item_id = ? "
                               "ORDER BY sort_order, barcode LIMIT 1",
                               item)
                       .Scan(first);
      if (found) {
        auto r = tx.Exec(ctx, "UPDATE shortcut_buttons SET label = ?, updated_at = datetime('now') WHERE barcode = ?",
                         label, first);
        if (!r) return Fail(r.error());
      } else if (!Is(found.error(), db::ErrNoRows)) {
        // A failed lookup must stop here, or it would be taken for an item without a button.
        return Fail(found.error());
      } else {
        // The barcode may belong to another item's button. That row is then pointed to this item
        // with the new label and keeps its place, as sort_order is not part of the update.
        auto r = tx.Exec(ctx,
                         fmt::format("INSERT INTO shortcut_buttons (barcode, label, item_id, sort_order) "
                                     "VALUES (?, ?, ?, {}) ON CONFLICT (barcode) DO UPDATE SET label = excluded.label, "
                                     "item_id = excluded.item_id, updated_at = datetime('now')",
                                     kNextSortOrder),
                         code, label, item);
        if (!r) return Fail(r.error());
      }
      // Adding a button also brings the item back to the sell screen; with either flag still set,
      // LoadButtons would leave the new button out.
      auto r = tx.Exec(ctx,
                       "UPDATE items SET sell_screen_hidden = 0, sell_screen_removed = 0, updated_at = datetime('now') "
                       "WHERE id = ?",
                       item);
      if (!r) return Fail(r.error());
      return Ok();
    });
    // Returned without the operation's wrapping, so the caller gets the plain message.
    if (!st && Is(st.error(), kNoItem)) return Fail(kNoItem);
    if (!st) return Fail(obs().wrap("add_button", st.error()));
    return Ok();
  });
}

Status ShortcutsRepo::RemoveButton(const Context& ctx, std::string_view code) const {
  return obs().traced("remove_button", [&]() -> Status {
    // Deletes the button only; the item and its flags stay as they are. A barcode without a button
    // is no error.
    auto r = db_->Exec(ctx, "DELETE FROM shortcut_buttons WHERE barcode = ?", TrimUnicodeSpace(code));
    if (!r) return Fail(obs().wrap("remove_button", r.error()));
    return Ok();
  });
}

// The flag tells whether a button was found. A failed query gives the same empty pair as an
// unknown barcode, so callers cannot tell the two apart.
std::pair<std::string, bool> ShortcutsRepo::ItemIDForBarcode(const Context& ctx, std::string_view code) const {
  std::string item;
  if (!db_->QueryRow(ctx, "SELECT item_id FROM shortcut_buttons WHERE barcode = ?", TrimUnicodeSpace(code)).Scan(item)) {
    return {"", false};
  }
  return {item, true};
}

Result<std::set<std::string>> ShortcutsRepo::ExistingBarcodes(const Context& ctx,
                                                              std::span<const std::string> codes) const {
  std::set<std::string> out;
  // The codes are queried in chunks, which bounds the number of placeholders in one statement.
  // Results gather in one set, so a code found in two chunks appears once.
  auto st = db::ForEachIDChunk(codes, [&](std::span<const std::string> chunk) -> Status {
    db::Placeholders p = db::inPlaceholders(chunk);
    auto rows = db_->Query(ctx, fmt::format("SELECT barcode FROM shortcut_buttons WHERE barcode IN ({})", p.text), p.args);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string code;
      if (auto s = rows->Scan(code); !s) return s;
      out.insert(std::move(code));
    }
    // Hands a read failure of this chunk to the check after the loop, which then returns the error
    // instead of a partial set.
    return rows->Err();
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace cv::data
