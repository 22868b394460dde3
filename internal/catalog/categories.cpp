// The category tree.
#include "internal/catalog/categories.h"

#include <set>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/received_name.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/retired_name.h"
#include "internal/db/sql_lists.h"
#include "internal/db/sql_reads.h"
#include "internal/db/uuid.h"
#include "internal/iconid/iconid.h"

namespace cv::catalog {

namespace {

// The order must match the Scan call in listNodes. COALESCE turns NULL text into the empty strings
// that CategoryNode uses for "not set".
constexpr std::string_view kNodeColumns =
    "id, name, COALESCE(parent_id, ''), sort_order, COALESCE(color, ''), is_active = 1, COALESCE(image_path, ''), "
    "COALESCE(icon, ''), sell_screen_hidden";

// Both statements are formatted once, on the first call. Categories sharing a sort_order are
// ordered by name.
Result<std::vector<CategoryNode>> listNodes(const Context& ctx, db::Querier& db, bool active_only) {
  static const std::string all = fmt::format("SELECT {} FROM categories ORDER BY sort_order, name", kNodeColumns);
  static const std::string active =
      fmt::format("SELECT {} FROM categories WHERE is_active = 1 ORDER BY sort_order, name", kNodeColumns);
  auto rows = db.Query(ctx, active_only ? active : all);
  if (!rows) return Fail(rows.error());
  std::vector<CategoryNode> out;
  while (rows->Next()) {
    CategoryNode n;
    if (auto st = rows->Scan(n.ID, n.Name, n.ParentID, n.SortOrder, n.Color, n.IsActive, n.ImagePath, n.Icon,
                             n.SellScreenHidden);
        !st) {
      return Fail(st.error());
    }
    out.push_back(std::move(n));
  }
  // Checked after the loop so that a read that broke off is reported, not returned as a shorter
  // list.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Only id and name are given, so every other column, sort_order included, takes the table's
// default. A category made here is therefore not placed after the last one, as
// CreateCategoryWithColorHidden does.
Result<std::string> insertTopLevel(const Context& ctx, db::Querier& q, std::string_view name) {
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "create category"));
  if (auto r = q.Exec(ctx, "INSERT INTO categories (id, name) VALUES (?, ?)", *id, name); !r) {
    return Fail(Wrap(r.error(), "create category"));
  }
  return id;
}

// Ids that name a row of a table through check_sql, each refused with
// missing (": <id>" appended) when absent; failures read "<context>: ...".
Status requireAll(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids, std::string_view check_sql,
                  const Error& missing, std::string_view context) {
  // The ids are checked in list order and the first absent one ends the check; an empty list
  // passes. check_sql needs exactly one placeholder, which takes the id.
  for (const std::string& id : ids) {
    auto found = db::rowExists(ctx, q, check_sql, id);
    if (!found) return Fail(Wrap(found.error(), context));
    // The error wraps missing, so callers can still match it with Is while the message names the
    // id, as in "modifier group not found: old2".
    if (!*found) return Fail(Errorw(fmt::format("{}: {}", missing, id), {missing}));
  }
  return Ok();
}

// Puts the listed ids first, then the categories left out in their present order, and numbers the
// whole sequence from 0. With A B C D stored and C A listed, the result is C=0 A=1 B=2 D=3.
// Reading and rewriting share one transaction, so the order that is extended is the order that is
// replaced.
Status setSortOrder(const Context& ctx, db::Querier& db, std::span<const std::string> ids, bool known_only) {
  auto fail = [](const Error& e) { return Fail(Wrap(e, "set category sort order")); };
  auto tx = db::TxScope::Begin(ctx, db);
  if (!tx) return fail(tx.error());
  std::vector<std::string> current;
  {
    // The enclosing block ends this read before the updates start on the same transaction.
    auto rows = tx->Query(ctx, "SELECT id FROM categories ORDER BY sort_order, name");
    if (!rows) return fail(rows.error());
    while (rows->Next()) {
      std::string id;
      if (auto st = rows->Scan(id); !st) return fail(st.error());
      current.push_back(std::move(id));
    }
    if (auto st = rows->Err(); !st) return fail(st.error());
  }
  // This set, the one below and sequence hold views into ids and current, so neither may be
  // changed while they are in use.
  std::set<std::string_view> listed(ids.begin(), ids.end());
  // Checked before the first UPDATE, so a refused list leaves all positions as they were.
  if (known_only) {
    std::set<std::string_view> have(current.begin(), current.end());
    for (const std::string& id : ids) {
      if (!have.contains(id))
        return Fail(Errorw(fmt::format("{}: {}", ErrCategoryNotFound, id), {ErrCategoryNotFound}));
    }
  }
  // Repeats are kept, and the later UPDATE wins: A B A over A B C D becomes the sequence A B A C
  // D, which ends as B=1 A=2 C=3 D=4.
  std::vector<std::string_view> sequence(ids.begin(), ids.end());
  for (const std::string& id : current) {
    if (!listed.contains(id)) sequence.push_back(id);
  }
  // Every row is rewritten, also where its position stays, so the order a
  // till sends is the order every till ends up with.
  for (size_t pos = 0; pos < sequence.size(); ++pos) {
    // An unknown id matches no row here but still uses up its position, so X B gives B=1 and
    // leaves 0 unused. No row count is checked for that reason.
    auto r = tx->Exec(ctx, "UPDATE categories SET sort_order = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?",
                      static_cast<int64_t>(pos), sequence[pos]);
    if (!r) return fail(r.error());
  }
  if (auto st = tx->Commit(); !st) return fail(st.error());
  return Ok();
}

}  // namespace

