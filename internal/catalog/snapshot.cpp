// The catalogue snapshot: the items, seven lists of pairs and the variants,
// joined in memory so no query runs per item.
#include "internal/catalog/snapshot.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/catalog/catalog_repo.h"
#include "internal/db/sql_reads.h"

namespace cv::catalog {

namespace {

using PairMap = std::map<std::string, std::vector<std::string>>;

// Folds two-column rows into key -> values and keeps the row order within each key: (a,1), (a,2),
// (b,3) gives a -> [1,2] and b -> [3]. The order of the values therefore comes wholly from the
// statement's ORDER BY.
Result<PairMap> readPairMap(const Context& ctx, db::Querier& q, std::string_view sql, std::string_view context) {
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), context));
  // Every list is ordered by its key first, so a new key always goes last.
  PairMap out;
  // Points at the entry of the current key, so a run of rows with one key needs a single
  // insertion. Inserting into a std::map leaves its iterators valid, which is what allows keeping
  // it across rows.
  auto last = out.end();
  while (rows->Next()) {
    const auto& st = rows->stmt();
    std::string_view k = st.Text(0);
    // The first half of the test covers the first row, when there is no entry yet. The end hint
    // only saves time: a key that came out of order would still reach its own list.
    if (last == out.end() || last->first != k)
      last = out.emplace_hint(out.end(), std::string(k), std::vector<std::string>{});
    last->second.emplace_back(st.Text(1));
  }
  // The loop stops in the same way at the last row and at a read failure. Without this check a
  // list cut short would pass for a complete one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), context));
  return out;
}

// A key without rows yields a shared empty list, so callers need no special case and the map gains
// no entry from a look-up. The reference into the map is good only while the map lives.
const std::vector<std::string>& listOf(const PairMap& m, const std::string& key) {
  static const std::vector<std::string> kEmpty;
  auto it = m.find(key);
  return it == m.end() ? kEmpty : it->second;
}

// Item id -> its variants, active first, then by name and id (byte order).
Result<std::map<std::string, std::vector<SnapshotVariant>>> snapshotVariants(const Context& ctx, db::Querier& q,
                                                                             const PairMap& barcodes) {
  // The rows come unordered, since the sort below sets the order within each item.
  auto rows = q.Query(ctx, "SELECT item_id, id, name, COALESCE(sku, ''), price, is_active FROM item_variants");
  if (!rows) return Fail(Wrap(rows.error(), "catalog snapshot: variants"));
  std::map<std::string, std::vector<SnapshotVariant>> out;
  while (rows->Next()) {
    std::string item;
    SnapshotVariant v;
    // Read as an optional so that a NULL does not fail the scan. NULL and any value other than 1
    // count as inactive.
    std::optional<int64_t> active;
    if (auto st = rows->Scan(item, v.ID, v.Name, v.SKU, v.PriceMinor, active); !st) {
      return Fail(Wrap(st.error(), "catalog snapshot: variants"));
    }
    v.Active = active.value_or(0) == 1;
    v.Barcodes = listOf(barcodes, v.ID);
    out[item].push_back(std::move(v));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "catalog snapshot: variants"));
  for (auto& [item, list] : out) {
    // Activity outranks the name, so an inactive Alpha comes after an active Zed. The id settles
    // equal names and keeps the result the same from run to run.
    std::stable_sort(list.begin(), list.end(), [](const SnapshotVariant& a, const SnapshotVariant& b) {
      if (a.Active != b.Active) return a.Active;
      if (a.Name != b.Name) return a.Name < b.Name;
      return a.ID < b.ID;
    });
  }
  return out;
}

}  // namespace

