/*
 * Finds an icon key for an item by comparing its name and category with words gathered per shop
 * language. NewIconMatcher turns the labels from the lookup into sorted rows, one pass per
 * language; Icon then calls match, which walks those passes in order. Label rows and item text go
 * through the same normalisation, so the two sides must change together. English takes a separate
 * path: matchKeyword compares merely lower-cased words with a fixed table. The list functions for
 * the picker build fresh copies from the icon library, and PickerIconGroups reuses the
 * normalisation for its search words.
 */
#include "catimport/iconmatch/icon_matcher.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/iconid/icon_library.h"

namespace cv::iconmatch {

namespace {

// Both views point at string literals, which live as long as the program; an entry made from a
// temporary string would dangle.
struct KeywordEntry {
  std::string_view keyword;
  std::string_view icon;
};

// English words and phrases in the order they are tried: the first that
// matches wins, so a phrase ("charger plate") stands before the single words
// it holds ("charger").
constexpr KeywordEntry kEnglishKeywords[] = {
    {"tea tree", "shampoo"}, {"cape gooseberry", "berries"}, {"cape malay", "bowl"}, {"honey comb", "candy"},
    {"beard papa", "pastry"}, {"charger plate", "generic"}, {"hair dryer", "hair-dryer"},
    {"shaving brush", "shaving-brush"}, {"neck duster", "shaving-brush"}, {"razor blades", "blades"},
    {"spray bottle", "spray-bottle"}, {"beard oil", "beard-oil"}, {"clipper oil", "clipper-oil"},
    {"blade oil", "clipper-oil"}, {"shaving cream", "cream-tube"}, {"hair gel", "cream-tube"},
    {"hair spray", "hair-spray"}, {"hair wax", "pomade"}, {"trimmer", "trimmer"}, {"shaver", "shaver"},
    {"blades", "blades"}, {"scissors", "scissors"}, {"shears", "shears"}, {"hairbrush", "hairbrush"},
    {"pomade", "pomade"}, {"shampoo", "shampoo"}, {"conditioner", "shampoo"}, {"aftershave", "aftershave"},
    {"moustache", "beard"}, {"mustache", "beard"}, {"barbicide", "disinfectant"}, {"disinfectant", "disinfectant"},
    {"hot chocolate", "hot-chocolate"}, {"hot dog", "hot-dog"}, {"hot drinks", "coffee"}, {"hot drink", "coffee"},
    {"ginger ale", "can"}, {"ginger beer", "can"}, {"root beer", "can"}, {"cinnamon roll", "pastry"},
    {"ice cream", "ice-cream"}, {"hotdog", "hot-dog"}, {"prawn", "seafood"}, {"coffee", "coffee"},
    {"cappuccino", "coffee"}, {"latte", "coffee"}, {"americano", "coffee"}, {"mocha", "coffee"},
    {"espresso", "espresso"}, {"macchiato", "espresso"}, {"cortado", "espresso"}, {"boba", "bubble-tea"},
    {"chai", "tea"}, {"tea", "tea"}, {"cocoa", "hot-chocolate"}, {"smoothie", "smoothie"}, {"milkshake", "smoothie"},
    {"shake", "smoothie"}, {"juice", "juice"}, {"water", "water"}, {"milk", "milk"}, {"beer", "beer"},
    {"lager", "beer"}, {"ale", "beer"}, {"pint", "beer"}, {"prosecco", "champagne"}, {"champagne", "champagne"},
    {"cava", "champagne"}, {"sekt", "champagne"}, {"wine", "wine"}, {"cocktail", "cocktail"}, {"mojito", "cocktail"},
    {"martini", "cocktail"}, {"margarita", "cocktail"}, {"spritz", "cocktail"}, {"whisky", "spirits"},
    {"whiskey", "spirits"}, {"gin", "spirits"}, {"vodka", "spirits"}, {"rum", "spirits"}, {"shot", "spirits"},
    {"cola", "can"}, {"lemonade", "can"}, {"soda", "drink"}, {"drink", "drink"}, {"drinks", "drink"},
    {"beverages", "drink"}, {"beverage", "drink"}, {"croissant", "croissant"}, {"cupcake", "cupcake"},
    {"muffin", "cupcake"}, {"cheesecake", "cake-slice"}, {"cake", "cake"}, {"cookie", "cookie"},
    {"biscuit", "cookie"}, {"donut", "donut"}, {"doughnut", "donut"}, {"baguette", "baguette"},
    {"pretzel", "baguette"}, {"bagel", "bread"}, {"bread", "bread"}, {"loaf", "bread"}, {"toast", "bread"},
    {"pastry", "pastry"}, {"danish", "pastry"}, {"bakery", "pastry"}, {"sandwich", "sandwich"},
    {"panini", "sandwich"}, {"toastie", "sandwich"}, {"wrap", "sandwich"}, {"burger", "burger"},
    {"cheeseburger", "burger"}, {"pizza", "pizza"}, {"sausage", "hot-dog"}, {"bratwurst", "hot-dog"},
    {"currywurst", "hot-dog"}, {"salad", "salad"}, {"soup", "soup"}, {"noodles", "noodles"}, {"ramen", "noodles"},
    {"sushi", "noodles"}, {"rice", "noodles"}, {"pasta", "bowl"}, {"porridge", "bowl"}, {"breakfast", "breakfast"},
    {"egg", "breakfast"}, {"eggs", "breakfast"}, {"omelette", "breakfast"}, {"cheese", "cheese"},
    {"chicken", "chicken"}, {"wings", "chicken"}, {"steak", "meat"}, {"beef", "meat"}, {"meat", "meat"},
    {"ham", "ham"}, {"bacon", "ham"}, {"salmon", "fish"}, {"fish", "fish"}, {"prawns", "seafood"},
    {"shrimp", "seafood"}, {"seafood", "seafood"}, {"popcorn", "popcorn"}, {"apple", "apple"}, {"apples", "apple"},
    {"banana", "banana"}, {"bananas", "banana"}, {"orange", "citrus"}, {"oranges", "citrus"}, {"lemon", "citrus"},
    {"strawberries", "berries"}, {"berries", "berries"}, {"cherries", "berries"}, {"grapes", "grapes"},
    {"melon", "melon"}, {"watermelon", "melon"}, {"avocado", "avocado"}, {"carrot", "carrot"}, {"carrots", "carrot"},
    {"vegetables", "carrot"}, {"lettuce", "greens"}, {"spinach", "greens"}, {"pepper", "pepper"},
    {"peppers", "pepper"}, {"mushroom", "mushroom"}, {"mushrooms", "mushroom"}, {"nuts", "nuts"},
    {"gelato", "ice-cream"}, {"sundae", "sundae"}, {"lolly", "ice-lolly"}, {"popsicle", "ice-lolly"},
    {"ice", "ice-cream"}, {"lollipop", "lollipop"}, {"chocolate", "chocolate"}, {"candy", "candy"},
    {"sweets", "candy"}, {"gift", "gift"}, {"voucher", "gift"}, {"clam", "seafood"}, {"clipper", "clippers"},
    {"razor", "razor"}, {"shavette", "razor"}, {"comb", "comb"}, {"cape", "cape"}, {"cologne", "aftershave"},
    {"beard", "beard"}, {"charger", "charger"}, {"blade", "blades"},
};

// An icon whose Group is none of these keys appears in no group of BuiltinIconGroups.
constexpr std::string_view kGroupOrder[] = {"hot",     "cold",  "bar",    "bakery",   "meals",
                                            "produce", "sweets", "barber", "grooming", "general"};

// The plain alef that fold puts in place of its variants. stripArticle compares with it directly,
// so it has to see folded words.
constexpr char32_t kArabicAlef = 0x0627;
constexpr char32_t kArabicLam = 0x0644;

// Characters that join or separate the parts of a word without being seen:
// a word break for normalizedWords, deleted (joining the parts) otherwise.
bool isWordJoiner(char32_t c) {
  // These are the zero-width space, non-joiner and joiner, the two direction marks, then the
  // Arabic letter mark and the direction isolates.
  switch (c) {
    case 0x200B: case 0x200C: case 0x200D: case 0x200E: case 0x200F:
    case 0x061C: case 0x2066: case 0x2067: case 0x2068: case 0x2069:
      return true;
    default:
      return false;
  }
}

// Expects decomposed text: after NFD an accent is a non-spacing mark of its own and goes, while
// its base letter stays. In composed text the accented letter is a single letter and would be kept
// whole. The fixed code points are tatweel, soft hyphen, word joiner and byte order mark.
bool isDeleted(char32_t c) {
  if (c == 0x0640 || c == 0x00AD || c == 0x2060 || c == 0xFEFF || isWordJoiner(c)) return true;
  return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

// Combining marks are neither letters nor digits, so text that still holds them breaks apart in
// splitWords. That is why normalizeWord removes them before any label or name is split.
bool isWordRune(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return u_isalpha(u) || u_isdigit(u);
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // The loop has no step of its own: DecodeRune moves i past the bytes it has read.
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    // A failed decode becomes the replacement character, which is no letter or digit. Bad bytes
    // therefore end a word instead of joining its two halves.
    out.push_back(r == static_cast<char32_t>(-1) ? 0xFFFD : r);
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendRune(out, c);
  return out;
}

// Letters that spell one sound in several ways across the shop languages
// (Turkish i forms, sharp s, Arabic and Persian yeh, kaf, heh and alef forms)
// become one.
void fold(std::u32string& s) {
  // Builds a new string because sharp s grows into two letters, so the text can't be changed in
  // place.
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    switch (c) {
      // Runs before lower-casing in normalizeWord, because u_tolower knows no language: it would
      // leave the dotless i as it is, and "sıcak" would never equal "sicak".
      case 0x0130: case U'I': case 0x0131: out.push_back(U'i'); break;
      case 0x00DF: out.append(U"ss"); break;
      case 0x0649: case 0x06CC: out.push_back(0x064A); break;
      case 0x06A9: out.push_back(0x0643); break;
      case 0x0629: case 0x06C0: out.push_back(0x0647); break;
      case 0x0623: case 0x0625: case 0x0622: case 0x0671: out.push_back(kArabicAlef); break;
      default: out.push_back(c);
    }
  }
  s.swap(out);
}

// On any ICU error the input comes back unchanged, so matching goes on with less folding rather
// than failing.
std::u32string normalizeForm(const std::u32string& s, bool decompose) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      decompose ? icu::Normalizer2::getNFDInstance(err) : icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return s;
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()), static_cast<int32_t>(s.size()));
  icu::UnicodeString normal = n->normalize(u, err);
  if (U_FAILURE(err)) return s;
  // UnicodeString holds UTF-16, so its length can exceed the number of code points. The buffer is
  // sized by countChar32 and leaves no room for a terminator, which ICU reports as a warning that
  // U_FAILURE does not count as an error.
  std::u32string out(static_cast<size_t>(normal.countChar32()), U'\0');
  normal.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), err);
  if (U_FAILURE(err)) return s;
  return out;
}