// Counts only items placed directly in the category; those of its sub-categories and retired items
// are left out.
Result<int64_t> activeItemCountForCategory(const Context& ctx, db::Querier& q, std::string_view category_id) {
  auto n =
      q.QueryRow(ctx, "SELECT COUNT(*) FROM items WHERE category_id = ? AND is_active = 1", category_id).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count active items for category"));
  return *n;
}

// Retiring is refused while active items remain; activating needs no count. The count and the
// UPDATE are separate statements, so the caller must supply a transaction if nothing may change
// between them, as SetCategoryActive does.
Status setCategoryActiveExec(const Context& ctx, db::Querier& q, std::string_view id, bool active) {
  if (!active) {
    auto n = activeItemCountForCategory(ctx, q, id);
    if (!n) return Fail(n.error());
    if (*n > 0) return Fail(categoryHasItems(*n));
  }
  auto r = q.Exec(ctx, "UPDATE categories SET is_active = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?", active, id);
  if (!r) return Fail(Wrap(r.error(), "set category active"));
  // SQLite counts a matched row even when its values stay the same, so repeating the current state
  // succeeds and zero means that the id is unknown. An unknown id without items passes the count
  // above and is caught here.
  if (r->rows_affected == 0) return Fail(ErrCategoryNotFound);
  return Ok();
}

