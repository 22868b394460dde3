// The built-in message catalogues checked against English, the one catalogue
// that holds every key. A translation that is missing is absent, so the
// fallback to English shows and is counted; everything that is present must
// be a real translation that the formatters and the page can use as it stands.
//
// Right-to-left texts (Arabic, Persian) follow one rule, kept in the texts
// themselves so that every way a text reaches the page (templates, fragments,
// JSON, data attributes read by scripts) carries it: each placeholder and each
// run of Latin text stands between FIRST STRONG ISOLATE (U+2068) and POP
// DIRECTIONAL ISOLATE (U+2069), no sentence starts or ends with a bare number,
// and no other direction control is used.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/numsys.h>
#include <unicode/plurrule.h>
#include <unicode/uchar.h>
#include <unicode/ulocdata.h>
#include <unicode/uniset.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/config/i18n.h"
#include "internal/msgfmt/message.h"

namespace cv::config {
namespace {

constexpr char32_t kFSI = 0x2068;
constexpr char32_t kPDI = 0x2069;
// Stands for a placeholder's value in the text as the page shows it.
constexpr char32_t kSlot = 0xE000;

using Catalogue = std::map<std::string, std::string, std::less<>>;
// Key -> why its text is the same as English.
using SameKeys = std::map<std::string, std::string, std::less<>>;

std::string Hex(char32_t c) { return fmt::format("U+{:04X}", static_cast<uint32_t>(c)); }

// U8_APPEND sets the error flag for a value that UTF-8 cannot carry, such as a surrogate; a
// question mark then keeps the report readable.
std::string Utf8(char32_t c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, 4, c, error);
  return error ? std::string("?") : std::string(buf, n);
}

// U8_NEXT moves past ill-formed bytes and gives a negative value for them. Each such sequence
// becomes one U+FFFD, so the checks go on over the rest of the text.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    out += c < 0 ? char32_t(0xFFFD) : char32_t(c);
  }
  return out;
}

// ---- loading ----------------------------------------------------------------

struct Loaded {
  // Only keys whose value is a string get in here; the others are named in problems, so a
  // catalogue can be partly usable and still fail.
  Catalogue texts;
  std::vector<std::string> problems;
};

// A catalogue file: a JSON object of texts. A key given twice is a problem (the
// loader would keep one of the two without a word).
Loaded ParseCatalogue(std::string_view data) {
  Loaded out;
  std::set<std::string> seen;
  // The duplicate has to be caught while parsing, since the finished object holds each key once.
  // Depth 1 limits this to the keys of the outermost object. Returning true keeps the parsed
  // value.
  auto keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      std::string key = parsed.get<std::string>();
      if (!seen.insert(key).second) out.problems.push_back(key + ": given twice");
    }
    return true;
  };
  // The last argument turns exceptions off: broken JSON comes back as a discarded value and
  // becomes an ordinary problem, with no texts.
  nlohmann::json doc = nlohmann::json::parse(data, keys, false);
  if (doc.is_discarded() || !doc.is_object()) {
    out.problems.push_back("not a JSON object");
    return out;
  }
  for (auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      out.problems.push_back(key + ": not a text");
      continue;
    }
    out.texts.emplace(key, value.get<std::string>());
  }
  return out;
}

struct Review {
  std::map<std::string, SameKeys, std::less<>> same;  // locale -> keys
  std::vector<std::string> problems;
};

// The reviewed list: "<locale> <key> <why>" per line; "#" starts a comment.
Review ParseSameList(std::string_view text) {
  // Malformed lines are reported and skipped, so one bad line does not hide the entries after it.
  Review out;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    // The cut comes before the words are read and applies anywhere in the line, so neither a key
    // nor a reason can contain "#". A line that is only a comment becomes empty and is skipped,
    // but it still counts towards the line number.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string locale, key, why;
    std::string_view rest = line;
    // Takes the next word off the front of rest and returns "" when only blanks are left. The
    // calls depend on their order: locale first, then key, and what remains is the reason, inner
    // spaces included.
    auto word = [&rest]() {
      size_t start = rest.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) return std::string();
      rest.remove_prefix(start);
      size_t end = std::min(rest.find_first_of(" \t\r"), rest.size());
      std::string w(rest.substr(0, end));
      rest.remove_prefix(end);
      return w;
    };
    locale = word();
    if (locale.empty()) continue;
    key = word();
    size_t start = rest.find_first_not_of(" \t\r");
    if (start != std::string_view::npos) why = std::string(rest.substr(start));
    while (!why.empty() && (why.back() == ' ' || why.back() == '\r')) why.pop_back();
    if (key.empty() || why.empty()) {
      out.problems.push_back(fmt::format("same-as-English list line {}: wants \"<locale> <key> <why>\"", line_no));
      continue;
    }
    // emplace does not overwrite, so the first reason stays and the second line is only reported.
    if (!out.same[locale].emplace(key, why).second) {
      out.problems.push_back(fmt::format("same-as-English list line {}: {} {} is listed twice", line_no, locale, key));
    }
  }
  return out;
}

