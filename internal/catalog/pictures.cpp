// Item pictures: the thumbnail row and the icon id, kept so that no writer
// loses the other half of an item's picture.
#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/db/errors.h"
#include "internal/db/sql_lists.h"
#include "internal/db/sql_reads.h"
#include "internal/db/uuid.h"
#include "internal/iconid/icon_library.h"
#include "internal/iconid/iconid.h"

namespace cv::catalog {

namespace {

// Stores and reads an item's picture, which has two halves: the icon column in items and the path
// of the 'thumbnail' row in item_images. That path can be a photo or a library tile, and the test
// here, whether the path maps to an icon id, tells them apart. SetItemPicture and the thumbnail
// setters overwrite both halves. The photo and icon-picking methods read the current picture first
// and write in the same transaction, so a photo or icon already chosen is not lost. The remaining
// methods are lookups, for one item, a list or the whole catalogue.
bool isLibraryTile(std::string_view path) { return !path.empty() && iconid::IDForAssetPath(path).has_value(); }

// Expects exactly two text columns, key first. If a key comes twice, the later row wins. The check
// after the loop tells a failed read from the normal end, so a partial map is not returned as
// complete.
Result<std::map<std::string, std::string>> readPairs(db::Rows& rows) {
  std::map<std::string, std::string> out;
  std::string k, v;
  while (rows.Next()) {
    if (auto st = rows.Scan(k, v); !st) return Fail(st.error());
    out[k] = v;
  }
  if (auto st = rows.Err(); !st) return Fail(st.error());
  return out;
}

// The pairs a query answers for the listed items: select ends in "IN (",
// which their placeholders close. In chunks: a whole catalogue's ids would
// pass SQLite's limit of bound values.
Result<std::map<std::string, std::string>> pairsOfListed(const Context& ctx, db::Querier& q, std::string_view select,
                                                         std::span<const std::string> item_ids) {
  std::map<std::string, std::string> out;
  // Each chunk runs its own query, and the first failure ends the call without a partial result.
  // Ids that match no row are simply missing from the map.
  auto st = db::ForEachIDChunk(item_ids, [&](std::span<const std::string> chunk) -> Status {
    auto ph = db::inPlaceholders(chunk);
    auto rows = q.Query(ctx, std::string(select) + ph.text + ")", ph.args);
    if (!rows) return Fail(rows.error());
    auto part = readPairs(*rows);
    if (!part) return Fail(part.error());
    out.merge(*part);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// The item's icon and thumbnail path ("" for none); ErrItemNotFound without the item.
Result<std::pair<std::string, std::string>> readPicture(const Context& ctx, db::Querier& q, std::string_view item_id) {
  // COALESCE turns a NULL icon and a missing thumbnail row into "", so callers only have to test
  // for empty. The thumbnail is a subquery rather than a join condition, so an item without one
  // still returns its row.
  std::string icon, path;
  auto st = q.QueryRow(ctx,
                       "SELECT COALESCE(i.icon, ''), COALESCE((SELECT m.path FROM item_images m WHERE m.item_id = i.id "
                       "AND m.role = 'thumbnail'), '') FROM items i WHERE i.id = ?",
                       item_id)
                .Scan(icon, path);
  if (!st) {
    // No row can only mean that the item is missing, because both halves have fallbacks.
    if (Is(st.error(), db::ErrNoRows)) return Fail(ErrItemNotFound);
    return Fail(st.error());
  }
  return std::pair{icon, path};
}

// One transaction: the photo (empty: cleared) with the icon kept; a tile
// the photo replaces survives as the icon of an item without one.
Status writeItemPhotoKeepingIcon(const Context& ctx, db::Querier& q, std::string_view item_id, std::string_view path) {
  // The read and the write share one transaction, so the icon written back is the one the item has
  // at that moment.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "item photo: begin"));
  auto current = readPicture(ctx, *tx, item_id);
  if (!current) {
    if (current.error().SameAs(ErrItemNotFound)) return Fail(ErrItemNotFound);
    return Fail(Wrap(current.error(), "item photo: read"));
  }
  std::string keep = current->first;
  // An item may show a tile through its thumbnail path alone, with no icon set. Replacing or
  // deleting that path would lose the choice, so the tile's id is carried over into the icon. This
  // also applies when clearing: the tile path goes, and the item keeps the tile as its icon. An
  // icon already set takes precedence over the tile.
  if (keep.empty() && isLibraryTile(current->second)) keep = iconid::IDForAssetPath(current->second).value_or("");
  if (auto st = setItemPictureExec(ctx, *tx, item_id, path, keep); !st) return st;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "item photo: commit"));
  return Ok();
}

}  // namespace

// Overwrites both halves with exactly what it is given: an empty icon clears the icon, an empty
// path removes the thumbnail. It runs several statements without a transaction of its own, so
// callers open one around it.
Status setItemPictureExec(const Context& ctx, db::Querier& q, std::string_view item_id, std::string_view path,
                          std::string_view icon) {
  auto r = q.Exec(ctx, "UPDATE items SET icon = ? WHERE id = ?", nullIfEmpty(icon), item_id);
  if (!r) return Fail(Wrap(r.error(), "set item picture: icon"));
  // This update doubles as the existence check. SQLite counts matched rows even when the value
  // stays the same, so zero means that there is no such item. It therefore has to come before the
  // thumbnail is touched.
  if (r->rows_affected == 0) return Fail(ErrItemNotFound);
  if (!path.empty()) {
    auto id = db::NewUUID();
    if (!id) return Fail(Wrap(id.error(), "upsert thumbnail"));
    // An item has at most one thumbnail row. On a conflict only the path changes; the existing row
    // keeps its id and the new UUID goes unused.
    auto up = q.Exec(ctx,
                     "INSERT INTO item_images (id, item_id, role, path) VALUES (?, ?, 'thumbnail', ?) "
                     "ON CONFLICT(item_id, role) DO UPDATE SET path = excluded.path",
                     *id, item_id, path);
    if (!up) return Fail(Wrap(up.error(), "upsert thumbnail"));
    return Ok();
  }
  // Deleting nothing is fine: an item without a thumbnail is already in the wanted state.
  auto del = q.Exec(ctx, "DELETE FROM item_images WHERE item_id = ? AND role = 'thumbnail'", item_id);
  if (!del) return Fail(Wrap(del.error(), "set item picture: clear thumbnail"));
  return Ok();
}

// Both values are trimmed first, and a malformed icon is refused before a transaction is opened.
// Whatever is passed empty is cleared, so a caller that wants to keep one half has to pass it
// again or use SetItemPhoto.
Status CatalogRepo::SetItemPicture(const Context& ctx, db::Querier& q, std::string_view item_id, std::string_view path,
                                   std::string_view icon) const {
  path = TrimSpace(path);
  icon = TrimSpace(icon);
  if (!icon.empty() && !iconid::ValidFormat(icon)) return Fail(Errorf("icon {} is not a valid icon id", Quote(icon)));
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "set item picture: begin"));
  if (auto st = setItemPictureExec(ctx, *tx, item_id, path, icon); !st) return st;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "set item picture: commit"));
  return Ok();
}