// Replaces the links of each kind whose list is present and leaves the other kind alone. It opens
// no transaction itself: the links are deleted and then inserted again, so the caller must pass
// one and must not commit after a failure. All ids are checked before the first DELETE.
Result<CategoryLinks> writeCategoryLinksTx(const Context& ctx, db::Querier& tx, std::string_view category_id,
                                           const std::optional<std::vector<std::string>>& group_ids,
                                           const std::optional<std::vector<std::string>>& station_ids) {
  CategoryLinks out;
  if (group_ids) {
    // Ids are trimmed, blanks dropped and repeats removed with the first place kept: " g1 ", "g1",
    // "", "g2" becomes g1, g2.
    out.GroupIDs = db::dedupeIDs(*group_ids);
    if (auto st = requireAll(ctx, tx, out.GroupIDs, "SELECT 1 FROM item_modifier_groups WHERE id = ? AND is_active = 1",
                             ErrModifierGroupNotFound, "category links: check group");
        !st) {
      return Fail(st.error());
    }
    // A retired group's link is not the screen's to drop: it comes back with
    // the group.
    auto rows = tx.Query(ctx,
                         "SELECT l.group_id FROM category_modifier_group_links l "
                         "JOIN item_modifier_groups g ON g.id = l.group_id "
                         "WHERE l.category_id = ? AND g.is_active = 0 ORDER BY l.sort_order, g.name",
                         category_id);
    if (!rows) return Fail(Wrap(rows.error(), "category links: inactive links"));
    // Owns copies of the ids, because GroupIDs grows in the loop below and views into its strings
    // could dangle.
    std::set<std::string> requested(out.GroupIDs.begin(), out.GroupIDs.end());
    while (rows->Next()) {
      std::string id;
      if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "category links: inactive links"));
      // Kept links go after the requested ones, so a retired group linked at position 5 moves to 2
      // when two groups are requested.
      if (requested.insert(id).second) out.GroupIDs.push_back(std::move(id));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "category links: inactive links"));
  }
  if (station_ids) {
    out.StationIDs = db::dedupeIDs(*station_ids);
    if (auto st = requireAll(ctx, tx, out.StationIDs, "SELECT 1 FROM kitchen_stations WHERE id = ?",
                             ErrKitchenStationNotFound, "category links: check station");
        !st) {
      return Fail(st.error());
    }
  }
  // Deletion has to come after the query for retired groups' links, which would otherwise find
  // none to carry over.
  if (group_ids) {
    if (auto r = tx.Exec(ctx, "DELETE FROM category_modifier_group_links WHERE category_id = ?", category_id); !r) {
      return Fail(Wrap(r.error(), "category links: clear groups"));
    }
    // The index becomes sort_order, so stored positions run from 0 without gaps.
    for (size_t i = 0; i < out.GroupIDs.size(); ++i) {
      auto r =
          tx.Exec(ctx, "INSERT INTO category_modifier_group_links (category_id, group_id, sort_order) VALUES (?, ?, ?)",
                  category_id, out.GroupIDs[i], static_cast<int64_t>(i));
      if (!r) return Fail(Wrap(r.error(), "category links: link group"));
    }
  }
  if (station_ids) {
    if (auto r = tx.Exec(ctx, "DELETE FROM category_station_routes WHERE category_id = ?", category_id); !r) {
      return Fail(Wrap(r.error(), "category links: clear stations"));
    }
    // Station routes are written without a position; only group links keep an order.
    for (const std::string& station : out.StationIDs) {
      auto r = tx.Exec(ctx, "INSERT INTO category_station_routes (category_id, station_id) VALUES (?, ?)", category_id,
                       station);
      if (!r) return Fail(Wrap(r.error(), "category links: route station"));
    }
  }
  return out;
}

// Writes name and colour in every case: a blank colour is stored as NULL, which clears it. The
// name is only trimmed and refused when blank here, so callers apply the catalog name rules first.
Status updateCategoryRowExec(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                             std::string_view color, std::optional<bool> hidden) {
  std::string_view n = TrimUnicodeSpace(name);
  if (n.empty()) return Fail(ErrCategoryNameRequired);
  // An absent hidden binds as NULL, and the CASE then keeps the stored flag. The placeholders are
  // numbered because ?3 is used twice.
  auto r = q.Exec(ctx,
                  "UPDATE categories SET name = ?1, color = ?2, "
                  "sell_screen_hidden = CASE WHEN ?3 IS NULL THEN sell_screen_hidden ELSE ?3 END, "
                  "updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?4",
                  n, nullIfEmpty(TrimUnicodeSpace(color)), hidden, id);
  if (!r) return Fail(Wrap(r.error(), "update category"));
  // No prior read is needed to notice an unknown id: the UPDATE matches no row.
  if (r->rows_affected == 0) return Fail(ErrCategoryNotFound);
  return Ok();
}

