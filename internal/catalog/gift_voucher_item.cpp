/*
 * Creates a first gift-voucher item and later looks it up, renames it, retires it or forgets it.
 * The calls are linked by two settings rows, which hold the item's id and the name it was last
 * given here; comparing that name with the item's current one shows whether somebody else renamed
 * it. Seeding writes both rows, renaming moves the name row along with the item, and forgetting
 * deletes both. Retiring hands its conditions to the item delete as a guard, then forgets the item
 * unless there was no replacement for it.
 */
#include "internal/catalog/gift_voucher_item.h"

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"

namespace cv::catalog {

namespace {

// These two carry a verdict from the guard in RetireSeededGiftVoucherItem to the code that reads
// the delete's result; neither outcome is reported to the caller as a failure.
const Error errNoOtherGiftVoucherItem("no other active gift voucher item");
const Error errSeededGiftVoucherItemEdited("seeded gift voucher item was edited");

// An upsert, so the same statement serves seeding, where the row may be absent, and renaming,
// where it exists.
Status putSetting(const Context& ctx, db::Querier& q, std::string_view key, std::string_view value,
                  std::string_view now) {
  auto r = q.Exec(ctx,
                  "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                  key, value, now);
  if (!r) return Fail(r.error());
  return Ok();
}

// A missing row reads as empty.
Result<std::string> readSetting(const Context& ctx, db::Querier& q, std::string_view key) {
  auto v = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Get<std::string>();
  if (!v) {
    // Only the no-rows error turns into an empty text. Other failures are passed on, so a failed
    // read is not mistaken for "nothing remembered".
    if (Is(v.error(), db::ErrNoRows)) return std::string();
    return Fail(v.error());
  }
  return *v;
}

}  // namespace

Result<bool> GiftVoucherItemRepo::SeedDefaultGiftVoucherItem(const Context& ctx, db::Querier& q,
                                                             std::string_view name_in) const {
  // Trimmed once and then used for both the item and the name setting. The two must be equal,
  // because renaming and retiring compare them later.
  const std::string name(TrimSpace(name_in));
  if (name.empty()) return Fail(Error("seed gift voucher item: name required"));
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "seed gift voucher item: begin"));
  // Once any gift-voucher item exists, of whatever origin, seeding is done.
  auto any = tx->QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM items WHERE item_type = 'gift_voucher')").Get<int64_t>();
  if (!any) return Fail(Wrap(any.error(), "seed gift voucher item: check"));
  // False is a successful answer, meaning nothing was created. Inactive gift-voucher items count
  // too, since the query does not look at is_active.
  if (*any != 0) return false;
  CatalogRepo::ItemInput item;
  item.Name = name;
  item.ItemType = "gift_voucher";
  item.IsActive = true;
  item.StockUntracked = true;
  item.Unit = "each";
  // Runs on the transaction, not on q, so the item and the two settings below are stored together.
  auto id = CatalogRepo().CreateItem(ctx, *tx, item);
  if (!id) return Fail(Wrap(id.error(), "seed gift voucher item"));
  const std::string now = FormatRFC3339UTC(clock::Now());
  for (auto [key, value] : {std::pair{kSeededGiftVoucherItemIDKey, std::string_view(*id)},
                            std::pair{kSeededGiftVoucherItemNameKey, std::string_view(name)}}) {
    if (auto st = putSetting(ctx, *tx, key, value, now); !st) {
      return Fail(Wrap(st.error(), "seed gift voucher item: marker"));
    }
  }
  // When the scope does not own the transaction, committing is left to whoever opened it.
  if (tx->Own()) {
    if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "seed gift voucher item: commit"));
  }
  return true;
}

Result<SeededGiftVoucherID> GiftVoucherItemRepo::SeededGiftVoucherItemID(const Context& ctx, db::Querier& q) const {
  auto v = readSetting(ctx, q, kSeededGiftVoucherItemIDKey);
  if (!v) return Fail(Wrap(v.error(), "seeded gift voucher item"));
  // Found says only that an id is remembered. The items table is not consulted, so the item itself
  // may already be gone.
  return SeededGiftVoucherID{*v, !v->empty()};
}

Result<bool> GiftVoucherItemRepo::RenameSeededGiftVoucherItem(const Context& ctx, db::Querier& q,
                                                              std::string_view old_name,
                                                              std::string_view new_name_in) const {
  const std::string new_name(TrimSpace(new_name_in));
  if (new_name.empty()) return Fail(Error("rename seeded gift voucher item: name required"));
  // Compared after trimming the new name, so a change from "Card" to " Card " is no change. The
  // old name is taken exactly as given.
  if (new_name == old_name) return false;
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "rename seeded gift voucher item: begin"));
  std::string id, name;
  // Reads both settings as one row. Each MAX picks the value of its own key, and an aggregate
  // without GROUP BY yields a row even when no setting matches; COALESCE then turns the NULLs into
  // empty texts. With neither setting stored, id and name are both empty.
  auto st = tx->QueryRow(ctx,
                         "SELECT COALESCE(MAX(CASE WHEN key = ?1 THEN value END), ''), "
                         "COALESCE(MAX(CASE WHEN key = ?2 THEN value END), '') FROM settings WHERE key IN (?1, ?2)",
                         kSeededGiftVoucherItemIDKey, kSeededGiftVoucherItemNameKey)
                .Scan(id, name);
  if (!st) return Fail(Wrap(st.error(), "rename seeded gift voucher item: marker"));
  if (id.empty() || name != old_name) return false;
  const std::string now = FormatRFC3339UTC(clock::Now());
  // Only while the seeded item still bears the old name and is the only
  // gift-voucher item: a shop that renamed it or made its own keeps its word.
  auto r = tx->Exec(ctx,
                    "UPDATE items SET name = ?1, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') "
                    "WHERE id = ?2 AND name = ?3 AND item_type = 'gift_voucher' "
                    "AND (SELECT COUNT(*) FROM items WHERE item_type = 'gift_voucher') = 1",
                    new_name, id, old_name);
  if (!r) return Fail(Wrap(r.error(), "rename seeded gift voucher item"));
  // No row changed means that one of the conditions in the WHERE clause failed. The name setting
  // is then left as it was.
  if (r->rows_affected == 0) return false;
  // The remembered name has to follow the item's new name, or the next rename or retirement would
  // take the item for one the shop had edited.
  if (auto put = putSetting(ctx, *tx, kSeededGiftVoucherItemNameKey, new_name, now); !put) {
    return Fail(Wrap(put.error(), "rename seeded gift voucher item: marker"));
  }
  if (tx->Own()) {
    if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "rename seeded gift voucher item: commit"));
  }
  return true;
}

