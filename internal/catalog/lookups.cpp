// Lookup tables and name matching.
#include "internal/catalog/lookups.h"

#include <unicode/uchar.h>

#include <set>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/retired_name.h"
#include "internal/db/sql_lists.h"
#include "internal/db/sql_reads.h"
#include "internal/db/uuid.h"

namespace cv::catalog {

namespace {

// The fixed statements for one table. The list statement binds nothing; the other two bind the id
// as their only parameter. All views point at string literals, so a copy stays valid for as long
// as the program runs.
struct TableSQL {
  std::string_view list;
  std::string_view get;
  std::string_view exists;
};

// Categories and brands list retired rows too, so a selector can still offer
// the value an item carries (a selector without it would clear it on save).
TableSQL sqlFor(LookupTable t) {
  switch (t) {
    case LookupTable::kCategories:
      return {"SELECT id, name FROM categories ORDER BY name", "SELECT id, name FROM categories WHERE id = ?",
              "SELECT 1 FROM categories WHERE id = ?"};
    case LookupTable::kBrands:
      return {"SELECT id, name FROM brands ORDER BY name", "SELECT id, name FROM brands WHERE id = ?",
              "SELECT 1 FROM brands WHERE id = ?"};
    case LookupTable::kTaxCodes:
      // A NULL is_active counts as active here; only rows holding some other value than NULL or 1
      // drop out of the list. The single-row statements have no such filter.
      return {"SELECT id, name FROM tax_codes WHERE is_active IS NULL OR is_active = 1 ORDER BY name",
              "SELECT id, name FROM tax_codes WHERE id = ?", "SELECT 1 FROM tax_codes WHERE id = ?"};
    case LookupTable::kStockLocations:
      break;
  }
  return {"SELECT id, name FROM stock_locations WHERE is_active IS NULL OR is_active = 1 ORDER BY name",
          "SELECT id, name FROM stock_locations WHERE id = ?", "SELECT 1 FROM stock_locations WHERE id = ?"};
}

// Both ways match the name without regard to ASCII case, among the children of one parent only. An
// empty parent_id means the top level and needs its own statement, because in SQL "parent_id =
// NULL" is never true.
Result<std::optional<std::string>> findUnder(const Context& ctx, db::Querier& q, std::string_view name,
                                             std::string_view parent_id) {
  if (parent_id.empty()) {
    return db::QueryOptional<std::string>(
        ctx, q, "SELECT id FROM categories WHERE name = ? COLLATE NOCASE AND parent_id IS NULL LIMIT 1", name);
  }
  return db::QueryOptional<std::string>(
      ctx, q, "SELECT id FROM categories WHERE name = ? COLLATE NOCASE AND parent_id = ? LIMIT 1", name, parent_id);
}

}  // namespace

std::string_view lookupTableName(LookupTable t) {
  switch (t) {
    case LookupTable::kCategories:
      return "categories";
    case LookupTable::kBrands:
      return "brands";
    case LookupTable::kTaxCodes:
      return "tax_codes";
    case LookupTable::kStockLocations:
      break;
  }
  return "stock_locations";
}

// Works one code point at a time. The two bytes of a capital U with umlaut decode to U+00DC, map
// to U+00FC and are written back as UTF-8. The mapping is one code point to one, so no letter
// expands into several.
std::string FoldItemName(std::string_view name) {
  std::string_view s = TrimUnicodeSpace(name);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    // Bytes that do not decode are copied unchanged. The start had to be noted beforehand, since
    // DecodeRune moves i past what it read.
    if (r == static_cast<char32_t>(-1)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return out;
}

// A blank name answers "not found" without a query. Callers must tell three outcomes apart: an
// error, a result holding an empty optional, and a result holding an id.
Result<std::optional<std::string>> findCategoryIDUnderExec(const Context& ctx, db::Querier& q, std::string_view name,
                                                           std::string_view parent_id) {
  std::string_view n = TrimUnicodeSpace(name);
  if (n.empty()) return std::optional<std::string>();
  auto found = findUnder(ctx, q, n, parent_id);
  if (!found) return Fail(Wrap(found.error(), "find category under"));
  return found;
}

// Looks the name up in its checked form and inserts it only when nothing matches. A blank name
// gives an empty id and writes nothing, so callers must be ready for one. Both statements run on
// the same q, so a caller's transaction covers them together.
Result<std::string> ensureCategoryUnderExec(const Context& ctx, db::Querier& q, std::string_view name,
                                            std::string_view parent_id) {
  auto checked = catalogrules::CheckCatalogName(name);
  if (!checked) return Fail(checked.error());
  if (checked->empty()) return std::string();
  auto found = findUnder(ctx, q, *checked, parent_id);
  if (!found) return Fail(Wrap(found.error(), "find category"));
  // The outer Result is known to be good by now; this tests the optional inside it. The look-up
  // ignores is_active, so a retired category is answered as it stands and no second one is made.
  if (*found) return std::move(**found);
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "create category"));
  // A top-level category must be stored with a NULL parent, not an empty string, or findUnder
  // would not find it again.
  auto r = q.Exec(ctx, "INSERT INTO categories (id, name, parent_id) VALUES (?, ?, ?)", *id, *checked,
                  nullIfEmpty(parent_id));
  if (!r) return Fail(Wrap(r.error(), "create category"));
  return std::move(*id);
}

