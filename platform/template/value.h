#pragma once
// The dynamic values that templates read: the page data a handler passes and
// what template functions take and return.
//
// A Value is small and cheap to copy: scalars live inline, everything else is
// shared and immutable. Lists, tables and records built from C++ containers
// and structs are wrapped as they are, so a handler's std::vector<Button> is
// moved into one shared block and its elements are read in place, never
// converted one by one. A Value is safe to read from many threads at once.
//
// A struct becomes a record by declaring, beside it, which fields templates see:
//
//   struct Button { std::string name; int64_t price; };
//   inline void TemplateFields(cv::tmpl::Fields<Button>& f) {
//     f("Name", &Button::name)("Price", &Button::price);
//     f.Method("Half", [](const Button& b) { return b.price / 2; });
//   }
//
// after which Value(button), Value(std::vector<Button>{...}) and members of
// that type inside other records all work, and {{.Name}} reads the field.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::tmpl {

class Value;
class Func;
class RecordType;

// Conversions from C++ values, specialised below for every supported type.
template <class T, class = void>
struct Converter;

template <class T>
concept Convertible = requires { Converter<std::remove_cvref_t<T>>::kSupported; };

enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kString, kTime, kList, kMap, kRecord, kFunc };

// What a string is known to be safe as. Plain text is escaped wherever it
// lands; a typed string passes unescaped only into the context it names.
enum class Content : uint8_t { kPlain, kHTML, kHTMLAttr, kURL, kJS, kJSStr, kCSS, kSrcset };

// Typed safe strings, for template functions that compose markup themselves.
// Whoever builds one vouches that it is safe where its type says.
struct HTML {      // a fragment of HTML markup
  std::string text;
};
struct HTMLAttr {  // one or more whole attributes: name="value" ...
  std::string text;
};
struct URL {       // a URL whose scheme is trusted (data:, tel:, ...)
  std::string text;
};
struct JS {        // a JavaScript expression, such as JSON
  std::string text;
};
struct JSStr {     // the inside of a JavaScript string literal, already escaped
  std::string text;
};
struct CSS {       // a CSS declaration, rule or value
  std::string text;
};
struct Srcset {    // a whole srcset attribute value
  std::string text;
};

// Keeps borrowed bytes and elements alive.
using Owner = std::shared_ptr<const void>;

// How a list view reads its container.
struct ListOps {
  size_t (*size)(const void* list);
  Value (*at)(const void* list, size_t i, const Owner& owner);
};

// How a table view reads its container. Entries are visited in ascending
// byte order of their keys; the visitor returns false to stop.
struct MapOps {
  using Visitor = bool (*)(void* ctx, std::string_view key, const Value& value);
  size_t (*size)(const void* map);
  bool (*find)(const void* map, std::string_view key, const Owner& owner, Value* out);
  void (*each)(const void* map, const Owner& owner, void* ctx, Visitor visit);
};

class Value {
 public:
  Value() noexcept : w_{} {}
  Value(std::nullptr_t) noexcept : w_{} {}
  // Any supported C++ value: bool, integers, floating point, strings, cv::Time,
  // the typed safe strings, Func, List, Map, std::vector / std::map of
  // supported values, std::optional, records and shared pointers to records.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && Convertible<T>)
  Value(T&& v);  // NOLINT(google-explicit-constructor): page data reads better without a cast per entry

  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Float(double f);
  static Value Time(cv::Time t);
  static Value String(std::string s, Content content = Content::kPlain);
  // The same from borrowed bytes: a short text is copied in place, without a
  // string made first.
  static Value Text(std::string_view s, Content content = Content::kPlain);
  // A string that stays valid while owner lives (a null owner: static storage).
  static Value Borrowed(std::string_view s, Owner owner, Content content = Content::kPlain);
  static Value ListView(const void* list, const ListOps* ops, Owner owner);
  static Value MapView(const void* map, const MapOps* ops, Owner owner);
  static Value RecordView(const void* object, const RecordType* type, Owner owner);
  static Value FromFunc(std::shared_ptr<const Func> f);

