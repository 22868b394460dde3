/*
 * Parses JSON text into a tree and reads typed members out of it. ReadTree runs the library's
 * event parser over a Builder, which hangs each value under the innermost open container and folds
 * member names as they arrive. Numbers with a fraction or exponent are stored as tagged binary
 * values, which IsRawNumber recognises and RawNumber turns back into text. The Reader methods look
 * members up through Member and share one error string: after the first failure the later reads
 * return empty values, so a caller can read a whole record and check ok() at the end.
 */
#include "internal/pluginview/json_tree.h"

#include <limits>

#include "internal/base/text.h"

namespace cv::pluginview {

using json = nlohmann::json;

namespace {

// Marks a binary value as the text of a number. JSON text has no binary values of its own, so the
// tag cannot clash with input.
constexpr std::uint8_t kRawNumber = 7;

class Builder : public nlohmann::json_sax<json> {
 public:
  json root;
  bool done = false, trailing = false;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  // Keeps the digits: 1.10 stays 1.10, where a double would print as 1.1. Integers too large for
  // 64 bits also arrive here.
  bool number_float(number_float_t, const string_t& raw) override {
    return put(json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()), kRawNumber));
  }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  // The name is held just until its value is placed. A nested object may overwrite it, because the
  // slot of that object was already made when it opened.
  bool key(string_t& k) override {
    key_ = ToLowerASCII(k);
    return true;
  }
  // An error after the top-level value was complete means extra text follows it, which ReadTree
  // reports in its own words. Returning false stops the parser.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (done) trailing = true;
    error = e.what();
    return false;
  }

 private:
  // Returns where the value now lives, so open can push that address. Growing an array may move
  // its elements, but an open container is the last element of its parent, and the parent gets no
  // new one until it closes. The addresses on the stack therefore stay valid.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // A repeated name finds the existing slot and replaces it: {"A":1,"a":2} ends as a = 2.
    json& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    place(std::move(v));
    done = stack_.empty();
    return true;
  }
  bool open(json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    done = stack_.empty();
    return true;
  }
  std::vector<json*> stack_;
  std::string key_;
};

// Without this a raw number would be called binary in error messages.
const char* typeName(const json& v) {
  if (IsRawNumber(v)) return "number";
  return v.type_name();
}

}  // namespace

Result<json> ReadTree(std::string_view raw) {
  Builder b;
  bool ok = json::sax_parse(raw.begin(), raw.end(), &b, json::input_format_t::json, true);
  // Tested before ok, which is false in this case as well.
  if (b.trailing) return Fail(Error("trailing data after JSON value"));
  if (!ok) return Fail(Error(b.error.empty() ? "unreadable JSON" : b.error));
  return std::move(b.root);
}

bool IsRawNumber(const json& v) { return v.is_binary() && v.get_binary().subtype() == kRawNumber; }

// v must satisfy IsRawNumber; get_binary throws on a value that is not binary.
std::string RawNumber(const json& v) {
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

std::string DumpTree(const json& v) { return IsRawNumber(v) ? RawNumber(v) : v.dump(); }

// key must be in lower case, since ReadTree stores names folded.
const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool Reader::Object(const json* v, std::initializer_list<std::string_view> keys) {
  return Object(v, std::vector<std::string_view>(keys));
}

// False alone does not mean failure: a null pointer or JSON null also gives false with err still
// empty, so callers that care must look at ok().
bool Reader::Object(const json* v, const std::vector<std::string_view>& keys) {
  if (!ok() || !v || v->is_null()) return false;
  if (!v->is_object()) {
    Failf("cannot read a {} as an object", typeName(*v));
    return false;
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
      Failf("unknown member {}", Quote(it.key()));
      return false;
    }
  }
  return true;
}

// An absent or null member reads as empty without failing; a wrong type fails. If obj is not an
// object, the member counts as absent, so Object should be called first.
std::string Reader::Str(const json* obj, std::string_view key) {
  const json* m = obj ? Member(*obj, key) : nullptr;
  if (!ok() || !m) return {};
  if (!m->is_string()) {
    Failf("{}: cannot read a {} as a string", key, typeName(*m));
    return {};
  }
  return m->get<std::string>();
}

int64_t Reader::Int(const json* obj, std::string_view key) {
  const json* m = obj ? Member(*obj, key) : nullptr;
  if (!ok() || !m) return 0;
  // Non-negative literals are stored unsigned, so they are compared with the signed maximum before
  // conversion: 9223372036854775807 passes and 9223372036854775808 fails. 5.0 fails too, as it is
  // kept as text.
  if (m->is_number_integer() &&
      (!m->is_number_unsigned() || m->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<int64_t>::max()))) {
    return m->get<int64_t>();
  }
  Failf("{}: cannot read {} as a 64-bit integer", key, DumpTree(*m));
  return 0;
}

bool Reader::Bool(const json* obj, std::string_view key) {
  const json* m = obj ? Member(*obj, key) : nullptr;
  if (!ok() || !m) return false;
  if (!m->is_boolean()) {
    Failf("{}: cannot read a {} as a boolean", key, typeName(*m));
    return false;
  }
  return m->get<bool>();
}

// The pointers lead into the tree, which must outlive them unchanged. Null elements are included.
std::vector<const json*> Reader::Array(const json* obj, std::string_view key) {
  std::vector<const json*> out;
  const json* m = obj ? Member(*obj, key) : nullptr;
  if (!ok() || !m) return out;
  if (!m->is_array()) {
    Failf("{}: cannot read a {} as an array", key, typeName(*m));
    return out;
  }
  for (const json& e : *m) out.push_back(&e);
  return out;
}

}  // namespace cv::pluginview
