// Applying option sets to an item as its variant axes, and generating the
// combinations its variants do not carry yet.
#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_reads.h"

namespace cv::catalog {

namespace {

// Works out which variants an item should have from its applied option sets, and creates the ones
// it lacks. Applying a list replaces the item's rows in item_option_sets, with the list position
// as the axis order. Generation reads those axes back, multiplies their values into combinations,
// drops those some variant already has, checks the cap and then writes one variant plus its option
// rows per combination. The combined method does both steps, handing its open transaction to the
// generator so that axes and variants are committed together.
struct variantCombo {
  std::vector<std::string> valueIDs;  // one per axis, in axis order
  std::vector<std::string> names;
};

// The count is checked first, on the raw list, so three entries give the count error even when one
// is blank. Ids are trimmed before they are compared, so "size" and " size " count as a duplicate.
// The result holds the trimmed ids in the caller's order, which becomes the axis order. An empty
// list is valid.
Result<std::vector<std::string>> validateOptionSetIDs(std::span<const std::string> ids) {
  if (ids.size() > kMaxOptionSetsPerItem) {
    return Fail(Errorf("at most {} option sets can be applied to an item, got {}", kMaxOptionSetsPerItem, ids.size()));
  }
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    std::string id = TrimmedCopy(raw);
    if (id.empty()) return Fail(Error("option_set_id required"));
    if (std::find(out.begin(), out.end(), id) != out.end()) return Fail(Errorf("option set {} listed twice", id));
    out.push_back(std::move(id));
  }
  return out;
}

// Runs in the caller's transaction and opens none itself: a failed insert after the delete would
// otherwise leave the item with fewer axes than before. An empty list only clears. Callers
// validate the ids first.
Status applyOptionSetsToItemTx(const Context& ctx, db::Querier& q, std::string_view item_id,
                               const std::vector<std::string>& ids) {
  if (auto r = q.Exec(ctx, "DELETE FROM item_option_sets WHERE item_id = ?", item_id); !r) {
    return Fail(Wrap(r.error(), "clear item option sets"));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto r = q.Exec(ctx, "INSERT INTO item_option_sets (item_id, option_set_id, axis_order) VALUES (?, ?, ?)", item_id,
                    ids[i], static_cast<int64_t>(i));
    if (!r) return Fail(Wrap(r.error(), "insert item option set"));
  }
  return Ok();
}

// The query does not filter on is_active, so a retired variant still blocks its combination.
// Variants without option rows drop out through the join and block nothing.
Result<std::set<std::string>> existingCombinations(const Context& ctx, db::Querier& q, std::string_view item_id) {
  auto rows = q.Query(ctx,
                      "SELECT o.variant_id, o.option_set_value_id FROM item_variant_options o "
                      "JOIN item_variants v ON v.id = o.variant_id WHERE v.item_id = ?",
                      item_id);
  if (!rows) return Fail(Wrap(rows.error(), "existing variant combinations"));
  std::map<std::string, std::vector<std::string>> by_variant;
  std::string variant, value;
  while (rows->Next()) {
    if (auto st = rows->Scan(variant, value); !st) return Fail(Wrap(st.error(), "scan variant combination"));
    by_variant[variant].push_back(value);
  }
  // Next() also ends the loop when reading fails. Without this check a cut-off result would pass
  // for the full list, and combinations that exist would be created again.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "existing variant combinations"));
  std::set<std::string> out;
  for (auto& [v, ids] : by_variant) out.insert(combinationKey(std::move(ids)));
  return out;
}

// Expects at least one set: with none, the product would be a single combination without values.
// GenerateVariants turns that case away before calling.
Result<std::vector<variantCombo>> missingCombinations(const Context& ctx, db::Querier& q, std::string_view item_id,
                                                      const std::vector<OptionSetView>& sets) {
  // One axis without values makes the whole product empty, so the query for existing combinations
  // can be skipped.
  for (const auto& s : sets) {
    if (s.Values.empty()) return std::vector<variantCombo>{};
  }
  auto existing = existingCombinations(ctx, q, item_id);
  if (!existing) return Fail(existing.error());
  // The product starts from one empty combination, which the first axis extends once per value.
  // Starting from an empty list would yield nothing.
  std::vector<variantCombo> product{variantCombo{}};
  // Each pass extends every combination so far by each value of the next axis: sizes S, M, L and
  // colours Red, Blue grow the list from 1 to 3 to 6. The last axis changes fastest, giving S/Red,
  // S/Blue, M/Red and so on, and variants are created in that order.
  for (const auto& s : sets) {
    std::vector<variantCombo> next;
    for (const auto& c : product) {
      for (const auto& v : s.Values) {
        variantCombo e = c;
        e.valueIDs.push_back(v.ID);
        e.names.push_back(v.Value);
        next.push_back(std::move(e));
      }
    }
    product = std::move(next);
  }
  std::vector<variantCombo> out;
  for (auto& c : product) {
    // The key is built before the combination is moved out. Filtering keeps the product's order.
    if (!existing->contains(combinationKey(c.valueIDs))) out.push_back(std::move(c));
  }
  return out;
}

// Counts every variant row of the item, active or not. With a maximum of 100, 95 rows plus 6 new
// ones make 101 and are refused, while 94 plus 6 just fit. The error carries ErrTooManyVariants
// for matching and the three numbers as a detail, so a caller need not parse the message.
Status checkVariantCap(const Context& ctx, db::Querier& q, std::string_view item_id, int64_t fresh) {
  if (fresh == 0) return Ok();
  auto count = q.QueryRow(ctx, "SELECT COUNT(*) FROM item_variants WHERE item_id = ?", item_id).Get<int64_t>();
  if (!count) return Fail(Wrap(count.error(), "count item variants"));
  if (*count + fresh > kMaxVariantsPerItem) {
    TooManyVariantsError d{fresh, *count + fresh, kMaxVariantsPerItem};
    return Fail(Errorw(fmt::format("{}: generating {} variants would give the item {}; an item can have at most {}",
                                   ErrTooManyVariants, d.New, d.Total, d.Max),
                       {ErrTooManyVariants})
                    .WithDetail(d));
  }
  return Ok();
}

// Two names give "S / Red"; a single name stays without a separator.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " / ";
    out += names[i];
  }
  return out;
}

}  // namespace