  Kind kind() const { return kind_; }
  Content content() const { return content_; }
  bool is_null() const { return kind_ == Kind::kNull; }

  // The scalar readers expect the matching kind.
  bool bool_value() const { return w_.b; }
  int64_t int_value() const { return w_.i; }
  double float_value() const { return w_.f; }
  cv::Time time_value() const { return cv::Time(std::chrono::nanoseconds(w_.i)); }
  std::string_view string_value() const {
    return small_size_ ? std::string_view(small_, small_size_ - 1u) : std::string_view(static_cast<const char*>(w_.p), w_.n);
  }

  // Lists: element count and element i (i < size()).
  size_t list_size() const { return static_cast<const ListOps*>(w_.ops)->size(w_.p); }
  Value at(size_t i) const;
  // Element i holding no count on the list's owner: valid only while this
  // value, or another that holds the owner, lives.
  Value at_borrowed(size_t i) const;
  // Tables: entry count, one entry, and every entry in key order.
  size_t map_size() const { return static_cast<const MapOps*>(w_.ops)->size(w_.p); }
  bool Find(std::string_view key, Value* out) const;
  template <class F>  // f(std::string_view key, const Value& value) -> bool (false stops)
  void ForEach(F&& f) const;
  // Records.
  const RecordType& record_type() const { return *static_cast<const RecordType*>(w_.ops); }
  const void* record_object() const { return w_.p; }
  template <class F>  // f(std::string_view name, const Value& value) for each field, methods left out
  void ForEachField(F&& f) const;
  template <class T>
  const T* As() const;  // the record's object when it is a T, else nullptr
  // Functions.
  const Func& func() const { return *static_cast<const Func*>(w_.p); }

  const Owner& owner() const { return owner_; }
  // Whether the value points at bytes or a container outside itself that no
  // owner of its own keeps alive.
  bool unowned_view() const {
    return !owner_ && kind_ >= Kind::kString && kind_ != Kind::kTime && small_size_ == 0;
  }
  // The same value kept alive by owner.
  Value Owned(Owner owner) const {
    Value v = *this;
    v.owner_ = std::move(owner);
    return v;
  }

  // The dialect's truth of a value: false, 0, null and empty strings, lists and tables
  // are false; everything else is true.
  bool Truth() const;
  // The type's name in messages ("string", "int", "float64", "bool", "list",
  // "map", "time", "func", "nil", or the record's name).
  std::string TypeName() const;

 private:
  static Value View(Kind kind, const void* p, const void* ops, Owner owner);

  struct Words {
    union {
      bool b;
      int64_t i;
      double f;
      size_t n;  // a string's length
    };
    const void* p;    // a string's bytes, a container, an object
    const void* ops;  // how to read the container or object
  };
  static constexpr size_t kSmall = sizeof(Words);

  Kind kind_ = Kind::kNull;
  Content content_ = Content::kPlain;
  uint8_t small_size_ = 0;  // a short string's length + 1, its bytes in small_; 0 otherwise
  union {
    Words w_;
    char small_[kSmall];  // short strings live here, saving an allocation
  };
  Owner owner_;
};

using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// A function that templates call. Built from any callable; its parameters are
// read from the template's arguments and its result becomes a Value:
//   parameters: Value / const Value&, bool, integers, double, std::string,
//     std::string_view, cv::Time, Func, const T& of a record type, and as the
//     last parameter std::span<const Value> for any number of further arguments;
//   results: anything a Value is built from, Result<T> or Status (an error
//     stops the template with that error).
// Copies share the callable. Calls may come from many threads at once.
class Func {
 public:
  using Native = std::function<Result<Value>(std::span<const Value> args)>;

