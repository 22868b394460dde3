// Modifier groups: the reads of the sale and catalogue screens, links,
// opt-outs and the simple group and option writes.
#include "internal/catalog/modifier_repo.h"

#include "internal/catalog/item_save.h"

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/catalog/errors.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_lists.h"
#include "internal/db/sql_reads.h"
#include "internal/db/uuid.h"

namespace cv::catalog {

namespace {

// The column order must match the Scan in scanGroup, which expects two more columns after these,
// the position and is_active. The "g." prefix means the query must give item_modifier_groups the
// alias g.
constexpr std::string_view kGroupColumns = "g.id, g.name, g.required, g.min_select, g.max_select";

// Booleans count only when stored as 1.
Status scanGroup(db::Rows& rows, ModifierGroup& g, int64_t& sort_order, int64_t& active) {
  int64_t required = 0;
  int64_t min = 0, max = 0;
  if (auto st = rows.Scan(g.ID, g.Name, required, min, max, sort_order, active); !st) return st;
  g.Required = required == 1;
  g.MinSelect = static_cast<int>(min);
  g.MaxSelect = static_cast<int>(max);
  g.SortOrder = static_cast<int>(sort_order);
  g.IsActive = active == 1;
  return Ok();
}

// Groups from a query answering kGroupColumns, a position and is_active.
template <class... A>
Result<std::vector<ModifierGroup>> readGroups(const Context& ctx, db::Querier& q, std::string_view list_ctx,
                                              std::string_view scan_ctx, std::string_view sql, const A&... args) {
  // Names the failure by its stage: list_ctx for running the query and for stepping through it,
  // scan_ctx for a row that cannot be read. Rows keep the order of the SQL, and options are left
  // empty for loadOptions to fill.
  auto rows = q.Query(ctx, sql, args...);
  if (!rows) return Fail(Wrap(rows.error(), list_ctx));
  std::vector<ModifierGroup> out;
  while (rows->Next()) {
    ModifierGroup g;
    int64_t sort = 0, active = 0;
    if (auto st = scanGroup(*rows, g, sort, active); !st) return Fail(Wrap(st.error(), scan_ctx));
    out.push_back(std::move(g));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), list_ctx));
  return out;
}

// The options of all listed groups in one statement, appended in option order.
Status loadOptions(const Context& ctx, db::Querier& q, std::vector<ModifierGroup>& groups, bool active_only) {
  // Without groups there are no ids to put between the brackets of IN (), so no statement is run.
  if (groups.empty()) return Ok();
  std::vector<std::string> ids;
  // Maps a group id to its index in the vector, so options can be handed out in whatever order
  // their groups come. The vector must keep its size and order until the reads are done.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < groups.size(); ++i) {
    ids.push_back(groups[i].ID);
    at.emplace(groups[i].ID, i);
  }
  // The ids go out in chunks, and rows are sorted only within a chunk. That is enough, because all
  // options of one group come from the chunk holding its id, so each group still gets its own
  // options in order.
  return db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    auto ph = db::inPlaceholders(chunk);
    auto sql = fmt::format(
        "SELECT id, group_id, name, price_delta_minor, sort_order, is_active FROM item_modifier_options "
        "WHERE group_id IN ({}){} ORDER BY sort_order, name",
        ph.text, active_only ? " AND is_active = 1" : "");
    auto rows = q.Query(ctx, sql, ph.args);
    if (!rows) return Fail(Wrap(rows.error(), "list modifier options"));
    while (rows->Next()) {
      ModifierOption o;
      int64_t sort = 0, active = 0;
      if (auto st = rows->Scan(o.ID, o.GroupID, o.Name, o.PriceDeltaMinor, sort, active); !st) {
        return Fail(Wrap(st.error(), "scan modifier option"));
      }
      o.SortOrder = static_cast<int>(sort);
      o.IsActive = active == 1;
      // The look-up by o.GroupID must come before the move, which empties the option.
      if (auto it = at.find(o.GroupID); it != at.end()) groups[it->second].Options.push_back(std::move(o));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list modifier options"));
    return Ok();
  });
}

// One flag governs both levels: with all set, retired groups and retired options are included,
// otherwise both are left out. The position comes from the link, not from the group's own
// sort_order, so one group can stand first on one item and third on another. Groups inherited from
// the category are not part of this.
Result<std::vector<ModifierGroup>> itemGroups(const Context& ctx, db::Querier& q, std::string_view item_id, bool all) {
  // Built once, on the first call, and reused; only the item id varies, and that is bound as a
  // parameter.
  static const std::string active_sql = fmt::format(
      "SELECT {}, l.sort_order, g.is_active FROM item_modifier_group_links l JOIN item_modifier_groups g "
      "ON g.id = l.group_id WHERE l.item_id = ? AND g.is_active = 1 ORDER BY l.sort_order, g.name",
      kGroupColumns);
  static const std::string all_sql = fmt::format(
      "SELECT {}, l.sort_order, g.is_active FROM item_modifier_group_links l JOIN item_modifier_groups g "
      "ON g.id = l.group_id WHERE l.item_id = ? ORDER BY l.sort_order, g.name",
      kGroupColumns);
  auto groups = readGroups(ctx, q, "list modifier groups", "scan modifier group", all ? all_sql : active_sql, item_id);
  if (!groups) return groups;
  // The flag is turned round here, since loadOptions asks for active_only.
  if (auto st = loadOptions(ctx, q, *groups, !all); !st) return Fail(st.error());
  return groups;
}