Result<std::vector<CategoryNode>> CatalogRepo::ListCategories(const Context& ctx, db::Querier& q) const {
  return listNodes(ctx, q, false);
}

Result<std::vector<CategoryNode>> CatalogRepo::ListActiveCategories(const Context& ctx, db::Querier& q) const {
  return listNodes(ctx, q, true);
}

// The is_active test sits in the join condition, not in a WHERE clause, so a category without
// active items keeps its row. For such a row COUNT(i.id) skips the NULL and gives 0, while SUM
// gives NULL and needs the COALESCE. Two active items with one hidden give counts of 2 and 1.
Result<std::vector<CategoryAdminRow>> CatalogRepo::ListCategoriesForAdmin(const Context& ctx, db::Querier& q) const {
  auto rows =
      q.Query(ctx,
              "SELECT c.id, c.name, COALESCE(c.parent_id, ''), c.sort_order, COALESCE(c.color, ''), c.is_active = 1, "
              "COUNT(i.id), COALESCE(SUM(i.sell_screen_hidden = 0 AND i.sell_screen_removed = 0), 0), "
              "COALESCE(c.image_path, ''), COALESCE(c.icon, ''), c.sell_screen_hidden, COALESCE(c.updated_at, '') "
              "FROM categories c LEFT JOIN items i ON i.category_id = c.id AND i.is_active = 1 "
              "GROUP BY c.id ORDER BY c.sort_order, c.name");
  if (!rows) return Fail(rows.error());
  std::vector<CategoryAdminRow> out;
  while (rows->Next()) {
    CategoryAdminRow r;
    // The targets follow the order of the selected columns; a new column has to be added at the
    // same place in both.
    if (auto st = rows->Scan(r.ID, r.Name, r.ParentID, r.SortOrder, r.Color, r.IsActive, r.ItemCount,
                             r.VisibleItemCount, r.ImagePath, r.Icon, r.SellScreenHidden, r.UpdatedAt);
        !st) {
      return Fail(st.error());
    }
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::optional<CategoryPictureRow>> CatalogRepo::CategoryPicture(const Context& ctx, db::Querier& q,
                                                                       std::string_view id) const {
  CategoryPictureRow p;
  auto st =
      q.QueryRow(ctx, "SELECT name, COALESCE(image_path, ''), COALESCE(icon, '') FROM categories WHERE id = ?", id)
          .Scan(p.Name, p.ImagePath, p.Icon);
  if (!st) {
    // An unknown id is a successful, empty result; only a failed query is an error.
    if (Is(st.error(), db::ErrNoRows)) return std::optional<CategoryPictureRow>();
    return Fail(Wrap(st.error(), "category picture"));
  }
  // A name stored as "Drinks~" followed by the category's own id is returned as "Drinks". The list
  // methods return the name as stored.
  p.Name = db::stripRetireMangle(p.Name, id);
  return std::optional<CategoryPictureRow>(std::move(p));
}

// The blank colour is stored as NULL, and the category starts out shown on the sale screen.
Result<std::string> CatalogRepo::CreateCategory(const Context& ctx, db::Querier& q, std::string_view name) const {
  return CreateCategoryWithColorHidden(ctx, q, name, "", false);
}

Result<std::string> CatalogRepo::CreateCategoryWithColor(const Context& ctx, db::Querier& q, std::string_view name,
                                                         std::string_view color) const {
  return CreateCategoryWithColorHidden(ctx, q, name, color, false);
}

// The new position is one past the largest stored, counting retired categories too: with 0 and a
// retired 7 stored, it is 8. In an empty table MAX is NULL and the position becomes 0.
Result<std::string> CatalogRepo::CreateCategoryWithColorHidden(const Context& ctx, db::Querier& q,
                                                               std::string_view name, std::string_view color,
                                                               bool hidden) const {
  auto checked = catalogrules::CheckCatalogName(name);
  if (!checked) return Fail(checked.error());
  // A blank name passes CheckCatalogName as an empty string, so it has to be refused separately.
  if (checked->empty()) return Fail(ErrCategoryNameRequired);
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "create category"));
  // The position is read and used in one statement, so two creations never
  // share one.
  auto r = q.Exec(ctx,
                  "INSERT INTO categories (id, name, sort_order, is_active, color, sell_screen_hidden) "
                  "VALUES (?, ?, (SELECT COALESCE(MAX(sort_order) + 1, 0) FROM categories), 1, ?, ?)",
                  *id, *checked, nullIfEmpty(TrimUnicodeSpace(color)), hidden);
  if (!r) return Fail(Wrap(r.error(), "create category"));
  return id;
}

