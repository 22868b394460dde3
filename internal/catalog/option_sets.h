#pragma once
// Option sets: reusable, named value lists (Size: S, M, L; Colour: Red, Blue)
// that an item's variant range is generated from. An item takes at most two
// of them as its axes; each generated variant is an ordinary variant row that
// records, in item_variant_options, which values it is the combination of, so
// a later run creates only the combinations still missing.
//
// An OptionSetRepo holds nothing. Every operation takes the context, then the
// querier it runs on; a write of more than one statement joins the caller's
// transaction or runs in one of its own, and a refusal leaves every table as
// it was.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/db/querier.h"

namespace cv::catalog {

extern const Error ErrOptionSetNotFound;       // "option set not found"
extern const Error ErrOptionSetNameInUse;      // "option set name already in use"
extern const Error ErrOptionSetValueExists;    // "option set value already exists in this set"
extern const Error ErrOptionSetValueInvalid;   // "option set value must not be blank or too long"
extern const Error ErrTooManyOptionSetValues;  // "too many values in one option set"
extern const Error ErrOptionSetApplied;        // "option set is applied to at least one item"
extern const Error ErrNoOptionSetsApplied;     // "no option sets applied to this item"
extern const Error ErrTooManyVariants;         // "too many variants"

// The detail of a refused generation (cv::As); the error also matches
// ErrTooManyVariants.
struct TooManyVariantsError {
  int64_t New = 0;    // the variants the generation would add
  int64_t Total = 0;  // the item's variant rows plus New
  int64_t Max = 0;
};

inline constexpr int kMaxOptionSetValues = 50;
inline constexpr size_t kMaxOptionSetValueChars = 128;
inline constexpr size_t kMaxOptionSetsPerItem = 2;
inline constexpr int64_t kMaxVariantsPerItem = 100;

struct OptionSetValueView {
  std::string ID;
  std::string Value;
  int64_t SortOrder = 0;
  bool operator==(const OptionSetValueView&) const = default;
};

struct OptionSetView {
  std::string ID;
  std::string Name;
  bool IsActive = false;
  // By sort order, then text byte for byte.
  std::vector<OptionSetValueView> Values;
  bool operator==(const OptionSetView&) const = default;
};

struct OptionSetAdmin : OptionSetView {
  // The active items the set is applied to, by name then id.
  std::vector<AssignedItem> Items;
};

struct OptionSetValueInput {
  std::string ID;  // a value the set has keeps its id; a new id adds one
  std::string Value;
};

// The whole-set save: absent fields leave that part of the set unchanged.
struct OptionSetSave {
  std::string ID;  // required, also when creating
  bool Create = false;
  std::optional<std::string> Name;
  std::optional<bool> Active;
  // The complete value list in order; empty removes every value.
  std::optional<std::vector<OptionSetValueInput>> Values;
};

struct OptionSetSaveResult {
  bool Created = false;
  std::string Name;  // as stored after the save
  // "name", "active", "values": the parts the request carried.
  std::vector<std::string> Changed;
  bool operator==(const OptionSetSaveResult&) const = default;
};

struct ApplyOptionSetsResult {
  std::string ItemName;
  std::vector<std::string> SetNames;  // in the requested order
  int64_t Created = 0;
  bool operator==(const ApplyOptionSetsResult&) const = default;
};

// The identity of a combination: its value ids sorted byte for byte and joined
// with "|", so the axis order does not matter.
std::string combinationKey(std::vector<std::string> value_ids);

class OptionSetRepo {
 public:
  // --- Reads --------------------------------------------------------------------

  // Every set, retired ones too, in creation order.
  Result<std::vector<OptionSetView>> ListOptionSets(const Context& ctx, db::Querier& q) const;
  // The item's axes, first axis first (then by name), retired sets included.
  Result<std::vector<OptionSetView>> ItemOptionSets(const Context& ctx, db::Querier& q,
                                                    std::string_view item_id) const;
  Result<OptionSetView> GetOptionSet(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<std::vector<AssignedItem>> ItemsUsingOptionSet(const Context& ctx, db::Querier& q,
                                                        std::string_view id) const;
  Result<std::vector<OptionSetAdmin>> ListOptionSetsWithItems(const Context& ctx, db::Querier& q) const;

  // --- Writes -------------------------------------------------------------------

  Result<std::string> CreateOptionSet(const Context& ctx, db::Querier& q, std::string_view name) const;
  // Appends one value after the set's last.
  Result<std::string> AddOptionSetValue(const Context& ctx, db::Querier& q, std::string_view option_set_id,
                                        std::string_view value) const;
  Result<OptionSetSaveResult> SaveOptionSet(const Context& ctx, db::Querier& q, const OptionSetSave& req) const;
  Status RenameOptionSet(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name) const;
  Status ReplaceOptionSetValues(const Context& ctx, db::Querier& q, std::string_view id,
                                const std::vector<OptionSetValueInput>& values) const;
  // Refused with ErrOptionSetApplied while an active item uses the set;
  // false for an id no set has.
  Result<bool> DeleteOptionSetIfUnused(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Switches the set off and frees its name with " (<id>)" appended: the
  // first 8 characters of the id, or the whole id when that is taken too.
  Status RetireOptionSet(const Context& ctx, db::Querier& q, std::string_view id) const;
  struct ActiveState {
    bool Active = false;
    bool Found = false;
  };
  Result<ActiveState> OptionSetActive(const Context& ctx, db::Querier& q, std::string_view id) const;

  // --- Axes and generation ------------------------------------------------------

  // Replaces the item's axes with the given sets, first axis first.
  Status ApplyOptionSetsToItem(const Context& ctx, db::Querier& q, std::string_view item_id,
                               std::span<const std::string> option_set_ids) const;
  // Creates every combination of the item's axes that no variant of it
  // carries yet, at the item's base price; all or nothing.
  Result<int64_t> GenerateVariants(const Context& ctx, db::Querier& q, std::string_view item_id) const;
  Result<ApplyOptionSetsResult> ApplyOptionSetsAndGenerate(const Context& ctx, db::Querier& q,
                                                           std::string_view item_id,
                                                           std::span<const std::string> option_set_ids,
                                                           bool generate) const;
};

}  // namespace cv::catalog