  Func() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Func> && !std::is_same_v<std::remove_cvref_t<F>, Native>)
  Func(F f);  // NOLINT(google-explicit-constructor): FuncMap{{"name", lambda}} reads best
  // A function of the raw argument list.
  static Func FromNative(Native fn);

  Result<Value> operator()(std::span<const Value> args) const { return (*fn_)(args); }
  explicit operator bool() const { return fn_ != nullptr; }
  // Whether both are copies of one function (the table's entry and a call
  // log's record of it are).
  bool SameAs(const Func& other) const { return fn_ == other.fn_; }

 private:
  std::shared_ptr<const Native> fn_;
};

// The functions a template set can call, by name.
using FuncMap = std::map<std::string, Func, std::less<>>;

// The one copy of a field name in the process: templates and records hold
// it, so a field is found by comparing pointers. Thread-safe; the names
// stay for the process's life.
const std::string* InternName(std::string_view name);

// The fields and methods of one C++ type as templates see them.
class RecordType {
 public:
  struct Member {
    std::string name;
    const std::string* key = nullptr;  // InternName(name)
    // A field: read from the object, borrowing from owner.
    Value (*field)(const RecordType::Member& m, const void* object, const Owner& owner) = nullptr;
    std::shared_ptr<const void> member_ptr;  // the field's pointer-to-member, for field
    // A method: called with the record itself as its first argument.
    Func method;
  };

  RecordType(std::string name, const std::type_info& type, std::vector<Member> members)
      : name_(std::move(name)), type_(&type), members_(std::move(members)) {
    for (auto& m : members_) m.key = InternName(m.name);
  }

  const std::string& name() const { return name_; }
  const std::type_info& type() const { return *type_; }
  std::span<const Member> members() const { return members_; }
  const Member* Find(std::string_view name) const {
    for (const auto& m : members_) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
  // The same by the name's interned copy.
  const Member* Find(const std::string* key) const {
    for (const auto& m : members_) {
      if (m.key == key) return &m;
    }
    return nullptr;
  }

 private:
  std::string name_;
  const std::type_info* type_;
  std::vector<Member> members_;
};

// The short readable name of a C++ type ("Button" for ns::Button).
std::string ShortTypeName(const std::type_info& type);

template <class T>
class Fields;

template <class T>
concept Record = std::is_class_v<T> && requires(Fields<T>& f) { TemplateFields(f); };

template <class T>
const RecordType& RecordTypeOf();

// ---------------------------------------------------------------------------
// Conversions from C++ values. Own takes the value over; Borrow reads a value
// that lives inside owner's object without copying it.

template <>
struct Converter<bool> {
  static constexpr bool kSupported = true;
  static Value Own(bool b) { return Value::Bool(b); }
  static Value Borrow(const bool& b, const Owner&) { return Value::Bool(b); }
};

template <class T>
inline constexpr bool kIsNumberType = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
                                      !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
                                      !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                                      !std::is_same_v<T, wchar_t>;

template <class T>
struct Converter<T, std::enable_if_t<kIsNumberType<T>>> {
  static constexpr bool kSupported = true;
  static Value Own(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      return Value::Float(static_cast<double>(v));
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      // Beyond int64 a count can only be shown approximately.
      if (v > static_cast<T>(INT64_MAX)) return Value::Float(static_cast<double>(v));
      return Value::Int(static_cast<int64_t>(v));
    } else {
      return Value::Int(static_cast<int64_t>(v));
    }
  }
  static Value Borrow(const T& v, const Owner&) { return Own(v); }
};

template <class T>
struct Converter<T, std::enable_if_t<std::is_enum_v<T>>> {
  static constexpr bool kSupported = true;
  static Value Own(T v) { return Value::Int(static_cast<int64_t>(v)); }
  static Value Borrow(const T& v, const Owner&) { return Own(v); }
};

template <>
struct Converter<std::string> {
  static constexpr bool kSupported = true;
  static Value Own(std::string s) { return Value::String(std::move(s)); }
  static Value Borrow(const std::string& s, const Owner& owner) { return Value::Borrowed(s, owner); }
};

template <>
struct Converter<std::string_view> {
  static constexpr bool kSupported = true;
  static Value Own(std::string_view s) { return Value::Text(s); }
  // A view member points at storage the record does not own: copy it.
  static Value Borrow(std::string_view s, const Owner&) { return Own(s); }
};

