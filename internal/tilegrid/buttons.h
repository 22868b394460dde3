#pragma once
// The records of the sale screen's tile grid and the pure functions that turn
// a flat list of buttons and the category tree into what the grid templates
// render: tile view models, category groups nested as the tree, category
// tiles with counts, one category's buttons, and tile pictures and colours.
// Nothing here touches the database; every function is safe from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/categories.h"
#include "platform/template/value.h"

namespace cv::tilegrid {

// One tile as the button store loads it.
struct Button {
  std::string Label;
  // What a tap sends to the sale engine: a barcode, a SKU or "item:<id>".
  std::string Code;
  std::string ItemID;
  std::string ImageURL;
  int64_t Price = 0;  // minor units, the price in force
  bool HasModifiers = false;
  bool HasVariants = false;
  bool Weighed = false;  // priced per kilogram
  std::string CategoryID;
  std::string Color;
  bool QuickButton = false;  // from an explicit quick-button row
  bool Hidden = false;       // off the grid at rest, greyed while editing
  bool Removed = false;      // set on search results only
  bool operator==(const Button&) const = default;
};

struct ButtonVM {
  std::string Label;
  std::string Code;
  std::string ItemID;
  std::string ImageURL;
  int64_t Price = 0;
  bool HasModifiers = false;
  bool HasVariants = false;
  bool Weighed = false;
  std::string Color;
  // Index in the grid's global order, which a reorder sends back whole.
  int64_t Pos = 0;
  bool Locked = false;   // the user may not manage the catalogue
  bool Editing = false;  // drawn on the designer's inert copy
  bool Hidden = false;
  bool NotOnGrid = false;  // hidden or removed: search offers to add it
  bool operator==(const ButtonVM&) const = default;
};

struct CategoryGroup {
  std::string ID;
  std::string Name;
  std::string Color;  // always "#RRGGBB"
  std::vector<ButtonVM> Buttons;
  std::vector<CategoryGroup> Children;
  std::string ImageURL;
  std::string AncestorName;  // nested groups: the top-level group's name
  bool HasButtons = false;
  bool HasVisible = false;

  // Own buttons that are not hidden.
  int64_t VisibleButtons() const;
};

struct CategoryTileVM {
  std::string ID;
  std::string Name;
  std::string Color;
  int64_t ItemCount = 0;  // buttons in the whole subtree
  std::string ImageURL;
};

struct DesignerCategoryVM {
  std::string ID;
  std::string Name;
  std::string Color;        // as shown: the stored colour or the palette's pick
  std::string StoredColor;  // as stored: empty or one of the eight
  bool IsActive = false;
  int64_t ItemCount = 0;
  int64_t ButtonCount = 0;
  std::string Thumb;
  std::string UpdatedAt;
};

struct SearchResult {
  std::string ItemID;
  std::string Name;
  std::string Barcode;
  std::string SKU;
  std::string Image;

