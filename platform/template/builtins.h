#pragma once
// The functions every template set has: and, or, not, len, index, slice,
// print, printf, println, eq, ne, lt, le, gt, ge, html, js, urlquery, call.
// A set's own function table may replace any of them. Internal.

#include <span>
#include <string_view>

#include "platform/template/value.h"

namespace cv::tmpl::internal {

enum class Builtin : uint8_t {
  kNone, kAnd, kOr, kNot, kLen, kIndex, kSlice, kPrint, kPrintf, kPrintln,
  kEq, kNe, kLt, kLe, kGt, kGe, kHTML, kJS, kURLQuery, kCall,
  kEvalArgs,  // the arguments as text, without escaping; has no name templates can use
};

Builtin FindBuiltin(std::string_view name);
inline bool IsBuiltin(std::string_view name) { return FindBuiltin(name) != Builtin::kNone; }

// Calls a built-in function other than "and" and "or", which the executor
// evaluates itself since they stop at the first deciding argument.
Result<Value> CallBuiltin(Builtin b, std::span<const Value> args);

}  // namespace cv::tmpl::internal
