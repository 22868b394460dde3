#pragma once
// Message patterns with named arguments, a small subset of the ICU message
// syntax: simple arguments, {n, number} and {n, number, integer}, plural choice
// with exact branches (=0) and an offset, select choice, "#" inside plural
// branches and apostrophe quoting. Plural categories come from the CLDR
// cardinal rules of the locale. Patterns are parsed on every call; a parsed
// Message is immutable and may be shared between threads.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/msgfmt/value.h"

namespace cv::msgfmt {

struct Options {
  // Turns a plain number text into the text to print (grouping, native
  // digits); when empty the plain text is printed.
  std::function<std::string(std::string_view)> Number;
};

enum class partKind { kLiteral = 0, kHash = 1, kSimple = 2, kNumber = 3, kPlural = 4, kSelect = 5 };

struct part;

struct Message {
  std::vector<part> parts;

  // Fails on a missing or unsuitable argument; never returns partial text.
  Result<std::string> Format(std::string_view locale, const Args& args, const Options& opts = {}) const;
};

struct exactBranch {
  double value = 0;
  Message msg;
};

struct part {
  std::string text;
  partKind kind = partKind::kLiteral;
  std::string arg;
  std::string style;
  double offset = 0;
  std::vector<exactBranch> exact;
  std::map<std::string, Message, std::less<>> branches;
};

// Errors read "msgfmt: at offset N: detail" with the byte offset at which the
// parser stands, or "msgfmt: "name" has no other branch".
Result<Message> Parse(std::string_view pattern);

// Parse, then format.
Result<std::string> Format(std::string_view locale, std::string_view pattern, const Args& args,
                           const Options& opts = {});

}  // namespace cv::msgfmt
