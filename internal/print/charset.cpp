#include "internal/print/charset.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <array>
#include <unordered_map>

namespace cv::print {

namespace {

// Characters the code pages lack that print as fixed ASCII text.
struct Fold {
  char32_t r;
  const char* text;
};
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
// map to a byte and back unchanged.
class Table {
 public:
  explicit Table(const char* icu_name) {
    UErrorCode st = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(icu_name, &st);
    if (U_FAILURE(st)) return;
    for (int b = 0x80; b <= 0xFF; ++b) {
      char in = static_cast<char>(b);
      UChar u[4];
      st = U_ZERO_ERROR;
      ucnv_reset(cnv);
      int32_t n = ucnv_toUChars(cnv, u, 4, &in, 1, &st);
      if (U_FAILURE(st) || n != 1 || u[0] == 0xFFFD || u[0] == 0x1A || U16_IS_SURROGATE(u[0])) continue;
      char back[4];
      st = U_ZERO_ERROR;
      ucnv_reset(cnv);
      int32_t m = ucnv_fromUChars(cnv, back, 4, u, 1, &st);
      if (U_FAILURE(st) || m != 1 || static_cast<unsigned char>(back[0]) != b) continue;
      bytes_[u[0]] = static_cast<char>(b);
    }
    ucnv_close(cnv);
  }

  // The byte of r, or nothing when the page lacks it (ASCII included).
  const char* Byte(char32_t r) const {
    auto it = bytes_.find(r);
    return it == bytes_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<char32_t, char> bytes_;
};

const Table& TableOf(CodePage cp) {
  static const auto* tables = new std::array<Table, 5>{Table("ibm-858"), Table("windows-1250"),
                                                       Table("windows-1253"), Table("windows-1254"),
                                                       Table("windows-1257")};
  return (*tables)[static_cast<int>(cp)];
}

bool CodePageByName(std::string_view name, CodePage& cp) {
  if (name == "cp858") {
    cp = CodePage::kCP858;
  } else if (name == "win1250") {
    cp = CodePage::kWin1250;
  } else if (name == "win1253") {
    cp = CodePage::kWin1253;
  } else if (name == "win1254") {
    cp = CodePage::kWin1254;
  } else if (name == "win1257") {
    cp = CodePage::kWin1257;
  } else {
    return false;
  }
  return true;
}

bool AlwaysPrintable(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x200C || r == 0x200D || (r >= 0x2028 && r <= 0x202E);
}

}  // namespace

std::string foldToCharmap(char32_t r, CodePage cp) {
  if (const char* text = FoldText(r)) return text;
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(st);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(st);
  if (U_FAILURE(st)) return "?";
  icu::UnicodeString decomposed = nfkd->normalize(icu::UnicodeString(static_cast<UChar32>(r)), st);
  if (U_FAILURE(st)) return "?";
  icu::UnicodeString stripped;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    i += U16_LENGTH(c);
  }
  icu::UnicodeString composed = nfc->normalize(stripped, st);
  if (U_FAILURE(st) || composed.isEmpty() || composed == icu::UnicodeString(static_cast<UChar32>(r))) return "?";
  const Table& table = TableOf(cp);
  std::string out;
  for (int32_t i = 0; i < composed.length();) {
    UChar32 c = composed.char32At(i);
    i += U16_LENGTH(c);
    if (c <= 0x7F) {
      out += static_cast<char>(c);
    } else if (const char* b = table.Byte(static_cast<char32_t>(c))) {
      out += *b;
    } else {
      return "?";
    }
  }
  return out;
}

bool charmapRuneEncodable(char32_t r, CodePage cp) {
  if (r <= 0x7F) return true;
  if (TableOf(cp).Byte(r)) return true;
  return foldToCharmap(r, cp) != "?";
}

bool runeEncodable(char32_t r, std::string_view charset) {
  if (AlwaysPrintable(r)) return true;
  if (charset == "ascii") return r >= 32 && r <= 126;
  CodePage cp;
  if (CodePageByName(charset, cp)) return charmapRuneEncodable(r, cp);
  return true;
}

}  // namespace cv::print