// The counterpart of itemGroups for links held by a category. An empty id is an error here,
// whereas itemGroups simply runs the query with whatever id it gets.
Result<std::vector<ModifierGroup>> categoryGroups(const Context& ctx, db::Querier& q, std::string_view category_id,
                                                  bool all) {
  if (category_id.empty()) return Fail(Error("category_id required"));
  static const std::string active_sql = fmt::format(
      "SELECT {}, l.sort_order, g.is_active FROM category_modifier_group_links l JOIN item_modifier_groups g "
      "ON g.id = l.group_id WHERE l.category_id = ? AND g.is_active = 1 ORDER BY l.sort_order, g.name",
      kGroupColumns);
  static const std::string all_sql = fmt::format(
      "SELECT {}, l.sort_order, g.is_active FROM category_modifier_group_links l JOIN item_modifier_groups g "
      "ON g.id = l.group_id WHERE l.category_id = ? ORDER BY l.sort_order, g.name",
      kGroupColumns);
  auto groups = readGroups(ctx, q, "list category modifier groups", "scan category modifier group",
                           all ? all_sql : active_sql, category_id);
  if (!groups) return groups;
  if (auto st = loadOptions(ctx, q, *groups, !all); !st) return Fail(st.error());
  return groups;
}

// The active groups of the item's own category (parents are not consulted),
// each flagged when the item declined it; without options.
Result<std::vector<ModifierGroup>> inheritedGroups(const Context& ctx, db::Querier& q, std::string_view item_id) {
  // Declined groups are flagged rather than filtered out, so each caller can decide what to do
  // with them. An item whose category_id is NULL joins to nothing and gives an empty list. The
  // extra flag column is the reason readGroups cannot serve here.
  auto rows = q.Query(ctx,
                      "SELECT g.id, g.name, g.required, g.min_select, g.max_select, l.sort_order, g.is_active, "
                      "EXISTS (SELECT 1 FROM item_modifier_group_opt_outs o WHERE o.item_id = i.id "
                      "AND o.group_id = g.id) "
                      "FROM items i JOIN category_modifier_group_links l ON l.category_id = i.category_id "
                      "JOIN item_modifier_groups g ON g.id = l.group_id "
                      "WHERE i.id = ? AND g.is_active = 1 ORDER BY l.sort_order, g.name",
                      item_id);
  if (!rows) return Fail(Wrap(rows.error(), "list inherited modifier groups"));
  std::vector<ModifierGroup> out;
  while (rows->Next()) {
    ModifierGroup g;
    int64_t required = 0, min = 0, max = 0, sort = 0, active = 0;
    bool opted_out = false;
    if (auto st = rows->Scan(g.ID, g.Name, required, min, max, sort, active, opted_out); !st) {
      return Fail(Wrap(st.error(), "scan inherited modifier group"));
    }
    g.Required = required == 1;
    g.MinSelect = static_cast<int>(min);
    g.MaxSelect = static_cast<int>(max);
    g.SortOrder = static_cast<int>(sort);
    g.IsActive = active == 1;
    g.OptedOut = opted_out;
    out.push_back(std::move(g));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list inherited modifier groups"));
  return out;
}

// Checks the first id before the group id, so with both empty the error names the first.
// first_name is used only for the wording of that message.
Status requireIDs(std::string_view first_name, std::string_view first, std::string_view group_id) {
  if (first.empty()) return Fail(Errorf("{} required", first_name));
  if (group_id.empty()) return Fail(Error("group_id required"));
  return Ok();
}

// Runs a statement with exactly two bound values, in the order a, b. The number of rows touched is
// not reported, so deleting something that is not there counts as success.
Status execOne(const Context& ctx, db::Querier& q, std::string_view context, std::string_view sql, std::string_view a,
               std::string_view b) {
  if (auto r = q.Exec(ctx, sql, a, b); !r) return Fail(Wrap(r.error(), context));
  return Ok();
}

// Gives back the checked and trimmed form, which is what must be stored, not the caller's text.
// The result may be empty: a blank name is not an error here, so each caller tests for that
// itself.
Result<std::string> checkedName(std::string_view name) {
  auto checked = catalogrules::CheckCatalogName(name);
  if (!checked) return Fail(checked.error());
  return std::string(TrimUnicodeSpace(*checked));
}

// Expects a query that always answers one row, as an aggregate without GROUP BY does. With
// positions 0, 1 and 4 the callers' MAX + 1 gives 5; with no links MAX is NULL and COALESCE turns
// it into 0. Gaps are not filled. Nothing is reserved: two calls without a link written between
// them give the same number.
Result<int> nextSortOrder(const Context& ctx, db::Querier& q, std::string_view sql, std::string_view id,
                          std::string_view context) {
  auto n = q.QueryRow(ctx, sql, id).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), context));
  return static_cast<int>(*n);
}

}  // namespace

// --- Reads -----------------------------------------------------------------------

Result<std::vector<ModifierGroup>> ModifierRepo::ListGroupsForItem(const Context& ctx, db::Querier& q,
                                                                   std::string_view item_id) const {
  // Active groups with their active options, direct links only; ResolveGroupsForItem adds what the
  // category contributes.
  return itemGroups(ctx, q, item_id, false);
}

Result<std::vector<ModifierGroup>> ModifierRepo::ListAllGroupsForItem(const Context& ctx, db::Querier& q,
                                                                      std::string_view item_id) const {
  // Includes retired groups and options, each marked by its IsActive, so the caller must look at
  // that flag.
  return itemGroups(ctx, q, item_id, true);
}

Result<std::vector<ModifierGroup>> ModifierRepo::ListGroupsForCategory(const Context& ctx, db::Querier& q,
                                                                       std::string_view category_id) const {
  return categoryGroups(ctx, q, category_id, false);
}

Result<std::vector<ModifierGroup>> ModifierRepo::ListAllGroupsForCategory(const Context& ctx, db::Querier& q,
                                                                          std::string_view category_id) const {
  return categoryGroups(ctx, q, category_id, true);
}