// ---- what a text asks of its arguments -------------------------------------

bool IsMessagePattern(std::string_view text) { return text.find('{') != std::string_view::npos; }

// The printf directives of a text by the argument each one takes: "%s of %d"
// gives (1, "%s"), (2, "%d"); "%[2]d" takes argument 2 whatever its place.
std::vector<std::pair<int, std::string>> PrintfArguments(std::string_view text) {
  std::vector<std::pair<int, std::string>> out;
  const re2::RE2& re = PlaceholderPattern();
  // Directives without an index count from 1. After an explicit index the count goes on from
  // there, so "%[2]d %s" gives (2, "%d") and (3, "%s").
  int next = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // "%%" is a literal percent sign and takes no argument. Stepping over both characters keeps
    // the second one from being read as the start of a directive.
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    re2::StringPiece match;
    if (!re.Match(re2::StringPiece(text.data(), text.size()), i, text.size(), re2::RE2::ANCHOR_START, &match, 1)) {
      continue;
    }
    std::string spec(match.data(), match.size());
    int arg = next;
    // The index moves out of the spec, so that the same directive compares equal with and without
    // one: in "%[2]d" the bracket closes at position 3, "2" becomes the argument and "%d" is left.
    if (spec.starts_with("%[")) {
      size_t close = spec.find(']');
      arg = std::stoi(spec.substr(2, close - 2));
      spec = "%" + spec.substr(close + 1);
    }
    next = arg + 1;
    out.emplace_back(arg, spec);
    i += match.size() - 1;
  }
  // Sorted by argument number, so two texts compare by what each argument is formatted as and not
  // by where it stands in the sentence.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives "%s@1 %d@2" for "%s of %d"; the expected messages in the fixture test contain this form.
std::string Describe(const std::vector<std::pair<int, std::string>>& args) {
  std::string out;
  for (const auto& [arg, spec] : args) out += fmt::format("{}{}@{}", out.empty() ? "" : " ", spec, arg);
  return out.empty() ? "none" : out;
}

// The arguments of a message pattern and the arms of its choices.
struct Shape {
  // A set, so it tells that an argument is used and in what way, but not how often. Its kind is
  // part of the entry: the same name used as a plural in one text and as a plain value in another
  // counts as a difference.
  std::set<std::string> args;                             // "n plural", "name", "total number integer"
  // Arms are gathered by argument over the whole message, so two choices on the same argument
  // share one set.
  std::map<std::string, std::set<std::string>> selects;   // select argument -> its arms
  std::vector<std::set<std::string>> plurals;             // each plural's category arms (exact arms left out)
};

// Descends into every branch, so an argument that appears in just one arm is recorded too. "#" is
// not recorded, which lets a translation spell a number out: the Arabic fixture writes its "one"
// and "two" arms without it.
void Walk(const msgfmt::Message& m, Shape& shape) {
  for (const auto& p : m.parts) {
    switch (p.kind) {
      case msgfmt::partKind::kSimple:
        shape.args.insert(p.arg);
        break;
      case msgfmt::partKind::kNumber:
        shape.args.insert(p.arg + " number" + (p.style.empty() ? "" : " " + p.style));
        break;
      case msgfmt::partKind::kPlural: {
        shape.args.insert(p.arg + " plural");
        std::set<std::string> arms;
        for (const auto& [category, branch] : p.branches) arms.insert(category);
        shape.plurals.push_back(std::move(arms));
        for (const auto& [category, branch] : p.branches) Walk(branch, shape);
        // Exact arms are searched for arguments but do not enter the category set above, so an arm
        // for exactly 0 does not stand in for a missing "zero".
        for (const auto& exact : p.exact) Walk(exact.msg, shape);
        break;
      }
      case msgfmt::partKind::kSelect: {
        shape.args.insert(p.arg + " select");
        for (const auto& [arm, branch] : p.branches) {
          shape.selects[p.arg].insert(arm);
          Walk(branch, shape);
        }
        break;
      }
      case msgfmt::partKind::kLiteral:
      case msgfmt::partKind::kHash:
        break;
    }
  }
}

