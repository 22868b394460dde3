/*
 * Looks up the template functions by name and runs them on already evaluated arguments.
 * FindBuiltin turns a name into an enum value, and CallBuiltin checks the argument count where a
 * function limits it and hands over to a helper. Comparisons all go through Compare, and index and
 * slice share IndexArg for their bounds. Wrong types, counts and ranges come back as error results
 * for the caller to pass on.
 */
#include "platform/template/builtins.h"

#include <fmt/format.h>

#include "platform/template/escapers.h"
#include "platform/template/format.h"

namespace cv::tmpl::internal {
namespace {

// Compare and IndexArg have other result types, so they build their errors directly.
Result<Value> Fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }

Result<Value> ArgCount(std::string_view name, size_t want, size_t got, bool at_least = false) {
  return Fail(fmt::format("wrong number of args for {}: want {}{} got {}", name, at_least ? "at least " : "", want, got));
}

bool IsBasic(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kString:
    case Kind::kTime:
      return true;
    default:
      return false;
  }
}

// -1, 0 or 1; or an error for values that do not compare.
Result<int> Compare(const Value& a, const Value& b, bool ordered) {
  // For eq and ne, null equals only null, and null against anything else is unequal rather than an
  // error. The ordered tests skip this line and get an error from the loop below.
  if (!ordered && (a.is_null() || b.is_null())) return a.is_null() && b.is_null() ? 0 : 1;
  for (const Value* v : {&a, &b}) {
    if (v->is_null() || (!ordered && !IsBasic(*v))) {
      if (v->is_null()) return std::unexpected(Error("invalid type for comparison"));
      return std::unexpected(Errorf("non-comparable type {}", v->TypeName()));
    }
    // Booleans can be equal but have no order.
    if (ordered && (!IsBasic(*v) || v->kind() == Kind::kBool)) {
      return std::unexpected(Error("invalid type for comparison"));
    }
  }
  // Kinds are not converted: the integer 1 against the float 1.0 is an error, not equality.
  if (a.kind() != b.kind()) return std::unexpected(Error("incompatible types for comparison"));
  auto cmp = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
  switch (a.kind()) {
    case Kind::kBool:
      return a.bool_value() == b.bool_value() ? 0 : 1;
    case Kind::kInt:
      return cmp(a.int_value(), b.int_value());
    case Kind::kFloat:
      // Neither side of a NaN comparison is less, so cmp would answer 0; returning 1 keeps eq
      // false even for a NaN against itself.
      if (a.float_value() != a.float_value() || b.float_value() != b.float_value()) return 1;  // NaN
      return cmp(a.float_value(), b.float_value());
    case Kind::kString:
      return cmp(a.string_value(), b.string_value());
    case Kind::kTime:
      return cmp(a.time_value(), b.time_value());
    default:
      return std::unexpected(Error("invalid type for comparison"));
  }
}

// True when the first argument equals any of the others. It stops at the first match, so eq 1 1
// "x" is true, while eq 1 "x" 1 fails on the string before it reaches the match.
Result<Value> Eq(std::span<const Value> args) {
  if (args.size() < 2) return Fail("missing argument for comparison");
  for (size_t i = 1; i < args.size(); ++i) {
    auto c = Compare(args[0], args[i], false);
    if (!c) return std::unexpected(c.error());
    if (*c == 0) return Value::Bool(true);
  }
  return Value::Bool(false);
}

// Compare gives -1, 0 or 1, and test maps that to the answer: for "le" of 2 and 3 it gets -1, and
// -1 <= 0 is true.
Result<Value> Ordered(std::string_view name, std::span<const Value> args, bool (*test)(int)) {
  if (args.size() != 2) return ArgCount(name, 2, args.size());
  auto c = Compare(args[0], args[1], true);
  if (!c) return std::unexpected(c.error());
  return Value::Bool(test(*c));
}

// Accepts an index equal to cap, since a slice may end there. Index has to refuse that value
// itself.
Result<int64_t> IndexArg(const Value& v, size_t cap) {
  if (v.kind() != Kind::kInt) {
    if (v.is_null()) return std::unexpected(Error("cannot index slice/array with nil"));
    return std::unexpected(Errorf("cannot index slice/array with type {}", v.TypeName()));
  }
  int64_t i = v.int_value();
  if (i < 0 || static_cast<uint64_t>(i) > cap) return std::unexpected(Errorf("index out of range: {}", i));
  return i;
}