// Groups the item has declined stay in the list with OptedOut set, and they get their active
// options like the rest. A caller that wants only what applies to the item should use
// ResolveGroupsForItem.
Result<std::vector<ModifierGroup>> ModifierRepo::ListInheritedGroupsForItem(const Context& ctx, db::Querier& q,
                                                                            std::string_view item_id) const {
  if (item_id.empty()) return Fail(Error("item_id required"));
  auto groups = inheritedGroups(ctx, q, item_id);
  if (!groups) return groups;
  if (auto st = loadOptions(ctx, q, *groups, true); !st) return Fail(st.error());
  return groups;
}

// Puts the item's own groups first and the inherited ones after them, each part in its link order.
// With direct links A and B, and a category offering B, C and D of which D is declined, the answer
// is A, B, C.
Result<std::vector<ModifierGroup>> ModifierRepo::ResolveGroupsForItem(const Context& ctx, db::Querier& q,
                                                                      std::string_view item_id) const {
  auto direct = itemGroups(ctx, q, item_id, false);
  if (!direct) return direct;
  auto inherited = inheritedGroups(ctx, q, item_id);
  if (!inherited) return Fail(inherited.error());
  if (inherited->empty()) return direct;
  // Starts with the direct groups, so an inherited group that is also linked directly is dropped
  // and the direct link's position wins. An opt-out does not touch a direct link: it is tested for
  // inherited groups only.
  std::set<std::string> seen;
  for (const auto& g : *direct) seen.insert(g.ID);
  std::vector<ModifierGroup> kept;
  for (auto& g : *inherited) {
    // insert() both tests and records the id: its second value is false when the id was already
    // there. The opt-out is tested first, so a declined group is never recorded as seen.
    if (!g.OptedOut && seen.insert(g.ID).second) kept.push_back(std::move(g));
  }
  // Only the kept groups need options, since itemGroups has loaded those of the direct ones. This
  // comes before the moves below, while kept still holds its groups.
  if (auto st = loadOptions(ctx, q, kept, true); !st) return Fail(st.error());
  for (auto& g : kept) direct->push_back(std::move(g));
  return direct;
}

namespace {

// Items linked to an active group, and items whose category's active group
// they have not declined; {0} narrows each half to some items (or is empty).
constexpr std::string_view kWithModifiers =
    "SELECT l.item_id FROM item_modifier_group_links l JOIN item_modifier_groups g ON g.id = l.group_id "
    "WHERE g.is_active = 1{0} "
    "UNION SELECT i.id FROM items i JOIN category_modifier_group_links c ON c.category_id = i.category_id "
    "JOIN item_modifier_groups g ON g.id = c.group_id WHERE g.is_active = 1{1} "
    "AND NOT EXISTS (SELECT 1 FROM item_modifier_group_opt_outs o WHERE o.item_id = i.id AND o.group_id = g.id)";

// Adds to the set instead of replacing it, so successive chunks can gather into one result. It
// reads into a single string, which insert() copies, so the next row may overwrite it.
Status collectIDs(db::Rows& rows, std::set<std::string>& out) {
  std::string id;
  while (rows.Next()) {
    if (auto s = rows.Scan(id); !s) return Fail(Wrap(s.error(), "scan item id with modifiers"));
    out.insert(id);
  }
  return rows.Err();
}

}  // namespace

// Narrows both halves of the UNION to the ids asked for, chunk by chunk, and returns those that
// have at least one active group. Ids that have none, or that do not exist, are simply missing
// from the set. Whether a group has any options is not looked at.
Result<std::set<std::string>> ModifierRepo::ItemIDsWithModifiers(const Context& ctx, db::Querier& q,
                                                                 std::span<const std::string> item_ids) const {
  std::set<std::string> out;
  auto st = db::ForEachIDChunk(item_ids, [&](std::span<const std::string> chunk) -> Status {
    auto ph = db::inPlaceholders(chunk);
    // The two halves know the item under different aliases, l.item_id and i.id, so each gets its
    // own condition.
    auto sql = fmt::format(kWithModifiers, fmt::format(" AND l.item_id IN ({})", ph.text),
                           fmt::format(" AND i.id IN ({})", ph.text));
    // The list of ids stands in the text twice, so its arguments are bound twice, in the same
    // order as the halves.
    auto rows = q.Query(ctx, sql, ph.args, ph.args);
    if (!rows) return Fail(Wrap(rows.error(), "item ids with modifiers"));
    return collectIDs(*rows, out);
  });
  if (!st) return Fail(st.error());
  return out;
}

// The same question for the whole catalogue: with both gaps left empty, no ids are bound and a
// single statement answers it.
Result<std::set<std::string>> ModifierRepo::ItemIDsWithModifiers(const Context& ctx, db::Querier& q) const {
  static const std::string sql = fmt::format(kWithModifiers, "", "");
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), "item ids with modifiers"));
  std::set<std::string> out;
  if (auto st = collectIDs(*rows, out); !st) return Fail(st.error());
  return out;
}