// Reads the items first, then the lists keyed by item, category or variant id, and joins them at
// the end. The number of statements is fixed, however many items there are, and the first failure
// ends the call without a partial result.
Result<std::vector<SnapshotItem>> CatalogRepo::CatalogSnapshotItems(const Context& ctx, db::Querier& q) const {
  std::vector<SnapshotItem> items;
  {
    auto rows = q.Query(ctx,
                        "SELECT id, name, COALESCE(sku, ''), base_price, COALESCE(category_id, ''), "
                        "COALESCE(color, ''), is_active, is_weighed, stock_untracked, age_restricted, item_type, "
                        "COALESCE(icon, ''), net_quantity_value, net_quantity_unit, sell_screen_removed, "
                        "sell_screen_hidden FROM items ORDER BY is_active DESC, name, id");
    if (!rows) return Fail(Wrap(rows.error(), "catalog snapshot: items"));
    while (rows->Next()) {
      SnapshotItem it;
      bool removed = false, hidden = false;
      // Scan fills its targets by position, so this list and the SELECT must change together. The
      // two sell-screen flags go to locals because they are merged into one field below.
      if (auto st = rows->Scan(it.ID, it.Name, it.SKU, it.PriceMinor, it.CategoryID, it.Color, it.Active, it.IsWeighed,
                               it.StockUntracked, it.AgeRestricted, it.ItemType, it.Icon, it.NetQuantityValue,
                               it.NetQuantityUnit, removed, hidden);
          !st) {
        return Fail(Wrap(st.error(), "catalog snapshot: items"));
      }
      // Removed wins when both flags are set, so 1 and 1 gives "removed".
      it.SellScreen = removed ? "removed" : hidden ? "hidden" : "";
      items.push_back(std::move(it));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "catalog snapshot: items"));
  }
  auto barcodes =
      readPairMap(ctx, q, "SELECT item_id, barcode FROM item_barcodes ORDER BY item_id, is_primary DESC, barcode",
                "catalog snapshot: barcodes");
  if (!barcodes) return Fail(barcodes.error());
  // The join supplies the group name for equal sort orders and leaves out links whose group row
  // does not exist. Inactive groups stay in.
  auto links = readPairMap(ctx, q,
                         "SELECT l.item_id, l.group_id FROM item_modifier_group_links l JOIN item_modifier_groups g "
                         "ON g.id = l.group_id ORDER BY l.item_id, l.sort_order, g.name",
                         "catalog snapshot: links");
  if (!links) return Fail(links.error());
  // The same links in the same order, limited to active groups. It is a list of its own because
  // the group's state is not kept in the first one.
  auto active_links = readPairMap(ctx, q,
                                "SELECT l.item_id, l.group_id FROM item_modifier_group_links l "
                                "JOIN item_modifier_groups g ON g.id = l.group_id WHERE g.is_active = 1 "
                                "ORDER BY l.item_id, l.sort_order, g.name",
                                "catalog snapshot: active links");
  if (!active_links) return Fail(active_links.error());
  // Keyed by category, not item, so all items of a category draw on one list.
  auto category_links = readPairMap(ctx, q,
                                  "SELECT l.category_id, l.group_id FROM category_modifier_group_links l "
                                  "JOIN item_modifier_groups g ON g.id = l.group_id WHERE g.is_active = 1 "
                                  "ORDER BY l.category_id, l.sort_order, g.name",
                                  "catalog snapshot: category links");
  if (!category_links) return Fail(category_links.error());
  auto opt_outs =
      readPairMap(ctx, q, "SELECT item_id, group_id FROM item_modifier_group_opt_outs ORDER BY item_id, group_id",
                "catalog snapshot: opt-outs");
  if (!opt_outs) return Fail(opt_outs.error());
  auto option_sets = readPairMap(ctx, q,
                               "SELECT item_id, option_set_id FROM item_option_sets ORDER BY item_id, axis_order, "
                               "option_set_id",
                               "catalog snapshot: option sets");
  if (!option_sets) return Fail(option_sets.error());
  // Must be read before the variants, which take their barcodes from this map.
  auto variant_barcodes = readPairMap(
      ctx, q, "SELECT variant_id, barcode FROM variant_barcodes ORDER BY variant_id, is_primary DESC, barcode",
      "catalog snapshot: variant barcodes");
  if (!variant_barcodes) return Fail(variant_barcodes.error());
  auto variants = snapshotVariants(ctx, q, *variant_barcodes);
  if (!variants) return Fail(variants.error());

  for (auto& it : items) {
    it.Barcodes = listOf(*barcodes, it.ID);
    it.ModifierGroupIDs = listOf(*links, it.ID);
    it.ModifierOptOutIDs = listOf(*opt_outs, it.ID);
    it.OptionSetIDs = listOf(*option_sets, it.ID);
    // The list can be moved out because nothing reads it again for this item.
    if (auto v = variants->find(it.ID); v != variants->end()) it.Variants = std::move(v->second);
    it.EffectiveModifierGroupIDs = listOf(*active_links, it.ID);
    if (!it.CategoryID.empty()) {
      // Opt-outs go into the skip set only, never into the direct list, so declining a group
      // cannot remove a direct link to it. With b linked, a declined and a category offering a and
      // b, the set holds both and the result stays b.
      std::set<std::string> skip(it.EffectiveModifierGroupIDs.begin(), it.EffectiveModifierGroupIDs.end());
      skip.insert(it.ModifierOptOutIDs.begin(), it.ModifierOptOutIDs.end());
      // Only the item's own category is looked up; its parents add nothing.
      for (const auto& g : listOf(*category_links, it.CategoryID)) {
        // The insert tests and records in one step, so a group that came up twice in the
        // category's list would still be added once.
        if (skip.insert(g).second) it.EffectiveModifierGroupIDs.push_back(g);
      }
    }
  }
  return items;
}

}  // namespace cv::catalog