// Each further argument indexes the result of the one before: for a map whose "a" holds the list
// [7, 8], the arguments "a" and 1 first select the list and then 8. With no index the item itself
// is returned.
Result<Value> Index(std::span<const Value> args) {
  if (args.empty()) return ArgCount("index", 1, 0, true);
  Value item = args[0];
  if (item.is_null()) return Fail("index of untyped nil");
  for (const Value& idx : args.subspan(1)) {
    switch (item.kind()) {
      case Kind::kList:
      case Kind::kString: {
        size_t len = item.kind() == Kind::kList ? item.list_size() : item.string_value().size();
        auto i = IndexArg(idx, len);
        if (!i) return std::unexpected(i.error());
        if (static_cast<size_t>(*i) == len) return Fail(fmt::format("index out of range: {}", *i));
        // A string is indexed by byte and gives a number, so index "abc" 0 is 97. The unsigned
        // cast keeps bytes from 0x80 up positive.
        item = item.kind() == Kind::kList ? item.at(static_cast<size_t>(*i))
                                          : Value::Int(static_cast<unsigned char>(item.string_value()[*i]));
        break;
      }
      case Kind::kMap: {
        if (idx.kind() != Kind::kString) {
          if (idx.is_null()) return Fail("value is nil; should be string");
          return Fail(fmt::format("value has type {}; should be string", idx.TypeName()));
        }
        Value found;
        // A missing key gives null, not an error. Only a further index into that null fails, in
        // the kNull case.
        item = item.Find(idx.string_value(), &found) ? std::move(found) : Value();
        break;
      }
      case Kind::kNull:
        return Fail("index of nil pointer");
      default:
        return Fail(fmt::format("can't index item of type {}", item.TypeName()));
    }
  }
  return item;
}

Result<Value> Slice(std::span<const Value> args) {
  if (args.empty()) return ArgCount("slice", 1, 0, true);
  const Value& item = args[0];
  if (item.is_null()) return Fail("slice of untyped nil");
  if (item.kind() != Kind::kString && item.kind() != Kind::kList) {
    return Fail(fmt::format("can't slice item of type {}", item.TypeName()));
  }
  size_t len = item.kind() == Kind::kList ? item.list_size() : item.string_value().size();
  if (args.size() > 4) return Fail(fmt::format("too many slice indexes: {}", args.size() - 1));
  if (item.kind() == Kind::kString && args.size() == 4) return Fail("cannot 3-index slice a string");
  // Defaults for the start, the end and the third index, overwritten by those given. For "hello"
  // with 1 and 3 this becomes 1, 3, 5, and the result is the 2 bytes "el".
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (size_t k = 1; k < args.size(); ++k) {
    auto i = IndexArg(args[k], len);
    if (!i) return std::unexpected(i.error());
    idx[k - 1] = *i;
  }
  if (idx[0] > idx[1]) return Fail(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
  // The third index is only checked; it has no influence on the resulting list.
  if (args.size() == 4 && idx[1] > idx[2]) return Fail(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
  if (item.kind() == Kind::kString) {
    // The part carries the content() of the string it was cut from.
    return Value::String(std::string(item.string_value().substr(idx[0], idx[1] - idx[0])), item.content());
  }
  List out;
  out.reserve(static_cast<size_t>(idx[1] - idx[0]));
  for (int64_t i = idx[0]; i < idx[1]; ++i) out.push_back(item.at(static_cast<size_t>(i)));
  return Value(std::move(out));
}

Result<Value> Len(std::span<const Value> args) {
  if (args.size() != 1) return ArgCount("len", 1, args.size());
  const Value& v = args[0];
  switch (v.kind()) {
    case Kind::kString:
      // Counts bytes, not characters: "é" in UTF-8 has length 2.
      return Value::Int(static_cast<int64_t>(v.string_value().size()));
    case Kind::kList:
      return Value::Int(static_cast<int64_t>(v.list_size()));
    case Kind::kMap:
      return Value::Int(static_cast<int64_t>(v.map_size()));
    case Kind::kNull:
      return Fail("len of nil pointer");
    default:
      return Fail(fmt::format("len of type {}", v.TypeName()));
  }
}

// The text that html, js and urlquery escape: one string as it is, else the
// arguments printed together.
std::string EscaperInput(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == Kind::kString) return std::string(args[0].string_value());
  return Sprint(args);
}

}  // namespace