namespace {

// Up to this many links a group's page is found among its own links (each
// looked up, sorted by name as they come, keeping the page alone); above it
// by a walk of every item in name order, each looked up among the group's
// links, until the page is full: the walk's steps are the page's size times
// the catalogue over the links, so the two ways' worst is about the square
// root of the page's size times the catalogue, near this bound at 100,000
// items.
constexpr int64_t kLinksSortedBound = 1000;

// Reads one page of a group's linked items in order of name and id. The caller supplies total,
// which is passed on in the answer and also picks the query: 1000 links still take the first way,
// 1001 take the walk. Both ways must return the same rows in the same order.
Result<LinkedItemsPage> linkedItemsPage(const Context& ctx, db::Querier& q, const LinkedItemsAsk& ask,
                                        int64_t total) {
  LinkedItemsPage out{.Total = total};
  // Nothing to read, but Total is already filled in, so a Limit of 0 serves to ask for the count
  // alone.
  if (total <= 0 || ask.Limit == 0) return out;
  // A filled AfterID marks a continuation. Name and id are compared as a pair, so items with equal
  // names are neither skipped nor repeated: after ("Cola", "b") comes ("Cola", "c"), and then
  // ("Cone", "a").
  const bool after = !ask.AfterID.empty();
  // In SQLite, CROSS JOIN keeps the left table as the outer loop, which fixes the two ways as
  // intended: links first, or items first. INDEXED BY makes the statement fail if
  // idx_items_name_all is missing, so that index cannot be dropped or renamed without changing
  // this text.
  const std::string sql =
      total <= kLinksSortedBound
          ? fmt::format("SELECT i.id, i.name, i.is_active FROM item_modifier_group_links l CROSS JOIN items i "
                        "ON i.id = l.item_id WHERE l.group_id = ?1{} ORDER BY i.name, i.id LIMIT ?4",
                        after ? " AND (i.name, i.id) > (?2, ?3)" : "")
          : fmt::format("SELECT i.id, i.name, i.is_active FROM items i INDEXED BY idx_items_name_all "
                        "CROSS JOIN item_modifier_group_links l ON l.item_id = i.id AND l.group_id = ?1{} "
                        "ORDER BY i.name, i.id LIMIT ?4",
                        after ? " WHERE (i.name, i.id) > (?2, ?3)" : "");
  // One row more than the page is asked for, to learn whether another page follows. The parameters
  // are numbered, so ?4 stays the limit even when the text leaves out ?2 and ?3, and the same four
  // values can be bound in each case.
  auto rows = q.Query(ctx, sql, ask.GroupID, ask.AfterName, ask.AfterID, static_cast<int64_t>(ask.Limit) + 1);
  if (!rows) return Fail(Wrap(rows.error(), "list modifier group items"));
  while (rows->Next()) {
    // With a Limit of 20, up to 21 rows come back; the 21st only sets HasMore and is not returned.
    if (out.Items.size() == ask.Limit) {
      out.HasMore = true;
      break;
    }
    AssignedItem it;
    int64_t active = 0;
    if (auto st = rows->Scan(it.ID, it.Name, active); !st) return Fail(Wrap(st.error(), "scan modifier group item"));
    it.IsActive = active == 1;
    out.Items.push_back(std::move(it));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list modifier group items"));
  return out;
}

}  // namespace

// Reads the groups, then all options, category links and item counts in one statement each, and
// joins them in memory through an index by group id. Only the item pages take a statement per
// group. Retired groups and options are included. An items_per_group of 0 leaves out the pages but
// still fills the counts.
Result<std::vector<ModifierGroupAdmin>> ModifierRepo::ListAllModifierGroupsWithAssignments(
    const Context& ctx, db::Querier& q, size_t items_per_group) const {
  auto rows = q.Query(ctx,
                      "SELECT g.id, g.name, g.required, g.min_select, g.max_select, g.sort_order, g.is_active, "
                      "COALESCE(g.updated_at, '') FROM item_modifier_groups g ORDER BY g.name, g.id");
  if (!rows) return Fail(Wrap(rows.error(), "list modifier groups with assignments"));
  std::vector<ModifierGroupAdmin> out;
  std::vector<ModifierGroup> plain;
  while (rows->Next()) {
    ModifierGroupAdmin g;
    int64_t required = 0, min = 0, max = 0, sort = 0, active = 0;
    if (auto st = rows->Scan(g.ID, g.Name, required, min, max, sort, active, g.UpdatedAt); !st) {
      return Fail(Wrap(st.error(), "scan modifier group"));
    }
    g.Required = required == 1;
    g.MinSelect = static_cast<int>(min);
    g.MaxSelect = static_cast<int>(max);
    g.SortOrder = static_cast<int>(sort);
    g.IsActive = active == 1;
    out.push_back(std::move(g));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list modifier groups with assignments"));
  if (out.empty()) return out;
  std::map<std::string, size_t> at;
  // Built only once the list is complete, because the indexes must hold for all the reads that
  // follow.
  for (size_t i = 0; i < out.size(); ++i) at.emplace(out[i].ID, i);

  // Reads the options of all groups without a filter, so no list of ids is needed. An option whose
  // group is not in the index is passed over.
  auto opts = q.Query(ctx,
                      "SELECT id, group_id, name, price_delta_minor, sort_order, is_active FROM item_modifier_options "
                      "ORDER BY sort_order, name");
  if (!opts) return Fail(Wrap(opts.error(), "list modifier options"));
  while (opts->Next()) {
    ModifierOption o;
    int64_t sort = 0, active = 0;
    if (auto st = opts->Scan(o.ID, o.GroupID, o.Name, o.PriceDeltaMinor, sort, active); !st) {
      return Fail(Wrap(st.error(), "scan modifier option"));
    }
    o.SortOrder = static_cast<int>(sort);
    o.IsActive = active == 1;
    if (auto it = at.find(o.GroupID); it != at.end()) out[it->second].Options.push_back(std::move(o));
  }
  if (auto st = opts->Err(); !st) return Fail(Wrap(st.error(), "list modifier options"));

  // The join drops links whose category row does not exist. Within each group the categories
  // follow the link's sort_order, then the name.
  auto cats = q.Query(ctx,
                      "SELECT l.group_id, c.id, c.name FROM category_modifier_group_links l "
                      "JOIN categories c ON c.id = l.category_id ORDER BY l.sort_order, c.name");
  if (!cats) return Fail(Wrap(cats.error(), "list modifier group category links"));
  while (cats->Next()) {
    std::string group;
    AssignedCategory c;
    if (auto st = cats->Scan(group, c.ID, c.Name); !st) {
      return Fail(Wrap(st.error(), "scan modifier group category link"));
    }
    if (auto it = at.find(group); it != at.end()) out[it->second].Categories.push_back(std::move(c));
  }
  if (auto st = cats->Err(); !st) return Fail(Wrap(st.error(), "list modifier group category links"));

  // How many items each group is linked to, from the tally the link writes
  // keep (migration 168), then each linked group's first page of them.
  auto counts = q.Query(ctx, "SELECT group_id, items FROM modifier_group_item_tally WHERE items > 0");
  if (!counts) return Fail(Wrap(counts.error(), "count modifier group item links"));
  while (counts->Next()) {
    std::string group;
    int64_t n = 0;
    if (auto st = counts->Scan(group, n); !st) return Fail(Wrap(st.error(), "scan modifier group item count"));
    if (auto f = at.find(group); f != at.end()) out[f->second].ItemCount = n;
  }
  if (auto st = counts->Err(); !st) return Fail(Wrap(st.error(), "count modifier group item links"));
  for (auto& g : out) {
    if (g.ItemCount == 0 || items_per_group == 0) continue;
    // No AfterName or AfterID is given, so this is the first page. The count just read is handed
    // on as the total, which spares a second look at the tally and picks the query.
    auto page = linkedItemsPage(ctx, q, {.GroupID = g.ID, .Limit = items_per_group}, g.ItemCount);
    if (!page) return Fail(page.error());
    // Only the items are kept from the page. Whether there are more can be told by comparing
    // ItemCount with the number of Items.
    g.Items = std::move(page->Items);
  }
  return out;
}

Result<LinkedItemsPage> ModifierRepo::ListGroupItemsPage(const Context& ctx, db::Querier& q,
                                                         const LinkedItemsAsk& ask) const {
  // The inner SELECT gives NULL when the group has no tally row, and COALESCE makes that 0, so
  // there is always one row to read. An unknown group therefore gives an empty page with a total
  // of 0, not an error.
  auto total = q.QueryRow(ctx, "SELECT COALESCE((SELECT items FROM modifier_group_item_tally WHERE group_id = ?), 0)",
                          ask.GroupID)
                   .Get<int64_t>();
  if (!total) return Fail(Wrap(total.error(), "count modifier group item links"));
  return linkedItemsPage(ctx, q, ask, *total);
}

// Links to retired groups are included, since the join only supplies the name that settles equal
// positions. A category without links has no key in the map, so callers should look up with find()
// rather than at().
Result<std::map<std::string, std::vector<std::string>>> ModifierRepo::AllCategoryModifierGroupLinks(
    const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx,
                      "SELECT l.category_id, l.group_id FROM category_modifier_group_links l "
                      "JOIN item_modifier_groups g ON g.id = l.group_id ORDER BY l.category_id, l.sort_order, g.name");
  if (!rows) return Fail(Wrap(rows.error(), "all category modifier group links"));
  std::map<std::string, std::vector<std::string>> out;
  // Both strings are reused from row to row; the map and the list take copies, so nothing may be
  // moved out of them here.
  std::string cat, group;
  while (rows->Next()) {
    if (auto st = rows->Scan(cat, group); !st) return Fail(Wrap(st.error(), "scan category modifier group link"));
    out[cat].push_back(group);
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate category modifier group links"));
  return out;
}

// No link is involved, so a literal 0 fills the position that scanGroup expects, and SortOrder is
// 0 for each group whatever its own sort_order says. Options are not loaded.
Result<std::vector<ModifierGroup>> ModifierRepo::ListActiveModifierGroups(const Context& ctx, db::Querier& q) const {
  return readGroups(ctx, q, "list active modifier groups", "scan active modifier group",
                    "SELECT g.id, g.name, g.required, g.min_select, g.max_select, 0, g.is_active "
                    "FROM item_modifier_groups g WHERE g.is_active = 1 ORDER BY g.name");
}

// Leaves out only the groups linked directly to the item. One that the item merely inherits from
// its category is still offered, and ResolveGroupsForItem would then show it once, at the direct
// link's place.
Result<std::vector<ModifierGroup>> ModifierRepo::ListAttachableModifierGroups(const Context& ctx, db::Querier& q,
                                                                              std::string_view item_id) const {
  if (item_id.empty()) return Fail(Error("item_id required"));
  return readGroups(ctx, q, "list attachable modifier groups", "scan attachable modifier group",
                    "SELECT g.id, g.name, g.required, g.min_select, g.max_select, 0, g.is_active "
                    "FROM item_modifier_groups g WHERE g.is_active = 1 AND NOT EXISTS (SELECT 1 FROM "
                    "item_modifier_group_links l WHERE l.item_id = ? AND l.group_id = g.id) ORDER BY g.name",
                    item_id);
}

// Answers the position after the item's last direct link, retired groups' links included;
// inherited groups have positions of their own and do not count.
Result<int> ModifierRepo::NextGroupSortOrderForItem(const Context& ctx, db::Querier& q,
                                                    std::string_view item_id) const {
  if (item_id.empty()) return Fail(Error("item_id required"));
  return nextSortOrder(ctx, q,
                       "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM item_modifier_group_links WHERE item_id = ?",
                       item_id, "next group sort order for item");
}

Result<int> ModifierRepo::NextGroupSortOrderForCategory(const Context& ctx, db::Querier& q,
                                                        std::string_view category_id) const {
  if (category_id.empty()) return Fail(Error("category_id required"));
  return nextSortOrder(
      ctx, q, "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM category_modifier_group_links WHERE category_id = ?",
      category_id, "next group sort order for category");
}

namespace {
// Shared by the count and the delete, so both mean the same groups: those with no item link and no
// category link, active or not. A link from a retired item still counts as a link, while opt-outs
// play no part. The table must appear without an alias, because the subqueries refer to it by its
// full name.
constexpr std::string_view kUnassignedSQL =
    "NOT EXISTS (SELECT 1 FROM item_modifier_group_links l WHERE l.group_id = item_modifier_groups.id) "
    "AND NOT EXISTS (SELECT 1 FROM category_modifier_group_links c WHERE c.group_id = item_modifier_groups.id)";
}  // namespace

Result<int64_t> ModifierRepo::CountUnassignedGroups(const Context& ctx, db::Querier& q) const {
  static const std::string sql = fmt::format("SELECT COUNT(*) FROM item_modifier_groups WHERE {}", kUnassignedSQL);
  auto n = q.QueryRow(ctx, sql).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count unassigned modifier groups"));
  return n;
}

// --- Links and opt-outs ------------------------------------------------------------

Status ModifierRepo::LinkGroupToItem(const Context& ctx, db::Querier& q, std::string_view item_id,
                                     std::string_view group_id, int sort_order) const {
  if (auto st = requireIDs("item_id", item_id, group_id); !st) return st;
  // Linking a pair again only moves it to the new position, so the call can be repeated without an
  // error or a second row. ON CONFLICT needs a unique key over item_id and group_id to work.
  auto r = q.Exec(ctx,
                  "INSERT INTO item_modifier_group_links (item_id, group_id, sort_order) VALUES (?, ?, ?) "
                  "ON CONFLICT(item_id, group_id) DO UPDATE SET sort_order = excluded.sort_order",
                  item_id, group_id, sort_order);
  if (!r) return Fail(Wrap(r.error(), "link modifier group to item"));
  return Ok();
}

// Succeeds when no such link exists. It removes the direct link alone: if the item's category
// offers the same group and the item has not declined it, ResolveGroupsForItem goes on returning
// it.
Status ModifierRepo::UnlinkGroupFromItem(const Context& ctx, db::Querier& q, std::string_view item_id,
                                         std::string_view group_id) const {
  if (auto st = requireIDs("item_id", item_id, group_id); !st) return st;
  return execOne(ctx, q, "unlink modifier group from item",
                 "DELETE FROM item_modifier_group_links WHERE item_id = ? AND group_id = ?", item_id, group_id);
}

// Takes effect for all items placed directly in this category without writing to them, because
// inheritance is worked out at read time through items.category_id. Linking the pair again just
// changes the position.
Status ModifierRepo::LinkGroupToCategory(const Context& ctx, db::Querier& q, std::string_view category_id,
                                         std::string_view group_id, int sort_order) const {
  if (auto st = requireIDs("category_id", category_id, group_id); !st) return st;
  auto r = q.Exec(ctx,
                  "INSERT INTO category_modifier_group_links (category_id, group_id, sort_order) VALUES (?, ?, ?) "
                  "ON CONFLICT(category_id, group_id) DO UPDATE SET sort_order = excluded.sort_order",
                  category_id, group_id, sort_order);
  if (!r) return Fail(Wrap(r.error(), "link modifier group to category"));
  return Ok();
}

Status ModifierRepo::UnlinkGroupFromCategory(const Context& ctx, db::Querier& q, std::string_view category_id,
                                             std::string_view group_id) const {
  if (auto st = requireIDs("category_id", category_id, group_id); !st) return st;
  // Opt-outs that items recorded for this group are not removed by this statement.
  return execOne(ctx, q, "unlink modifier group from category",
                 "DELETE FROM category_modifier_group_links WHERE category_id = ? AND group_id = ?", category_id,
                 group_id);
}

// Records that the item declines a group from its category; doing so twice changes nothing. It is
// not checked here that the item inherits the group, and a direct link to the same group is
// unaffected.
Status ModifierRepo::OptOutItemFromGroup(const Context& ctx, db::Querier& q, std::string_view item_id,
                                         std::string_view group_id) const {
  if (auto st = requireIDs("item_id", item_id, group_id); !st) return st;
  return execOne(ctx, q, "opt item out of modifier group",
                 "INSERT INTO item_modifier_group_opt_outs (item_id, group_id) VALUES (?, ?) "
                 "ON CONFLICT(item_id, group_id) DO NOTHING",
                 item_id, group_id);
}

// Takes back an opt-out by deleting its row; without one it succeeds and changes nothing. No link
// is created, so the group returns only if the item's category still offers it.
Status ModifierRepo::OptInItemToGroup(const Context& ctx, db::Querier& q, std::string_view item_id,
                                      std::string_view group_id) const {
  if (auto st = requireIDs("item_id", item_id, group_id); !st) return st;
  return execOne(ctx, q, "opt item in to modifier group",
                 "DELETE FROM item_modifier_group_opt_outs WHERE item_id = ? AND group_id = ?", item_id, group_id);
}

// Replaces the category's whole list of groups, with positions taken from the order of the ids
// after repeats are removed. An empty list clears all links. Every failing path returns before the
// Commit.
Status ModifierRepo::SetCategoryModifierGroups(const Context& ctx, db::Querier& q, std::string_view category_id,
                                               std::span<const std::string> group_ids) const {
  const std::string id(TrimSpace(category_id));
  if (id.empty()) return Fail(Error("category_id required"));
  // The INSERT below has no ON CONFLICT clause, so an id given twice would break the unique key of
  // the link table.
  const auto groups = db::dedupeIDs(group_ids);
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "set category modifier groups: begin"));
  // The category and the groups are checked inside the transaction and before the DELETE, so a
  // wrong id is reported while the old links are still in place.
  auto cat = db::rowExists(ctx, *tx, "SELECT 1 FROM categories WHERE id = ?", id);
  if (!cat) return Fail(Wrap(cat.error(), "set category modifier groups: check category"));
  // The message names the id, and the sentinel error is passed along beside it so that callers can
  // recognise the case without reading the text.
  if (!*cat) return Fail(Errorw(fmt::format("{}: {}", ErrCategoryNotFound, id), {ErrCategoryNotFound}));
  if (auto st = requireGroupsTx(ctx, *tx, groups); !st) return st;
  if (auto r = tx->Exec(ctx, "DELETE FROM category_modifier_group_links WHERE category_id = ?", id); !r) {
    return Fail(Wrap(r.error(), "set category modifier groups: delete"));
  }
  // Positions run from 0 without gaps, so NextGroupSortOrderForCategory afterwards answers the
  // number of groups just written.
  for (size_t i = 0; i < groups.size(); ++i) {
    auto r =
        tx->Exec(ctx, "INSERT INTO category_modifier_group_links (category_id, group_id, sort_order) VALUES (?, ?, ?)",
                 id, groups[i], static_cast<int64_t>(i));
    if (!r) return Fail(Wrap(r.error(), "set category modifier groups: insert"));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "set category modifier groups: commit"));
  return Ok();
}

