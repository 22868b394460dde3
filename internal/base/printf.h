#pragma once
// The one printf-style formatter of the till, for formats that are data: the
// catalogues' and plug-ins' message texts and the template dialect's printf.
// Directives are "%[flags][width][.precision]verb" with the flags "-+# 0",
// argument indexes ("%[2]s") and, where the caller allows, widths and
// precisions taken from the arguments ("%*d"); widths and precisions stop at
// 1000. Every directive is checked against its argument, and a text that does
// not fit its arguments never reaches undefined behaviour: the caller chooses
// whether a misfit fails the whole text or is marked in it where it stands
// ("%!d(string=x)", "%!s(MISSING)", "%!(EXTRA int=2)"). The values stay the
// caller's: it formats each argument with the building blocks below. Pure;
// safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {

struct PrintfDirective {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  std::optional<int> width, precision;
  char32_t verb = 'v';
};

// The arguments as the formatter sees them.
class PrintfArgs {
 public:
  virtual ~PrintfArgs() = default;
  virtual size_t size() const = 0;
  // Appends argument i as the directive asks; false, with nothing appended,
  // when the verb does not suit the argument.
  virtual bool Append(std::string& out, size_t i, const PrintfDirective& d) const = 0;
  // Argument i as a width or precision ("*"): an integer, none otherwise.
  virtual std::optional<int64_t> Int(size_t) const { return std::nullopt; }
  // Argument i as a mark shows it: "int=2", "<nil>".
  virtual std::string Describe(size_t i) const = 0;
};

enum class PrintfMisfit {
  kFail,  // the text fails; "*" is refused
  kMark,  // the text marks the misfit and goes on; never fails
};

Result<std::string> Printf(std::string_view format, const PrintfArgs& args, PrintfMisfit misfit);

// The building blocks of PrintfArgs::Append. Each appends the value padded to
// the directive's width (which counts characters, not bytes) and answers
// whether the verb suits it.
//
// Integers: %d %v, %x %X %o %O %b (with "#" the 0x, 0X, 0 prefixes), %c (the
// character, U+FFFD past U+10FFFF), %q (the quoted character), %U ("U+0041");
// a precision is the least number of digits.
bool PrintfInteger(std::string& out, bool negative, uint64_t magnitude, const PrintfDirective& d);
// Floats: %v %g %G (shortest, or the precision's significant digits), %f %F,
// %e %E; "NaN", "+Inf" and "-Inf" for what is not finite.
bool PrintfFloat(std::string& out, double f, const PrintfDirective& d);
// Texts: %s %v (a precision counts characters), %q (quoted), %x %X (each byte
// as two digits).
bool PrintfText(std::string& out, std::string_view s, const PrintfDirective& d);
// Booleans: %t %v.
bool PrintfBool(std::string& out, bool b, const PrintfDirective& d);
// Appends body padded to the width: spaces before it, after it with "-", or
// zeros after its sign with "0" when numeric.
void PrintfPad(std::string& out, std::string_view body, const PrintfDirective& d, bool numeric = false);
// A float in its shortest form: 1.5, 1e+06, 2.5e-05, NaN, +Inf.
void AppendShortestFloat(std::string& out, double f);

}  // namespace cv
