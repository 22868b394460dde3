/*
 * Builds and reads the dynamic values that templates work on. A Value is a kind tag over a few
 * machine words: the factories set the tag together with the matching words, and the readers cast
 * those words back on the strength of the tag alone, so callers must check the kind first.
 * Containers and records are reached through a type-erased pointer plus a table of operations,
 * with an owner pointer keeping the storage alive. The rest supplies interned names, type names
 * and the errors for bad function arguments.
 */
#include "platform/template/value.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

namespace cv::tmpl {

const std::string* InternName(std::string_view name) {
  struct viewHash {
    using is_transparent = void;
    // Lets find take a string_view without building a string; the standard guarantees that equal
    // text hashes alike in both types.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static std::mutex mu;
  // Never destroyed: records and parsed templates hold its names to the end.
  static auto* names = new std::unordered_set<std::string, viewHash, std::equal_to<>>();
  std::lock_guard lock(mu);
  auto it = names->find(name);
  if (it == names->end()) it = names->emplace(name).first;
  // Elements of an unordered_set keep their address through a rehash, so the pointer stays good as
  // more names arrive.
  return &*it;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.w_.b = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.w_.i = i;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.w_.f = f;
  return v;
}

Value Value::Time(cv::Time t) {
  Value v;
  v.kind_ = Kind::kTime;
  v.w_.i = t.time_since_epoch().count();
  return v;
}

// Long text moves into a shared block, short text is copied into the Value. With 8-byte words
// kSmall is 24, so 23 bytes fit in place and 24 are shared. Text uses the same limit, so the two
// hand over to each other at most once.
Value Value::String(std::string s, Content content) {
  if (s.size() < kSmall) return Text(s, content);
  auto shared = std::make_shared<const std::string>(std::move(s));
  // Taken before shared is moved away; moving the pointer leaves the string and its bytes where
  // they are.
  std::string_view view = *shared;
  return Borrowed(view, std::move(shared), content);
}

Value Value::Text(std::string_view s, Content content) {
  if (s.size() >= kSmall) return String(std::string(s), content);
  Value v;
  v.kind_ = Kind::kString;
  v.content_ = content;
  // Length plus one, so that an empty string stores 1 and stays distinct from 0, which tells
  // string_value to read the pointer and length instead.
  v.small_size_ = static_cast<uint8_t>(s.size() + 1);
  s.copy(v.small_, s.size());
  return v;
}

// Even a short text is left where it is: small_size_ stays 0, so string_value goes through the
// pointer.
Value Value::Borrowed(std::string_view s, Owner owner, Content content) {
  Value v;
  v.kind_ = Kind::kString;
  v.content_ = content;
  v.w_.n = s.size();
  v.w_.p = s.data();
  v.owner_ = std::move(owner);
  return v;
}

// The kind decides what ops is cast back to: ListOps for a list, MapOps for a map, RecordType for
// a record. A mismatched pair would be read as the wrong type.
Value Value::View(Kind kind, const void* p, const void* ops, Owner owner) {
  Value v;
  v.kind_ = kind;
  v.w_.p = p;
  v.w_.ops = ops;
  v.owner_ = std::move(owner);
  return v;
}

Value Value::ListView(const void* list, const ListOps* ops, Owner owner) {
  return View(Kind::kList, list, ops, std::move(owner));
}

Value Value::MapView(const void* map, const MapOps* ops, Owner owner) {
  return View(Kind::kMap, map, ops, std::move(owner));
}

Value Value::RecordView(const void* object, const RecordType* type, Owner owner) {
  return View(Kind::kRecord, object, type, std::move(owner));
}

// f must not be null, since func() dereferences the stored pointer. A function needs no operations
// table, hence the null ops.
Value Value::FromFunc(std::shared_ptr<const Func> f) {
  const Func* raw = f.get();
  return View(Kind::kFunc, raw, nullptr, std::move(f));
}

// Skips the argument checks that the templated constructor adds, so fn must check count and kinds
// itself. Each call makes a new shared block, and SameAs tells functions apart by that block.
Func Func::FromNative(Native fn) {
  Func f;
  f.fn_ = std::make_shared<const Native>(std::move(fn));
  return f;
}

Value Value::at(size_t i) const { return static_cast<const ListOps*>(w_.ops)->at(w_.p, i, owner_); }
// Passing an empty owner spares the reference count on each element. An element that is itself a
// Value still brings its own owner.
Value Value::at_borrowed(size_t i) const {
  static const Owner kNone;
  return static_cast<const ListOps*>(w_.ops)->at(w_.p, i, kNone);
}

bool Value::Find(std::string_view key, Value* out) const {
  return static_cast<const MapOps*>(w_.ops)->find(w_.p, key, owner_, out);
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return w_.b;
    case Kind::kInt:
      return w_.i != 0;
    case Kind::kFloat:
      // NaN compares unequal to zero and is therefore true; negative zero is false.
      return w_.f != 0;
    case Kind::kString:
      return !string_value().empty();
    case Kind::kList:
      return list_size() != 0;
    case Kind::kMap:
      return map_size() != 0;
    // There is no empty state for these two: even a time whose count is zero is true.
    case Kind::kTime:
    case Kind::kRecord:
      return true;
    case Kind::kFunc:
      return static_cast<bool>(func());
  }
  return false;
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      switch (content_) {
        case Content::kPlain:
          return "string";
        case Content::kHTML:
          return "HTML";
        case Content::kHTMLAttr:
          return "HTMLAttr";
        case Content::kURL:
          return "URL";
        case Content::kJS:
          return "JS";
        case Content::kJSStr:
          return "JSStr";
        case Content::kCSS:
          return "CSS";
        case Content::kSrcset:
          return "Srcset";
      }
      return "string";
    case Kind::kTime:
      return "time";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kRecord:
      return record_type().name();
    case Kind::kFunc:
      return "func";
  }
  return "?";
}

std::string ShortTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  // The demangler allocates its result with malloc, so it is freed here, after the copy into name;
  // freeing null does nothing.
  std::free(demangled);
  // Template arguments would make the short name misleading; keep the whole name then.
  if (name.find('<') == std::string::npos) {
    // "ns::Button" becomes "Button". For "ns::Box<ns::Item>" the last "::" lies inside the
    // arguments and the cut would leave "Item>", which is why such names skip this step.
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  }
  return name;
}

namespace detail {

Error WrongType(std::string_view want, const Value& got) {
  if (got.is_null()) return Errorf("invalid value; expected {}", want);
  return Errorf("wrong type for value; expected {}; got {}", want, got.TypeName());
}

// Expects an integer value, as int_value is read unchecked. Passing 300 to a uint8_t parameter
// gives "value 300 out of range for int".
Error OutOfRange(std::string_view want, const Value& got) {
  return Errorf("value {} out of range for {}", got.int_value(), want);
}

// For a variadic function want counts only the fixed parameters: one string and a span, called
// with nothing, reads "want at least 1 got 0".
Error WrongArgCount(size_t want, bool variadic, size_t got) {
  if (variadic) return Errorf("wrong number of args: want at least {} got {}", want, got);
  return Errorf("wrong number of args: want {} got {}", want, got);
}

}  // namespace detail

}  // namespace cv::tmpl
