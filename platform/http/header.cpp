#include "platform/http/header.h"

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
// Canonical keys are the common case; only re-case when the key differs.
bool IsCanonical(std::string_view key) {
  bool upper = true;
  for (char c : key) {
    if (!IsTokenChar(c)) return true;
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}
}  // namespace

Header::Map::iterator Header::Find(std::string_view key) {
  if (IsCanonical(key)) return fields_.find(key);
  return fields_.find(CanonicalHeaderKey(key));
}

Header::Map::const_iterator Header::Find(std::string_view key) const {
  if (IsCanonical(key)) return fields_.find(key);
  return fields_.find(CanonicalHeaderKey(key));
}

std::string_view Header::Get(std::string_view key) const {
  auto it = Find(key);
  if (it == fields_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = Find(key);
  return it == fields_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view key) const { return Find(key) != fields_.end(); }

void Header::Set(std::string_view key, std::string value) {
  auto it = Find(key);
  if (it == fields_.end()) {
    fields_.emplace(CanonicalHeaderKey(key), std::vector<std::string>{std::move(value)});
    return;
  }
  it->second.assign(1, std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  auto it = Find(key);
  if (it == fields_.end()) {
    fields_.emplace(CanonicalHeaderKey(key), std::vector<std::string>{std::move(value)});
    return;
  }
  it->second.push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  auto it = Find(key);
  if (it != fields_.end()) fields_.erase(it);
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
