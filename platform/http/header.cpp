#include "platform/http/header.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "platform/http/text.h"

namespace cv::http {

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (char c : key) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// What a character is to the canonical form: the low bits its class, the
// high nibble the classes that may not follow it (a lower-case letter after a
// "-", an upper-case one anywhere else).
enum : uint8_t { kNotToken = 1, kLowerLetter = 2, kUpperLetter = 4 };
constexpr std::array<uint8_t, 256> kKeyChars = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t cls = !IsTokenChar(static_cast<char>(c)) ? kNotToken
                  : c >= 'a' && c <= 'z'             ? kLowerLetter
                  : c >= 'A' && c <= 'Z'             ? kUpperLetter
                                                     : 0;
    uint8_t barred_next = c == '-' ? kLowerLetter : kUpperLetter;
    t[c] = static_cast<uint8_t>(cls | barred_next << 4);
  }
  return t;
}();

// Canonical keys are the common case; only re-case when the key differs. A
// key holding a character that is not a token character is left as it is, and
// so counts as canonical. Every field set passes here: one table load a
// character.
bool IsCanonical(std::string_view key) {
  uint8_t barred = kLowerLetter;  // what the start of a word may not be
  for (char c : key) {
    uint8_t k = kKeyChars[static_cast<unsigned char>(c)];
    if (k & (barred | kNotToken)) return (k & kNotToken) != 0;
    barred = static_cast<uint8_t>(k >> 4);
  }
  return true;
}

// The key in canonical form, in buf when it had to be re-cased.
std::string_view Canonical(std::string_view key, std::string& buf) {
  if (IsCanonical(key)) return key;
  buf = CanonicalHeaderKey(key);
  return buf;
}

constexpr size_t kTypicalFields = 8;

}  // namespace

// A header holds a handful of fields, so a scan finds a key; re-casing keeps
// a key's length, so nearly every field is passed over on its length alone.
// A stored key is canonical: a key matches it exactly, or (when the key is a
// token, and so would be re-cased) regardless of case.
std::optional<Header::Range> Header::Find(std::string_view key) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    const std::string& k = fields_[i].key;
    if (k.size() != key.size()) continue;
    if (k != key && !(EqualFoldASCII(k, key) && IsToken(key))) continue;
    size_t last = i + 1;
    while (last < fields_.size() && fields_[last].key == k) ++last;
    return Range{i, last};
  }
  return std::nullopt;
}

void Header::Insert(std::string_view key, std::string&& value) {
  std::string buf;
  key = Canonical(key, buf);
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  // A handler that sets its fields in key order puts each past the last one:
  // one compare, no search.
  const bool last = fields_.empty() || std::string_view(fields_.back().key) < key;
  const size_t pos =
      last ? fields_.size()
           : static_cast<size_t>(std::lower_bound(fields_.begin(), fields_.end(), key,
                                                  [](const Field& f, std::string_view want) { return f.key < want; }) -
                                 fields_.begin());
  // Built in place: constructing the strings costs less than assigning to
  // empty ones. The new field goes on the end and is swapped down into its
  // place: a field set out of order swaps the few after it rather than
  // moving each twice.
  fields_.emplace_back(buf.empty() ? std::string(key) : std::move(buf), std::move(value));
  for (size_t i = fields_.size() - 1; i > pos; --i) {
    fields_[i].key.swap(fields_[i - 1].key);
    fields_[i].value.swap(fields_[i - 1].value);
  }
}

std::string_view Header::Get(std::string_view key) const {
  auto r = Find(key);
  return r ? std::string_view(fields_[r->first].value) : std::string_view();
}

Header::ValueList Header::Values(std::string_view key) const {
  auto r = Find(key);
  if (!r) return {};
  return ValueList(fields_.data() + r->first, fields_.data() + r->last);
}

bool Header::Has(std::string_view key) const { return Find(key).has_value(); }

void Header::Set(std::string_view key, std::string value) {
  auto r = Find(key);
  if (!r) return Insert(key, std::move(value));
  fields_[r->first].value = std::move(value);
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(r->first + 1),
                fields_.begin() + static_cast<std::ptrdiff_t>(r->last));
}

void Header::Add(std::string_view key, std::string value) {
  auto r = Find(key);
  if (!r) return Insert(key, std::move(value));
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(r->last),
                 Field{fields_[r->first].key, std::move(value)});
}

void Header::Del(std::string_view key) {
  if (auto r = Find(key)) {
    fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(r->first),
                  fields_.begin() + static_cast<std::ptrdiff_t>(r->last));
  }
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (EqualFoldASCII(TrimOWS(value.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace cv::http