// --- Group and option writes ---------------------------------------------------------

Result<std::string> ModifierRepo::CreateGroup(const Context& ctx, db::Querier& q, std::string_view id,
                                              std::string_view name, bool required, int min_select, int max_select,
                                              int sort_order) const {
  // The name is checked first, so a malformed name is reported ahead of a missing id. A name of
  // spaces only passes the check as empty and is caught two lines further on. The group starts out
  // active and linked to nothing.
  auto n = checkedName(name);
  if (!n) return Fail(n.error());
  if (id.empty()) return Fail(Error("id required"));
  if (n->empty()) return Fail(Error("name required"));
  auto r =
      q.Exec(ctx,
             "INSERT INTO item_modifier_groups (id, name, required, min_select, max_select, sort_order, is_active) "
             "VALUES (?, ?, ?, ?, ?, ?, 1)",
             id, *n, required, min_select, max_select, sort_order);
  if (!r) return Fail(Wrap(r.error(), "insert modifier group"));
  return std::string(id);
}

// Writes a group, its link to an item and its options in one transaction, so that either all of
// them appear or none do. With an empty item_id the group is created without a link. The same
// sort_order serves as the group's own position and as the position of the link.
Result<std::string> ModifierRepo::CreateGroupWithOptions(const Context& ctx, db::Querier& q, std::string_view id,
                                                         std::string_view item_id, std::string_view name, bool required,
                                                         int min_select, int max_select, int sort_order,
                                                         const std::vector<ModifierOption>& options) const {
  if (id.empty()) return Fail(Error("id required"));
  auto n = checkedName(name);
  if (!n) return Fail(n.error());
  if (n->empty()) return Fail(Error("name required"));
  // All option names are checked before the transaction begins, so a malformed one costs no write.
  // names[i] belongs to options[i] in the loop further down, so neither list may be filtered or
  // reordered.
  std::vector<std::string> names;
  for (size_t i = 0; i < options.size(); ++i) {
    auto on = checkedName(options[i].Name);
    // Counts from 1 for the reader: a fault in options[1] is reported as "option 2".
    if (!on) return Fail(Errorw(fmt::format("option {}: {}", i + 1, on.error()), {on.error()}));
    names.push_back(std::move(*on));
  }
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "create group with options: begin"));
  auto r = tx->Exec(ctx,
                    "INSERT INTO item_modifier_groups (id, name, required, min_select, max_select, sort_order, "
                    "is_active) VALUES (?, ?, ?, ?, ?, ?, 1)",
                    id, *n, required, min_select, max_select, sort_order);
  if (!r) return Fail(Wrap(r.error(), "create group with options: insert group"));
  if (!item_id.empty()) {
    auto l = tx->Exec(ctx,
                      "INSERT INTO item_modifier_group_links (item_id, group_id, sort_order) VALUES (?, ?, ?) "
                      "ON CONFLICT(item_id, group_id) DO UPDATE SET sort_order = excluded.sort_order",
                      item_id, id, sort_order);
    if (!l) return Fail(Wrap(l.error(), "create group with options: link item"));
  }
  for (size_t i = 0; i < options.size(); ++i) {
    const auto& o = options[i];
    // A blank name or a negative price is noticed only here, when the group and perhaps some
    // options are already inserted. The return must therefore come before the Commit, which is
    // what keeps those rows from being made final.
    if (names[i].empty()) return Fail(Error("option name required"));
    if (o.PriceDeltaMinor < 0) return Fail(Error("price_delta_minor must be >= 0 (additive-only in v1)"));
    // An id supplied by the caller is kept and only an empty one is replaced. The new id is not
    // handed back, as options is const and the method returns just the group's id.
    std::string oid = o.ID;
    if (oid.empty()) {
      auto fresh = db::NewUUID();
      if (!fresh) return Fail(Wrap(fresh.error(), "create group with options: insert option"));
      oid = std::move(*fresh);
    }
    auto ins = tx->Exec(ctx,
                        "INSERT INTO item_modifier_options (id, group_id, name, price_delta_minor, sort_order, "
                        "is_active) VALUES (?, ?, ?, ?, ?, 1)",
                        oid, id, names[i], o.PriceDeltaMinor, o.SortOrder);
    if (!ins) return Fail(Wrap(ins.error(), "create group with options: insert option"));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "create group with options: commit"));
  return std::string(id);
}