// Accepts inactive sets, unlike ApplyOptionSetsAndGenerate, and creates no variants. Variants the
// item already has are left alone.
Status OptionSetRepo::ApplyOptionSetsToItem(const Context& ctx, db::Querier& q, std::string_view item_id,
                                            std::span<const std::string> option_set_ids) const {
  std::string item = TrimmedCopy(item_id);
  if (item.empty()) return Fail(Error("item_id required"));
  auto ids = validateOptionSetIDs(option_set_ids);
  if (!ids) return Fail(ids.error());
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin apply option sets"));
  auto found = db::rowExists(ctx, *tx, "SELECT 1 FROM items WHERE id = ?", item);
  if (!found) return Fail(Wrap(found.error(), "apply option sets: check item"));
  if (!*found) return Fail(Errorf("item {} does not exist on this till", item));
  // Every set is looked up before the old axes are deleted, and the first unknown id ends the call
  // with an error that matches ErrOptionSetNotFound.
  for (const auto& id : *ids) {
    auto set = db::rowExists(ctx, *tx, "SELECT 1 FROM option_sets WHERE id = ?", id);
    if (!set) return Fail(Wrap(set.error(), "apply option sets: check option set"));
    if (!*set) return Fail(Errorw(fmt::format("{}: {}", ErrOptionSetNotFound, id), {ErrOptionSetNotFound}));
  }
  if (auto st = applyOptionSetsToItemTx(ctx, *tx, item, *ids); !st) return Fail(st.error());
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "commit apply option sets"));
  return Ok();
}