Status CatalogRepo::SetItemThumbnail(const Context& ctx, db::Querier& q, std::string_view item_id,
                                     std::string_view path) const {
  if (item_id.empty() || path.empty()) return Fail(Error("itemID and path required"));
  // The empty icon clears any stored one. SetItemPhoto is the variant that keeps it.
  return SetItemPicture(ctx, q, item_id, path, "");
}

// Removes the icon together with the thumbnail, whereas ClearItemPhoto keeps the icon.
Status CatalogRepo::ClearItemThumbnail(const Context& ctx, db::Querier& q, std::string_view item_id) const {
  if (item_id.empty()) return Fail(Error("itemID required"));
  auto st = SetItemPicture(ctx, q, item_id, "", "");
  // ErrItemNotFound is passed on without the added text, so callers can still compare it with
  // SameAs.
  if (!st && !st.error().SameAs(ErrItemNotFound)) return Fail(Wrap(st.error(), "clear thumbnail"));
  return st;
}

Status CatalogRepo::SetItemPhoto(const Context& ctx, db::Querier& q, std::string_view item_id,
                                 std::string_view path) const {
  path = TrimSpace(path);
  if (item_id.empty() || path.empty()) return Fail(Error("itemID and path required"));
  // A tile stored as a photo would be taken for a tile by later calls, which tell the two apart by
  // path alone. Tiles go through PickItemIcon instead.
  if (isLibraryTile(path)) return Fail(Errorf("{} is a library tile, not a photo", Quote(path)));
  return writeItemPhotoKeepingIcon(ctx, q, item_id, path);
}

// The empty path deletes the thumbnail row. If that row held a tile and the item has no icon, the
// tile lives on as the icon.
Status CatalogRepo::ClearItemPhoto(const Context& ctx, db::Querier& q, std::string_view item_id) const {
  if (item_id.empty()) return Fail(Error("itemID required"));
  return writeItemPhotoKeepingIcon(ctx, q, item_id, "");
}