// Returns the id of the category with this name and creates one only when none matches. A blank
// name is no error: it gives an empty id and writes nothing, so callers must be ready for an empty
// id.
Result<std::string> CatalogRepo::EnsureCategory(const Context& ctx, db::Querier& q, std::string_view name) const {
  auto checked = catalogrules::CheckCatalogName(name);
  if (!checked) return Fail(checked.error());
  if (checked->empty()) return std::string();
  // NOCASE folds ASCII letters only, so "a" finds "A" but accented letters must match exactly. The
  // state is not looked at, so a retired category can be the match.
  auto found = db::QueryOptional<std::string>(ctx, q, "SELECT id FROM categories WHERE name = ? COLLATE NOCASE LIMIT 1",
                                              *checked);
  if (!found) return Fail(Wrap(found.error(), "find category"));
  if (*found) return std::move(**found);
  return insertTopLevel(ctx, q, *checked);
}

// The stored name is read in the same transaction as the write, so the name that is compared is
// the one that is replaced.
Status CatalogRepo::RenameCategory(const Context& ctx, db::Querier& q, std::string_view id,
                                   std::string_view name) const {
  if (TrimUnicodeSpace(name).empty()) return Fail(ErrCategoryNameRequired);
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "rename category"));
  std::string stored;
  if (auto st = tx->QueryRow(ctx, "SELECT name FROM categories WHERE id = ?", id).Scan(stored); !st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(ErrCategoryNotFound);
    return Fail(Wrap(st.error(), "rename category"));
  }
  // The stored name takes part so that an older name which breaks today's rules, such as one with
  // a line break, can be sent back unchanged; a different name must meet the rules.
  auto checked = checkReceivedName(stored, name);
  if (!checked) return Fail(checked.error());
  auto r = tx->Exec(ctx, "UPDATE categories SET name = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?", *checked, id);
  if (!r) return Fail(Wrap(r.error(), "rename category"));
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "rename category"));
  return Ok();
}

// Always replaces the colour, so a blank one clears it, and leaves the sale-screen flag as it is.
Status CatalogRepo::UpdateCategory(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                                   std::string_view color) const {
  if (TrimUnicodeSpace(name).empty()) return Fail(ErrCategoryNameRequired);
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "update category: begin"));
  std::string stored;
  if (auto st = tx->QueryRow(ctx, "SELECT name FROM categories WHERE id = ?", id).Scan(stored); !st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(ErrCategoryNotFound);
    return Fail(Wrap(st.error(), "update category: load"));
  }
  auto checked = checkReceivedName(stored, name);
  if (!checked) return Fail(checked.error());
  // The early return skips the commit.
  if (auto st = updateCategoryRowExec(ctx, *tx, id, *checked, color, std::nullopt); !st) return st;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "update category: commit"));
  return Ok();
}

// Runs as a single statement without reading the row first. The name is therefore checked on its
// own, and the allowance for an unchanged stored name in UpdateCategory does not apply.
Status CatalogRepo::UpdateCategoryWithHidden(const Context& ctx, db::Querier& q, std::string_view id,
                                             std::string_view name, std::string_view color,
                                             std::optional<bool> hidden) const {
  auto checked = catalogrules::CheckCatalogName(name);
  if (!checked) return Fail(checked.error());
  return updateCategoryRowExec(ctx, q, id, *checked, color, hidden);
}