template <>
struct Converter<const char*> {
  static constexpr bool kSupported = true;
  static Value Own(const char* s) { return s ? Value::String(std::string(s)) : Value(); }
  static Value Borrow(const char* s, const Owner&) { return Own(s); }
};

template <>
struct Converter<char*> : Converter<const char*> {};

template <size_t N>
struct Converter<char[N]> {
  static constexpr bool kSupported = true;
  static Value Own(const char (&s)[N]) { return Value::String(std::string(s)); }
  static Value Borrow(const char (&s)[N], const Owner&) { return Own(s); }
};

template <>
struct Converter<cv::Time> {
  static constexpr bool kSupported = true;
  static Value Own(cv::Time t) { return Value::Time(t); }
  static Value Borrow(const cv::Time& t, const Owner&) { return Value::Time(t); }
};

template <class Safe, Content C>
struct SafeConverter {
  static constexpr bool kSupported = true;
  static Value Own(Safe s) { return Value::String(std::move(s.text), C); }
  static Value Borrow(const Safe& s, const Owner& owner) { return Value::Borrowed(s.text, owner, C); }
};
template <>
struct Converter<HTML> : SafeConverter<HTML, Content::kHTML> {};
template <>
struct Converter<HTMLAttr> : SafeConverter<HTMLAttr, Content::kHTMLAttr> {};
template <>
struct Converter<URL> : SafeConverter<URL, Content::kURL> {};
template <>
struct Converter<JS> : SafeConverter<JS, Content::kJS> {};
template <>
struct Converter<JSStr> : SafeConverter<JSStr, Content::kJSStr> {};
template <>
struct Converter<CSS> : SafeConverter<CSS, Content::kCSS> {};
template <>
struct Converter<Srcset> : SafeConverter<Srcset, Content::kSrcset> {};

template <>
struct Converter<std::nullptr_t> {
  static constexpr bool kSupported = true;
  static Value Own(std::nullptr_t) { return Value(); }
  static Value Borrow(std::nullptr_t, const Owner&) { return Value(); }
};

template <>
struct Converter<Func> {
  static constexpr bool kSupported = true;
  static Value Own(Func f);
  static Value Borrow(const Func& f, const Owner&) { return Own(f); }
};

template <>
struct Converter<Value> {
  static constexpr bool kSupported = true;
  static Value Own(Value v) { return v; }
  static Value Borrow(const Value& v, const Owner&) { return v; }
};

template <class E>
struct ListOpsFor {
  static size_t Size(const void* list) { return static_cast<const std::vector<E>*>(list)->size(); }
  static Value At(const void* list, size_t i, const Owner& owner) {
    return Converter<E>::Borrow((*static_cast<const std::vector<E>*>(list))[i], owner);
  }
  static constexpr ListOps kOps{&Size, &At};
};

template <class E, class A>
struct Converter<std::vector<E, A>, std::enable_if_t<std::is_same_v<A, std::allocator<E>>>> {
  static constexpr bool kSupported = true;
  static Value Own(std::vector<E> v) {
    auto shared = std::make_shared<const std::vector<E>>(std::move(v));
    const auto* raw = shared.get();
    return Value::ListView(raw, &ListOpsFor<E>::kOps, std::move(shared));
  }
  static Value Borrow(const std::vector<E>& v, const Owner& owner) {
    return Value::ListView(&v, &ListOpsFor<E>::kOps, owner);
  }
};

