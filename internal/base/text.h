#pragma once
// Small text helpers shared by every package.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// Double-quoted with Go's escaping rules for %q: backslash and double quote
// escaped, \a \b \f \n \r \t \v, other non-printable characters as \xNN, \uNNNN
// or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// A duration as Go prints it: "1.5s", "10s", "2m30s", "1h0m0s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// ASCII white space trimmed from both ends.
std::string_view TrimSpace(std::string_view s);
// The same, as an owned copy.
inline std::string TrimmedCopy(std::string_view s) { return std::string(TrimSpace(s)); }
// Unicode White_Space trimmed from both ends (text assumed UTF-8; invalid bytes stop the trim).
std::string_view TrimUnicodeSpace(std::string_view s);

std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string_view> Split(std::string_view s, char sep);
bool ValidUTF8(std::string_view s);

// s cut to at most max bytes, never inside a UTF-8 character.
std::string_view CutUTF8(std::string_view s, size_t max);

// What DecodeRune returns for an invalid sequence.
inline constexpr char32_t kInvalidRune = static_cast<char32_t>(-1);
// Decodes one UTF-8 code point at s[i]; returns it and advances i, or returns
// kInvalidRune for an invalid sequence (advancing i by one byte).
char32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, char32_t r);
// The number of code points in s as DecodeRune steps through it: every invalid
// byte counts as one, as a printed replacement character would.
size_t RuneCount(std::string_view s);

// An ASCII decimal digit.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What follows the last slash or backslash of a file path: the whole path
// when it has neither, "" when it ends in one.
std::string_view BaseName(std::string_view path);

// A whole number from 0 written in the digits 0-9 alone (no sign, no space),
// at most 18 of them so it always fits; nothing for anything else.
std::optional<int64_t> ParseDigits(std::string_view s);

// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
// Anything else is not a boolean.
bool ParseBool(std::string_view s, bool& out);
// Whether s is one of ParseBool's true spellings.
inline bool IsTrueForm(std::string_view s) {
  bool b = false;
  return ParseBool(s, b) && b;
}

}  // namespace cv