// Overwrites all editable fields at once, so a caller changing one of them must pass the current
// values of the others. An unknown id changes nothing and still succeeds, unlike in UpdateOption.
Status ModifierRepo::UpdateGroup(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                                 bool required, int min_select, int max_select, int sort_order, bool active) const {
  auto n = checkedName(name);
  if (!n) return Fail(n.error());
  if (id.empty()) return Fail(Error("id required"));
  if (n->empty()) return Fail(Error("name required"));
  // The new updated_at is in UTC with milliseconds, as %f in SQLite stands for seconds with three
  // decimals. ListAllModifierGroupsWithAssignments returns it as UpdatedAt.
  auto r = q.Exec(ctx,
                  "UPDATE item_modifier_groups SET name = ?, required = ?, min_select = ?, max_select = ?, "
                  "sort_order = ?, is_active = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?",
                  *n, required, min_select, max_select, sort_order, active, id);
  if (!r) return Fail(Wrap(r.error(), "update modifier group"));
  return Ok();
}

// Success does not mean that a group was there; DeleteGroupIfExists is the one that tells.
Status ModifierRepo::DeleteGroup(const Context& ctx, db::Querier& q, std::string_view id) const {
  if (id.empty()) return Fail(Error("id required"));
  if (auto r = q.Exec(ctx, "DELETE FROM item_modifier_groups WHERE id = ?", id); !r) {
    return Fail(Wrap(r.error(), "delete modifier group"));
  }
  return Ok();
}