template <class M>
struct MapOpsFor {
  using E = typename M::mapped_type;
  static size_t Size(const void* map) { return static_cast<const M*>(map)->size(); }
  static bool Find(const void* map, std::string_view key, const Owner& owner, Value* out) {
    const M& m = *static_cast<const M*>(map);
    typename M::const_iterator it;
    if constexpr (requires { m.find(key); }) {
      it = m.find(key);
    } else {
      it = m.find(std::string(key));
    }
    if (it == m.end()) return false;
    *out = Converter<E>::Borrow(it->second, owner);
    return true;
  }
  static void Each(const void* map, const Owner& owner, void* ctx, MapOps::Visitor visit) {
    for (const auto& [k, v] : *static_cast<const M*>(map)) {
      if (!visit(ctx, k, Converter<E>::Borrow(v, owner))) return;
    }
  }
  static constexpr MapOps kOps{&Size, &Find, &Each};
};

// Tables are ordered by bytes, the order templates range over them in.
template <class E, class C, class A>
struct Converter<std::map<std::string, E, C, A>,
                 std::enable_if_t<std::is_same_v<C, std::less<>> || std::is_same_v<C, std::less<std::string>>>> {
  using M = std::map<std::string, E, C, A>;
  static constexpr bool kSupported = true;
  static Value Own(M m) {
    auto shared = std::make_shared<const M>(std::move(m));
    const auto* raw = shared.get();
    return Value::MapView(raw, &MapOpsFor<M>::kOps, std::move(shared));
  }
  static Value Borrow(const M& m, const Owner& owner) { return Value::MapView(&m, &MapOpsFor<M>::kOps, owner); }
};

template <class E>
struct Converter<std::optional<E>> {
  static constexpr bool kSupported = true;
  static Value Own(std::optional<E> v) { return v ? Converter<E>::Own(std::move(*v)) : Value(); }
  static Value Borrow(const std::optional<E>& v, const Owner& owner) {
    return v ? Converter<E>::Borrow(*v, owner) : Value();
  }
};

template <class T>
  requires Record<T>
struct Converter<T> {
  static constexpr bool kSupported = true;
  static Value Own(T v) {
    auto shared = std::make_shared<const T>(std::move(v));
    const auto* raw = shared.get();
    return Value::RecordView(raw, &RecordTypeOf<T>(), std::move(shared));
  }
  static Value Borrow(const T& v, const Owner& owner) { return Value::RecordView(&v, &RecordTypeOf<T>(), owner); }
};

// A shared record (or any shared value) is read in place, without a copy.
template <class T>
  requires requires { Converter<std::remove_const_t<T>>::kSupported; }
struct Converter<std::shared_ptr<T>> {
  static constexpr bool kSupported = true;
  static Value Own(std::shared_ptr<T> p) {
    if (!p) return Value();
    const auto& ref = *p;
    return Converter<std::remove_const_t<T>>::Borrow(ref, Owner(std::move(p)));
  }
  static Value Borrow(const std::shared_ptr<T>& p, const Owner&) { return Own(p); }
};

template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && Convertible<T>)
Value::Value(T&& v) : Value(Converter<std::remove_cvref_t<T>>::Own(std::forward<T>(v))) {}

inline Value Converter<Func>::Own(Func f) { return Value::FromFunc(std::make_shared<const Func>(std::move(f))); }

template <class F>
void Value::ForEach(F&& f) const {
  auto* fp = &f;
  static_cast<const MapOps*>(w_.ops)->each(w_.p, owner_, fp, [](void* ctx, std::string_view k, const Value& v) -> bool {
    return (*static_cast<std::remove_reference_t<F>*>(ctx))(k, v);
  });
}

template <class F>
void Value::ForEachField(F&& f) const {
  for (const auto& m : record_type().members()) {
    if (m.field) f(std::string_view(m.name), m.field(m, w_.p, owner_));
  }
}

template <class T>
const T* Value::As() const {
  if (kind_ != Kind::kRecord || record_type().type() != typeid(T)) return nullptr;
  return static_cast<const T*>(w_.p);
}

// ---------------------------------------------------------------------------
// Reading function arguments.

