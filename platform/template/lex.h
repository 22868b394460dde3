#pragma once
// Splits a template's text into text runs and the tokens of its actions.
// Internal to the package.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv::tmpl::internal {

enum class Tok : uint8_t {
  kText,
  kLeftDelim,   // {{
  kRightDelim,  // }}
  kSpace,
  kIdent,       // a function name
  kKeyword,     // define, template, block, if, else, end, range, with, break, continue
  kField,       // .Name
  kVariable,    // $ or $name
  kString,      // "..." (text keeps the quotes)
  kRawString,   // `...`
  kChar,        // 'c'
  kNumber,
  kBool,
  kNil,
  kDot,
  kPipe,        // |
  kLeftParen,
  kRightParen,
  kDeclare,     // :=
  kAssign,      // =
  kComma,
  kEOF,
  kError,
};

struct Token {
  Tok type;
  uint32_t pos;
  std::string_view text;
};

// Tokens of the whole text, ending with kEOF or with one kError (its message in
// *error). Comments are dropped; trim markers ({{- and -}}) are applied to the
// neighbouring text.
std::vector<Token> Lex(std::string_view text, std::string* error);

}  // namespace cv::tmpl::internal
