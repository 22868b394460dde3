#pragma once
// Query strings and URL-encoded forms: a table from key to values, and the
// percent-encoding rules of URLs.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::http {

class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, or "" when there is none.
  std::string_view Get(std::string_view key) const;
  const std::vector<std::string>* All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }

  // "a=1&b=x+y", keys sorted.
  std::string Encode() const;

  const Map& map() const { return map_; }
  Map& map() { return map_; }

 private:
  Map map_;
};

// Adds the pairs of a query string or URL-encoded form body to out. Pairs that
// cannot be decoded are skipped; the first such fault is returned. A ";" is no
// separator: a pair holding one is refused, so that a proxy and this server
// never split the same text two ways.
Status ParseQuery(std::string_view query, Values& out);

// Decodes %XX escapes (and, for a query, "+" as space); nothing for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);
std::optional<std::string> PathUnescape(std::string_view s);
// One key or value of a query or form body in the form encoding (a space as
// "+", which only a query or form parser reads back as a space).
std::string QueryEscape(std::string_view s);
// One path segment ("/" included); the sub-delimiters and ":" "@" stay.
std::string PathEscape(std::string_view s);

}  // namespace cv::http