Result<SeededGiftVoucherID> GiftVoucherItemRepo::ActiveGiftVoucherItemID(const Context& ctx, db::Querier& q) const {
  // Seeded or not, any active gift-voucher item qualifies; ordering by rowid keeps the choice
  // stable when there are several.
  auto v = q.QueryRow(ctx,
                      "SELECT id FROM items WHERE item_type = 'gift_voucher' AND is_active = 1 ORDER BY rowid LIMIT 1")
               .Get<std::string>();
  if (!v) {
    if (Is(v.error(), db::ErrNoRows)) return SeededGiftVoucherID{};
    return Fail(Wrap(v.error(), "active gift voucher item"));
  }
  return SeededGiftVoucherID{*v, true};
}

Result<SeededGiftVoucherRetireResult> GiftVoucherItemRepo::RetireSeededGiftVoucherItem(const Context& ctx,
                                                                                       db::Querier& q) const {
  auto seeded = SeededGiftVoucherItemID(ctx, q);
  if (!seeded) return Fail(seeded.error());
  if (!seeded->Found) return SeededGiftVoucherRetireResult{};
  auto name = readSetting(ctx, q, kSeededGiftVoucherItemNameKey);
  if (!name) return Fail(Wrap(name.error(), "retire seeded gift voucher item"));
  const std::string& id = seeded->ID;
  // Queries through the querier it is handed, not the outer q. It captures by reference, so id and
  // name must stay alive until the delete returns.
  auto guard = [&](db::Querier& tx) -> Status {
    auto other = tx.QueryRow(ctx,
                             "SELECT EXISTS (SELECT 1 FROM items WHERE item_type = 'gift_voucher' AND is_active = 1 "
                             "AND id <> ?)",
                             id)
                     .Get<int64_t>();
    if (!other) return Fail(Wrap(other.error(), "retire seeded gift voucher item"));
    // Checked before the edits on purpose: an edited item without a replacement ends here and
    // stays remembered, whereas the other verdict leads to its being forgotten.
    if (*other == 0) return Fail(errNoOtherGiftVoucherItem);
    // Compares the item with what seeding gave it, plus the remembered name. One difference, such
    // as a base_price of 500, gives 0. COALESCE lets a NULL and an empty colour or icon both count
    // as unset.
    auto untouched = tx.QueryRow(ctx,
                                 "SELECT EXISTS (SELECT 1 FROM items WHERE id = ?1 AND name = ?2 AND base_price = 0 "
                                 "AND category_id IS NULL AND tax_code_id IS NULL AND is_active = 1 "
                                 "AND sell_screen_hidden = 0 AND sell_screen_removed = 0 "
                                 "AND COALESCE(color, '') = '' AND COALESCE(icon, '') = '')",
                                 id, *name)
                         .Get<int64_t>();
    if (!untouched) return Fail(Wrap(untouched.error(), "retire seeded gift voucher item"));
    if (*untouched == 0) return Fail(errSeededGiftVoucherItemEdited);
    return Ok();
  };
  SeededGiftVoucherRetireResult out;
  auto deleted = ItemDeleteRepo().DeleteUnusedItem(ctx, q, id, guard);
  if (!deleted) {
    // Returns before the settings are forgotten, so a later call can still retire the item once
    // another one is active.
    if (Is(deleted.error(), errNoOtherGiftVoucherItem)) return SeededGiftVoucherRetireResult{};
    // An item in use is kept and the reason handed to the caller; an edited one is kept without a
    // reason. Both go on to be forgotten. Any other error ends the call with the settings still in
    // place.
    if (const auto* in_use = As<ItemInUseError>(deleted.error())) {
      out.InUse = *in_use;
    } else if (!Is(deleted.error(), errSeededGiftVoucherItemEdited)) {
      return Fail(Wrap(deleted.error(), "retire seeded gift voucher item"));
    }
  } else if (!deleted->AlreadyDeleted) {
    out.Removed = true;
    out.ID = id;
    out.Name = deleted->Name;
  }
  // Whatever kept or removed it, the item is the shop's business from now on.
  if (auto st = ForgetSeededGiftVoucherItem(ctx, q); !st) return Fail(st.error());
  return out;
}

// Deleting rows that are not there is no error in SQL, so this can be repeated. The item itself is
// not touched.
Status GiftVoucherItemRepo::ForgetSeededGiftVoucherItem(const Context& ctx, db::Querier& q) const {
  if (auto r = q.Exec(ctx, "DELETE FROM settings WHERE key IN (?, ?)", kSeededGiftVoucherItemIDKey,
                      kSeededGiftVoucherItemNameKey);
      !r) {
    return Fail(Wrap(r.error(), "forget seeded gift voucher item"));
  }
  return Ok();
}

}  // namespace cv::catalog