std::string Join(const std::set<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "none" : out;
}

// ---- the text as the page shows it -------------------------------------------

// A printf text with each directive as one slot.
std::u32string PrintfSurface(std::string_view text) {
  std::u32string out;
  const re2::RE2& re = PlaceholderPattern();
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t len = 0;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      len = 2;
    } else {
      // A percent sign that starts no known directive stays in the plain stretch and is copied as
      // text by the next append.
      re2::StringPiece match;
      if (!re.Match(re2::StringPiece(text.data(), text.size()), i, text.size(), re2::RE2::ANCHOR_START, &match, 1)) {
        continue;
      }
      len = match.size();
    }
    out += Decode(text.substr(plain, i - plain));
    // "%%" shows as one percent sign, so it must not become a slot; any other match does, whatever
    // its length.
    out += len == 2 && text[i + 1] == '%' ? U'%' : kSlot;
    i += len - 1;
    plain = i + 1;
  }
  out += Decode(text.substr(plain));
  return out;
}

// Every text a message can produce, one arm of each choice at a time, with
// each argument and "#" as one slot (capped: a text with that many variants
// is checked on its first 512).
std::vector<std::u32string> MessageSurfaces(const msgfmt::Message& m) {
  // Starts with one empty text, so that the first part has something to be appended to. Each part
  // then replaces the list by every head joined with every tail: two plurals of six arms each give
  // 36 texts.
  std::vector<std::u32string> out = {U""};
  for (const auto& p : m.parts) {
    std::vector<std::u32string> tails;
    switch (p.kind) {
      case msgfmt::partKind::kLiteral:
        tails = {Decode(p.text)};
        break;
      case msgfmt::partKind::kHash:
      case msgfmt::partKind::kSimple:
      case msgfmt::partKind::kNumber:
        tails = {std::u32string(1, kSlot)};
        break;
      case msgfmt::partKind::kPlural:
      case msgfmt::partKind::kSelect:
        for (const auto& [arm, branch] : p.branches) {
          for (auto& s : MessageSurfaces(branch)) tails.push_back(std::move(s));
        }
        for (const auto& exact : p.exact) {
          for (auto& s : MessageSurfaces(exact.msg)) tails.push_back(std::move(s));
        }
        break;
    }
    std::vector<std::u32string> next;
    for (const auto& head : out) {
      for (const auto& tail : tails) {
        // The cap is applied after each part, and the combinations of the earliest heads come
        // first. Four independent choices of six arms would make 1296 texts, of which 512 go on.
        if (next.size() < 512) next.push_back(head + tail);
      }
    }
    out = std::move(next);
  }
  return out;
}

// Covers the Arabic letter mark, the two direction marks, the embeddings and overrides, and all
// the isolates. FSI and PDI are included, so a caller that permits them has to exempt them itself.
bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// A mark counts only before a space, a line feed or the end of the text, so the dot in "3.5" does
// not split a sentence.
bool EndsSentence(const std::u32string& s, size_t i) {
  static constexpr std::u32string_view kEnds = U".!?\u061F\u2026\u061B;";
  if (kEnds.find(s[i]) == std::u32string_view::npos) return false;
  return i + 1 == s.size() || s[i + 1] == U' ' || s[i + 1] == U'\n';
}