// Replaces path and icon together; a blank one is stored as NULL. An empty path with the icon
// "lucide:tag" thus removes the image and leaves only the icon.
Status CatalogRepo::SetCategoryPicture(const Context& ctx, db::Querier& q, std::string_view id,
                                       std::string_view image_path, std::string_view icon) const {
  std::string_view path = TrimUnicodeSpace(image_path);
  std::string_view ic = TrimUnicodeSpace(icon);
  // A blank icon skips the format check because it means "no icon". A malformed one is refused
  // before anything is written.
  if (!ic.empty() && !iconid::ValidFormat(ic)) return Fail(Errorf("icon {} is not a valid icon id", Quote(ic)));
  auto r = q.Exec(ctx, "UPDATE categories SET image_path = ?, icon = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?",
                  nullIfEmpty(path), nullIfEmpty(ic), id);
  if (!r) return Fail(Wrap(r.error(), "set category picture"));
  if (r->rows_affected == 0) return Fail(ErrCategoryNotFound);
  return Ok();
}

// Row and links change in one transaction, so a refused group or station also discards the new
// name and colour.
Result<CategoryPatchResult> CatalogRepo::UpdateCategoryPartial(const Context& ctx, db::Querier& q, std::string_view id,
                                                               const CategoryPatch& patch) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "update category partial: begin"));
  // Loaded first so that fields absent from the patch are written back with their present values.
  std::string name, color;
  if (auto st =
          tx->QueryRow(ctx, "SELECT name, COALESCE(color, '') FROM categories WHERE id = ?", id).Scan(name, color);
      !st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(ErrCategoryNotFound);
    return Fail(Wrap(st.error(), "update category partial: load"));
  }
  if (patch.Name) {
    if (TrimUnicodeSpace(*patch.Name).empty()) return Fail(ErrCategoryNameRequired);
    auto checked = checkReceivedName(name, *patch.Name);
    if (!checked) return Fail(checked.error());
    name = std::move(*checked);
  }
  // A present but blank colour clears the stored one, while an absent colour keeps it.
  if (patch.Color) color = std::string(TrimUnicodeSpace(*patch.Color));
  // Runs even when the patch carries only links, so updated_at moves with every accepted patch.
  auto r = tx->Exec(ctx, "UPDATE categories SET name = ?, color = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?", name,
                    nullIfEmpty(color), id);
  if (!r) return Fail(Wrap(r.error(), "update category partial: row"));
  auto links = writeCategoryLinksTx(ctx, *tx, id, patch.GroupIDs, patch.StationIDs);
  if (!links) return Fail(links.error());
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "update category partial: commit"));
  // GroupIDs can hold more than was asked for, since it includes the retired groups whose links
  // were kept.
  return CategoryPatchResult{std::move(name), std::move(links->GroupIDs), std::move(links->StationIDs)};
}

Status CatalogRepo::SetCategoryActive(const Context& ctx, db::Querier& q, std::string_view id, bool active) const {
  // The count and the change are one decision: an item moved in between
  // must not be left in a retired category.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "set category active"));
  if (auto st = setCategoryActiveExec(ctx, *tx, id, active); !st) return st;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "set category active"));
  return Ok();
}

// Unknown ids are tolerated here and merely use up a position; SetCategorySortOrderKnown refuses
// the whole list instead.
Status CatalogRepo::SetCategorySortOrder(const Context& ctx, db::Querier& q, std::span<const std::string> ids) const {
  return setSortOrder(ctx, q, ids, false);
}

Status CatalogRepo::SetCategorySortOrderKnown(const Context& ctx, db::Querier& q,
                                              std::span<const std::string> ids) const {
  return setSortOrder(ctx, q, ids, true);
}

}  // namespace cv::catalog
