// The whole-category save and the retirement with move.
#include "internal/catalog/category_save.h"

#include <set>

#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/received_name.h"
#include "internal/catalogtypes/item_color.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_reads.h"
#include "internal/iconid/icon_library.h"
#include "internal/iconid/iconid.h"

namespace cv::catalog {

namespace {

// The ancestors of id, nearest first, each once (a loop in stored data ends).
std::vector<std::string> ancestors(const categoryTree& tree, const std::string& id) {
  std::vector<std::string> out;
  std::set<std::string> seen{id};
  auto it = tree.find(id);
  // The insert sits in the loop condition, so a parent met before ends the walk, and seeding seen
  // with id ends a loop that leads back to it. A parent id without a row is still listed, then the
  // failed find stops the loop.
  while (it != tree.end() && !it->second.parent.empty() && seen.insert(it->second.parent).second) {
    out.push_back(it->second.parent);
    it = tree.find(it->second.parent);
  }
  return out;
}

// Whether candidate is id or lies below it.
bool insideOf(const categoryTree& tree, const std::string& candidate, const std::string& id) {
  // A category counts as inside itself, so one test covers both a self-parent and a longer loop.
  // With food > hot > soup, candidate soup against food walks hot, then food, and answers true.
  if (candidate == id) return true;
  for (const auto& a : ancestors(tree, candidate)) {
    if (a == id) return true;
  }
  return false;
}

// Checks what can be judged without the database, so a malformed request is refused before a
// transaction opens. Each text is trimmed before its check: a name of spaces is refused as blank,
// while a parent of spaces becomes the top level. Absent fields stay absent.
Result<CategorySave> prepareCategorySave(CategorySave r) {
  r.ID = std::string(TrimUnicodeSpace(r.ID));
  if (r.ID.empty()) return Fail(Error("missing id"));
  trimIn(r.Name);
  if (r.Name && r.Name->empty()) return Fail(ErrCategoryNameRequired);
  trimIn(r.Color);
  if (r.Color && !catalogtypes::ValidItemColor(*r.Color)) {
    return Fail(Errorf("colour {:?} is not one of the palette colours", *r.Color));
  }
  trimIn(r.Icon);
  // A blank icon skips the format check because it asks for the stored icon to be cleared.
  if (r.Icon && !r.Icon->empty() && !iconid::ValidFormat(*r.Icon)) {
    return Fail(Errorf("icon {:?} is not a valid icon id", *r.Icon));
  }
  trimIn(r.ParentID);
  if (r.SortOrder && *r.SortOrder < 0) return Fail(Error("the sort order must not be negative"));
  return r;
}

// The row as loaded and then edited in memory. NULL text columns are held as empty strings and go
// back through nullIfEmpty.
struct storedCategory {
  std::string name, parent, color, icon, image_path;
  bool hidden = false;
  bool active = false;
};

Result<std::optional<storedCategory>> loadCategory(const Context& ctx, db::Querier& q, const std::string& id) {
  storedCategory c;
  auto st = q.QueryRow(ctx,
                       "SELECT name, COALESCE(parent_id, ''), COALESCE(color, ''), COALESCE(icon, ''), "
                       "COALESCE(image_path, ''), sell_screen_hidden, is_active FROM categories WHERE id = ?",
                       id)
                .Scan(c.name, c.parent, c.color, c.icon, c.image_path, c.hidden, c.active);
  if (!st) {
    // A missing row is an empty optional rather than an error, so the save can go on to create it
    // while a failed read still stops it.
    if (Is(st.error(), db::ErrNoRows)) return std::optional<storedCategory>();
    return Fail(st.error());
  }
  return std::optional<storedCategory>(std::move(c));
}

// Loads or inserts the row, applies the fields present to c, then writes c back as a whole.
// Several checks run after the insert, so the caller must supply a transaction or savepoint that
// undoes it on failure. Create with an id already stored is a plain update: Created stays false,
// and a retired category stays retired because is_active is not written.
Result<CategorySaveResult> saveCategoryTx(const Context& ctx, db::Querier& q, const CategorySave& r) {
  CategorySaveResult res;
  auto loaded = loadCategory(ctx, q, r.ID);
  if (!loaded) return Fail(Wrap(loaded.error(), "save category: load"));
  storedCategory c;
  if (!*loaded) {
    if (!r.Create) return Fail(ErrCategoryNotFound);
    if (!r.Name) return Fail(Error("a new category needs a name"));
    auto name = checkReceivedName(std::nullopt, *r.Name);
    if (!name) return Fail(name.error());
    // Retired rows count too: with 8 as the largest sort order the new category gets 9. On an
    // empty table MAX is NULL and COALESCE gives 0.
    auto next = q.QueryRow(ctx, "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM categories").Get<int64_t>();
    if (!next) return Fail(Wrap(next.error(), "save category: sort order"));
    auto ins = q.Exec(ctx, "INSERT INTO categories (id, name, sort_order, is_active) VALUES (?, ?, ?, 1)", r.ID, *name,
                      *next);
    if (!ins) return Fail(Wrap(ins.error(), "save category: insert"));
    res.Created = true;
    c.name = *name;
    // Mirrors the inserted is_active = 1; without it the name check below would be skipped for a
    // new category.
    c.active = true;
  } else {
    c = std::move(**loaded);
  }
  if (r.Name) {
    // A created category had its name checked before the insert, with no stored name to compare.
    if (!res.Created) {
      auto name = checkReceivedName(c.name, *r.Name);
      if (!name) return Fail(name.error());
      c.name = std::move(*name);
    }
    // A retired category may share a name with an active one. The query leaves out the category's
    // own row, so repeating its name or changing its case does not clash with itself.
    if (c.active) {
      auto clash = db::rowExists(
          ctx, q, "SELECT 1 FROM categories WHERE is_active = 1 AND id <> ? AND lower(name) = lower(?)", r.ID, c.name);
      if (!clash) return Fail(Wrap(clash.error(), "save category: name check"));
      if (*clash) return Fail(Errorf("a category named {} already exists", c.name));
    }
    // Changed records the fields the request carried, even when the value equals the stored one.
    // The order of these blocks is what gives the list its fixed order.
    res.Changed.emplace_back("name");
  }
  if (r.ParentID) {
    if (!r.ParentID->empty()) {
      // Read after the insert and through the same q, so a category created above is already in
      // the tree.
      auto tree = loadCategoryTreeTx(ctx, q);
      if (!tree) return Fail(tree.error());
      const std::string& parent = *r.ParentID;
      auto p = tree->find(parent);
      if (p == tree->end() || !p->second.active) {
        return Fail(Errorf("parent category {} does not exist on this till or is deleted", parent));
      }
      if (insideOf(*tree, parent, r.ID)) return Fail(Error("a category cannot be moved inside itself"));
      // The top level is 1, and the moved category brings its active subtree along. Moving drinks
      // (with tea below) under food > hot gives parent_level 2, plus 1 for drinks, plus height 1,
      // so 4 > 3 is refused; without tea it would be 3 and pass.
      const int parent_level = 1 + static_cast<int>(ancestors(*tree, parent).size());
      if (parent_level + 1 + subtreeHeight(*tree, r.ID) > kMaxCategoryLevels) {
        return Fail(Errorf("categories cannot be nested deeper than {} levels", kMaxCategoryLevels));
      }
    }
    // A blank parent arrives here without the tree checks, as a move to the top can neither close
    // a loop nor add depth.
    c.parent = *r.ParentID;
    res.Changed.emplace_back("parent_id");
  }
  if (r.Color) {
    c.color = *r.Color;
    res.Changed.emplace_back("color");
  }
  if (r.Icon) {
    c.icon = *r.Icon;
    // A photo stays beside an icon; a library tile gives way to it.
    if (!c.image_path.empty() && iconid::IDForAssetPath(c.image_path).has_value()) c.image_path.clear();
    res.Changed.emplace_back("icon");
  }
  if (r.ShowOnSaleScreen) {
    // The column holds the opposite of the request's flag.
    c.hidden = !*r.ShowOnSaleScreen;
    res.Changed.emplace_back("show_on_sale_screen");
  }
  // Absent fields are written back with their loaded values, so load and update belong in one
  // transaction. updated_at is stamped even when the request carried no field at all.
  auto row = q.Exec(ctx,
                    fmt::format("UPDATE categories SET name = ?, parent_id = ?, color = ?, icon = ?, image_path = ?, "
                                "sell_screen_hidden = ?, updated_at = {} WHERE id = ?",
                                kStampNow),
                    c.name, nullIfEmpty(c.parent), nullIfEmpty(c.color), nullIfEmpty(c.icon),
                    nullIfEmpty(c.image_path), c.hidden, r.ID);
  if (!row) return Fail(Wrap(row.error(), "save category: row"));
  if (r.GroupIDs || r.StationIDs) {
    auto links = writeCategoryLinksTx(ctx, q, r.ID, r.GroupIDs, r.StationIDs);
    if (!links) return Fail(links.error());
    if (r.GroupIDs) res.Changed.emplace_back("modifier_group_ids");
    if (r.StationIDs) res.Changed.emplace_back("station_ids");
  }
  // Kept apart from the row update because c does not hold the sort order. For a new category this
  // replaces the number chosen at the insert.
  if (r.SortOrder) {
    auto so = q.Exec(ctx, fmt::format("UPDATE categories SET sort_order = ?, updated_at = {} WHERE id = ?", kStampNow),
                     *r.SortOrder, r.ID);
    if (!so) return Fail(Wrap(so.error(), "save category: sort order"));
    res.Changed.emplace_back("sort_order");
  }
  res.Name = c.name;
  return res;
}

// All refusals come before the first write. The row is kept with is_active = 0, so whatever points
// at it has to be moved or deleted here.
Result<CategoryDeleteResult> deleteCategoryMovingTx(const Context& ctx, db::Querier& q, const std::string& id,
                                                    const std::string& target) {
  auto loaded = loadCategory(ctx, q, id);
  if (!loaded) return Fail(Wrap(loaded.error(), "delete category: load"));
  if (!*loaded) return Fail(ErrCategoryNotFound);
  const storedCategory& c = **loaded;
  CategoryDeleteResult res;
  res.Name = c.name;
  // Comes before the target is looked at, so repeating a retirement succeeds even with a target
  // that would be refused.
  if (!c.active) {
    res.AlreadyDeleted = true;
    return res;
  }
  if (!target.empty()) {
    auto tree = loadCategoryTreeTx(ctx, q);
    if (!tree) return Fail(tree.error());
    auto t = tree->find(target);
    if (t == tree->end() || !t->second.active) {
      return Fail(Errorf("category {} to move the items to does not exist on this till or is deleted", target));
    }
    // A target below the category is refused as well as the category itself, although its
    // subcategories survive the retirement.
    if (insideOf(*tree, target, id)) {
      return Fail(Error("the items cannot move to the category being deleted or one of its subcategories"));
    }
  }
  // Retired subcategories are lifted and counted too, as the WHERE has no is_active test. Each
  // moves up one level, so the depth limit cannot be broken.
  auto lifted = q.Exec(ctx, fmt::format("UPDATE categories SET parent_id = ?, updated_at = {} WHERE parent_id = ?",
                                        kStampNow),
                       nullIfEmpty(c.parent), id);
  if (!lifted) return Fail(Wrap(lifted.error(), "delete category: re-parent"));
  res.MovedChildren = lifted->rows_affected;
  auto moved = q.Exec(ctx, fmt::format("UPDATE items SET category_id = ?, updated_at = {} WHERE category_id = ?",
                                       kStampNow),
                      nullIfEmpty(target), id);
  if (!moved) return Fail(Wrap(moved.error(), "delete category: move items"));
  res.MovedItems = moved->rows_affected;
  for (std::string_view sql : {"DELETE FROM category_modifier_group_links WHERE category_id = ?",
                               "DELETE FROM category_station_routes WHERE category_id = ?"}) {
    if (auto r = q.Exec(ctx, sql, id); !r) return Fail(Wrap(r.error(), "delete category"));
  }
  // Name and parent_id stay as they were on the retired row.
  auto retired =
      q.Exec(ctx, fmt::format("UPDATE categories SET is_active = 0, updated_at = {} WHERE id = ?", kStampNow), id);
  if (!retired) return Fail(Wrap(retired.error(), "delete category"));
  return res;
}

}  // namespace

// Retired categories are loaded with their flag, since callers test active themselves and ancestor
// walks may pass through them.
Result<categoryTree> loadCategoryTreeTx(const Context& ctx, db::Querier& q) {
  auto rows = q.Query(ctx, "SELECT id, COALESCE(parent_id, ''), is_active FROM categories");
  if (!rows) return Fail(Wrap(rows.error(), "category tree"));
  categoryTree tree;
  while (rows->Next()) {
    std::string id;
    catNode n;
    if (auto st = rows->Scan(id, n.parent, n.active); !st) return Fail(Wrap(st.error(), "category tree"));
    tree.emplace(std::move(id), std::move(n));
  }
  // Next also returns false when reading breaks off; without this check a partial tree could let a
  // bad move through.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "category tree"));
  return tree;
}

// Nodes know just their parent, so the links are first turned round into child lists, then walked
// one level at a time.
int subtreeHeight(const categoryTree& tree, std::string_view id) {
  std::map<std::string, std::vector<std::string>, std::less<>> children;
  for (const auto& [cid, n] : tree) {
    // A retired category is left out of its parent's list, which also hides anything active below
    // it.
    if (n.active && !n.parent.empty()) children[n.parent].push_back(cid);
  }
  std::set<std::string, std::less<>> seen{std::string(id)};
  std::vector<std::string> level{std::string(id)};
  int height = 0;
  while (true) {
    std::vector<std::string> next;
    for (const auto& p : level) {
      auto it = children.find(p);
      if (it == children.end()) continue;
      for (const auto& c : it->second) {
        if (seen.insert(c).second) next.push_back(c);
      }
    }
    if (next.empty()) return height;
    ++height;
    level = std::move(next);
  }
}

Result<CategorySaveResult> CategorySaveRepo::SaveCategory(const Context& ctx, db::Querier& q, CategorySave req) const {
  auto prepared = prepareCategorySave(std::move(req));
  if (!prepared) return Fail(prepared.error());
  // Inside a caller's transaction the commit is left to the caller; otherwise this method begins
  // and commits its own.
  if (q.InTransaction()) {
    return inSavepoint<CategorySaveResult>(ctx, q, "save_category", [&] { return saveCategoryTx(ctx, q, *prepared); });
  }
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "save category: begin"));
  auto res = saveCategoryTx(ctx, *tx, *prepared);
  // Returns without Commit, so rows written before the refusal are not kept.
  if (!res) return res;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "save category: commit"));
  return res;
}

Result<CategoryDeleteResult> CategorySaveRepo::DeleteCategoryMoving(const Context& ctx, db::Querier& q,
                                                                   std::string_view id_in,
                                                                   std::string_view target_in) const {
  const std::string id(TrimUnicodeSpace(id_in));
  const std::string target(TrimUnicodeSpace(target_in));
  if (id.empty()) return Fail(Error("missing id"));
  if (q.InTransaction()) {
    return inSavepoint<CategoryDeleteResult>(ctx, q, "delete_category",
                                             [&] { return deleteCategoryMovingTx(ctx, q, id, target); });
  }
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "delete category: begin"));
  auto res = deleteCategoryMovingTx(ctx, *tx, id, target);
  // An already retired category was not touched: nothing to commit.
  if (!res || res->AlreadyDeleted) return res;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "delete category: commit"));
  return res;
}

}  // namespace cv::catalog
