#pragma once
// Header fields of a request or a response. Keys are kept in canonical form
// ("content-type" becomes "Content-Type"), so look-ups ignore case; a key holds
// its values in the order they were added. Written in sorted key order. Not
// thread-safe: one request, one owner.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cv::http {

// "content-type" -> "Content-Type"; a key that is not a token is left as it is.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, or "" when there is none.
  std::string_view Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key with value.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  const Map& fields() const { return fields_; }

 private:
  Map::iterator Find(std::string_view key);
  Map::const_iterator Find(std::string_view key) const;
  Map fields_;
};

// Whether a comma-separated header value lists token, ignoring case
// ("keep-alive, Upgrade" holds "upgrade").
bool HeaderHasToken(std::string_view value, std::string_view token);

}  // namespace cv::http