  // {"code","itemId","label"} of the add-quick-button request.
  std::string AddVals() const;
};

inline constexpr std::string_view kUncategorisedColor = "#64748B";

// Whether a path is among the files the till serves ("/public/…"). The
// default answers for the built-in tree and the static layers on disk;
// tests may replace it.
using ServedFileCheck = std::function<bool(std::string_view path)>;
void SetServedFileCheck(ServedFileCheck check);

std::vector<ButtonVM> ToVM(const std::vector<Button>& buttons);
// visible_counts: category id -> visible items of the catalogue; may be null.
std::vector<CategoryGroup> BuildCategoryGroups(const std::vector<Button>& buttons,
                                               const std::vector<catalog::CategoryNode>& categories,
                                               const std::map<std::string, int64_t>* visible_counts);
std::vector<CategoryTileVM> BuildCategoryTiles(const std::vector<Button>& buttons,
                                               const std::vector<catalog::CategoryNode>& categories);
// The same tiles from how many items each category id (or "" for none) has
// on the grid, shown and not hidden: a grid of category tiles drawn without
// reading every item.
std::vector<CategoryTileVM> BuildCategoryTilesFromCounts(const std::map<std::string, int64_t>& shown,
                                                         const std::vector<catalog::CategoryNode>& categories);
// The tiles one category's popup holds, by their item's category: those of
// the category's subtree (the category and every listed one whose parents
// lead to it), or for an empty id those of no listed category.
struct CategoryScope {
  std::set<std::string, std::less<>> IDs;  // listed categories
  bool Outside = false;                    // IDs are those left out
  bool Holds(std::string_view category_id) const;
};
CategoryScope categoryScope(const std::vector<catalog::CategoryNode>& categories, std::string_view category_id);
// The buttons of one category's subtree, or for an empty id the buttons
// without a listed category; input order kept.
std::vector<Button> filterButtonsInCategory(const std::vector<Button>& buttons,
                                            const std::vector<catalog::CategoryNode>& categories,
                                            std::string_view category_id);
// The arranged buttons of the catalogue's items first (one per item), then the
// rest of the catalogue's.
std::vector<Button> quickButtonsFirst(const std::vector<Button>& grid, const std::vector<Button>& catalogue);
std::map<std::string, int64_t> countButtonsPerCategory(const std::vector<CategoryGroup>& groups);
void stampLocked(std::vector<CategoryGroup>& groups, bool granted);
void stampEditing(std::vector<CategoryGroup>& groups, bool editing);

std::string resolveCategoryColor(const catalog::CategoryNode& c);
// Picture URLs of a category and of an item; "" for none.
std::string CategoryThumb(std::string_view image_path, std::string_view icon);
std::string ItemThumb(std::string_view image_path, std::string_view icon);

}  // namespace cv::tilegrid

namespace cv::tilegrid {
inline void TemplateFields(tmpl::Fields<ButtonVM>& f) {
  f("Label", &ButtonVM::Label)("Code", &ButtonVM::Code)("ItemID", &ButtonVM::ItemID)(
      "ImageURL", &ButtonVM::ImageURL)("Price", &ButtonVM::Price)("HasModifiers", &ButtonVM::HasModifiers)(
      "HasVariants", &ButtonVM::HasVariants)("Weighed", &ButtonVM::Weighed)("Color", &ButtonVM::Color)("Pos", &ButtonVM::Pos)(
      "Locked", &ButtonVM::Locked)("Editing", &ButtonVM::Editing)("Hidden", &ButtonVM::Hidden)(
      "NotOnGrid", &ButtonVM::NotOnGrid);
}
inline void TemplateFields(tmpl::Fields<CategoryGroup>& f) {
  f("ID", &CategoryGroup::ID)("Name", &CategoryGroup::Name)("Color", &CategoryGroup::Color)(
      "Buttons", &CategoryGroup::Buttons)("Children", &CategoryGroup::Children)("ImageURL", &CategoryGroup::ImageURL)(
      "AncestorName", &CategoryGroup::AncestorName)("HasButtons", &CategoryGroup::HasButtons)(
      "HasVisible", &CategoryGroup::HasVisible);
  f.Method("VisibleButtons", [](const CategoryGroup& g) { return g.VisibleButtons(); });
}
inline void TemplateFields(tmpl::Fields<CategoryTileVM>& f) {
  f("ID", &CategoryTileVM::ID)("Name", &CategoryTileVM::Name)("Color", &CategoryTileVM::Color)(
      "ItemCount", &CategoryTileVM::ItemCount)("ImageURL", &CategoryTileVM::ImageURL);
}
inline void TemplateFields(tmpl::Fields<DesignerCategoryVM>& f) {
  f("ID", &DesignerCategoryVM::ID)("Name", &DesignerCategoryVM::Name)("Color", &DesignerCategoryVM::Color)(
      "StoredColor", &DesignerCategoryVM::StoredColor)(
      "IsActive", &DesignerCategoryVM::IsActive)("ItemCount", &DesignerCategoryVM::ItemCount)(
      "ButtonCount", &DesignerCategoryVM::ButtonCount)("Thumb", &DesignerCategoryVM::Thumb)(
      "UpdatedAt", &DesignerCategoryVM::UpdatedAt);
}
inline void TemplateFields(tmpl::Fields<SearchResult>& f) {
  f("ItemID", &SearchResult::ItemID)("Name", &SearchResult::Name)("Barcode", &SearchResult::Barcode)(
      "SKU", &SearchResult::SKU)("Image", &SearchResult::Image);
  f.Method("AddVals", [](const SearchResult& s) { return s.AddVals(); });
}
}  // namespace cv::tilegrid
