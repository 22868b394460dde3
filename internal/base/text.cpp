/*
 * Handles UTF-8 text, quoting, trimming, splitting and small parsers, plus the text form of
 * durations. DecodeRune is the base of the Unicode part: counting, validation, quoting and Unicode
 * trimming walk a text through it and share its rule that a malformed sequence yields -1 and moves
 * on by one byte. The functions that return string_view give views into the caller's bytes, which
 * must outlive them. The ASCII helpers work byte by byte and leave other bytes as they are.
 */
#include "internal/base/text.h"

#include <unicode/uchar.h>

#include <cstdio>

namespace cv {

// Decodes the character at s[i] and moves i past it. i must be below s.size(), as the first byte
// is read unchecked. i always advances, by one byte on malformed input, so loops over bad text
// still end.
char32_t DecodeRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t r = 0;
  char32_t min = 0;
  // The lead byte gives the length, the top bits of the value and the least value that needs this
  // length. For C3 A9, r starts as 3 and becomes 3 << 6 | 0x29 = 0xE9, "é".
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return static_cast<char32_t>(-1);
  }
  if (i + len > s.size()) {
    ++i;
    return static_cast<char32_t>(-1);
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return static_cast<char32_t>(-1);
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past Unicode's end and surrogates. C0 80, for one, decodes to
  // 0, below the 0x80 that two bytes must reach.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return static_cast<char32_t>(-1);
  }
  i += len;
  return r;
}

// The inverse of DecodeRune for a valid code point. Each branch takes the shortest form, which
// DecodeRune insists on.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// A malformed byte counts as one character.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s is longer than max here, so s[end] is in range. Cutting "hé" to 2 bytes finds the second
  // byte of "é" at index 2, steps back to 1 and returns "h".
  size_t end = max;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII, most of every text, is valid byte by byte.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (DecodeRune(s, i) == static_cast<char32_t>(-1)) return false;
  }
  return true;
}

namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  char buf[16];
  while (i < s.size()) {
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    if (r == static_cast<char32_t>(-1)) {
      // One byte is escaped; decoding resumes at the next, so valid text after a bad byte is kept.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
      out += buf;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      // Printable characters are copied as their original bytes, with no need to encode r again.
      out.append(s.substr(start, i - start));
    } else if (r < ' ' || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      out += buf;
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed.
std::string FracText(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros that the number lost: 1050 with prec 3 leaves 50, padded to "050"
    // and trimmed to "05", giving "1.05". frac is below 10^prec, so the pad length cannot go
    // negative.
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating keeps the most negative int64_t in range; the 1 is added back as
  // unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = FracText(u, 3) + "\u00b5s";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    // The remainder stays in nanoseconds to keep the fraction: 90.5 s splits into 1 minute and
    // "30.5s", giving "1m30.5s".
    uint64_t secs_ns = u % 60'000'000'000ULL;
    uint64_t mins_total = u / 60'000'000'000ULL;
    std::string secs = FracText(secs_ns, 9) + "s";
    if (mins_total == 0) {
      out = secs;
    } else {
      uint64_t hours = mins_total / 60, mins = mins_total % 60;
      // Once there are hours, zero minutes and seconds are still written: "1h0m0s".
      out = (hours ? std::to_string(hours) + "h" : std::string()) + std::to_string(mins) + "m" + secs;
    }
  }
  return neg ? "-" + out : out;
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // Leading.
  for (;;) {
    if (s.empty()) return s;
    size_t i = 0;
    char32_t r = DecodeRune(s, i);
    if (r == static_cast<char32_t>(-1) || !u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE)) break;
    s.remove_prefix(i);
  }
  // Trailing: step back over continuation bytes to the start of the last rune.
  for (;;) {
    if (s.empty()) return s;
    // Goes back at most three bytes, as a character has no more than four.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    size_t i = start;
    char32_t r = DecodeRune(s, i);
    // The character must also end exactly at the end of s. For a space followed by a stray 80
    // byte, the decode stops one byte short, so both stay.
    if (r == static_cast<char32_t>(-1) || i != s.size() ||
        !u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE)) {
      break;
    }
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Empty pieces are kept: "a,,b" gives three, and an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<int64_t> ParseDigits(std::string_view s) {
  // Eighteen digits always fit int64_t, so the loop needs no overflow check. Signs and spaces are
  // refused as non-digits.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// out is written only when the text is recognised, so a caller's default survives a false return.
bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace cv
