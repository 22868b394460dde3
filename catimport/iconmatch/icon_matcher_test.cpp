/*
 * Checks the matcher and the picker lists against small label tables, with lookupOf standing in
 * for the shop's translations. Most matching rules are rows of one table-driven test, which builds
 * a new matcher per row and compares the chosen key. The group and picker tests compare complete
 * key lists and keyword strings, so they also pin the contents and order of the icon library.
 */
#include "catimport/iconmatch/icon_matcher.h"

#include <gtest/gtest.h>

#include <map>

namespace cv::iconmatch {
namespace {

// Labels per language, keyed by icon key ("head_last" for the compound flag).
using Labels = std::map<std::string, std::map<std::string, std::string>>;

// The returned function holds its own copy of the labels, so it stays valid after the argument is
// gone. Like the real contract of Lookup, a missing language or key gives nothing and no other
// language is asked.
Lookup lookupOf(const Labels& labels) {
  return [labels](std::string_view lang, std::string_view key) -> std::optional<std::string> {
    auto l = labels.find(std::string(lang));
    if (l == labels.end()) return std::nullopt;
    std::string k(key);
    // The flag's key does not begin with the icon label prefix, so it is mapped to its short name
    // separately.
    if (k == kHeadLastKey) {
      k = "head_last";
    } else if (k.starts_with(kIconLabelPrefix)) {
      k = k.substr(kIconLabelPrefix.size());
    }
    auto t = l->second.find(k);
    if (t == l->second.end()) return std::nullopt;
    return t->second;
  };
}

// Several entries are odd on purpose of a rule: "Sussigkeiten" is what "Süßigkeiten" becomes once
// ü loses its dots and ß turns into "ss"; the blank bread label must make no row; " 1 " counts as
// the flag only after trimming, while "0" leaves it off. The Persian label holds a non-joiner and
// so gives two rows, one of two words and one joined.
const Labels kShopLabels = {
    {"de",
     {{"juice", "Saft"},
      {"coffee", "Kaffee"},
      {"tea", "Tee"},
      {"smoothie", "Smoothie / Frappé"},
      {"candy", "Sussigkeiten"},
      {"bread", "   "},
      {"head_last", " 1 "}}},
    {"fa", {{"milk", "شیر"}, {"hot-chocolate", "شیر\u200Cکاکائو"}, {"tea", "چای"}}},
    {"ar", {{"coffee", "قهوة"}, {"water", "ماء"}}},
    {"tr", {{"tea", "cay"}, {"hot-chocolate", "sicak cikolata"}, {"head_last", "0"}}},
};

// The languages are in order of preference; what is printed when a case fails.
struct MatchCase {
  std::string what;
  std::vector<std::string> langs;
  std::string name;
  std::string category;
  std::string want;
};

// The cases come in pairs around a limit or an order. "Kaffees" is one letter longer than its
// label and matches, "Kaffeemaschine" is eight longer and does not. "Tee Latte" gives tea with
// German first and coffee with English first. "buzlucay" is long enough to end in "cay" as a
// compound, so the Turkish flag alone keeps it generic.
TEST(IconMatcher, PicksTheIconForNameAndCategory) {
  const std::vector<std::string> en{"en"}, de_en{"de", "en"}, en_de{"en", "de"}, de{"de"};
  const std::vector<MatchCase> cases = {
      {"empty name and category", en, "", "", "generic"},
      {"blank name", en, "  \t ", "", "generic"},
      {"a token equal to a keyword", en, "Iced latte", "", "coffee"},
      {"keyword plus s", en, "Cakes", "", "cake"},
      {"keyword plus es", en, "Two espressoes", "", "espresso"},
      {"no keyword is a prefix match", en, "Peaches", "", "generic"},
      {"an earlier phrase wins over its word, category untried", en, "Charger plate", "Coffee", "generic"},
      {"an earlier entry wins", en, "Ice lolly", "", "ice-lolly"},
      {"the category speaks when the name says nothing", en, "House special", "Hot drinks", "coffee"},
      {"the name wins over the category", en, "Cola", "Beer", "can"},
      {"upper-case name", en, "CROISSANT", "", "croissant"},
      {"an English variant is English", {"en-GB", "de"}, "Tee Latte", "", "coffee"},
      {"a German label", de_en, "Kaffee", "", "coffee"},
      {"a label word names a few letters longer", de_en, "Kaffees", "", "coffee"},
      {"but not a long compound", de_en, "Kaffeemaschine", "", "generic"},
      {"head noun of a compound", de_en, "Apfelsaft", "", "juice"},
      {"a normal match of the category beats the name's head noun", de_en, "Apfelsaft", "Kaffee", "coffee"},
      {"a label alternative after a slash", de, "Frappe", "", "smoothie"},
      {"a blank label makes no row", de, "Brot", "", "generic"},
      {"German first: its label before the English keyword", de_en, "Tee Latte", "", "tea"},
      {"English first: its keyword before the German label", en_de, "Tee Latte", "", "coffee"},
      {"English is the last resort without an English pass", de, "Latte", "", "coffee"},
      {"sharp s and diacritics fold", de, "Süßigkeiten", "", "candy"},
      {"Turkish capitals with cedilla", {"tr"}, "ÇAY", "", "tea"},
      {"dotted capital I", {"tr"}, "SICAK ÇİKOLATA", "", "hot-chocolate"},
      {"dotless i", {"tr"}, "sıcak çikolata", "", "hot-chocolate"},
      {"head-last off gives no compound match", {"tr"}, "buzlucay", "", "generic"},
      {"Persian written with a non-joiner", {"fa"}, "شیر\u200Cکاکائو", "", "hot-chocolate"},
      {"Persian written joined", {"fa"}, "شیرکاکائو", "", "hot-chocolate"},
      {"Persian written with a space", {"fa"}, "شیر کاکائو", "", "hot-chocolate"},
      {"Persian with Arabic yeh", {"fa"}, "چاي", "", "tea"},
      {"the shorter label still matches alone", {"fa"}, "شیر", "", "milk"},
      {"Arabic article", {"ar"}, "القهوة التركية", "", "coffee"},
      {"Arabic with vowel marks and tatweel", {"ar"}, "قَهْـوَة", "", "coffee"},
      {"the article before a short word", {"ar"}, "الماء", "", "water"},
  };
  for (const auto& c : cases) {
    // The languages differ from case to case and a matcher can't be changed after it is made, so
    // each case builds its own.
    IconMatcher m = NewIconMatcher(c.langs, lookupOf(kShopLabels));
    EXPECT_EQ(m.Icon(c.name, c.category), c.want) << c.what << ": " << c.name << " / " << c.category;
  }
}

// Three ways to reach a matcher without passes: the default constructor, a language without a
// lookup, and a lookup without languages. The German names must stay generic in each, while
// "Latte" still meets an English keyword.
TEST(IconMatcher, WithoutLookupOrLanguagesMatchesEnglishOnly) {
  const std::vector<std::string> de{"de"};
  for (const IconMatcher& m : {IconMatcher(), NewIconMatcher(de, nullptr), NewIconMatcher({}, lookupOf(kShopLabels))}) {
    EXPECT_EQ(m.Icon("Latte", ""), "coffee");
    EXPECT_EQ(m.Icon("Kaffee", ""), "generic");
    EXPECT_EQ(m.Icon("Apfelsaft", ""), "generic");
  }
}

TEST(IconMatcher, IconPathIsAlwaysALibraryPicture) {
  IconMatcher m = NewIconMatcher(std::vector<std::string>{"de", "en"}, lookupOf(kShopLabels));
  EXPECT_EQ(m.IconPath("Latte", ""), "/public/assets/category-icons/coffee.svg");
  EXPECT_EQ(m.IconPath("", ""), "/public/assets/category-icons/generic.svg");
  // No label or keyword equals "apfelsaft", so this path is reached through the compound search,
  // where the token ends in "saft".
  EXPECT_EQ(m.IconPath("Apfelsaft", ""), "/public/assets/category-icons/juice.svg");
}

// The icon keys are listed in library order within each group. Adding, moving or regrouping an
// icon in the library needs the same change here.
TEST(BuiltinIconGroups, TenGroupsInTheirOrder) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"hot", {"coffee", "espresso", "coffee-to-go", "tea", "hot-chocolate"}},
      {"cold", {"drink", "can", "water", "juice", "smoothie", "milk", "bottle", "bubble-tea"}},
      {"bar", {"beer", "wine", "wine-bottle", "cocktail", "spirits", "champagne"}},
      {"bakery", {"pastry", "croissant", "bread", "baguette", "cake", "cake-slice", "cupcake", "cookie", "donut"}},
      {"meals", {"sandwich", "burger", "pizza", "hot-dog", "salad", "soup", "noodles", "bowl", "breakfast", "cheese",
                 "meat", "ham", "chicken", "fish", "seafood", "popcorn", "meal"}},
      {"produce", {"apple", "banana", "citrus", "berries", "grapes", "melon", "avocado", "carrot", "greens", "leaf",
                   "pepper", "mushroom", "nuts"}},
      {"sweets", {"ice-cream", "sundae", "ice-lolly", "candy", "lollipop", "chocolate"}},
      {"barber", {"clippers", "trimmer", "shaver", "razor", "blades", "scissors", "shears", "comb", "hairbrush",
                  "shaving-brush", "cape", "hair-dryer", "mirror", "barber-chair", "towel", "spray-bottle",
                  "disinfectant", "clipper-oil", "charger", "battery", "spare-parts"}},
      {"grooming", {"pomade", "cream-tube", "hair-spray", "shampoo", "beard-oil", "aftershave", "beard", "skin-care",
                    "hair-colour", "massage"}},
      {"general", {"generic", "tag", "gift", "bag", "box", "star", "offer", "vegan", "gluten-free"}},
  };
  auto groups = BuiltinIconGroups();
  // Stops the test on a wrong size, because the loop below indexes groups by the positions in
  // want.
  ASSERT_EQ(groups.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(groups[i].Key, want[i].first);
    EXPECT_EQ(groups[i].I18nKey, "catalog.builtin_icon.group." + want[i].first);
    std::vector<std::string> keys;
    for (const auto& icon : groups[i].Icons) keys.push_back(icon.Key);
    // Compares whole lists, so a missing, an extra and a misplaced icon all fail.
    EXPECT_EQ(keys, want[i].second) << want[i].first;
  }
  const BuiltinIcon& coffee = groups[0].Icons[0];
  EXPECT_EQ(coffee.ID, "lucide:coffee");
  EXPECT_EQ(coffee.Path, "/public/assets/category-icons/coffee.svg");
  EXPECT_EQ(coffee.I18nKey, "catalog.builtin_icon.coffee");
  EXPECT_EQ(coffee.Keywords, "coffee latte cappuccino americano flat white mocha");
  // The generic icon leads the last group and is the one without a library id.
  EXPECT_EQ(groups.back().Icons[0].ID, "");
}

