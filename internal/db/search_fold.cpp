/*
 * Turns text into a search key: trimmed, then lowered in place if it is ASCII, or else brought to
 * NFC as UTF-16 and folded one code point at a time. SearchFold and the SQL function both go
 * through SearchFoldInto, so stored and typed text get the same key.
 */
#include "internal/db/search_fold.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <vector>

#include "internal/base/text.h"
#include "internal/db/db.h"

namespace cv::db {

namespace {

constexpr char32_t kCombiningDotAbove = 0x0307;

bool allASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The text as UTF-16, invalid bytes as U+FFFD, in NFC.
std::u16string toNFC(std::string_view s) {
  std::u16string u;
  u.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // DecodeRune moves i forward; the loop has no step of its own.
    char32_t r = DecodeRune(s, i);
    if (r == static_cast<char32_t>(-1)) r = 0xFFFD;
    // Past U+FFFF a code point takes two units: U+1F600 becomes D83D DE00.
    if (r >= 0x10000) {
      u.push_back(static_cast<char16_t>(U16_LEAD(r)));
      u.push_back(static_cast<char16_t>(U16_TRAIL(r)));
    } else {
      u.push_back(static_cast<char16_t>(r));
    }
  }
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  // On an ICU failure the text goes on unnormalized rather than being lost.
  if (U_FAILURE(err)) return u;
  const UChar* src = reinterpret_cast<const UChar*>(u.data());
  int32_t n = static_cast<int32_t>(u.size());
  if (unorm2_isNormalized(nfc, src, n, &err) || U_FAILURE(err)) return u;
  err = U_ZERO_ERROR;
  std::u16string out(u.size() + 16, u'\0');
  int32_t len = unorm2_normalize(nfc, src, n, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &err);
  // On overflow len is the size needed, so the second pass fits exactly.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(len), u'\0');
    len = unorm2_normalize(nfc, src, n, reinterpret_cast<UChar*>(out.data()), len, &err);
  }
  if (U_FAILURE(err)) return u;
  out.resize(static_cast<size_t>(len));
  return out;
}

void foldSQL(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  int type = sqlite3_value_type(v);
  // Handed back as they are, so 42 stays an integer.
  if (type == SQLITE_NULL || type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
    sqlite3_result_value(ctx, v);
    return;
  }
  const char* p = type == SQLITE_BLOB ? static_cast<const char*>(sqlite3_value_blob(v))
                                      : reinterpret_cast<const char*>(sqlite3_value_text(v));
  std::string_view text(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
  // Keeps its capacity from row to row; it must be cleared because SearchFoldInto appends.
  thread_local std::string buf;
  buf.clear();
  SearchFoldInto(text, buf);
  // Most names are already in their search form: hand SQLite its own value back.
  if (type == SQLITE_TEXT && buf == text) {
    sqlite3_result_value(ctx, v);
    return;
  }
  // SQLite must copy, since the next call reuses buf.
  sqlite3_result_text64(ctx, buf.data(), buf.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

void SearchFoldInto(std::string_view text, std::string& out) {
  std::string_view s = TrimUnicodeSpace(text);
  if (allASCII(s)) {
    // The common case of every scanned row: no normalisation, no code-point walk.
    size_t start = out.size();
    out.append(s);
    for (size_t i = start; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
    }
    return;
  }
  std::u16string u = toNFC(s);
  char32_t last = 0;
  for (size_t i = 0; i < u.size();) {
    UChar32 c;
    U16_NEXT(u.data(), i, u.size(), c);
    // Handled apart because u_toupper and u_tolower map one code point to one, never to two.
    if (c == 0x00DF || c == 0x1E9E) {
      out += "ss";
      last = U's';
      continue;
    }
    // NFC has no single code point for i with a dot above, so the dot is dropped here. Setting
    // last to the dot keeps a second one.
    if (c == kCombiningDotAbove && last == U'i') {
      last = kCombiningDotAbove;
      continue;
    }
    char32_t folded = static_cast<char32_t>(u_tolower(u_toupper(c)));
    AppendRune(out, folded);
    last = folded;
  }
}

std::string SearchFold(std::string_view text) {
  std::string out;
  SearchFoldInto(text, out);
  return out;
}

void RegisterSearchFold() {
  RegisterFunction(SQLFunction{.name = "cv_search_fold", .args = 1, .deterministic = true, .fn = foldSQL});
}

}  // namespace cv::db