// Tests and deletes in a single statement, so a group is judged by its links at that moment and
// not by an earlier count. The answer is the number of groups deleted, which can differ from what
// CountUnassignedGroups said before if links have changed since.
Result<int64_t> ModifierRepo::DeleteUnassignedGroups(const Context& ctx, db::Querier& q) const {
  static const std::string sql = fmt::format("DELETE FROM item_modifier_groups WHERE {}", kUnassignedSQL);
  auto r = q.Exec(ctx, sql);
  if (!r) return Fail(Wrap(r.error(), "delete unassigned modifier groups"));
  return r->rows_affected;
}

// Adds one active option to a group and returns the id it was given. A price of 0 is accepted and
// -1 is refused, the same limit as in UpdateOption and CreateGroupWithOptions; a change to the
// rule has to be made in all three.
Result<std::string> ModifierRepo::CreateOption(const Context& ctx, db::Querier& q, std::string_view id,
                                               std::string_view group_id, std::string_view name,
                                               int64_t price_delta_minor, int sort_order) const {
  auto n = checkedName(name);
  if (!n) return Fail(n.error());
  if (group_id.empty()) return Fail(Error("group_id required"));
  if (n->empty()) return Fail(Error("name required"));
  if (price_delta_minor < 0) return Fail(Error("price_delta_minor must be >= 0 (additive-only in v1)"));
  auto r = q.Exec(ctx,
                  "INSERT INTO item_modifier_options (id, group_id, name, price_delta_minor, sort_order, is_active) "
                  "VALUES (?, ?, ?, ?, ?, 1)",
                  id, group_id, *n, price_delta_minor, sort_order);
  if (!r) return Fail(Wrap(r.error(), "insert modifier option"));
  return std::string(id);
}

