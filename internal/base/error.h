#pragma once
// Errors are values. An Error is immutable and cheap to copy (one shared
// pointer); it carries its message, an optional code, the causes it wraps and an
// optional typed detail. Sentinel errors are compared by identity with cv::Is,
// however deeply they are wrapped.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace cv {

class Error {
 public:
  // An error with a message (and optionally a snake_case code).
  explicit Error(std::string message, std::string code = {});

  // The full text, causes included ("open sqlite: disk I/O error").
  const std::string& message() const { return node_->message; }
  // The code of this error or, when it has none, of the first wrapped error that has one.
  std::string_view code() const;
  // The wrapped errors, most relevant first; empty for a leaf.
  const std::vector<Error>& causes() const { return node_->causes; }

  // Identity of the error value: two copies of one error are the same error.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Attaches a typed detail (for callers that need more than identity, like a
  // typed error). Returns a new error with the same message and causes.
  template <class T>
  Error WithDetail(T detail) const {
    Error e = *this;
    e.node_ = std::make_shared<Node>(*node_);
    e.node_->detail = std::make_shared<T>(std::move(detail));
    e.node_->detail_type = &typeid(T);
    return e;
  }

  // Joins a message with errors kept as causes. Used by Wrap and Errorf.
  static Error Compose(std::string message, std::vector<Error> causes, std::string code = {});

 private:
  struct Node {
    std::string message;
    std::string code;
    std::vector<Error> causes;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;

  template <class T>
  friend const T* As(const Error& err);
  friend bool Is(const Error& err, const Error& target);
};

// Why a result is dropped, for the reader of the call: a string literal that
// is not empty, checked as the code compiles.
class IgnoreReason {
 public:
  template <std::size_t N>
  consteval IgnoreReason(const char (&why)[N]) : why_(why) {
    // Throwing is not allowed in a constant expression, so an empty reason
    // does not compile.
    if (N <= 1) throw "a dropped result says why";
  }
  const char* text() const { return why_; }

 private:
  const char* why_;
};

// A value or the error that kept it from being made. [[nodiscard]]: dropping
// one unread hides a failure, so the compiler refuses it. A caller that truly
// does not care says so with Ignore("why"); a failed write someone should know
// about (an audit row, a published event, a saved cursor) is logged instead.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}

  // Drops this result on purpose; the reason says why a failure here needs
  // nothing done.
  void Ignore(IgnoreReason /*why*/) const noexcept {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Whether err is target or wraps it anywhere in its chain.
bool Is(const Error& err, const Error& target);

// The first detail of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (err.node_->detail && err.node_->detail_type && *err.node_->detail_type == typeid(T)) {
    return static_cast<const T*>(err.node_->detail.get());
  }
  for (const auto& c : err.node_->causes) {
    if (const T* d = As<T>(c)) return d;
  }
  return nullptr;
}

// "context: cause", keeping cause testable with Is.
Error Wrap(const Error& cause, std::string_view context);

// A new error from a format. Error arguments are written as their message; use
// Errorw to also keep them as causes.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Like Errorf, with the given errors kept as causes (Go's %w): the message is
// already formatted by the caller, the causes keep their identity.
inline Error Errorw(std::string message, std::vector<Error> causes) {
  return Error::Compose(std::move(message), std::move(causes));
}

// Sentinel errors that callers test for.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace cv

template <>
struct fmt::formatter<cv::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const cv::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