bool allASCII(const std::u32string& s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// Folded, lower-case, without marks and invisible characters, so that a name
// typed with or without diacritics, tatweel or joiners compares equal.
std::u32string normalizeWord(std::u32string s) {
  fold(s);
  for (char32_t& c : s) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  // Tested after folding, so a word like "İce" is plain ASCII by now and skips the ICU work.
  if (!allASCII(s)) {
    // The order matters: decomposing frees the marks, erasing drops them, and composing again
    // restores letters that split into parts other than marks, such as Hangul syllables. Word
    // lengths are compared later, so a letter should count once.
    s = normalizeForm(s, true);
    std::erase_if(s, isDeleted);
    s = normalizeForm(s, false);
    // Lower-casing can bring up letters the first fold did not see: capital sharp s (U+1E9E)
    // becomes ß there and turns into "ss" here.
    fold(s);
  }
  return s;
}

std::vector<std::u32string> splitWords(const std::u32string& s) {
  std::vector<std::u32string> words;
  std::u32string cur;
  for (char32_t c : s) {
    if (isWordRune(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is cleared before the next word starts.
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Joiners have to become spaces before normalizeWord, which would delete them. A word written as
// two parts with a non-joiner between them gives two words here and one in joinedWords.
std::vector<std::u32string> normalizedWords(std::u32string s) {
  for (char32_t& c : s) {
    if (isWordJoiner(c)) c = U' ';
  }
  return splitWords(normalizeWord(std::move(s)));
}

std::vector<std::u32string> joinedWords(const std::u32string& s) { return splitWords(normalizeWord(s)); }

bool hasWordJoiner(const std::u32string& s) { return std::any_of(s.begin(), s.end(), isWordJoiner); }

// The space at both ends lets a plain substring search match whole words: " ice cream " is not
// found in " nice cream ". No words give a single space.
std::u32string joinSpaced(const std::vector<std::u32string>& words) {
  std::u32string out = U" ";
  for (const auto& w : words) {
    out += w;
    out += U' ';
  }
  return out;
}

// Used to tell whether two splits of the same label part came out alike.
std::u32string joinPlain(const std::vector<std::u32string>& words) {
  std::u32string out;
  for (const auto& w : words) {
    if (!out.empty()) out += U' ';
    out += w;
  }
  return out;
}

// The Arabic article written into a word ("القهوة") also stands for the bare word.
std::optional<std::u32string> stripArticle(const std::u32string& w) {
  // Four characters at least, so two or more are left after the article and a bare "ال" or a
  // three-letter word stays whole.
  if (w.size() >= 4 && w[0] == kArabicAlef && w[1] == kArabicLam) return w.substr(2);
  return std::nullopt;
}

// One reading of a text: joined serves labels of several words, tokens serves single-word labels.
// Both the form with the Arabic article and the bare one are in tokens, but joined keeps the words
// as written.
struct NameView {
  std::u32string joined;
  std::vector<std::u32string> tokens;
};

NameView makeView(const std::vector<std::u32string>& words) {
  NameView v{joinSpaced(words), {}};
  for (const auto& w : words) {
    v.tokens.push_back(w);
    if (auto bare = stripArticle(w)) v.tokens.push_back(std::move(*bare));
  }
  return v;
}

std::vector<NameView> nameViews(std::string_view text) {
  const std::u32string s = decode(text);
  std::vector<NameView> views{makeView(normalizedWords(s))};
  // The second reading is needed when the name holds a joiner but the label was typed as one word;
  // without a joiner both readings would be equal.
  if (hasWordJoiner(s)) views.push_back(makeView(joinedWords(s)));
  return views;
}

// A label word also names its plural and case forms: "kaffee" matches
// "kaffees", not "kaffeemaschine".
bool labelWordMatches(const std::u32string& word, const std::u32string& token) {
  // With "kaffee" (6) a token may have 7 to 9 characters: "kaffees" fits, "kaffeemaschine" (14)
  // does not. Words under four characters have to match exactly; equality itself is tested by
  // matchRows.
  return word.size() >= 4 && token.size() > word.size() && token.size() <= word.size() + 3 &&
         token.starts_with(word);
}

// A compound that ends in the label word ("apfelsaft" ends in "saft").
bool headWordMatches(const std::u32string& word, const std::u32string& token) {
  // At least four characters must stand before the word: "saft" (4) needs a token of 8 or more,
  // and "apfelsaft" has 9. Shorter tokens are more likely to end in the word by chance.
  return word.size() >= 3 && token.size() >= word.size() + 4 && token.ends_with(word);
}

// Changes case and nothing else. Accents and the Turkish letters stay distinct on the English
// path, unlike in normalizeWord.
std::u32string lowerRunes(std::u32string s) {
  for (char32_t& c : s) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return s;
}

std::optional<std::string> matchKeyword(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::unordered_set<std::string> tokens;
  std::string line = " ";
  // Punctuation splits words as spaces do, so "Hot-Dog" becomes the line " hot dog " and meets the
  // phrase "hot dog".
  for (const auto& w : splitWords(lowerRunes(decode(text)))) {
    std::string word = encode(w);
    line += word;
    line += ' ';
    // Comes after the line is extended, because the move empties word.
    tokens.insert(std::move(word));
  }
  // Table order decides, not the order of words in the text: "Ice lolly" holds both "ice" and
  // "lolly", and "lolly" stands earlier.
  for (const auto& e : kEnglishKeywords) {
    const std::string kw(e.keyword);
    bool hit;
    if (kw.find(' ') == std::string::npos) {
      hit = tokens.contains(kw) || tokens.contains(kw + "s") || tokens.contains(kw + "es");
    } else {
      // A phrase gets no plural: "hot drink" is not found in " hot drinks ", which has an entry of
      // its own.
      hit = line.find(" " + kw + " ") != std::string::npos;
    }
    if (hit) return std::string(e.icon);
  }
  return std::nullopt;
}

// Rows form the outer loop, so an earlier row wins whichever view or token it meets. The order set
// in NewIconMatcher, more words first, is thus the priority.
std::optional<std::string> matchRows(const IconMatcher::LangPass& pass, const std::vector<NameView>& views) {
  for (const auto& row : pass.rows) {
    for (const auto& view : views) {
      if (row.words.size() == 1) {
        const auto& word = row.words.front();
        for (const auto& token : view.tokens) {
          if (token == word || labelWordMatches(word, token)) return row.icon;
        }
      } else if (view.joined.find(row.joined) != std::u32string::npos) {
        return row.icon;
      }
    }
  }
  return std::nullopt;
}

// A pass without head_last gives nothing, which covers the English one. Labels of several words
// are skipped, since a compound is a single token.
std::optional<std::string> matchHead(const IconMatcher::LangPass& pass, const std::vector<NameView>& views) {
  if (!pass.head_last) return std::nullopt;
  for (const auto& row : pass.rows) {
    if (row.words.size() != 1) continue;
    for (const auto& view : views) {
      for (const auto& token : view.tokens) {
        if (headWordMatches(row.words.front(), token)) return row.icon;
      }
    }
  }
  return std::nullopt;
}

// The label's alternatives ("Smoothie / shake") as rows; a part written with
// a joiner also as one joined word, so it matches typed either way.
void addLabelRows(std::string_view icon, std::string_view label, std::vector<IconMatcher::LabelRow>& rows) {
  size_t start = 0;
  // After the last part start is size + 1, which ends the loop. With <= a label ending in a
  // separator still gets a last, empty part; it has no words and makes no row.
  while (start <= label.size()) {
    size_t end = label.find_first_of("/,", start);
    if (end == std::string_view::npos) end = label.size();
    const std::u32string part = decode(label.substr(start, end - start));
    start = end + 1;
    auto words = normalizedWords(part);
    const std::u32string first = joinPlain(words);
    if (!words.empty()) rows.push_back({std::string(icon), words, joinSpaced(words)});
    if (hasWordJoiner(part)) {
      auto joined = joinedWords(part);
      // A joiner at the edge of a part splits nothing, so both readings agree and a second row
      // would repeat the first.
      if (!joined.empty() && joinPlain(joined) != first) rows.push_back({std::string(icon), joined, joinSpaced(joined)});
    }
  }
}

std::string assetPath(std::string_view key) {
  return std::string(iconid::kLibraryAssetPrefix) + std::string(key) + ".svg";
}

std::string joinKeywords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool blank(std::string_view s) { return TrimUnicodeSpace(s).empty(); }

}  // namespace

std::vector<BuiltinIcon> BuiltinIcons() {
  std::vector<BuiltinIcon> out;
  for (const auto& icon : iconid::Library()) {
    out.push_back({icon.Key, icon.ID, assetPath(icon.Key), std::string(kIconLabelPrefix) + icon.Key, icon.Group,
                   joinKeywords(icon.Keywords)});
  }
  return out;
}

// A group without icons is still returned, so callers can count on one entry per key in
// kGroupOrder.
std::vector<BuiltinIconGroup> BuiltinIconGroups() {
  std::vector<BuiltinIcon> icons = BuiltinIcons();
  std::vector<BuiltinIconGroup> groups;
  for (std::string_view key : kGroupOrder) {
    BuiltinIconGroup g{std::string(key), std::string(kGroupLabelPrefix) + std::string(key), {}};
    for (const auto& icon : icons) {
      if (icon.Group == key) g.Icons.push_back(icon);
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

std::vector<BuiltinIconGroup> PickerIconGroups(std::span<const std::string> langs, const Lookup& lookup) {
  std::vector<BuiltinIconGroup> groups = BuiltinIconGroups();
  // English comes first whatever the caller's order, and a repeated code is dropped by exact
  // comparison, case included.
  std::vector<std::string> codes{"en"};
  for (const auto& l : langs) {
    if (std::find(codes.begin(), codes.end(), l) == codes.end()) codes.push_back(l);
  }
  for (auto& g : groups) {
    for (auto& icon : g.Icons) {
      const iconid::LibraryIcon* def = iconid::ByKey(icon.Key);
      // Starts from the library's separate keywords rather than the joined string, so they stay
      // ahead of the label words.
      std::vector<std::string> texts = def ? def->Keywords : std::vector<std::string>{};
      if (lookup) {
        for (const auto& code : codes) {
          auto label = lookup(code, icon.I18nKey);
          if (label && !blank(*label)) texts.push_back(std::move(*label));
        }
      }
      std::vector<std::string> words;
      // One set per icon, shared by the library words and the labels of all languages: a word
      // keeps the place where it first turned up.
      std::set<std::string, std::less<>> seen;
      for (const auto& text : texts) {
        const std::u32string norm = normalizeWord(decode(text));
        // Splits at white space alone, unlike splitWords, so a word with a hyphen stays in one
        // piece.
        for (size_t i = 0; i < norm.size();) {
          while (i < norm.size() && u_isUWhiteSpace(static_cast<UChar32>(norm[i]))) ++i;
          size_t j = i;
          while (j < norm.size() && !u_isUWhiteSpace(static_cast<UChar32>(norm[j]))) ++j;
          if (j > i) {
            std::string word = encode(std::u32string_view(norm).substr(i, j - i));
            if (seen.insert(word).second) words.push_back(std::move(word));
          }
          i = j;
        }
      }
      icon.Keywords = joinKeywords(words);
    }
  }
  return groups;
}

IconMatcher NewIconMatcher(std::span<const std::string> langs, const Lookup& lookup) {
  IconMatcher m;
  // No passes are made, and match then falls back to the English keywords.
  if (!lookup) return m;
  std::set<std::string, std::less<>> seen;
  bool english = false;
  for (const std::string& code : langs) {
    const std::string lower = ToLowerASCII(code);
    // Codes that differ in case alone count as one, and the first keeps its place. The lookup
    // still gets the code as the caller wrote it.
    if (lower.empty() || !seen.insert(lower).second) continue;
    const size_t sep = lower.find_first_of("-_");
    // The part before the first "-" or "_": "en-gb" gives "en". The view points into lower, which
    // lives until the end of this round.
    const std::string_view base =
        sep == std::string::npos || sep == 0 ? std::string_view(lower) : std::string_view(lower).substr(0, sep);
    if (base == "en") {
      // All English variants share one pass at the place of the first. It holds no rows, because
      // match sends it to matchKeyword; English labels are not looked up here.
      if (!english) m.passes_.push_back({true, {}, false});
      english = true;
      continue;
    }
    std::vector<IconMatcher::LabelRow> rows;
    for (const auto& icon : iconid::Library()) {
      // A row for the generic icon would count as a hit and keep the category and the later
      // languages from being tried.
      if (icon.Key == kGenericIcon) continue;
      auto label = lookup(code, std::string(kIconLabelPrefix) + icon.Key);
      if (!label || blank(*label)) continue;
      addLabelRows(icon.Key, *label, rows);
    }
    // A language without usable labels gets no pass. If none is left, the matcher behaves like one
    // made without a lookup.
    if (rows.empty()) continue;
    // Labels with more words come first, then longer ones, so a phrase is tried before a single
    // word it contains. The sort is stable: equal labels keep library order, which makes the
    // result repeatable.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      if (a.words.size() != b.words.size()) return a.words.size() > b.words.size();
      return a.joined.size() > b.joined.size();
    });
    auto head = lookup(code, kHeadLastKey);
    m.passes_.push_back({false, std::move(rows), head && TrimUnicodeSpace(*head) == "1"});
  }
  return m;
}

std::optional<std::string> IconMatcher::match(std::string_view text, bool head) const {
  if (blank(text)) return std::nullopt;
  if (passes_.empty()) return head ? std::nullopt : matchKeyword(text);
  // Saves normalising the text when no language takes part in the head search; matchHead would
  // find nothing in any pass.
  if (head && std::none_of(passes_.begin(), passes_.end(), [](const auto& p) { return p.head_last; })) {
    return std::nullopt;
  }
  // Built once and shared by all passes, since the normalisation is the same for each language.
  const std::vector<NameView> views = nameViews(text);
  bool english = false;
  for (const auto& pass : passes_) {
    // Remembers that the keywords were already tried, so they are not tried again after the loop.
    english = english || pass.english;
    std::optional<std::string> hit;
    if (head) {
      hit = matchHead(pass, views);
    } else {
      hit = pass.english ? matchKeyword(text) : matchRows(pass, views);
    }
    if (hit) return hit;
  }
  // English always serves as the last resort.
  if (head || english) return std::nullopt;
  return matchKeyword(text);
}

std::string IconMatcher::Icon(std::string_view name, std::string_view category) const {
  // Four tries in this order: name, category, then the compound ending of the name and of the
  // category. A weaker compound match is thus reached only when neither text matched directly. A
  // keyword that maps to the generic icon is a hit too and stops the search.
  for (bool head : {false, true}) {
    if (auto hit = match(name, head)) return *hit;
    if (auto hit = match(category, head)) return *hit;
  }
  return std::string(kGenericIcon);
}

std::string IconMatcher::IconPath(std::string_view name, std::string_view category) const {
  const std::string key = Icon(name, category);
  // A key the library does not know gives an empty path instead of a link to a picture that may
  // not exist.
  return iconid::ByKey(key) ? assetPath(key) : std::string();
}

}  // namespace cv::iconmatch