// The rule for right-to-left texts, on one text as the page shows it.
void CheckDirection(const std::u32string& s, std::vector<std::string>& problems) {
  std::set<std::string> found;  // one report per kind of fault
  // Isolate depth before each character.
  std::vector<int> depth(s.size() + 1, 0);
  // The depth is stored before the character changes it: an FSI at the top level has depth 0, but
  // the PDI that closes it has depth 1. The edge search below depends on this.
  int d = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    depth[i] = d;
    if (s[i] == kFSI) ++d;
    // A stray PDI sets the depth back to 0. Left negative, it would make the text after it look as
    // if it were not at the top level, and the checks there would be skipped.
    if (s[i] == kPDI && --d < 0) {
      found.insert("a PDI closes no isolate");
      d = 0;
    }
  }
  depth[s.size()] = d;
  if (d != 0) found.insert("an isolate is left open (FSI without PDI)");

  for (size_t i = 0; i < s.size(); ++i) {
    // This must come before the direction test, since the slot is a private-use character and
    // Unicode gives those left-to-right direction. The isolates must touch the slot: a placeholder
    // followed by a space and a unit inside one shared isolate is still reported.
    if (s[i] == kSlot) {
      if (i == 0 || s[i - 1] != kFSI || i + 1 == s.size() || s[i + 1] != kPDI) {
        found.insert("a placeholder is not isolated (write FSI U+2068 before it and PDI U+2069 after it)");
      }
    } else if (depth[i] == 0 && u_charDirection(s[i]) == U_LEFT_TO_RIGHT) {
      // The run goes on over spaces and punctuation up to its last Latin letter.
      size_t last = i;
      for (size_t j = i; j < s.size() && depth[j] == 0 && s[j] != kSlot && s[j] != kFSI; ++j) {
        UCharDirection dir = u_charDirection(s[j]);
        if (dir == U_LEFT_TO_RIGHT) last = j;
        // A right-to-left letter or an Arabic-Indic digit ends the run; spaces and ASCII digits do
        // not. "USB 3 Hub" is therefore reported once and whole.
        if (dir == U_RIGHT_TO_LEFT || dir == U_RIGHT_TO_LEFT_ARABIC || dir == U_ARABIC_NUMBER) break;
      }
      std::string run;
      for (size_t j = i; j <= last; ++j) run += Utf8(s[j]);
      found.insert(fmt::format("left-to-right text \"{}\" is not isolated (FSI U+2068 ... PDI U+2069)", run));
      // Continues after the run, so its remaining letters are not reported as further, shorter
      // runs.
      i = last;
    }
  }

  // Each sentence's first and last characters of a definite direction, outside
  // isolates (an isolate itself counts as safe), must not be numbers.
  auto edge = [&](size_t from, size_t to, bool forward) -> std::optional<char32_t> {
    for (size_t k = 0; k < to - from; ++k) {
      size_t i = forward ? from + k : to - 1 - k;
      char32_t c = s[i];
      // Has to come before the depth test: searching backwards, the PDI is met first and already
      // has depth 1, so it would be skipped and a number in front of the isolate blamed for the
      // edge.
      if (c == (forward ? kFSI : kPDI)) return std::nullopt;
      if (depth[i] != 0) continue;
      UCharDirection dir = u_charDirection(c);
      // Both classes are needed: Arabic-Indic digits such as ٤ are Arabic numbers, while the
      // Persian ۴ counts as a European number in Unicode. Spaces and punctuation have neither
      // class nor a letter's direction, so the search passes over them.
      if (dir == U_EUROPEAN_NUMBER || dir == U_ARABIC_NUMBER) return c;
      if (dir == U_LEFT_TO_RIGHT || dir == U_RIGHT_TO_LEFT || dir == U_RIGHT_TO_LEFT_ARABIC) return std::nullopt;
    }
    return std::nullopt;
  };
  size_t start = 0;
  // Runs one step past the end, so that a last sentence without a closing mark is checked too. In
  // "٤ أرقام. ثم دخول" the dot at position 7 closes the range 0 to 8, whose first strong or
  // numeric character is ٤. A mark inside an isolate ends nothing.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && !(depth[i] == 0 && EndsSentence(s, i))) continue;
    size_t end = std::min(i + 1, s.size());
    if (start < end) {
      if (auto c = edge(start, end, true)) found.insert(fmt::format("a sentence starts with the bare number {}", Utf8(*c)));
      if (auto c = edge(start, end, false)) found.insert(fmt::format("a sentence ends with the bare number {}", Utf8(*c)));
    }
    // The mark belongs to the sentence it closes; the blank after it falls into the next one,
    // where the edge search ignores it.
    start = end;
  }
  problems.insert(problems.end(), found.begin(), found.end());
}

// ---- what a language needs ---------------------------------------------------

struct Language {
  // Turns on the alphabet and isolate checks; left-to-right languages skip both.
  bool rtl = false;
  std::set<std::string> plural_categories;  // CLDR cardinal categories
  std::u32string digits;                    // the ten digits numbers are written in
  UScriptCode script = USCRIPT_INVALID_CODE;
  std::unique_ptr<icu::UnicodeSet> letters;  // the standard alphabet
};

