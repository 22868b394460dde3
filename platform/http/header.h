#pragma once
// Header fields of a request or a response. Keys are kept in canonical form
// ("content-type" becomes "Content-Type"), so look-ups ignore case; a key holds
// its values in the order they were added. Written in sorted key order. Not
// thread-safe: one request, one owner.
//
// The fields lie in one sorted array, a key's values next to each other: a
// header holds a handful of fields, set and read once or twice each, for
// which one allocation and a short search beat a node per field.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::http {

// "content-type" -> "Content-Type"; a key that is not a token is left as it is.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  struct Field {
    std::string key;
    std::string value;
  };

  // The values of one key, in the order they were added; a view into the
  // header, valid until the header changes.
  class ValueList {
   public:
    class iterator {
     public:
      using value_type = std::string;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      explicit iterator(const Field* f) : f_(f) {}
      const std::string& operator*() const { return f_->value; }
      const std::string* operator->() const { return &f_->value; }
      iterator& operator++() {
        ++f_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++f_;
        return old;
      }
      bool operator==(const iterator&) const = default;

     private:
      const Field* f_ = nullptr;
    };
    ValueList() = default;
    ValueList(const Field* begin, const Field* end) : begin_(begin), end_(end) {}
    iterator begin() const { return iterator(begin_); }
    iterator end() const { return iterator(end_); }
    size_t size() const { return static_cast<size_t>(end_ - begin_); }
    bool empty() const { return begin_ == end_; }
    const std::string& front() const { return begin_->value; }
    const std::string& operator[](size_t i) const { return begin_[i].value; }

   private:
    const Field* begin_ = nullptr;
    const Field* end_ = nullptr;
  };

  // The first value of key, or "" when there is none.
  std::string_view Get(std::string_view key) const;
  // Every value of key; empty when there is none.
  ValueList Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key with value.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  // Every field, sorted by key.
  std::span<const Field> fields() const { return fields_; }

 private:
  struct Range {
    size_t first, last;  // [first, last) of fields_
  };
  std::optional<Range> Find(std::string_view key) const;
  // A key that is not there yet, in its place in the order.
  void Insert(std::string_view key, std::string&& value);
  std::vector<Field> fields_;
};

// Whether a comma-separated header value lists token, ignoring case
// ("keep-alive, Upgrade" holds "upgrade").
bool HeaderHasToken(std::string_view value, std::string_view token);

}  // namespace cv::http