Result<std::vector<Lookup>> CatalogRepo::ReadLookup(const Context& ctx, db::Querier& q, LookupTable table) const {
  auto rows = q.Query(ctx, sqlFor(table).list);
  if (!rows) return Fail(rows.error());
  std::vector<Lookup> out;
  while (rows->Next()) {
    Lookup l;
    if (auto st = rows->Scan(l.ID, l.Name); !st) return Fail(st.error());
    // A retired row may be stored as its name plus "~" and its id, so "Food~" and the id reads as
    // "Food". The order was set by SQL on the stored text, before this stripping.
    l.Name = db::stripRetireMangle(l.Name, l.ID);
    out.push_back(std::move(l));
  }
  // Next() also ends the loop when reading fails, so without this check a broken read would pass
  // for a short list.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Retired rows are found as well, because the statement does not filter on is_active. Only the
// absence of a row becomes ErrLookupNotFound; other failures go back as they came.
Result<Lookup> CatalogRepo::GetLookup(const Context& ctx, db::Querier& q, LookupTable table,
                                      std::string_view id) const {
  Lookup l;
  if (auto st = q.QueryRow(ctx, sqlFor(table).get, id).Scan(l.ID, l.Name); !st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(ErrLookupNotFound);
    return Fail(st.error());
  }
  l.Name = db::stripRetireMangle(l.Name, l.ID);
  return l;
}

Status CatalogRepo::ValidateLookup(const Context& ctx, db::Querier& q, LookupTable table, std::string_view id,
                                   bool required) const {
  // Trimming serves only to spot a blank optional id. The query below binds the id as given,
  // surrounding spaces included.
  if (!required && TrimUnicodeSpace(id).empty()) return Ok();
  auto found = db::rowExists(ctx, q, sqlFor(table).exists, id);
  if (!found || !*found) return Fail(Errorf("invalid {} id", lookupTableName(table)));
  return Ok();
}

Result<std::string> CatalogRepo::EnsureCategoryUnder(const Context& ctx, db::Querier& q, std::string_view name,
                                                     std::string_view parent_id) const {
  return ensureCategoryUnderExec(ctx, q, name, parent_id);
}

Result<std::optional<std::string>> CatalogRepo::FindCategoryUnder(const Context& ctx, db::Querier& q,
                                                                  std::string_view name,
                                                                  std::string_view parent_id) const {
  return findCategoryIDUnderExec(ctx, q, name, parent_id);
}

// Resolves the category names to one id first, then counts items directly in it. A category name
// that matches nothing answers false rather than an error. Retired items count too.
Result<bool> CatalogRepo::ItemExistsByNameAndCategory(const Context& ctx, db::Querier& q, std::string_view item_name,
                                                      std::string_view category_name,
                                                      std::string_view subcategory_name) const {
  std::string_view item = TrimUnicodeSpace(item_name);
  if (item.empty()) return false;
  std::optional<std::string> category;
  bool uncategorised = false;
  if (!TrimUnicodeSpace(category_name).empty()) {
    auto top = findCategoryIDUnderExec(ctx, q, category_name, "");
    if (!top) return Fail(top.error());
    if (!*top) return false;
    category = std::move(*top);
    if (!TrimUnicodeSpace(subcategory_name).empty()) {
      auto sub = findCategoryIDUnderExec(ctx, q, subcategory_name, *category);
      if (!sub) return Fail(sub.error());
      if (!*sub) return false;
      // The sub-category replaces the department: for Drinks and Juice only items in Juice count,
      // not those placed directly in Drinks.
      category = std::move(*sub);
    }
  } else if (!TrimUnicodeSpace(subcategory_name).empty()) {
    auto sub = findCategoryIDUnderExec(ctx, q, subcategory_name, "");
    if (!sub) return Fail(sub.error());
    if (!*sub) return false;
    category = std::move(*sub);
  } else {
    uncategorised = true;
  }
  // Items without a category need IS NULL, hence two statements. In the second one category is
  // set, since each branch that leaves uncategorised false has either filled it or returned.
  auto n =
      uncategorised
          ? q.QueryRow(ctx, "SELECT COUNT(*) FROM items WHERE name = ? COLLATE NOCASE AND category_id IS NULL", item)
                .Get<int64_t>()
          : q.QueryRow(ctx, "SELECT COUNT(*) FROM items WHERE name = ? COLLATE NOCASE AND category_id = ?", item,
                       *category)
                .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "item exists by name/category"));
  return *n > 0;
}

// The keys of the answer are folded names, not the names as asked: " Cola " is found under "cola".
// A name without an active match has no key, and several items sharing a folded name are listed
// together under it.
Result<std::map<std::string, std::vector<std::string>>> CatalogRepo::ActiveItemIDsByName(
    const Context& ctx, db::Querier& q, std::span<const std::string> names) const {
  std::set<std::string> wanted;
  for (const std::string& n : names) {
    std::string f = FoldItemName(n);
    if (!f.empty()) wanted.insert(std::move(f));
  }
  std::map<std::string, std::vector<std::string>> out;
  // With nothing but blank names asked for, the read of the active items is skipped.
  if (wanted.empty()) return out;
  // Folding runs here rather than in SQL, so the names are read once however
  // many are asked for.
  auto rows = q.Query(ctx, "SELECT id, name FROM items WHERE is_active = 1");
  if (!rows) return Fail(Wrap(rows.error(), "match items by name"));
  while (rows->Next()) {
    std::string id, name;
    if (auto st = rows->Scan(id, name); !st) return Fail(Wrap(st.error(), "match items by name: scan"));
    std::string f = FoldItemName(name);
    if (wanted.contains(f)) out[std::move(f)].push_back(std::move(id));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "match items by name: iterate"));
  return out;
}

}  // namespace cv::catalog
