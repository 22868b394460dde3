#pragma once
// Printer character sets: which characters a slip can carry on a printer set
// to a given character set ("ascii", "cp858", "win1250", "win1253", "win1254",
// "win1257"; any other name, "utf8" among them, carries every character), and
// the bytes a text prints as. The code page tables are built once, on first
// use; every function is pure and safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace cv::print {

// One of the single-byte code pages a printer may be switched to.
enum class CodePage { kCP858, kWin1250, kWin1253, kWin1254, kWin1257 };

// The code page a character set name stands for; nothing for "ascii", "utf8"
// and every other name.
std::optional<CodePage> codePageOf(std::string_view charset);

// The printer bytes of text in the character set, after paperText: "ascii"
// strips accents and prints "?" for the rest, the code pages go through
// encodeCharmap, any other name keeps the cleaned UTF-8 as it is.
std::string encodeText(std::string_view text, std::string_view charset);

// text in the code page: composed first, zero-width characters dropped, ASCII
// and the page's own characters as their bytes, anything else through
// foldToCharmap. An invalid UTF-8 byte prints "?".
std::string encodeCharmap(std::string_view text, CodePage cp);

// Whether a slip for a printer with this character set can carry r. Control
// characters, line and paragraph separators, the bidirectional embedding and
// override marks and the zero-width (non-)joiner always count, since the
// printer path drops them.
bool runeEncodable(char32_t r, std::string_view charset);

// Whether r prints in the code page: ASCII, a character of the page, or one
// that folds to characters of the page.
bool charmapRuneEncodable(char32_t r, CodePage cp);

// The bytes r prints as when the code page lacks it: the fixed text of the fold
// table (dashes to "-", curly quotes to straight ones, "…" to "..."), else the
// character stripped of its accents and compatibility forms when every
// character of that is in the page, else "?".
std::string foldToCharmap(char32_t r, CodePage cp);

}  // namespace cv::print
