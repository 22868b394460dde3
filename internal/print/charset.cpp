/*
 * Turns UTF-8 text into the bytes of a charset and tells beforehand whether a character can be
 * printed in it. encodeText cleans the text with paperText, then goes by charset: a code page uses
 * its lookup table and falls back to foldToCharmap, "ascii" strips accents, and any other name
 * leaves the cleaned text as UTF-8. The encodable checks use the same tables and folds as the code
 * page path. The tables are built once on first use and only read afterwards.
 */
#include "internal/print/charset.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/bytestream.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/print/paper_text.h"

namespace cv::print {

namespace {

// Characters the code pages lack that print as fixed ASCII text.
struct Fold {
  char32_t r;
  const char* text;
};
// For the code pages this is reached only after the page's own table has failed, so a page that
// has the character keeps it.
constexpr Fold kFolds[] = {
    {0x2010, "-"},  {0x2011, "-"},   {0x2012, "-"},  {0x2013, "-"},   {0x2014, "-"},  {0x2015, "-"},
    {0x2212, "-"},  {0x2043, "-"},   {0x2018, "'"},  {0x2019, "'"},   {0x201B, "'"},  {0x2032, "'"},
    {0x201A, ","},  {0x201C, "\""},  {0x201D, "\""}, {0x201E, "\""},  {0x201F, "\""}, {0x2033, "\""},
    {0x2022, "*"},  {0x2023, "*"},   {0x2026, "..."}, {0x2039, "<"},  {0x203A, ">"},  {0x2044, "/"},
    {0x2116, "No."}, {0x0153, "oe"}, {0x0152, "OE"}, {0x0133, "ij"},  {0x0132, "IJ"}, {0x0140, "l"},
    {0x013F, "L"},  {0x00A0, " "},   {0x2007, " "},  {0x2009, " "},   {0x200A, " "},  {0x202F, " "},
    {0x205F, " "},
};

const char* FoldText(char32_t r) {
  for (const auto& f : kFolds) {
    if (f.r == r) return f.text;
  }
  return nullptr;
}

// The upper half of one code page: character -> byte, for the characters that
// map to a byte and back unchanged. A flat array over the code points up to the
// page's highest one, so encoding costs one index per character.
class Table {
 public:
  // Asks ICU for each byte from 0x80 to 0xFF and keeps those that survive the round trip. When the
  // converter cannot be opened the table stays empty, so Byte answers 0 for everything and
  // characters go on to the folds.
  explicit Table(const char* icu_name) {
    UErrorCode st = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(icu_name, &st);
    if (U_FAILURE(st)) return;
    std::vector<std::pair<char32_t, unsigned char>> pairs;
    for (int b = 0x80; b <= 0xFF; ++b) {
      char in = static_cast<char>(b);
      UChar u[4];
      st = U_ZERO_ERROR;
      // Resets the converter so that nothing left over from one byte affects the next.
      ucnv_reset(cnv);
      int32_t n = ucnv_toUChars(cnv, u, 4, &in, 1, &st);
      // Skips bytes without a character of their own: failures, the replacement and substitute
      // characters, and halves of surrogate pairs.
      if (U_FAILURE(st) || n != 1 || u[0] == 0xFFFD || u[0] == 0x1A || U16_IS_SURROGATE(u[0])) continue;
      char back[4];
      st = U_ZERO_ERROR;
      ucnv_reset(cnv);
      int32_t m = ucnv_fromUChars(cnv, back, 4, u, 1, &st);
      if (U_FAILURE(st) || m != 1 || static_cast<unsigned char>(back[0]) != b) continue;
      pairs.emplace_back(u[0], static_cast<unsigned char>(b));
    }
    ucnv_close(cnv);
    char32_t top = 0;
    for (const auto& [r, b] : pairs) top = std::max(top, r);
    // Zero can mean "missing" because only bytes from 0x80 up are stored. On windows-1250 the euro
    // sign, U+20AC, is byte 0x80, so bytes_[0x20AC] is 0x80.
    bytes_.assign(top + 1, 0);
    for (const auto& [r, b] : pairs) bytes_[r] = b;
  }

  // The byte of r, or 0 when the page lacks it (ASCII included).
  unsigned char Byte(char32_t r) const { return r < bytes_.size() ? bytes_[r] : 0; }

 private:
  std::vector<unsigned char> bytes_;
};

const Table& TableOf(CodePage cp) {
  // The order must follow the values of CodePage, which index the array. The array is never freed,
  // so it stays usable until the process ends.
  static const auto* tables = new std::array<Table, 5>{Table("ibm-858"), Table("windows-1250"),
                                                       Table("windows-1253"), Table("windows-1254"),
                                                       Table("windows-1257")};
  return (*tables)[static_cast<int>(cp)];
}

// Steps by whole code points, two units for a surrogate pair, so that no pair is split.
icu::UnicodeString withoutNonspacingMarks(const icu::UnicodeString& s) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
    i += U16_LENGTH(c);
  }
  return out;
}

// NFD, without the nonspacing marks, NFC again; nothing when ICU fails.
std::optional<std::string> stripAccents(std::string_view text) {
  // ICU calls do nothing once the status holds a failure, so one check after both lookups is
  // enough.
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(st);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(st);
  if (U_FAILURE(st)) return std::nullopt;
  icu::UnicodeString decomposed =
      nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), st);
  if (U_FAILURE(st)) return std::nullopt;
  icu::UnicodeString composed = nfc->normalize(withoutNonspacingMarks(decomposed), st);
  if (U_FAILURE(st)) return std::nullopt;
  std::string out;
  composed.toUTF8String(out);
  return out;
}

