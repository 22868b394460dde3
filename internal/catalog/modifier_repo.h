#pragma once
// Modifier groups: shop-wide lists of choices asked when an item is sold
// (milk: none, oat, soy), each option adding a price change of zero or more.
// A group belongs to no item: items link to it directly, categories link to
// it and their items inherit it unless an item opts out. Recorded sales keep
// their own copies of names and prices, so nothing here changes a sale.
//
// A ModifierRepo holds nothing. Every operation takes the context, then the
// querier it runs on; a write of more than one statement joins the caller's
// transaction or runs in one of its own.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::catalog {

struct ModifierOption {
  std::string ID;
  std::string GroupID;
  std::string Name;
  int64_t PriceDeltaMinor = 0;
  int SortOrder = 0;
  bool IsActive = false;
  bool operator==(const ModifierOption&) const = default;
};

struct ModifierGroup {
  std::string ID;
  std::string Name;
  bool Required = false;
  int MinSelect = 0;
  int MaxSelect = 1;
  // The link's position in the item and category reads, the group's own in
  // the admin list, 0 in the lists of active and attachable groups.
  int SortOrder = 0;
  bool IsActive = false;
  std::vector<ModifierOption> Options;
  // Set by the inherited-group reads only.
  bool OptedOut = false;
  bool operator==(const ModifierGroup&) const = default;
};

struct AssignedCategory {
  std::string ID;
  std::string Name;
  bool operator==(const AssignedCategory&) const = default;
};

struct AssignedItem {
  std::string ID;
  std::string Name;
  bool IsActive = false;
  bool operator==(const AssignedItem&) const = default;
};

struct ModifierGroupAdmin : ModifierGroup {
  std::vector<AssignedCategory> Categories;
  // The first of the items linked to the group, by name then id (as many
  // as asked), and how many are linked in all.
  std::vector<AssignedItem> Items;
  int64_t ItemCount = 0;
  std::string UpdatedAt;
};

// A page of the items linked to a group, by name then id: the first page
// from an empty AfterID, each next one after the last item of the page
// before. At most Limit items.
struct LinkedItemsAsk {
  std::string GroupID;
  std::string AfterName;
  std::string AfterID;
  size_t Limit = 0;
};

struct LinkedItemsPage {
  std::vector<AssignedItem> Items;
  bool HasMore = false;  // another linked item follows the page's last
  int64_t Total = 0;     // every item linked to the group
};

// The whole-group save: absent fields leave the stored value as it is.
struct ModifierGroupSave {
  std::string ID;
  // Creates the group when no group has the id; without it an unknown id is
  // refused with ErrModifierGroupNotFound.
  bool Create = false;
  std::optional<std::string> Name;
  std::optional<bool> Required;
  std::optional<int> MinSelect;
  std::optional<int> MaxSelect;
  // When present, the complete option list in order (ID, Name,
  // PriceDeltaMinor, IsActive are read): unlisted options are deleted.
  std::optional<std::vector<ModifierOption>> Options;
  std::vector<std::string> AttachCategoryIDs;
  std::vector<std::string> DetachCategoryIDs;
  std::vector<std::string> AttachItemIDs;
  std::vector<std::string> DetachItemIDs;
  std::optional<int> SortOrder;
  std::optional<bool> Active;
};

struct ModifierGroupSaveResult {
  bool Created = false;
  std::string Name;
  // The fields the request carried, in the order "active", "name",
  // "required", "min_select", "max_select", "sort_order", "options",
  // "categories", "items".
  std::vector<std::string> Changed;
  bool operator==(const ModifierGroupSaveResult&) const = default;
};

// Limits of the group save.
inline constexpr int kMaxModifierOptions = 50;
inline constexpr size_t kMaxModifierOptionNameChars = 128;
inline constexpr int64_t kMaxModifierPriceDelta = 999'999'999;
inline constexpr int kMaxModifierSelect = 50;
inline constexpr size_t kMaxModifierAttachIDs = 200;

class ModifierRepo {
 public:
  // --- Reads for the sale screens ---------------------------------------------

  // The groups an item asks when sold: its active direct groups by link
  // position, then the active groups of its own category it has not declined
  // and does not link directly; each with its active options.
  Result<std::vector<ModifierGroup>> ResolveGroupsForItem(const Context& ctx, db::Querier& q,
                                                          std::string_view item_id) const;
  // Of the given items, those with at least one active effective group.
  Result<std::set<std::string>> ItemIDsWithModifiers(const Context& ctx, db::Querier& q,
                                                     std::span<const std::string> item_ids) const;
  // The same of every item, in one read: for a screen drawn from the whole
  // catalogue.
  Result<std::set<std::string>> ItemIDsWithModifiers(const Context& ctx, db::Querier& q) const;

  // --- Reads for the catalogue screens ----------------------------------------

