/*
 * Turns a flat list of buttons and the listed categories into nested groups, top-level tiles and
 * the set of categories behind one popup, and picks colours and pictures on the way. Groups and
 * both kinds of tile start from buildTree, which links nodes by index. BuildCategoryGroups then
 * puts the buttons into the nodes, copies the tree out, prunes it and names ancestors. Indexes and
 * nodes hold pointers into the caller's category vector, which must stay alive and unchanged while
 * they are in use. The one piece of shared state is the replaceable file check.
 */
#include "internal/tilegrid/buttons.h"

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/render/shell.h"
#include "internal/iconid/icon_library.h"

namespace cv::tilegrid {

namespace {

// resolveCategoryColor takes a hash modulo 8 into this list, so its length and that number must
// change together. Reordering entries recolours categories that have no valid stored colour.
constexpr std::string_view kPalette[] = {"#2563EB", "#DC2626", "#059669", "#D97706",
                                         "#7C3AED", "#DB2777", "#0891B2", "#65A30D"};

// A test's stand-in for the asset table; none in a running till.
std::atomic<std::shared_ptr<const ServedFileCheck>>& servedCheck() {
  static std::atomic<std::shared_ptr<const ServedFileCheck>> check{nullptr};
  return check;
}

bool servedFileExists(std::string_view path) {
  // The local shared_ptr keeps the check alive through the call even if another thread replaces it
  // meanwhile.
  auto check = servedCheck().load();
  if (check && *check) return (*check)(path);
  return render::AssetExists(path);
}

// Accepts exactly '#' and six hex digits of either case: "#12ab9F" passes, "#fff" and an empty
// string do not.
bool hexColor(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// 32-bit FNV-1a. The multiplication relies on unsigned wraparound, and reading bytes as unsigned
// char keeps values above 0x7F from being sign-extended into the hash.
uint32_t fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// A picture path of the served tree, never one that climbs out of it.
bool categoryImageURL(std::string_view path) {
  // Text tests come first, so the file lookup only gets paths under the prefix. Two dots anywhere
  // refuse the path, even inside a file name such as "a..b.png".
  return !path.empty() && path.starts_with("/public/") && path.find("..") == std::string_view::npos &&
         servedFileExists(path);
}

// Step 1 of both picture rules: a stored path that is a library tile counts
// as that tile's icon, unless the record has an icon of its own.
void libraryPathAsIcon(std::string& path, std::string& icon) {
  auto id = iconid::IDForAssetPath(path);
  if (!id) return;
  if (icon.empty()) icon = *id;
  // Cleared even when the record's own icon was kept, so that icon wins over the library tile in
  // the callers.
  path.clear();
}

// An id the library does not know gets the fallback icon's picture, and "" if that has none
// either.
std::string iconPicture(std::string_view icon) {
  if (auto p = iconid::AssetPathForID(icon)) return *p;
  return iconid::AssetPathForID(iconid::kFallbackID).value_or("");
}

using CategoryIndex = std::unordered_map<std::string, const catalog::CategoryNode*>;

CategoryIndex indexCategories(const std::vector<catalog::CategoryNode>& categories) {
  CategoryIndex idx;
  // emplace keeps the first of two categories with the same ID; node_of in buildTree does the
  // same, so both maps agree.
  for (const auto& c : categories) idx.emplace(c.ID, &c);
  return idx;
}

// Whether walking up from start (through listed categories, each once) meets target.
bool chainReaches(const CategoryIndex& idx, std::string_view start, std::string_view target) {
  // Stored parents may form a loop; the set of visited ids ends the walk at the first repeat. With
  // a under b and b under a, looking for x from a visits a and b, then answers false.
  std::set<std::string, std::less<>> seen;
  std::string cur(start);
  while (!cur.empty()) {
    if (cur == target) return true;
    auto it = idx.find(cur);
    if (it == idx.end() || !seen.insert(cur).second) return false;
    cur = it->second->ParentID;
  }
  return false;
}

// Whether the category or any ancestor is hidden from the sale screen.
bool hiddenChain(const CategoryIndex& idx, std::string_view id) {
  // The walk starts at the category itself and stops at an unlisted parent or a repeated id, which
  // count as not hidden.
  std::set<std::string, std::less<>> seen;
  std::string cur(id);
  while (!cur.empty()) {
    auto it = idx.find(cur);
    if (it == idx.end() || !seen.insert(cur).second) return false;
    if (it->second->SellScreenHidden) return true;
    cur = it->second->ParentID;
  }
  return false;
}

// Locked and Editing stay false here; stampLocked and stampEditing set them later on the finished
// groups.
ButtonVM toVM(const Button& b, int64_t pos) {
  ButtonVM vm;
  vm.Label = b.Label;
  vm.Code = b.Code;
  vm.ItemID = b.ItemID;
  vm.ImageURL = b.ImageURL;
  vm.Price = b.Price;
  vm.HasModifiers = b.HasModifiers;
  vm.HasVariants = b.HasVariants;
  vm.Weighed = b.Weighed;
  vm.Color = b.Color;
  vm.Hidden = b.Hidden;
  vm.NotOnGrid = b.Hidden || b.Removed;
  vm.Pos = pos;
  return vm;
}

// The group tree before hidden categories are dropped and empty ones pruned:
// nodes kept in a flat table and linked by index while the tree is built.
struct groupNode {
  CategoryGroup group;
  const catalog::CategoryNode* cat = nullptr;
  // Indexes into the node table, which stay valid when the table grows, unlike pointers to its
  // elements.
  std::vector<size_t> children;
};

// Moves the group out of the table, so a node can be materialised only once. That holds because
// buildTree puts each node in exactly one list, top or one parent's children. Only children are
// tested for hidden here; the caller tests the root.
CategoryGroup materialise(std::vector<groupNode>& nodes, size_t i) {
  CategoryGroup g = std::move(nodes[i].group);
  for (size_t c : nodes[i].children) {
    if (nodes[c].cat->SellScreenHidden) continue;  // dropHiddenGroups
    g.Children.push_back(materialise(nodes, c));
  }
  return g;
}

// pruneEmptyCategoryGroup: answers whether the group survives.
bool prune(CategoryGroup& g, const std::map<std::string, int64_t>* counts) {
  // A group whose buttons are all hidden survives with both flags false, because survival looks at
  // Buttons and the flags at visible ones. Catalogue items count towards HasVisible but not
  // HasButtons.
  int64_t own = g.VisibleButtons();
  int64_t items = 0;
  if (counts) {
    if (auto it = counts->find(g.ID); it != counts->end()) items = it->second;
  }
  g.HasButtons = own > 0;
  g.HasVisible = own > 0 || items > 0;
  std::vector<CategoryGroup> kept;
  for (auto& child : g.Children) {
    // Children are pruned before the parent is judged, so a parent with nothing of its own stays
    // as long as one descendant does.
    if (!prune(child, counts)) continue;
    g.HasButtons = g.HasButtons || child.HasButtons;
    g.HasVisible = g.HasVisible || child.HasVisible;
    kept.push_back(std::move(child));
  }
  g.Children = std::move(kept);
  return !g.Buttons.empty() || items > 0 || !g.Children.empty();
}

// Passes the same name to every depth: under Drinks > Hot > Tea, both Hot and Tea get "Drinks",
// not their direct parent.
void setAncestorNames(std::vector<CategoryGroup>& children, const std::string& name) {
  for (auto& c : children) {
    c.AncestorName = name;
    setAncestorNames(c.Children, name);
  }
}

template <class F>
void eachGroup(std::vector<CategoryGroup>& groups, const F& fn) {
  for (auto& g : groups) {
    fn(g);
    eachGroup(g.Children, fn);
  }
}

template <class F>
void eachGroup(const std::vector<CategoryGroup>& groups, const F& fn) {
  for (const auto& g : groups) {
    fn(g);
    eachGroup(g.Children, fn);
  }
}

// Hidden buttons count too, unlike in VisibleButtons: two own buttons, one of them hidden, and a
// child with three give 5.
int64_t countSubtreeButtons(const CategoryGroup& g) {
  int64_t n = static_cast<int64_t>(g.Buttons.size());
  for (const auto& c : g.Children) n += countSubtreeButtons(c);
  return n;
}

}  // namespace

void SetServedFileCheck(ServedFileCheck check) {
  // An empty function is stored as a null pointer, which brings the default lookup back.
  servedCheck().store(check ? std::make_shared<const ServedFileCheck>(std::move(check)) : nullptr);
}

int64_t CategoryGroup::VisibleButtons() const {
  int64_t n = 0;
  for (const auto& b : Buttons) n += b.Hidden ? 0 : 1;
  return n;
}

std::string SearchResult::AddVals() const {
  // Keys in alphabetical order, as the page's other add requests send them.
  nlohmann::json j = nlohmann::json::object();
  j["code"] = Barcode.empty() ? SKU : Barcode;
  j["itemId"] = ItemID;
  j["label"] = Name;
  // With the replace handler, invalid UTF-8 in a name becomes the replacement character; the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string resolveCategoryColor(const catalog::CategoryNode& c) {
  if (hexColor(c.Color)) return c.Color;
  // The pick depends on the ID alone, so renaming or moving a category keeps its colour.
  return std::string(kPalette[fnv1a32(c.ID) % 8]);
}

std::string CategoryThumb(std::string_view image_path, std::string_view icon_id) {
  std::string path(image_path), icon(icon_id);
  libraryPathAsIcon(path, icon);
  // A path that is not served falls through to the icon, and the icon's picture must pass the same
  // test.
  if (categoryImageURL(path)) return path;
  if (icon.empty()) return "";
  std::string pic = iconPicture(icon);
  return categoryImageURL(pic) ? pic : "";
}

std::string ItemThumb(std::string_view image_path, std::string_view icon_id) {
  // Most items have neither: nothing to work out.
  if (image_path.empty() && icon_id.empty()) return "";
  std::string path(image_path), icon(icon_id);
  libraryPathAsIcon(path, icon);
  // A path that is no library tile is returned as stored, without the lookup CategoryThumb makes.
  if (!path.empty()) return path;
  if (icon.empty()) return "";
  return iconPicture(icon);
}

std::vector<ButtonVM> ToVM(const std::vector<Button>& buttons) {
  std::vector<ButtonVM> out;
  out.reserve(buttons.size());
  // A flat list has no grid order to send back, so Pos is 0 throughout.
  for (const auto& b : buttons) out.push_back(toVM(b, 0));
  return out;
}

namespace {

// The category tree as the grid nests it: a node per listed category (a
// category under a listed parent, unless that would close a loop, is its
// child; every other one is at the top), in the categories' order.
struct categoryTree {
  CategoryIndex idx;
  // Node i belongs to the i-th category of the input; node_of and top hold indexes into this
  // table.
  std::vector<groupNode> nodes;
  std::unordered_map<std::string, size_t> node_of;
  std::vector<size_t> top;
};

categoryTree buildTree(const std::vector<catalog::CategoryNode>& categories) {
  categoryTree t;
  t.idx = indexCategories(categories);
  t.nodes.reserve(categories.size());
  for (const auto& c : categories) {
    groupNode n;
    n.group.ID = c.ID;
    n.group.Name = c.Name;
    n.group.Color = resolveCategoryColor(c);
    n.group.ImageURL = CategoryThumb(c.ImagePath, c.Icon);
    n.cat = &c;
    // Runs before push_back, so the current size is the index the new node will get.
    t.node_of.emplace(c.ID, t.nodes.size());
    t.nodes.push_back(std::move(n));
  }
  // A second pass, because a child may be listed before its parent and needs the parent's node to
  // exist.
  for (size_t i = 0; i < t.nodes.size(); ++i) {
    const auto& c = *t.nodes[i].cat;
    // Members of a parent loop all go to the top: with a under b and b under a, each one's parent
    // leads back to it. This keeps the links free of cycles, which the recursive functions need in
    // order to end.
    bool nested = !c.ParentID.empty() && c.ParentID != c.ID && t.idx.contains(c.ParentID) &&
                  !chainReaches(t.idx, c.ParentID, c.ID);
    if (nested) {
      t.nodes[t.node_of.at(c.ParentID)].children.push_back(i);
    } else {
      t.top.push_back(i);
    }
  }
  return t;
}

// The tiles' count of node i's subtree as BuildCategoryTiles has it (hidden
// categories left out with all beneath them); none when nothing is shown in it.
std::optional<int64_t> subtreeCount(const categoryTree& t, const std::vector<int64_t>& own, size_t i) {
  // The node's own hidden flag is left to the caller. With nothing of its own, a hidden child
  // holding 4 and a shown child holding 3, the result is 3.
  int64_t n = own[i];
  bool any = n > 0;
  for (size_t c : t.nodes[i].children) {
    if (t.nodes[c].cat->SellScreenHidden) continue;
    if (auto sub = subtreeCount(t, own, c)) {
      n += *sub;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return n;
}

}  // namespace

std::vector<CategoryGroup> BuildCategoryGroups(const std::vector<Button>& buttons,
                                               const std::vector<catalog::CategoryNode>& categories,
                                               const std::map<std::string, int64_t>* visible_counts) {
  categoryTree tree = buildTree(categories);
  const CategoryIndex& idx = tree.idx;
  std::vector<groupNode>& nodes = tree.nodes;
  const std::unordered_map<std::string, size_t>& node_of = tree.node_of;
  const std::vector<size_t>& top = tree.top;

  std::vector<ButtonVM> uncategorised;
  for (size_t j = 0; j < buttons.size(); ++j) {
    const Button& b = buttons[j];
    // Pos is the index in the whole input, taken before grouping: if buttons 0 and 2 share a
    // category and 1 has another, the first group holds positions 0 and 2.
    ButtonVM vm = toVM(b, static_cast<int64_t>(j));
    // A quick button under a hidden category moves to the uncategorised group and so stays on the
    // grid; an ordinary button stays in its category and disappears with it.
    bool placed = !b.CategoryID.empty() && idx.contains(b.CategoryID) &&
                  !(b.QuickButton && hiddenChain(idx, b.CategoryID));
    if (placed) {
      nodes[node_of.at(b.CategoryID)].group.Buttons.push_back(std::move(vm));
    } else {
      uncategorised.push_back(std::move(vm));
    }
  }

  std::vector<CategoryGroup> out;
  for (size_t i : top) {
    if (nodes[i].cat->SellScreenHidden) continue;
    CategoryGroup g = materialise(nodes, i);
    if (!prune(g, visible_counts)) continue;
    // Done after pruning, so only surviving groups are walked.
    setAncestorNames(g.Children, g.Name);
    out.push_back(std::move(g));
  }
  // Comes last, with empty ID and Name, and bypasses pruning; it exists only when it holds a
  // button, hidden or not.
  if (!uncategorised.empty()) {
    CategoryGroup g;
    g.Color = std::string(kUncategorisedColor);
    g.Buttons = std::move(uncategorised);
    g.HasButtons = g.HasVisible = g.VisibleButtons() > 0;
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<CategoryTileVM> BuildCategoryTiles(const std::vector<Button>& buttons,
                                               const std::vector<catalog::CategoryNode>& categories) {
  std::vector<CategoryTileVM> out;
  // Without catalogue counts, a category survives only through buttons in its subtree, so items
  // that have no button make no tile.
  for (const auto& g : BuildCategoryGroups(buttons, categories, nullptr)) {
    out.push_back({.ID = g.ID, .Name = g.Name, .Color = g.Color, .ItemCount = countSubtreeButtons(g),
                   .ImageURL = g.ImageURL});
  }
  return out;
}

std::vector<CategoryTileVM> BuildCategoryTilesFromCounts(const std::map<std::string, int64_t>& shown,
                                                         const std::vector<catalog::CategoryNode>& categories) {
  categoryTree tree = buildTree(categories);
  std::vector<int64_t> own(tree.nodes.size(), 0);
  int64_t uncategorised = 0;
  for (const auto& [id, n] : shown) {
    // Skipping these keeps a zero entry from making an empty tile. Entries "" = 2, an unlisted id
    // = 3 and a listed one = 0 give a single uncategorised tile with 5.
    if (n <= 0) continue;
    if (auto at = tree.node_of.find(id); !id.empty() && at != tree.node_of.end()) {
      own[at->second] += n;
    } else {
      uncategorised += n;
    }
  }
  std::vector<CategoryTileVM> out;
  for (size_t i : tree.top) {
    const groupNode& node = tree.nodes[i];
    if (node.cat->SellScreenHidden) continue;
    auto n = subtreeCount(tree, own, i);
    if (!n) continue;
    out.push_back({.ID = node.group.ID, .Name = node.group.Name, .Color = node.group.Color, .ItemCount = *n,
                   .ImageURL = node.group.ImageURL});
  }
  if (uncategorised > 0) out.push_back({.Color = std::string(kUncategorisedColor), .ItemCount = uncategorised});
  return out;
}

// The comparison works as an exclusive or: membership counts normally, and is reversed when
// Outside is set. An unlisted or empty id is never in IDs, so only an Outside scope holds it.
bool CategoryScope::Holds(std::string_view category_id) const { return IDs.contains(category_id) != Outside; }

CategoryScope categoryScope(const std::vector<catalog::CategoryNode>& categories, std::string_view category_id) {
  CategoryScope scope{.Outside = category_id.empty()};
  CategoryIndex idx = indexCategories(categories);
  for (const auto& c : categories) {
    // No category and an empty one are both none.
    if (c.ID.empty()) continue;
    // Each walk starts at the category itself, so the chosen one matches at the first step. Hidden
    // categories are not left out here.
    if (scope.Outside || chainReaches(idx, c.ID, category_id)) scope.IDs.insert(c.ID);
  }
  return scope;
}

std::vector<Button> filterButtonsInCategory(const std::vector<Button>& buttons,
                                            const std::vector<catalog::CategoryNode>& categories,
                                            std::string_view category_id) {
  CategoryScope scope = categoryScope(categories, category_id);
  std::vector<Button> out;
  for (const auto& b : buttons) {
    if (scope.Holds(b.CategoryID)) out.push_back(b);
  }
  return out;
}

std::vector<Button> quickButtonsFirst(const std::vector<Button>& grid, const std::vector<Button>& catalogue) {
  std::set<std::string, std::less<>> items;
  for (const auto& b : catalogue) items.insert(b.ItemID);
  std::set<std::string, std::less<>> taken;
  std::vector<Button> out;
  for (const auto& b : grid) {
    // The first arranged button of an item wins, and arranged items absent from the catalogue are
    // dropped. Grid B, X, B, A with catalogue A, B, C gives B, A, C.
    if (b.ItemID.empty() || !items.contains(b.ItemID) || !taken.insert(b.ItemID).second) continue;
    out.push_back(b);
  }
  for (const auto& b : catalogue) {
    // Items without an ID never enter taken, so the catalogue's buttons for them are all kept.
    if (!taken.contains(b.ItemID)) out.push_back(b);
  }
  return out;
}

std::map<std::string, int64_t> countButtonsPerCategory(const std::vector<CategoryGroup>& groups) {
  std::map<std::string, int64_t> out;
  eachGroup(groups, [&](const CategoryGroup& g) {
    // The uncategorised group has no ID and is left out; a group with only hidden buttons still
    // gets an entry of 0.
    if (!g.ID.empty()) out[g.ID] += g.VisibleButtons();
  });
  return out;
}

void stampLocked(std::vector<CategoryGroup>& groups, bool granted) {
  eachGroup(groups, [&](CategoryGroup& g) {
    // Overwrites the flag on every button at every depth, so a later call with the other value
    // fully replaces the earlier one.
    for (auto& b : g.Buttons) b.Locked = !granted;
  });
}

void stampEditing(std::vector<CategoryGroup>& groups, bool editing) {
  eachGroup(groups, [&](CategoryGroup& g) {
    for (auto& b : g.Buttons) b.Editing = editing;
  });
}

}  // namespace cv::tilegrid
