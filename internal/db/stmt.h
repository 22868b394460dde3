#pragma once
// One prepared statement and the rows it yields. A Stmt is bound to one
// connection for its whole life: on the pool it holds that connection until it
// is destroyed, inside a transaction it shares the transaction's. Values are
// only ever bound as parameters; SQL text is never assembled from them.
// A Stmt, its Rows and its Row belong to one thread at a time.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/value.h"

namespace cv::db {

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class Stmt {
 public:
  struct State;  // defined by the database layer
  explicit Stmt(std::unique_ptr<State> state);
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  // Parameters are numbered from 1, as SQLite numbers them.
  int ParamCount() const;
  Status BindNull(int i);
  Status BindInt64(int i, int64_t v);
  Status BindDouble(int i, double v);
  Status BindText(int i, std::string_view v);
  Status BindBlob(int i, std::string_view bytes);
  Status BindValue(int i, const Value& v);

  // Binds the arguments to the parameters in order; their count must match.
  template <class... A>
  Status BindAll(const A&... args);

  // Runs the statement to its end (discarding any rows).
  Result<ExecResult> Exec();
  // Makes the statement ready to run again; its bindings stay until bound
  // anew. A statement run once more without it answers no further row.
  void Reset();
  // Moves to the next row: true on a row, false at the end.
  Result<bool> Step();

  // Columns of the current row, numbered from 0.
  int ColumnCount() const;
  std::string_view ColumnName(int i) const;
  Value::Kind ColumnKind(int i) const;
  bool IsNull(int i) const;
  int64_t Int64(int i) const;
  double Double(int i) const;
  // Valid until the next Step; text of any non-blob value.
  std::string_view Text(int i) const;
  std::string_view BlobBytes(int i) const;
  Value Column(int i) const;

  // The statement's text as prepared.
  std::string_view SQL() const;

 private:
  std::unique_ptr<State> s_;
};

// Strict conversions of the current row's column i into a C++ value. NULL
// goes only into std::optional; a text that is not a number never becomes one.
Status ScanColumn(const Stmt& st, int i, std::string& out);
Status ScanColumn(const Stmt& st, int i, int64_t& out);
Status ScanColumn(const Stmt& st, int i, int& out);
Status ScanColumn(const Stmt& st, int i, bool& out);
Status ScanColumn(const Stmt& st, int i, double& out);
Status ScanColumn(const Stmt& st, int i, std::vector<uint8_t>& out);
Status ScanColumn(const Stmt& st, int i, Value& out);
template <class T>
Status ScanColumn(const Stmt& st, int i, std::optional<T>& out) {
  if (st.IsNull(i)) {
    out.reset();
    return Ok();
  }
  T v{};
  if (auto r = ScanColumn(st, i, v); !r) return r;
  out = std::move(v);
  return Ok();
}

namespace internal {
Error ScanCountMismatch(int want, int have);
Error BindCountMismatch(int want, int have);
Error BindRange(int i);

template <class T>
Status BindOne(Stmt& st, int& i, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Null> || std::is_same_v<D, std::nullopt_t>) {
    return st.BindNull(i++);
  } else if constexpr (std::is_same_v<D, bool>) {
    return st.BindInt64(i++, v ? 1 : 0);
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_unsigned_v<D> && sizeof(D) >= sizeof(int64_t)) {
      if (v > static_cast<D>(INT64_MAX)) return Fail(BindRange(i));
    }
    return st.BindInt64(i++, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return st.BindDouble(i++, static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, Blob>) {
    return st.BindBlob(i++, v.bytes);
  } else if constexpr (std::is_same_v<D, Value>) {
    return st.BindValue(i++, v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return st.BindText(i++, std::string_view(v));
  } else if constexpr (std::is_convertible_v<const D&, std::span<const Value>>) {
    // A run-time list of values fills as many parameters as it holds.
    for (const Value& x : std::span<const Value>(v)) {
      if (auto r = st.BindValue(i++, x); !r) return r;
    }
    return Ok();
  } else {
    static_assert(requires { v.has_value(); }, "type cannot be bound as an SQL value");
    if (!v.has_value()) return st.BindNull(i++);
    return BindOne(st, i, *v);
  }
}

template <class T>
int CountOne(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (!std::is_convertible_v<const D&, std::string_view> &&
                std::is_convertible_v<const D&, std::span<const Value>>) {
    return static_cast<int>(std::span<const Value>(v).size());
  } else {
    return 1;
  }
}
}  // namespace internal

template <class... A>
Status Stmt::BindAll(const A&... args) {
  int want = (0 + ... + internal::CountOne(args));
  if (want != ParamCount()) return Fail(internal::BindCountMismatch(ParamCount(), want));
  [[maybe_unused]] int i = 1;
  Status st = Ok();
  ((st = st ? internal::BindOne(*this, i, args) : st), ...);
  return st;
}

// The rows of a query. Iterate with Next, read with Scan or the column readers
// of stmt(), and check Err once Next answers false:
//
//   while (rows.Next()) { if (auto s = rows.Scan(k, v); !s) return ...; }
//   if (auto s = rows.Err(); !s) return ...;
class Rows {
 public:
  explicit Rows(Stmt st) : st_(std::move(st)) {}

  bool Next();
  // The failure that ended the iteration, if any.
  Status Err() const;

  template <class... T>
  Status Scan(T&... out) {
    if (sizeof...(T) != static_cast<size_t>(st_.ColumnCount())) {
      return Fail(internal::ScanCountMismatch(st_.ColumnCount(), static_cast<int>(sizeof...(T))));
    }
    [[maybe_unused]] int i = 0;
    Status st = Ok();
    ((st = st ? ScanColumn(st_, i++, out) : st), ...);
    return st;
  }

  const Stmt& stmt() const { return st_; }

 private:
  Stmt st_;
  std::optional<Error> err_;
  bool done_ = false;
};

// The first row of a query, or the error that prevented it. Scan answers
// ErrNoRows (test with cv::Is) when the query found nothing.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}

  template <class... T>
  Status Scan(T&... out) {
    if (auto st = first(); !st) return st;
    return rows_->Scan(out...);
  }

  // The single column of the first row.
  template <class T>
  Result<T> Get() {
    T v{};
    if (auto st = Scan(v); !st) return Fail(st.error());
    return v;
  }

 private:
  Status first();
  Result<Rows> rows_;
};

}  // namespace cv::db