  // Active directly linked groups with active options; the All form keeps
  // inactive groups and options.
  Result<std::vector<ModifierGroup>> ListGroupsForItem(const Context& ctx, db::Querier& q,
                                                       std::string_view item_id) const;
  Result<std::vector<ModifierGroup>> ListAllGroupsForItem(const Context& ctx, db::Querier& q,
                                                          std::string_view item_id) const;
  Result<std::vector<ModifierGroup>> ListGroupsForCategory(const Context& ctx, db::Querier& q,
                                                           std::string_view category_id) const;
  Result<std::vector<ModifierGroup>> ListAllGroupsForCategory(const Context& ctx, db::Querier& q,
                                                              std::string_view category_id) const;
  // The active groups of the item's category, declined ones flagged OptedOut.
  Result<std::vector<ModifierGroup>> ListInheritedGroupsForItem(const Context& ctx, db::Querier& q,
                                                                std::string_view item_id) const;
  // Every group with every option and its categories, by name then id, and
  // the first items_per_group of its linked items with their count: a read
  // that grows with the groups, not with the items linked to them.
  Result<std::vector<ModifierGroupAdmin>> ListAllModifierGroupsWithAssignments(const Context& ctx, db::Querier& q,
                                                                               size_t items_per_group) const;
  // One page of a group's linked items, however many are linked.
  Result<LinkedItemsPage> ListGroupItemsPage(const Context& ctx, db::Querier& q, const LinkedItemsAsk& ask) const;
  // Category id -> its group ids in link order, inactive groups too.
  Result<std::map<std::string, std::vector<std::string>>> AllCategoryModifierGroupLinks(const Context& ctx,
                                                                                        db::Querier& q) const;
  // Active groups by name, without options.
  Result<std::vector<ModifierGroup>> ListActiveModifierGroups(const Context& ctx, db::Querier& q) const;
  // Active groups not yet linked directly to the item, by name.
  Result<std::vector<ModifierGroup>> ListAttachableModifierGroups(const Context& ctx, db::Querier& q,
                                                                  std::string_view item_id) const;
  // One after the highest link position, 0 without links.
  Result<int> NextGroupSortOrderForItem(const Context& ctx, db::Querier& q, std::string_view item_id) const;
  Result<int> NextGroupSortOrderForCategory(const Context& ctx, db::Querier& q, std::string_view category_id) const;
  // Groups no item and no category links.
  Result<int64_t> CountUnassignedGroups(const Context& ctx, db::Querier& q) const;

  // --- Links and opt-outs (one statement each) ----------------------------------

  Status LinkGroupToItem(const Context& ctx, db::Querier& q, std::string_view item_id, std::string_view group_id,
                         int sort_order) const;
  Status UnlinkGroupFromItem(const Context& ctx, db::Querier& q, std::string_view item_id,
                             std::string_view group_id) const;
  Status LinkGroupToCategory(const Context& ctx, db::Querier& q, std::string_view category_id,
                             std::string_view group_id, int sort_order) const;
  Status UnlinkGroupFromCategory(const Context& ctx, db::Querier& q, std::string_view category_id,
                                 std::string_view group_id) const;
  Status OptOutItemFromGroup(const Context& ctx, db::Querier& q, std::string_view item_id,
                             std::string_view group_id) const;
  Status OptInItemToGroup(const Context& ctx, db::Querier& q, std::string_view item_id,
                          std::string_view group_id) const;
  // Replaces the category's links with the listed groups in order (trimmed,
  // blanks and repeats dropped). The category and every group must exist:
  // ErrCategoryNotFound or ErrModifierGroupNotFound, wrapped with the id.
  Status SetCategoryModifierGroups(const Context& ctx, db::Querier& q, std::string_view category_id,
                                   std::span<const std::string> group_ids) const;

  // --- Group and option writes -----------------------------------------------------

  Result<std::string> CreateGroup(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                                  bool required, int min_select, int max_select, int sort_order) const;
  // The group, linked to the item when one is named, and its options, all
  // together or nothing.
  Result<std::string> CreateGroupWithOptions(const Context& ctx, db::Querier& q, std::string_view id,
                                             std::string_view item_id, std::string_view name, bool required,
                                             int min_select, int max_select, int sort_order,
                                             const std::vector<ModifierOption>& options) const;
  Status UpdateGroup(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name, bool required,
                     int min_select, int max_select, int sort_order, bool active) const;
  Status DeleteGroup(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<int64_t> DeleteUnassignedGroups(const Context& ctx, db::Querier& q) const;
  Result<std::string> CreateOption(const Context& ctx, db::Querier& q, std::string_view id, std::string_view group_id,
                                   std::string_view name, int64_t price_delta_minor, int sort_order) const;
  Status UpdateOption(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                      int64_t price_delta_minor, int sort_order, bool active) const;
  Status DeleteOption(const Context& ctx, db::Querier& q, std::string_view id) const;

  // --- The validated whole-group save --------------------------------------------

  // Checks the whole request before any write, then writes it in one
  // transaction (the caller's, or its own): a refusal leaves nothing of the
  // save behind (inside a caller's transaction, the save's own statements are
  // undone through a savepoint).
  Result<ModifierGroupSaveResult> SaveGroup(const Context& ctx, db::Querier& q, const ModifierGroupSave& req) const;
  // False (no error) when no group had the id.
  Result<bool> DeleteGroupIfExists(const Context& ctx, db::Querier& q, std::string_view id) const;
};

}  // namespace cv::catalog