// Returns how many variants were created. An unknown item normally has no axes, so it is reported
// as ErrNoOptionSetsApplied rather than as a missing item.
Result<int64_t> OptionSetRepo::GenerateVariants(const Context& ctx, db::Querier& q, std::string_view item_id) const {
  std::string item = TrimmedCopy(item_id);
  if (item.empty()) return Fail(Error("item_id required"));
  // One transaction from the axis read to the last option row: a failure
  // leaves no partial range, and two runs for one item cannot both create
  // the same combination.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "generate variants: begin"));
  auto sets = ItemOptionSets(ctx, *tx, item);
  if (!sets) return Fail(sets.error());
  if (sets->empty()) return Fail(ErrNoOptionSetsApplied);
  auto missing = missingCombinations(ctx, *tx, item, *sets);
  if (!missing) return Fail(missing.error());
  // Nothing has been written yet, so returning without a commit loses nothing.
  if (missing->empty()) return int64_t{0};
  auto price = db::QueryOptional<int64_t>(ctx, *tx, "SELECT base_price FROM items WHERE id = ?", item);
  if (!price) return Fail(Wrap(price.error(), "read item base price"));
  // The outer check covers a failed query, this one a query that found no item row.
  if (!*price) return Fail(ErrItemNotFound);
  // The cap is tested for the whole batch before the first insert; it never creates just as many
  // as would fit.
  if (auto st = checkVariantCap(ctx, *tx, item, static_cast<int64_t>(missing->size())); !st) return Fail(st.error());
  CatalogRepo catalog;
  int64_t created = 0;
  for (const auto& c : *missing) {
    std::string name = joinNames(c.names);
    catalogtypes::VariantInput in;
    in.ItemID = item;
    in.Name = name;
    // Each new variant starts with the item's base price as read in this transaction.
    in.Price = **price;
    in.IsActive = true;
    auto id = catalog.CreateVariant(ctx, *tx, in);
    if (!id) return Fail(Errorw(fmt::format("create generated variant {}: {}", Quote(name), id.error()), {id.error()}));
    // These rows are what existingCombinations reads on the next run. A variant left without them
    // would not be recognised, and its combination would be generated a second time.
    for (const auto& value_id : c.valueIDs) {
      auto r = tx->Exec(ctx, "INSERT INTO item_variant_options (variant_id, option_set_value_id) VALUES (?, ?)", *id,
                        value_id);
      if (!r) {
        return Fail(Errorw(
            fmt::format("link generated variant {} to option value {}: {}", *id, value_id, r.error()), {r.error()}));
      }
    }
    ++created;
  }
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "generate variants: commit"));
  return created;
}

// The item is checked before the list, so an unknown item is reported even if the list is invalid
// too.
Result<ApplyOptionSetsResult> OptionSetRepo::ApplyOptionSetsAndGenerate(const Context& ctx, db::Querier& q,
                                                                        std::string_view item_id,
                                                                        std::span<const std::string> option_set_ids,
                                                                        bool generate) const {
  std::string item = TrimmedCopy(item_id);
  if (item.empty()) return Fail(Error("item_id required"));
  ApplyOptionSetsResult out;
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin apply option sets"));
  auto name = db::QueryOptional<std::string>(ctx, *tx, "SELECT name FROM items WHERE id = ?", item);
  if (!name) return Fail(Wrap(name.error(), "read item"));
  if (!*name) return Fail(Errorf("item {} does not exist on this till", item));
  out.ItemName = **name;
  auto ids = validateOptionSetIDs(option_set_ids);
  if (!ids) return Fail(ids.error());
  // The current axes must be read before applyOptionSetsToItemTx replaces them, because they
  // decide which inactive sets may stay.
  auto current = ItemOptionSets(ctx, *tx, item);
  if (!current) return Fail(current.error());
  std::set<std::string> has;
  for (const auto& s : *current) has.insert(s.ID);
  for (const auto& id : *ids) {
    auto set = GetOptionSet(ctx, *tx, id);
    if (!set && Is(set.error(), ErrOptionSetNotFound)) return Fail(Errorf("option set {} does not exist on this till", id));
    if (!set) return Fail(set.error());
    // An inactive set can be kept by an item that already has it, but not newly added.
    if (!set->IsActive && !has.contains(id)) return Fail(Errorf("option set {} is inactive", set->Name));
    out.SetNames.push_back(set->Name);
  }
  if (auto st = applyOptionSetsToItemTx(ctx, *tx, item, *ids); !st) return Fail(st.error());
  // An empty list means "remove all axes". Calling GenerateVariants then would fail with
  // ErrNoOptionSetsApplied and undo the clearing.
  if (generate && !ids->empty()) {
    auto n = GenerateVariants(ctx, *tx, item);
    if (!n) return Fail(n.error());
    out.Created = *n;
  }
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "commit apply option sets"));
  return out;
}

}  // namespace cv::catalog
