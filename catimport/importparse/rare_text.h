#pragma once
// A text that most import rows leave empty (issue codes and the raw cells
// behind them, the values only some sources supply), held out of line: an
// empty one is a null pointer, 8 bytes in the record instead of the 32 of a
// string. A file's items are many and are written once, so the size of the
// record is what a large parse pays for in memory and in page faults.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace cv::importparse {

class RareText {
 public:
  RareText() = default;
  RareText(std::string_view s) { assign(s); }  // NOLINT: used like a string
  RareText(const char* s) { assign(std::string_view(s)); }  // NOLINT
  RareText(std::string&& s) { assign(std::move(s)); }  // NOLINT
  RareText(const std::string& s) { assign(std::string_view(s)); }  // NOLINT
  RareText(const RareText& o) : text_(o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr) {}
  RareText(RareText&&) noexcept = default;
  RareText& operator=(const RareText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  RareText& operator=(RareText&&) noexcept = default;
  RareText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  RareText& operator=(const char* s) {
    assign(std::string_view(s));
    return *this;
  }
  RareText& operator=(const std::string& s) {
    assign(std::string_view(s));
    return *this;
  }
  RareText& operator=(std::string&& s) {
    assign(std::move(s));
    return *this;
  }

  bool empty() const { return !text_; }
  size_t size() const { return text_ ? text_->size() : 0; }
  void clear() { text_.reset(); }
  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  const std::string& str() const { return text_ ? *text_ : empty_string(); }
  operator std::string_view() const { return view(); }  // NOLINT: used like a string

  friend bool operator==(const RareText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const RareText& a, const char* b) { return a.view() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const RareText& t) { return os << t.view(); }

 private:
  static const std::string& empty_string() {
    static const std::string s;
    return s;
  }
  void assign(std::string_view s) {
    if (s.empty()) {
      text_.reset();
    } else if (text_) {
      text_->assign(s);
    } else {
      text_ = std::make_unique<std::string>(s);
    }
  }
  void assign(std::string&& s) {
    if (s.empty()) {
      text_.reset();
    } else if (text_) {
      *text_ = std::move(s);
    } else {
      text_ = std::make_unique<std::string>(std::move(s));
    }
  }

  std::unique_ptr<std::string> text_;
};

}  // namespace cv::importparse