// Covers the order and the removal of repeats: the library's words come first, then English, then
// the other languages as given. English is listed last and Turkish twice, yet neither changes the
// result.
TEST(PickerIconGroups, WidensSearchWordsWithLabelsInEachLanguageOnce) {
  const Labels labels = {
      {"en", {{"coffee", "Coffee"}, {"tea", "Cup of tea"}}},
      {"tr", {{"coffee", "Türk KAHVESİ"}, {"tea", "  "}}},
      {"fa", {{"coffee", "قهوه"}}},
  };
  const std::vector<std::string> langs{"tr", "tr", "fa", "en"};
  auto groups = PickerIconGroups(langs, lookupOf(labels));
  ASSERT_EQ(groups.size(), 10u);
  const auto& hot = groups[0].Icons;
  // "Coffee" adds nothing because the library already has the word in lower case. "Türk KAHVESİ"
  // is added as "turk kahvesi", the folded form.
  EXPECT_EQ(hot[0].Keywords, "coffee latte cappuccino americano flat white mocha turk kahvesi قهوه");
  // From "Cup of tea" just "cup" and "of" are new, and the blank Turkish label adds no word.
  EXPECT_EQ(hot[3].Keywords, "tea chai herbal infusion pot cup of");
  // Without a lookup the library's own words stay.
  EXPECT_EQ(PickerIconGroups(langs, nullptr)[0].Icons[3].Keywords, "tea chai herbal infusion pot");
}

}  // namespace
}  // namespace cv::iconmatch