// Replaces the name, price, position and active flag. The group is not among the fields, so an
// option cannot be moved to another group this way.
Status ModifierRepo::UpdateOption(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                                  int64_t price_delta_minor, int sort_order, bool active) const {
  auto n = checkedName(name);
  if (!n) return Fail(n.error());
  if (id.empty()) return Fail(Error("id required"));
  if (n->empty()) return Fail(Error("name required"));
  if (price_delta_minor < 0) return Fail(Error("price_delta_minor must be >= 0 (additive-only in v1)"));
  auto r = q.Exec(ctx,
                  "UPDATE item_modifier_options SET name = ?, price_delta_minor = ?, sort_order = ?, is_active = ? "
                  "WHERE id = ?",
                  *n, price_delta_minor, sort_order, active, id);
  if (!r) return Fail(Wrap(r.error(), "update modifier option"));
  // SQLite counts the rows matched by the WHERE, even if the new values equal the old ones. So 0
  // means that no option has this id, and saving without a change is not mistaken for that.
  if (r->rows_affected == 0) {
    return Fail(Errorw(fmt::format("{}: {}", ErrModifierOptionNotFound, id), {ErrModifierOptionNotFound}));
  }
  return Ok();
}

// An id that matches no option counts as success, since the number of rows deleted is not looked
// at.
Status ModifierRepo::DeleteOption(const Context& ctx, db::Querier& q, std::string_view id) const {
  if (id.empty()) return Fail(Error("id required"));
  if (auto r = q.Exec(ctx, "DELETE FROM item_modifier_options WHERE id = ?", id); !r) {
    return Fail(Wrap(r.error(), "delete modifier option"));
  }
  return Ok();
}

// Differs from DeleteGroup in two ways: the id is trimmed before use, and the answer says whether
// a group was deleted. An unknown id gives false, while an id of spaces only is an error.
Result<bool> ModifierRepo::DeleteGroupIfExists(const Context& ctx, db::Querier& q, std::string_view id) const {
  const std::string trimmed(TrimSpace(id));
  if (trimmed.empty()) return Fail(Error("id required"));
  auto r = q.Exec(ctx, "DELETE FROM item_modifier_groups WHERE id = ?", trimmed);
  if (!r) return Fail(Wrap(r.error(), "delete modifier group"));
  return r->rows_affected > 0;
}

}  // namespace cv::catalog