namespace detail {

// The error for an argument of the wrong kind ("wrong type for value; expected string; got int").
Error WrongType(std::string_view want, const Value& got);
Error OutOfRange(std::string_view want, const Value& got);
Error WrongArgCount(size_t want, bool variadic, size_t got);

template <class P>
struct Arg;  // P is the parameter type with references and const removed

template <>
struct Arg<Value> {
  using Hold = const Value*;
  static bool Get(const Value& v, Hold& h, std::optional<Error>*) { return h = &v, true; }
  static const Value& Use(Hold h) { return *h; }
};

template <>
struct Arg<bool> {
  using Hold = bool;
  static bool Get(const Value& v, Hold& h, std::optional<Error>* err) {
    if (v.kind() != Kind::kBool) return *err = WrongType("bool", v), false;
    return h = v.bool_value(), true;
  }
  static bool Use(Hold h) { return h; }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Arg<I> {
  using Hold = I;
  static bool Get(const Value& v, Hold& h, std::optional<Error>* err) {
    if (v.kind() != Kind::kInt) return *err = WrongType("int", v), false;
    int64_t i = v.int_value();
    if (!std::in_range<I>(i)) return *err = OutOfRange("int", v), false;
    return h = static_cast<I>(i), true;
  }
  static I Use(Hold h) { return h; }
};

template <class F>
  requires std::is_floating_point_v<F>
struct Arg<F> {
  using Hold = F;
  static bool Get(const Value& v, Hold& h, std::optional<Error>* err) {
    if (v.kind() == Kind::kFloat) return h = static_cast<F>(v.float_value()), true;
    if (v.kind() == Kind::kInt) return h = static_cast<F>(v.int_value()), true;
    return *err = WrongType("float64", v), false;
  }
  static F Use(Hold h) { return h; }
};

template <>
struct Arg<std::string_view> {
  using Hold = std::string_view;
  static bool Get(const Value& v, Hold& h, std::optional<Error>* err) {
    if (v.kind() != Kind::kString) return *err = WrongType("string", v), false;
    return h = v.string_value(), true;
  }
  static std::string_view Use(Hold h) { return h; }
};

template <>
struct Arg<std::string> : Arg<std::string_view> {
  static std::string Use(Hold h) { return std::string(h); }
};

template <>
struct Arg<cv::Time> {
  using Hold = cv::Time;
  static bool Get(const Value& v, Hold& h, std::optional<Error>* err) {
    if (v.kind() != Kind::kTime) return *err = WrongType("time", v), false;
    return h = v.time_value(), true;
  }
  static cv::Time Use(Hold h) { return h; }
};

template <>
struct Arg<Func> {
  using Hold = const Func*;
  static bool Get(const Value& v, Hold& h, std::optional<Error>* err) {
    if (v.kind() != Kind::kFunc) return *err = WrongType("func", v), false;
    return h = &v.func(), true;
  }
  static const Func& Use(Hold h) { return *h; }
};

template <class T>
  requires Record<T>
struct Arg<T> {
  using Hold = const T*;
  static bool Get(const Value& v, Hold& h, std::optional<Error>* err) {
    h = v.As<T>();
    if (!h) return *err = WrongType(RecordTypeOf<T>().name(), v), false;
    return true;
  }
  static const T& Use(Hold h) { return *h; }
};

template <class R>
struct ResultOf {
  template <class X>
  static Result<Value> Make(X&& r) {
    return Value(std::forward<X>(r));
  }
};
template <class T>
struct ResultOf<Result<T>> {
  static Result<Value> Make(Result<T> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<T>) {
      return Value();
    } else {
      return Value(std::move(*r));
    }
  }
};

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Ret = R;
  using Params = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (*)(A...)> {};

template <class P>
using HoldOf = typename Arg<std::remove_cvref_t<P>>::Hold;

template <class F, class... A, size_t... I>
Result<Value> CallTyped(const F& f, std::span<const Value> args, std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(A);
  using Params = std::tuple<std::remove_cvref_t<A>...>;
  constexpr bool variadic = [] {
    if constexpr (n == 0) {
      return false;
    } else {
      return std::is_same_v<std::tuple_element_t<n - 1, Params>, std::span<const Value>>;
    }
  }();
  constexpr size_t fixed = variadic ? n - 1 : n;
  if (variadic ? args.size() < fixed : args.size() != fixed) {
    return std::unexpected(WrongArgCount(fixed, variadic, args.size()));
  }
  // The last parameter of a variadic function holds the rest of the arguments;
  // every other parameter is read from its own argument, first failure wins.
  std::optional<Error> err;
  bool failed = false;
  auto get = [&]<size_t K>(std::integral_constant<size_t, K>) {
    using P = std::tuple_element_t<K, Params>;
    if constexpr (variadic && K == n - 1) {
      return args.subspan(fixed);
    } else {
      typename Arg<P>::Hold h{};
      if (!failed && !Arg<P>::Get(args[K], h, &err)) failed = true;
      return h;
    }
  };
  using Holds = std::tuple<decltype(get(std::integral_constant<size_t, I>{}))...>;
  Holds holds{get(std::integral_constant<size_t, I>{})...};
  if (failed) return std::unexpected(std::move(*err));
  auto use = [&]<size_t K>(std::integral_constant<size_t, K>) -> decltype(auto) {
    using P = std::tuple_element_t<K, Params>;
    if constexpr (variadic && K == n - 1) {
      return std::get<K>(holds);
    } else {
      return Arg<P>::Use(std::get<K>(holds));
    }
  };
  using R = std::invoke_result_t<const F&, A...>;
  if constexpr (std::is_void_v<R>) {
    f(use(std::integral_constant<size_t, I>{})...);
    return Value();
  } else {
    return ResultOf<std::remove_cvref_t<R>>::Make(f(use(std::integral_constant<size_t, I>{})...));
  }
}

template <class F, class Tuple>
struct Caller;
template <class F, class... A>
struct Caller<F, std::tuple<A...>> {
  static Result<Value> Call(const F& f, std::span<const Value> args) {
    return CallTyped<F, A...>(f, args, std::index_sequence_for<A...>{});
  }
};

}  // namespace detail