// Control characters, joiners, line separators and direction marks. runeEncodable asks this first;
// otherwise "ascii" would report a line feed as unprintable.
bool AlwaysPrintable(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x200C || r == 0x200D || (r >= 0x2028 && r <= 0x202E);
}

}  // namespace

// Answers "?" when nothing fits. The fixed texts come first, then compatibility decomposition
// without accents: on cp858, U+010D (c with caron) becomes "c" and the ligature U+FB01 becomes
// "fi".
std::string foldToCharmap(char32_t r, CodePage cp) {
  if (const char* text = FoldText(r)) return text;
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(st);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(st);
  if (U_FAILURE(st)) return "?";
  icu::UnicodeString decomposed = nfkd->normalize(icu::UnicodeString(static_cast<UChar32>(r)), st);
  if (U_FAILURE(st)) return "?";
  icu::UnicodeString composed = nfc->normalize(withoutNonspacingMarks(decomposed), st);
  // A character that comes out unchanged gains nothing from folding, and a lone accent leaves an
  // empty string; both count as unprintable.
  if (U_FAILURE(st) || composed.isEmpty() || composed == icu::UnicodeString(static_cast<UChar32>(r))) return "?";
  const Table& table = TableOf(cp);
  std::string out;
  for (int32_t i = 0; i < composed.length();) {
    UChar32 c = composed.char32At(i);
    i += U16_LENGTH(c);
    if (c <= 0x7F) {
      out += static_cast<char>(c);
    } else if (unsigned char b = table.Byte(static_cast<char32_t>(c))) {
      out += static_cast<char>(b);
    } else {
      // One missing part gives up the whole character, so a fold never prints half.
      return "?";
    }
  }
  return out;
}

bool charmapRuneEncodable(char32_t r, CodePage cp) {
  if (r <= 0x7F) return true;
  if (TableOf(cp).Byte(r) != 0) return true;
  // A real question mark is ASCII and has returned above, so "?" can only mean failure here.
  return foldToCharmap(r, cp) != "?";
}

bool runeEncodable(char32_t r, std::string_view charset) {
  if (AlwaysPrintable(r)) return true;
  if (charset == "ascii") return r >= 32 && r <= 126;
  if (auto cp = codePageOf(charset)) return charmapRuneEncodable(r, *cp);
  // An unknown charset name gets its text as UTF-8 from encodeText, so no character is ruled out.
  return true;
}

// Names match exactly. "ascii" has no page and answers nothing, so callers test for it themselves.
std::optional<CodePage> codePageOf(std::string_view charset) {
  if (charset == "cp858") return CodePage::kCP858;
  if (charset == "win1250") return CodePage::kWin1250;
  if (charset == "win1253") return CodePage::kWin1253;
  if (charset == "win1254") return CodePage::kWin1254;
  if (charset == "win1257") return CodePage::kWin1257;
  return std::nullopt;
}

std::string encodeCharmap(std::string_view text, CodePage cp) {
  // Composing first lets a letter typed with a separate accent print as the
  // page's precomposed letter. Most texts are composed already, and the quick
  // check says so without copying.
  std::string composed;
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(st);
  // The status is tested again after the quick check because that check can fail too. If ICU fails
  // at any point, the text is encoded as it came.
  if (U_SUCCESS(st) && !nfc->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), st) &&
      U_SUCCESS(st)) {
    icu::StringByteSink<std::string> sink(&composed);
    nfc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, st);
    // The view now points into composed, which therefore has to be declared outside this block.
    if (U_SUCCESS(st)) text = composed;
  }
  const Table& table = TableOf(cp);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // DecodeRune moves i forward; the loop has no other step.
    char32_t r = DecodeRune(text, i);
    if (r == kInvalidRune) {
      out += '?';
    } else if (r <= 0x7F) {
      out += static_cast<char>(r);
    } else if (unsigned char b = table.Byte(r)) {
      // The page's byte goes before any fold: an en dash is byte 0x96 on windows-1250 but "-" on
      // cp858, which lacks it.
      out += static_cast<char>(b);
    } else if (!zeroWidth(r)) {
      // A zero-width character the page lacks prints nothing; folding it could put a "?" on paper.
      out += foldToCharmap(r, cp);
    }
  }
  return out;
}

std::string encodeText(std::string_view text, std::string_view charset) {
  std::string clean = paperText(text);
  if (auto cp = codePageOf(charset)) return encodeCharmap(clean, *cp);
  if (charset != "ascii") return clean;
  std::optional<std::string> stripped = stripAccents(clean);
  // If stripping failed, the cleaned text is used and its accented letters end up as "?".
  std::string_view src = stripped ? *stripped : clean;
  std::string out;
  out.reserve(src.size());
  for (size_t i = 0; i < src.size();) {
    char32_t r = DecodeRune(src, i);
    if (r != kInvalidRune && zeroWidth(r)) continue;
    // Whatever is still outside 32 to 126 becomes a single "?", control characters included.
    out += (r >= 32 && r <= 126) ? static_cast<char>(r) : '?';
  }
  return out;
}

}  // namespace cv::print