// Gives kNone for an unknown name, which IsBuiltin relies on. kEvalArgs is left out of the table
// so that no template can name it. A new function needs an entry here as well as a case in
// CallBuiltin.
Builtin FindBuiltin(std::string_view name) {
  static constexpr std::pair<std::string_view, Builtin> kAll[] = {
      {"and", Builtin::kAnd},     {"or", Builtin::kOr},         {"not", Builtin::kNot},
      {"len", Builtin::kLen},     {"index", Builtin::kIndex},   {"slice", Builtin::kSlice},
      {"print", Builtin::kPrint}, {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
      {"eq", Builtin::kEq},       {"ne", Builtin::kNe},         {"lt", Builtin::kLt},
      {"le", Builtin::kLe},       {"gt", Builtin::kGt},         {"ge", Builtin::kGe},
      {"html", Builtin::kHTML},   {"js", Builtin::kJS},         {"urlquery", Builtin::kURLQuery},
      {"call", Builtin::kCall},
  };
  for (auto [n, b] : kAll) {
    if (n == name) return b;
  }
  return Builtin::kNone;
}

Result<Value> CallBuiltin(Builtin b, std::span<const Value> args) {
  switch (b) {
    case Builtin::kNot:
      if (args.size() != 1) return ArgCount("not", 1, args.size());
      return Value::Bool(!args[0].Truth());
    case Builtin::kLen:
      return Len(args);
    case Builtin::kIndex:
      return Index(args);
    case Builtin::kSlice:
      return Slice(args);
    case Builtin::kPrint:
      return Value::String(Sprint(args));
    case Builtin::kPrintln:
      return Value::String(Sprintln(args));
    case Builtin::kPrintf:
      if (args.empty()) return ArgCount("printf", 1, 0, true);
      // The format has to be a string; the remaining arguments are what it formats.
      if (args[0].kind() != Kind::kString) return std::unexpected(detail::WrongType("string", args[0]));
      return Value::String(Sprintf(args[0].string_value(), args.subspan(1)));
    case Builtin::kEq:
      return Eq(args);
    case Builtin::kNe: {
      // Eq takes any number of values from two up, so ne has to limit the count itself before it
      // negates the answer.
      if (args.size() != 2) return ArgCount("ne", 2, args.size());
      auto eq = Eq(args);
      if (!eq) return eq;
      return Value::Bool(!eq->bool_value());
    }
    case Builtin::kLt:
      return Ordered("lt", args, [](int c) { return c < 0; });
    case Builtin::kLe:
      return Ordered("le", args, [](int c) { return c <= 0; });
    case Builtin::kGt:
      return Ordered("gt", args, [](int c) { return c > 0; });
    case Builtin::kGe:
      return Ordered("ge", args, [](int c) { return c >= 0; });
    case Builtin::kHTML: {
      // The three escapers append to a string the caller owns, and all take their text from
      // EscaperInput, so several arguments are printed together before they are escaped.
      std::string out;
      HTMLEscapeText(EscaperInput(args), out);
      return Value::String(std::move(out));
    }
    case Builtin::kJS: {
      std::string out;
      JSEscapeText(EscaperInput(args), out);
      return Value::String(std::move(out));
    }
    case Builtin::kURLQuery: {
      std::string out;
      URLQueryEscapeText(EscaperInput(args), out);
      return Value::String(std::move(out));
    }
    case Builtin::kEvalArgs:
      return Value::String(EscaperInput(args));
    case Builtin::kCall: {
      if (args.empty()) return ArgCount("call", 1, 0, true);
      if (args[0].is_null()) return Fail("call of nil");
      if (args[0].kind() != Kind::kFunc) return Fail(fmt::format("non-function of type {}", args[0].TypeName()));
      // The function sees the arguments after itself as a view into args, so they must outlive the
      // call.
      return args[0].func()(args.subspan(1));
    }
    case Builtin::kAnd:
    case Builtin::kOr:
    case Builtin::kNone:
      break;
  }
  // Reached for "and", "or" and kNone, which the caller must not pass here.
  return Fail("internal: not a callable built-in");
}

}  // namespace cv::tmpl::internal