// Returns true when the item has a photo, which then stays as the thumbnail while the tile is
// recorded as the icon. Returns false when the tile itself became the thumbnail.
Result<bool> CatalogRepo::PickItemIcon(const Context& ctx, db::Querier& q, std::string_view item_id,
                                       std::string_view tile_path) const {
  if (item_id.empty() || !isLibraryTile(tile_path)) {
    return Fail(Errorf("pick item icon: {} is not a library tile", Quote(tile_path)));
  }
  const std::string tile_icon = iconid::IDForAssetPath(tile_path).value_or("");
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "pick item icon: begin"));
  auto current = readPicture(ctx, *tx, item_id);
  if (!current) {
    if (current.error().SameAs(ErrItemNotFound)) return Fail(ErrItemNotFound);
    return Fail(Wrap(current.error(), "pick item icon: read"));
  }
  const std::string& thumb = current->second;
  // Only a path that is present and is not a tile counts as a photo. An earlier tile may be
  // replaced freely.
  const bool kept_photo = !thumb.empty() && !isLibraryTile(thumb);
  if (kept_photo) {
    if (!tile_icon.empty()) {
      // Writes the icon column alone. setItemPictureExec would overwrite the photo's path as well.
      if (auto r = tx->Exec(ctx, "UPDATE items SET icon = ? WHERE id = ?", tile_icon, item_id); !r) {
        return Fail(Wrap(r.error(), "pick item icon: icon"));
      }
    }
  } else if (auto st = setItemPictureExec(ctx, *tx, item_id, tile_path, ""); !st) {
    return Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "pick item icon: commit"));
  return kept_photo;
}

// Adds a thumbnail only where the item has no picture at all. The WHERE clause yields no row if an
// icon is set, and OR IGNORE drops the insert if a thumbnail exists. Both tests sit in one
// statement, so no transaction is needed. The call succeeds whether or not a row was added. The
// numbered parameters let ?2 be used twice with one bound value.
Status CatalogRepo::EnsureDefaultThumbnail(const Context& ctx, db::Querier& q, std::string_view item_id,
                                           std::string_view path) const {
  if (item_id.empty() || path.empty()) return Fail(Error("itemID and path required"));
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "insert placeholder thumbnail"));
  auto r = q.Exec(ctx,
                  "INSERT OR IGNORE INTO item_images (id, item_id, role, path) SELECT ?1, ?2, 'thumbnail', ?3 "
                  "WHERE NOT EXISTS (SELECT 1 FROM items WHERE id = ?2 AND icon IS NOT NULL AND icon <> '')",
                  *id, item_id, path);
  if (!r) return Fail(Wrap(r.error(), "insert placeholder thumbnail"));
  return Ok();
}

// Returns "" when there is no thumbnail, and equally when there is no such item.
Result<std::string> CatalogRepo::ItemThumbnailFor(const Context& ctx, db::Querier& q, std::string_view item_id) const {
  auto p = db::QueryOptional<std::string>(
      ctx, q, "SELECT path FROM item_images WHERE item_id = ? AND role = 'thumbnail'", item_id);
  if (!p) return Fail(p.error());
  return p->value_or("");
}

// Reads the same row as ItemThumbnailFor, but reports a missing thumbnail as an empty optional
// instead of "".
Result<std::optional<std::string>> CatalogRepo::ItemThumbnailPath(const Context& ctx, db::Querier& q,
                                                                  std::string_view item_id) const {
  auto p = db::QueryOptional<std::string>(
      ctx, q, "SELECT path FROM item_images WHERE item_id = ? AND role = 'thumbnail'", item_id);
  if (!p) return Fail(Wrap(p.error(), "read thumbnail"));
  return p;
}

Result<std::map<std::string, std::string>> CatalogRepo::ItemThumbnailsFor(const Context& ctx, db::Querier& q,
                                                                          std::span<const std::string> item_ids) const {
  return pairsOfListed(ctx, q, "SELECT item_id, path FROM item_images WHERE role = 'thumbnail' AND item_id IN (",
                       item_ids);
}

// Covers the whole catalogue in one query. No ids are bound, so no chunks are needed.
Result<std::map<std::string, std::string>> CatalogRepo::ItemThumbnails(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, "SELECT item_id, path FROM item_images WHERE role = 'thumbnail'");
  if (!rows) return Fail(rows.error());
  return readPairs(*rows);
}

// Items without an icon are absent from the map rather than present with "".
Result<std::map<std::string, std::string>> CatalogRepo::ItemIcons(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, "SELECT id, icon FROM items WHERE icon IS NOT NULL AND icon <> ''");
  if (!rows) return Fail(rows.error());
  return readPairs(*rows);
}

Result<std::map<std::string, std::string>> CatalogRepo::ItemIconsFor(const Context& ctx, db::Querier& q,
                                                                     std::span<const std::string> item_ids) const {
  // The id condition has to stay last, because pairsOfListed appends the placeholders and the
  // closing bracket to this text.
  return pairsOfListed(ctx, q, "SELECT id, icon FROM items WHERE icon IS NOT NULL AND icon <> '' AND id IN (",
                       item_ids);
}

Result<std::string> CatalogRepo::ItemIcon(const Context& ctx, db::Querier& q, std::string_view item_id) const {
  auto icon = db::QueryOptional<std::optional<std::string>>(ctx, q, "SELECT icon FROM items WHERE id = ?", item_id);
  if (!icon) return Fail(icon.error());
  // There are two ways to have no icon: the item row is missing, or its icon is NULL. Both give
  // "". The three dereferences below unwrap the result, the row and the nullable column in turn.
  if (!*icon || !**icon) return std::string();
  return ***icon;
}

}  // namespace cv::catalog
