/*
 * Keeps query and form pairs in a sorted map from key to a list of values, and converts between
 * that map and its URL-encoded text. ParseQuery splits first and decodes each key and value
 * afterwards, so an encoded "&" or "=" stays part of its text; Encode escapes both again.
 */
#include "platform/http/values.h"

#include <fmt/format.h>

#include "internal/base/percent.h"
#include "internal/base/text.h"

namespace cv::http {

std::string_view Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  // A key may hold an empty list, since map() lets callers edit the table. The view returned lasts
  // only as long as the stored value.
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

// Replaces all earlier values of the key, where Add appends.
void Values::Set(std::string key, std::string value) { map_[std::move(key)].assign(1, std::move(value)); }

void Values::Add(std::string key, std::string value) { map_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails here, while "%2F" gives 2 * 16 + 15 = 47, a "/".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string QueryEscape(std::string_view s) { return PercentEncode(s, kFormComponent); }

std::string PathEscape(std::string_view s) { return PercentEncode(s, kPathSegment); }

// Good pairs are added even when an error is returned. "a=1&&b" gives a="1" and b="", the empty
// piece being skipped.
Status ParseQuery(std::string_view query, Values& out) {
  std::optional<Error> first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    // Only the first "=" splits, so "a=b=c" is the key "a" with the value "b=c".
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = QueryUnescape(k);
    auto value = QueryUnescape(v);
    if (!key || !value) {
      if (!first) first = Errorf("invalid URL escape in {}", Quote(pair));
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace cv::http
