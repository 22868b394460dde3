#pragma once
// Values that cross the boundary to SQL: what statements bind and what a
// column holds when its type is only known at run time.

#include <cstdint>
#include <string>
#include <string_view>

namespace cv::db {

// Binds SQL NULL.
struct Null {};
inline constexpr Null kNull{};

// Binds bytes as a BLOB rather than as TEXT.
struct Blob {
  std::string_view bytes;
};

// One dynamically typed SQL value (a bound argument built at run time, or a
// column read without knowing its type).
class Value {
 public:
  enum class Kind { kNull, kInteger, kReal, kText, kBlob };

  Value() = default;
  Value(Null) {}
  Value(int64_t v) : kind_(Kind::kInteger), int_(v) {}
  Value(int v) : kind_(Kind::kInteger), int_(v) {}
  Value(double v) : kind_(Kind::kReal), real_(v) {}
  Value(std::string v) : kind_(Kind::kText), bytes_(std::move(v)) {}
  Value(std::string_view v) : kind_(Kind::kText), bytes_(v) {}
  Value(const char* v) : kind_(Kind::kText), bytes_(v) {}
  Value(Blob b) : kind_(Kind::kBlob), bytes_(b.bytes) {}

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  int64_t Int() const { return int_; }
  double Real() const { return real_; }
  // The bytes of a text or blob value.
  const std::string& Bytes() const { return bytes_; }

  bool operator==(const Value&) const = default;

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double real_ = 0;
  std::string bytes_;
};

}  // namespace cv::db