// Each ICU lookup starts with a fresh status, since ICU calls do nothing once the status holds an
// error. A lookup that fails leaves its default, so one gap in the locale data does not spoil the
// other fields.
Language LanguageOf(const std::string& locale) {
  Language lang;
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(locale, st);
  lang.rtl = loc.isRightToLeft();
  st = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(loc, UPLURAL_TYPE_CARDINAL, st));
  if (U_SUCCESS(st) && rules) {
    std::unique_ptr<icu::StringEnumeration> keywords(rules->getKeywords(st));
    while (const char* k = keywords && U_SUCCESS(st) ? keywords->next(nullptr, st) : nullptr) {
      lang.plural_categories.insert(k);
    }
  }
  st = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberingSystem> numbers(icu::NumberingSystem::createInstance(loc, st));
  lang.digits = U"0123456789";
  // An algorithmic system describes itself by a rule name and not by ten digits, so such a
  // language keeps the ASCII digits set above.
  if (U_SUCCESS(st) && numbers && !numbers->isAlgorithmic()) {
    std::string d;
    numbers->getDescription().toUTF8String(d);
    lang.digits = Decode(d);
  }
  icu::Locale likely = loc;
  st = U_ZERO_ERROR;
  // A tag such as "fa" names no script. Adding the likely subtags fills in "Arab", which the
  // alphabet check needs to pick out the letters it may judge.
  likely.addLikelySubtags(st);
  lang.script = static_cast<UScriptCode>(u_getPropertyValueEnum(UCHAR_SCRIPT, likely.getScript()));
  st = U_ZERO_ERROR;
  ULocaleData* data = ulocdata_open(locale.c_str(), &st);
  if (U_SUCCESS(st)) {
    USet* set = ulocdata_getExemplarSet(data, nullptr, 0, ULOCDATA_ES_STANDARD, &st);
    // fromUSet only views the set that uset_close frees on the next line, so the language keeps a
    // clone of its own.
    if (U_SUCCESS(st) && set) lang.letters.reset(icu::UnicodeSet::fromUSet(set)->clone());
    if (set) uset_close(set);
    ulocdata_close(data);
  }
  return lang;
}

// ---- the check --------------------------------------------------------------

