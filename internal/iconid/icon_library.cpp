/*
 * Keeps the table of built-in icons and translates between a picture's key, its icon id and its
 * asset path. The table is the single source: two maps are derived from it on first use, one for
 * each direction between id and path, so a new row needs no second edit here. ShownPicture
 * combines both directions to settle what an item with a stored path and a stored icon displays.
 * Library and ByKey give access to the table's own rows, which live until the program ends, while
 * the path and id look-ups return copies.
 */
#include "internal/iconid/icon_library.h"

#include <map>

namespace cv::iconid {

namespace {

// A function-local static is built on the first call, once even when threads race, and so is ready
// for callers that run during static initialisation. The vector is const, so references and
// pointers to its rows stay valid. Rows read key, id, group, keywords, and their order is the
// picker's, with each group kept together. The key names the file, not the id: "espresso" has the
// id "tabler:coffee" but the file espresso.svg. Adding or removing a row also changes the counts
// the library tests expect (104 rows, 94 from the open sets, 10 others).
const std::vector<LibraryIcon>& table() {
  static const std::vector<LibraryIcon> icons = {
    {"coffee", "lucide:coffee", "hot", {"coffee", "latte", "cappuccino", "americano", "flat white", "mocha"}},
    {"espresso", "tabler:coffee", "hot", {"espresso", "cup", "macchiato", "cortado"}},
    {"coffee-to-go", "tabler:cup", "hot", {"to go", "takeaway coffee", "coffee to go", "paper cup"}},
    {"tea", "tabler:teapot", "hot", {"tea", "chai", "herbal", "infusion", "pot"}},
    {"hot-chocolate", "tabler:mug", "hot", {"hot chocolate", "cocoa", "mug"}},
    {"drink", "lucide:cup-soda", "cold", {"drink", "soda", "soft drink", "iced", "takeaway cup"}},
    {"can", "lucide:can-soda", "cold", {"can", "cola", "lemonade", "energy drink"}},
    {"water", "lucide:glass-water", "cold", {"water", "sparkling", "still"}},
    {"juice", "tabler:beer", "cold", {"juice", "orange juice", "glass"}},
    {"smoothie", "tabler:milkshake", "cold", {"smoothie", "milkshake", "shake", "frappe"}},
    {"milk", "lucide:milk", "cold", {"milk", "dairy", "oat milk"}},
    {"bottle", "tabler:bottle", "cold", {"bottle", "bottled"}},
    {"bubble-tea", "tabler:bubble-tea", "cold", {"bubble tea", "boba", "iced tea", "iced coffee"}},
    {"beer", "lucide:beer", "bar", {"beer", "lager", "ale", "pint", "draught", "bier"}},
    {"wine", "lucide:wine", "bar", {"wine", "red wine", "white wine", "rose", "glass of wine"}},
    {"wine-bottle", "lucide:bottle-wine", "bar", {"wine bottle", "bottle of wine"}},
    {"cocktail", "tabler:glass-cocktail", "bar", {"cocktail", "martini", "mojito", "margarita", "aperitif"}},
    {"spirits", "tabler:glass-gin", "bar", {"spirits", "shot", "whisky", "whiskey", "gin", "vodka", "rum"}},
    {"champagne", "tabler:glass-champagne", "bar", {"champagne", "prosecco", "sparkling wine", "sekt", "cava"}},
    {"pastry", "tabler:cake-roll", "bakery", {"pastry", "pastries", "roll", "danish", "cinnamon roll"}},
    {"croissant", "lucide:croissant", "bakery", {"croissant", "viennoiserie"}},
    {"bread", "tabler:bread", "bakery", {"bread", "loaf", "bagel", "toast", "sourdough"}},
    {"baguette", "tabler:baguette", "bakery", {"baguette", "french stick", "pretzel"}},
    {"cake", "lucide:cake", "bakery", {"cake", "birthday cake", "gateau", "torte"}},
    {"cake-slice", "lucide:cake-slice", "bakery", {"slice of cake", "cheesecake", "pie", "tart"}},
    {"cupcake", "lucide:cupcake", "bakery", {"cupcake", "muffin"}},
    {"cookie", "lucide:cookie", "bakery", {"cookie", "biscuit"}},
    {"donut", "lucide:donut", "bakery", {"donut", "doughnut"}},
    {"sandwich", "lucide:sandwich", "meals", {"sandwich", "panini", "toastie", "club"}},
    {"burger", "lucide:hamburger", "meals", {"burger", "hamburger", "cheeseburger"}},
    {"pizza", "lucide:pizza", "meals", {"pizza", "slice"}},
    {"hot-dog", "tabler:sausage", "meals", {"hot dog", "sausage", "bratwurst", "currywurst"}},
    {"salad", "lucide:salad", "meals", {"salad", "bowl", "healthy"}},
    {"soup", "lucide:soup", "meals", {"soup", "stew", "broth"}},
    {"noodles", "tabler:bowl-chopsticks", "meals", {"noodles", "ramen", "rice", "sushi", "wok", "asian"}},
    {"bowl", "tabler:bowl-spoon", "meals", {"bowl", "porridge", "cereal", "muesli", "pasta"}},
    {"breakfast", "lucide:egg-fried", "meals", {"breakfast", "egg", "eggs", "brunch", "omelette"}},
    {"cheese", "tabler:cheese", "meals", {"cheese", "deli"}},
    {"meat", "lucide:beef", "meals", {"meat", "beef", "steak", "butcher"}},
    {"ham", "lucide:ham", "meals", {"ham", "pork", "bacon", "cold cuts"}},
    {"chicken", "lucide:drumstick", "meals", {"chicken", "wings", "poultry", "drumstick"}},
    {"fish", "lucide:fish", "meals", {"fish", "salmon", "fish and chips", "fishmonger"}},
    {"seafood", "lucide:shrimp", "meals", {"seafood", "shrimp", "prawn", "prawns"}},
    {"popcorn", "lucide:popcorn", "meals", {"popcorn", "snack", "snacks"}},
    {"meal", "lucide:utensils", "meals", {"meal", "dish", "main", "lunch", "dinner", "menu", "food"}},
    {"apple", "lucide:apple", "produce", {"apple", "fruit"}},
    {"banana", "lucide:banana", "produce", {"banana", "bananas"}},
    {"citrus", "lucide:citrus", "produce", {"citrus", "orange", "lemon", "lime", "grapefruit"}},
    {"berries", "lucide:cherry", "produce", {"berries", "cherry", "cherries", "strawberry", "strawberries"}},
    {"grapes", "lucide:grape", "produce", {"grapes", "grape"}},
    {"melon", "tabler:melon", "produce", {"melon", "watermelon"}},
    {"avocado", "tabler:avocado", "produce", {"avocado", "guacamole"}},
    {"carrot", "lucide:carrot", "produce", {"carrot", "vegetables", "veg"}},
    {"greens", "lucide:leafy-green", "produce", {"greens", "lettuce", "spinach", "cabbage", "herbs"}},
    {"leaf", "lucide:leaf", "produce", {"leaf", "organic", "plant", "tea leaf", "natural"}},
    {"pepper", "tabler:pepper", "produce", {"pepper", "peppers", "chili", "chilli", "paprika"}},
    {"mushroom", "tabler:mushroom", "produce", {"mushroom", "mushrooms"}},
    {"nuts", "lucide:nut", "produce", {"nuts", "nut", "almond", "hazelnut"}},
    {"ice-cream", "lucide:ice-cream-cone", "sweets", {"ice cream", "gelato", "cone", "scoop"}},
    {"sundae", "lucide:ice-cream-bowl", "sweets", {"sundae", "frozen yoghurt", "dessert"}},
    {"ice-lolly", "lucide:popsicle", "sweets", {"ice lolly", "popsicle"}},
    {"candy", "lucide:candy", "sweets", {"candy", "sweets", "confectionery"}},
    {"lollipop", "lucide:lollipop", "sweets", {"lollipop"}},
    {"chocolate", "tabler:chocolate", "sweets", {"chocolate", "chocolate bar", "praline"}},
    {"clippers", "cv:clippers", "barber", {"clippers", "clipper", "hair clippers", "cordless clipper", "haircut", "fade", "skin fade"}},
    {"trimmer", "cv:trimmer", "barber", {"trimmer", "trimmers", "t-blade", "outliner", "detailer", "liner", "edger"}},
    {"shaver", "tabler:razor-electric", "barber", {"shaver", "foil shaver", "electric shaver", "electric razor"}},
    {"razor", "tabler:razor", "barber", {"razor", "safety razor", "straight razor", "cut throat", "shavette"}},
    {"blades", "tabler:blade", "barber", {"blades", "razor blades", "double edge", "replacement blade", "blade set"}},
    {"scissors", "lucide:scissors", "barber", {"scissors", "hair scissors", "cutting scissors"}},
    {"shears", "tabler:scissors", "barber", {"shears", "thinning scissors", "thinners", "texturising", "texturizing"}},
    {"comb", "cv:comb", "barber", {"comb", "combs", "cutting comb", "tail comb", "clipper guards", "attachment combs"}},
    {"hairbrush", "cv:hairbrush", "barber", {"hairbrush", "hair brush", "brush", "paddle brush", "fade brush"}},
    {"shaving-brush", "cv:shaving-brush", "barber", {"shaving brush", "neck duster", "duster", "badger"}},
    {"cape", "cv:cape", "barber", {"cape", "capes", "cutting cape", "gown", "neck strips"}},
    {"hair-dryer", "cv:hair-dryer", "barber", {"hair dryer", "hairdryer", "blow dryer", "blower"}},
    {"mirror", "lucide:mirror-round", "barber", {"mirror", "hand mirror", "back mirror"}},
    {"barber-chair", "cv:barber-chair", "barber", {"barber chair", "styling chair", "furniture", "salon chair"}},
    {"towel", "lucide:towel-rack", "barber", {"towel", "towels", "hot towel", "neck towel"}},
    {"spray-bottle", "tabler:spray", "barber", {"spray bottle", "water spray", "mister", "atomiser", "atomizer"}},
    {"disinfectant", "tabler:hand-sanitizer", "barber", {"disinfectant", "sanitiser", "sanitizer", "barbicide", "hygiene", "cleaning"}},
    {"clipper-oil", "lucide:droplet", "barber", {"clipper oil", "blade oil", "lubricant", "coolant"}},
    {"charger", "lucide:plug", "barber", {"charger", "charging stand", "charging dock", "power cord", "cable"}},
    {"battery", "lucide:battery-charging", "barber", {"battery", "rechargeable", "cordless battery"}},
    {"spare-parts", "lucide:wrench", "barber", {"spare parts", "parts", "repair", "sharpening", "servicing", "maintenance"}},
    {"pomade", "cv:pomade", "grooming", {"pomade", "hair wax", "wax", "clay", "paste", "styling", "matte"}},
    {"cream-tube", "lucide:tube-lotion", "grooming", {"gel", "hair gel", "cream", "shaving cream", "moisturiser", "moisturizer", "lotion", "face wash"}},
    {"hair-spray", "lucide:spray-can", "grooming", {"hair spray", "hairspray", "spray", "texture spray", "sea salt spray", "deodorant"}},
    {"shampoo", "lucide:soap-dispenser-droplet", "grooming", {"shampoo", "conditioner", "body wash", "soap", "hand wash"}},
    {"beard-oil", "lucide:pipette", "grooming", {"beard oil", "oil", "serum", "dropper"}},
    {"aftershave", "tabler:perfume", "grooming", {"aftershave", "after shave", "cologne", "fragrance", "perfume", "eau de toilette"}},
    {"beard", "tabler:moustache", "grooming", {"beard", "moustache", "mustache", "beard care", "beard balm", "beard wax"}},
    {"skin-care", "lucide:sparkles", "grooming", {"skin care", "skincare", "face care", "toner", "scrub", "face mask"}},
    {"hair-colour", "lucide:droplets", "grooming", {"hair colour", "hair color", "hair dye", "dye", "tint", "bleach", "developer"}},
    {"massage", "tabler:massage", "grooming", {"massage", "treatment", "facial", "head massage"}},
    {"generic", "", "general", {"item", "product", "other"}},
    {"tag", "lucide:tag", "general", {"tag", "label", "price"}},
    {"gift", "lucide:gift", "general", {"gift", "present", "voucher"}},
    {"bag", "lucide:shopping-bag", "general", {"bag", "shopping", "takeaway"}},
    {"box", "lucide:package", "general", {"box", "package", "parcel"}},
    {"star", "lucide:star", "general", {"star", "special", "favourite", "favorite"}},
    {"offer", "lucide:percent", "general", {"offer", "discount", "sale", "deal", "percent"}},
    {"vegan", "lucide:vegan", "general", {"vegan", "vegetarian", "plant based"}},
    {"gluten-free", "lucide:wheat-off", "general", {"gluten free", "gluten-free", "gf"}},
  };
  return icons;
}

// "tag" becomes "/public/assets/category-icons/tag.svg". Paths are later compared as whole
// strings, so a change to this form would stop already stored library paths from being recognised.
std::string assetPath(std::string_view key) {
  std::string p(kLibraryAssetPrefix);
  p.append(key);
  p.append(".svg");
  return p;
}

// The transparent comparator std::less<> lets find take a string_view directly, without building a
// std::string for each look-up.
struct LookUps {
  std::map<std::string, std::string, std::less<>> path_by_id;
  // An empty value means a library picture that has no id, which is different from a path that is
  // not in the map.
  std::map<std::string, std::string, std::less<>> id_by_path;
};

// The lambda fills a local object and returns it whole, so the static can be const and no caller
// sees it half built. It calls table() while it runs, so the table is complete before the maps
// are.
const LookUps& lookUps() {
  static const LookUps l = [] {
    LookUps out;
    for (const LibraryIcon& icon : table()) {
      std::string path = assetPath(icon.Key);
      // Skipping the empty id keeps "" from resolving to the generic picture. emplace leaves an
      // existing entry alone, so if two rows shared an id the earlier one would win without any
      // error; ids must therefore be unique.
      if (!icon.ID.empty()) out.path_by_id.emplace(icon.ID, path);
      // This has to follow the line above, which still copies path; moving it first would store an
      // unspecified string under the id. The row without an id is entered here too, with "" as its
      // value.
      out.id_by_path.emplace(std::move(path), icon.ID);
    }
    return out;
  }();
  return l;
}

}  // namespace

std::span<const LibraryIcon> Library() { return table(); }

// Scans the table from the start and compares exactly, case included. The loop variable refers to
// a row of the static table and not to the temporary span, so the returned pointer stays valid
// after the call; callers must not free it.
const LibraryIcon* ByKey(std::string_view key) {
  for (const auto& icon : Library()) {
    if (icon.Key == key) return &icon;
  }
  return nullptr;
}

// The id must match in full, with its set: "lucide:coffee" leads to coffee.svg, but
// "tabler:coffee" leads to espresso.svg.
std::optional<std::string> AssetPathForID(std::string_view id) {
  const auto& m = lookUps().path_by_id;
  if (auto it = m.find(id); it != m.end()) return it->second;
  return std::nullopt;
}

// There are three outcomes: an id, an empty string for the generic picture, and nullopt for a path
// outside the library. Callers must test the optional before the string, or the last two look
// alike. The match covers the whole path, so one without ".svg" is not found.
std::optional<std::string> IDForAssetPath(std::string_view path) {
  const auto& m = lookUps().id_by_path;
  if (auto it = m.find(path); it != m.end()) return it->second;
  return std::nullopt;
}

// The first half decides whether the path or the icon speaks for the item, and an emptied path
// means the icon does. With coffee.svg stored and no icon, the icon becomes "lucide:coffee" and
// the answer is coffee.svg again. With coffee.svg and "lucide:beer" the answer is beer.svg, and
// with coffee.svg and an unknown id it is tag.svg.
std::string ShownPicture(std::string_view stored_path, std::string_view stored_icon) {
  std::string path(stored_path);
  std::string icon(stored_icon);
  if (!path.empty()) {
    // nullopt means an ordinary photo. The path is then left as it is and returned below, whatever
    // icon is stored beside it.
    if (auto library_id = IDForAssetPath(path)) {
      if (!icon.empty()) {
        path.clear();
      } else if (!library_id->empty()) {
        // For the generic picture library_id holds "", so without a stored icon neither branch
        // runs and its path is returned as a photo would be. Clearing it there would leave both
        // strings empty and the item without a picture.
        icon = *library_id;
        path.clear();
      }
    }
  }
  if (!path.empty()) return path;
  if (icon.empty()) return "";
  if (auto p = AssetPathForID(icon)) return *p;
  // The fallback id has a row in the table, so this yields tag.svg. Were that row removed,
  // value_or would turn the missing entry into "", the same answer as for an item with no picture.
  return AssetPathForID(kFallbackID).value_or("");
}

}  // namespace cv::iconid