template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Func> && !std::is_same_v<std::remove_cvref_t<F>, Func::Native>)
Func::Func(F f) {
  using Params = typename detail::Signature<std::decay_t<F>>::Params;
  fn_ = std::make_shared<const Native>([f = std::move(f)](std::span<const Value> args) -> Result<Value> {
    return detail::Caller<std::decay_t<F>, Params>::Call(f, args);
  });
}

// ---------------------------------------------------------------------------
// Declaring records.

template <class T>
class Fields {
 public:
  // A field read from a data member.
  template <class M>
  Fields& operator()(std::string name, M T::*member) {
    RecordType::Member m;
    m.name = std::move(name);
    m.member_ptr = std::make_shared<M T::*>(member);
    m.field = [](const RecordType::Member& self, const void* object, const Owner& owner) -> Value {
      auto mp = *static_cast<M T::* const*>(self.member_ptr.get());
      return Converter<std::remove_cv_t<M>>::Borrow(static_cast<const T*>(object)->*mp, owner);
    };
    members_.push_back(std::move(m));
    return *this;
  }
  // A method: fn(const T&, arguments...) with the parameter and result rules
  // of Func. {{.Name}} calls it without arguments, {{.Name a b}} with them.
  template <class F>
  Fields& Method(std::string name, F fn) {
    RecordType::Member m;
    m.name = std::move(name);
    m.method = Func(std::move(fn));
    members_.push_back(std::move(m));
    return *this;
  }
  // The record's name in messages; the C++ type's short name by default.
  Fields& Named(std::string name) {
    name_ = std::move(name);
    return *this;
  }

  RecordType Build() && {
    return RecordType(name_.empty() ? ShortTypeName(typeid(T)) : std::move(name_), typeid(T), std::move(members_));
  }

 private:
  std::string name_;
  std::vector<RecordType::Member> members_;
};

template <class T>
const RecordType& RecordTypeOf() {
  static const RecordType type = [] {
    Fields<T> f;
    TemplateFields(f);
    return std::move(f).Build();
  }();
  return type;
}

}  // namespace cv::tmpl