// Every problem of one catalogue, "<key>: <what>". English is checked against
// itself (its patterns, plural arms, digits and direction controls).
std::vector<std::string> CheckCatalogue(const Catalogue& en, const std::string& locale, const Catalogue& texts,
                                        const SameKeys& same) {
  std::vector<std::string> problems;
  const bool english = locale == "en";
  const Language lang = LanguageOf(locale);
  auto report = [&problems](std::string_view key, std::string_view what) {
    problems.push_back(fmt::format("{}: {}", key, what));
  };

  // Keeps the list from going stale: an entry has to name a key that English has and whose
  // translation is present and still identical. A missing translation gets the same report as a
  // differing one.
  for (const auto& [key, why] : same) {
    auto ref = en.find(key);
    auto text = texts.find(key);
    if (ref == en.end()) {
      report(key, "listed as the same as English, but English has no such key");
    } else if (text == texts.end() || text->second != ref->second) {
      report(key, "listed as the same as English, but the translation differs (drop it from the list)");
    }
  }

  for (const auto& [key, text] : texts) {
    auto ref_it = en.find(key);
    if (ref_it == en.end()) {
      report(key, "not in English (add the English text first, or drop the key)");
      continue;
    }
    const std::string& ref = ref_it->second;
    if (text.empty()) {
      report(key, "empty text (leave the key out so that English shows)");
      continue;
    }
    // English is compared with itself here and would match on every key, hence the exemption.
    if (!english && text == ref && !same.contains(key)) {
      report(key, "same as English (translate it, or list it in same_as_english.txt with the reason)");
    }

    std::vector<std::u32string> surfaces;
    // Either side is enough. A brace that appears only in the translation still makes it a
    // pattern, and its arguments are then held against an English text without them.
    if (IsMessagePattern(ref) || IsMessagePattern(text)) {
      auto mine = msgfmt::Parse(text);
      auto theirs = msgfmt::Parse(ref);
      if (!mine) {
        report(key, fmt::format("not a valid message pattern: {}", mine.error().message()));
        // Without a parsed message there is nothing to build the shown texts from, so the
        // remaining checks for this key are skipped.
        continue;
      }
      Shape shape;
      Walk(*mine, shape);
      // An English pattern that does not parse is reported when English itself is checked, so here
      // the comparison is simply left out.
      if (theirs && !english) {
        Shape want;
        Walk(*theirs, want);
        if (shape.args != want.args) {
          report(key, fmt::format("arguments {{{}}} differ from English {{{}}}", Join(shape.args), Join(want.args)));
        }
        if (shape.selects != want.selects) {
          for (const auto& [arg, arms] : want.selects) {
            // Looking up an argument the translation lacks creates an empty set, which the report
            // prints as "none".
            if (shape.selects[arg] != arms) {
              report(key, fmt::format("select {} has arms {}; English has {}", arg, Join(shape.selects[arg]), Join(arms)));
            }
          }
        }
      }
      // Tested against the language's own categories and not against the English arms. Arabic with
      // only "one" and "other" misses few, many, two and zero; a "few" arm in Turkish would never
      // be chosen.
      for (const auto& arms : shape.plurals) {
        std::set<std::string> missing, unused;
        std::set_difference(lang.plural_categories.begin(), lang.plural_categories.end(), arms.begin(), arms.end(),
                            std::inserter(missing, missing.end()));
        std::set_difference(arms.begin(), arms.end(), lang.plural_categories.begin(), lang.plural_categories.end(),
                            std::inserter(unused, unused.end()));
        if (!missing.empty()) report(key, fmt::format("plural arms miss {} (the language has {})", Join(missing), Join(lang.plural_categories)));
        if (!unused.empty()) report(key, fmt::format("plural arms {} never apply in this language", Join(unused)));
      }
      surfaces = MessageSurfaces(*mine);
    } else {
      surfaces = {PrintfSurface(text)};
    }
    if (!english) {
      auto mine = PrintfArguments(text), want = PrintfArguments(ref);
      // Sorting makes "%[2]d içinde %[1]s" equal to "%s of %d" in the argument lists, yet the
      // fixture wants it reported. SamePlaceholders is what has to tell the two apart.
      if (mine != want || !SamePlaceholders(text, ref)) {
        report(key, fmt::format("placeholders {} differ from English {}", Describe(mine), Describe(want)));
      }
    }

    std::set<std::string> seen;  // one report per kind of fault and key
    // The same arm text returns in many surfaces, so identical messages are reported once per key.
    // Two different wrong digits still give two reports.
    auto once = [&](std::string what) {
      if (seen.insert(what).second) report(key, what);
    };
    // Reads the text as written and not its surfaces, so arms beyond the cap on variants are
    // covered as well.
    for (char32_t c : Decode(text)) {
      if (IsBidiControl(c) && c != kFSI && c != kPDI) {
        once(fmt::format("direction control {} (isolate with FSI U+2068 ... PDI U+2069 only)", Hex(c)));
      }
    }
    for (const auto& s : surfaces) {
      for (char32_t c : s) {
        // Works on the surfaces because digits in the syntax are not shown: an index in a
        // directive or the number of an exact arm must not count. The slot is no digit and passes.
        if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER && lang.digits.find(c) == std::u32string::npos) {
          once(fmt::format("digit {} ({}); this language writes numbers as {}", Utf8(c), Hex(c),
                           [&] {
                             std::string d;
                             for (char32_t x : lang.digits) d += Utf8(x);
                             return d;
                           }()));
        }
        UErrorCode st = U_ZERO_ERROR;
        // Only characters of the language's own script are judged, so Latin words are left to the
        // direction check. Vowel signs such as the fathatan have the script "Inherited" and pass
        // too. Arabic kaf U+0643 in a Persian text is the case this catches.
        if (lang.rtl && lang.letters && uscript_getScript(static_cast<UChar32>(c), &st) == lang.script &&
            (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0 && !lang.letters->contains(static_cast<UChar32>(c))) {
          once(fmt::format("letter {} ({}) is not in this language's alphabet", Utf8(c), Hex(c)));
        }
      }
      if (lang.rtl) {
        std::vector<std::string> found;
        CheckDirection(s, found);
        for (auto& f : found) once(std::move(f));
      }
    }
  }
  return problems;
}

std::string Lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += "\n  " + s;
  return out;
}

// ---- the checker itself, on small catalogues --------------------------------

const Catalogue& FixtureEnglish() {
  // Allocated once and never deleted, so the reference stays valid until the process ends and no
  // destructor runs at exit.
  static const Catalogue* en = new Catalogue{
      {"a.plain", "Sign in"},
      {"a.greet", "Hello %s"},
      {"a.two", "%s of %d"},
      {"a.count", "{n, plural, one {# item} other {# items}}"},
      {"a.kind", "{k, select, cash {Cash} other {Other}}"},
  };
  return *en;
}

// Each row goes through the same three steps as the real files: the catalogue parser, the list
// parser and the check. Only the English side is replaced by the small fixture.
TEST(CatalogueCheck, FindsEachFault) {
  // FSI and PDI, spelled out as the catalogue files do.
  struct Case {
    const char* name;
    const char* locale;
    const char* catalogue;  // JSON
    const char* same;       // same-as-English list
    // Matched as part of a message, so a row may name just the telling start of it. Further
    // problems in the same row are tolerated, but an empty value demands that there are none.
    const char* want;       // a problem that must be reported; "" for none at all
  } cases[] = {
      {"a whole Arabic catalogue", "ar",
       R"({"a.plain": "دخول", "a.greet": "مرحبًا \u2068%s\u2069", "a.two": "\u2068%s\u2069 من \u2068%d\u2069",
           "a.count": "{n, plural, zero {لا أصناف} one {صنف واحد} two {صنفان} few {\u2068#\u2069 أصناف} many {\u2068#\u2069 صنفًا} other {\u2068#\u2069 صنف}}",
           "a.kind": "{k, select, cash {نقدًا} other {غير ذلك}}"})",
       "", ""},
      {"a key left out falls back, which is no fault", "tr", R"({"a.plain": "Giriş"})", "", ""},
      {"a copy of English", "tr", R"({"a.plain": "Sign in"})", "", "a.plain: same as English"},
      {"a listed copy", "tr", R"({"a.plain": "Sign in"})", "tr a.plain the word is the same", ""},
      {"a listed key that was translated since", "tr", R"({"a.plain": "Giriş"})", "tr a.plain the word is the same",
       "a.plain: listed as the same as English, but the translation differs"},
      {"a listed key English lacks", "tr", R"({})", "tr a.gone no longer there",
       "a.gone: listed as the same as English, but English has no such key"},
      {"a list line without a reason", "tr", R"({})", "tr a.plain", "line 1: wants"},
      {"a key English lacks", "tr", R"({"a.extra": "Fazla"})", "", "a.extra: not in English"},
      {"a key given twice", "tr", R"({"a.plain": "Giriş", "a.plain": "Oturum aç"})", "", "a.plain: given twice"},
      {"an empty text", "tr", R"({"a.plain": ""})", "", "a.plain: empty text"},
      {"a placeholder of another type", "tr", R"({"a.greet": "Merhaba %d"})", "", "a.greet: placeholders %d@1 differ"},
      {"a placeholder dropped", "tr", R"({"a.greet": "Merhaba"})", "", "a.greet: placeholders none differ"},
      {"placeholders swapped without indexes", "tr", R"({"a.two": "%d / %s"})", "", "a.two: placeholders"},
      {"placeholders reordered by index against an unindexed English", "tr", R"({"a.two": "%[2]d içinde %[1]s"})", "",
       "a.two: placeholders"},
      {"an argument renamed", "tr", R"({"a.count": "{m, plural, one {# ürün} other {# ürün}}"})", "",
       "a.count: arguments {m plural} differ"},
      {"a select arm lost", "tr", R"({"a.kind": "{k, select, other {Diğer}}"})", "", "a.kind: select k has arms other"},
      {"a pattern that does not parse", "tr", R"({"a.count": "{n, plural, one {# ürün}"})", "",
       "a.count: not a valid message pattern"},
      {"Arabic with the English plural arms", "ar",
       R"({"a.count": "{n, plural, one {\u2068#\u2069 صنف} other {\u2068#\u2069 صنف}}"})", "",
       "a.count: plural arms miss few, many, two, zero"},
      {"a plural arm Turkish never uses", "tr", R"({"a.count": "{n, plural, one {# ürün} few {# ürün} other {# ürün}}"})",
       "", "a.count: plural arms few never apply"},
      {"a bare placeholder in Arabic", "ar", R"({"a.greet": "مرحبًا %s"})", "", "a.greet: a placeholder is not isolated"},
      {"a bare count in Persian", "fa", R"({"a.count": "{n, plural, one {# کالا} other {# کالا}}"})", "",
       "a.count: a placeholder is not isolated"},
      {"bare Latin text in Arabic", "ar", R"({"a.plain": "أدخل PIN الآن"})", "",
       "a.plain: left-to-right text \"PIN\" is not isolated"},
      {"a sentence that starts with a number", "ar", R"({"a.plain": "٤ أرقام. ثم دخول"})", "",
       "a.plain: a sentence starts with the bare number ٤"},
      {"a later sentence that ends with a number", "fa", R"({"a.plain": "ورود. رمز ۴"})", "",
       "a.plain: a sentence ends with the bare number ۴"},
      {"ASCII digits in Arabic", "ar", R"({"a.plain": "من 4 إلى ٨ أرقام"})", "", "a.plain: digit 4 (U+0034)"},
      {"Arabic digits in Turkish", "tr", R"({"a.plain": "٤ haneli giriş"})", "", "a.plain: digit ٤"},
      {"Arabic kaf and yeh in Persian", "fa", R"({"a.plain": "كليک"})", "", "a.plain: letter ك (U+0643)"},
      {"an isolate left open", "ar", R"({"a.plain": "\u2068دخول"})", "", "a.plain: an isolate is left open"},
      {"another direction control", "ar", R"({"a.plain": "\u200fدخول"})", "", "a.plain: direction control U+200F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded loaded = ParseCatalogue(c.catalogue);
    Review review = ParseSameList(c.same);
    std::vector<std::string> problems = loaded.problems;
    problems.insert(problems.end(), review.problems.begin(), review.problems.end());
    auto more = CheckCatalogue(FixtureEnglish(), c.locale, loaded.texts, review.same[c.locale]);
    problems.insert(problems.end(), more.begin(), more.end());
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(problems.empty()) << Lines(problems);
    } else {
      bool hit = std::any_of(problems.begin(), problems.end(),
                             [&](const std::string& p) { return p.find(c.want) != std::string::npos; });
      EXPECT_TRUE(hit) << "want: " << c.want << "\ngot:" << Lines(problems);
    }
  }
}

// ---- the built-in catalogues ------------------------------------------------

TEST(CatalogueCheck, EveryBuiltInCatalogue) {
  auto fs = EmbeddedFS("locales");
  auto entries = fs->ReadDir();
  ASSERT_TRUE(entries) << entries.error().message();
  std::map<std::string, Loaded> catalogues;
  for (const auto& e : *entries) {
    if (e.dir || !e.name.ends_with(".json")) continue;
    auto data = fs->ReadFile(e.name);
    ASSERT_TRUE(data) << data.error().message();
    // The name without its five-character ending is the locale, so "tr.json" is stored under "tr"
    // and checked by the rules ICU gives for "tr".
    catalogues[e.name.substr(0, e.name.size() - 5)] = ParseCatalogue(*data);
  }
  // Has to stand before the lookup below, which would otherwise create an empty English catalogue.
  // The reference taken there stays valid, as a map does not move its elements.
  ASSERT_TRUE(catalogues.contains("en"));
  const Catalogue& en = catalogues["en"].texts;
  ASSERT_FALSE(en.empty());

  auto list = fs->ReadFile("same_as_english.txt");
  ASSERT_TRUE(list) << list.error().message();
  Review review = ParseSameList(*list);
  EXPECT_TRUE(review.problems.empty()) << Lines(review.problems);
  // Must run before the loop below, where review.same[locale] adds an empty entry for each
  // catalogue, "en" among them, which this test would then refuse. English cannot be listed as a
  // copy of itself.
  for (const auto& [locale, keys] : review.same) {
    EXPECT_TRUE(catalogues.contains(locale) && locale != "en") << "same_as_english.txt names the catalogue " << locale;
  }

  for (const auto& [locale, loaded] : catalogues) {
    std::vector<std::string> problems = loaded.problems;
    auto more = CheckCatalogue(en, locale, loaded.texts, review.same[locale]);
    problems.insert(problems.end(), more.begin(), more.end());
    EXPECT_TRUE(problems.empty()) << locale << ".json:" << Lines(problems);
    if (locale == "en") continue;
    // Missing keys are printed but never fail the test: leaving a key out is the accepted way to
    // show English until a translation exists.
    std::vector<std::string> fallback;
    for (const auto& [key, text] : en) {
      if (!loaded.texts.contains(key)) fallback.push_back(key);
    }
    std::cout << fmt::format("{}: {} of {} keys fall back to English{}", locale, fallback.size(), en.size(),
                             fallback.empty() ? std::string(" (complete)") : Lines(fallback))
              << std::endl;
  }
}

}  // namespace
}  // namespace cv::config
