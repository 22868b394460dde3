/*
 * Binds arguments to a prepared SQLite statement, steps it and converts its columns to C++ values.
 * Rows, Row and Exec all drive the same Step, which checks the context, takes the connection's
 * write turn when the statement needs one, and settles that turn once the run ends. Bindings are
 * numbered from 1 and columns from 0. Column reads need a current row, so a Step that answered
 * true has to come first.
 */
#include "internal/db/stmt.h"

#include <charconv>
#include <cmath>

#include "internal/base/text.h"
#include "internal/db/connection.h"
#include "internal/db/errors.h"
#include "internal/db/write_faults_internal.h"

namespace cv::db {

namespace {

Error scanError(const Stmt& st, int i, std::string_view why) {
  return Errorf("sql: Scan error on column index {}, name {}: {}", i, Quote(st.ColumnName(i)), why);
}

// Takes a whole decimal text or nothing: "12" passes, while "12a", " 12" and a number beyond 64
// bits fail. The leading "+" is skipped by hand because std::from_chars does not accept one.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // std::from_chars also reads "inf" and "nan"; isfinite turns them away.
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

}  // namespace

namespace internal {
Error ScanCountMismatch(int want, int have) {
  return Errorf("sql: expected {} destination arguments in Scan, not {}", want, have);
}
Error BindCountMismatch(int want, int have) { return Errorf("sql: expected {} arguments, got {}", want, have); }
Error BindRange(int i) { return Errorf("sql: argument {} does not fit a signed 64-bit integer", i); }
}  // namespace internal

Stmt::Stmt(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defaulted here rather than in the header, because destroying or replacing the unique_ptr needs
// the complete State.
Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&&) noexcept = default;
Stmt::~Stmt() = default;

int Stmt::ParamCount() const { return s_->stmt ? sqlite3_bind_parameter_count(s_->stmt) : 0; }

namespace {
// Adds the parameter's number to SQLite's own message, so a failed bind among many can be told
// apart.
Status bindResult(Stmt::State& s, int rc, int i) {
  if (rc == SQLITE_OK) return Ok();
  return Fail(Wrap(sqliteError(s.lease->conn().handle(), rc), fmt::format("bind argument {}", i)));
}
}  // namespace

Status Stmt::BindNull(int i) { return bindResult(*s_, sqlite3_bind_null(s_->stmt, i), i); }
Status Stmt::BindInt64(int i, int64_t v) { return bindResult(*s_, sqlite3_bind_int64(s_->stmt, i, v), i); }
Status Stmt::BindDouble(int i, double v) { return bindResult(*s_, sqlite3_bind_double(s_->stmt, i, v), i); }
Status Stmt::BindText(int i, std::string_view v) {
  // A null pointer would bind NULL; an empty text must stay a text.
  const char* p = v.data() ? v.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
  // before the statement runs.
  return bindResult(*s_, sqlite3_bind_text64(s_->stmt, i, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), i);
}
Status Stmt::BindBlob(int i, std::string_view bytes) {
  // As with text, an empty blob needs a non-null pointer, or SQLite would bind NULL.
  const char* p = bytes.data() ? bytes.data() : "";
  return bindResult(*s_, sqlite3_bind_blob64(s_->stmt, i, p, bytes.size(), SQLITE_TRANSIENT), i);
}
Status Stmt::BindValue(int i, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return BindNull(i);
    case Value::Kind::kInteger:
      return BindInt64(i, v.Int());
    case Value::Kind::kReal:
      return BindDouble(i, v.Real());
    case Value::Kind::kText:
      return BindText(i, v.Bytes());
    case Value::Kind::kBlob:
      return BindBlob(i, v.Bytes());
  }
  return BindNull(i);
}

// The order matters: a context already over stops the run before any waiting, and the write turn
// is held before SQLite is entered. On a row the turn is kept, since the statement is still
// running; on the end or a failure it is settled.
Result<bool> Stmt::Step() {
  // SQLite prepares blank or comment-only SQL to a null statement; it counts as finished at once.
  if (!s_->stmt) return false;
  if (auto err = s_->ctx.Err()) return Fail(*err);
  Connection& c = s_->lease->conn();
  // A statement that may take SQLite's write lock waits for its turn among
  // the pool's writers first, unless its connection holds it already.
  if (auto turn = c.TurnFor(s_->stmt, s_->ctx); !turn) return Fail(turn.error());
  if (int rc = injectedFault(s_->stmt); rc != SQLITE_OK) [[unlikely]] {
    // The turn may have been taken just above, and no later line would settle it on this path. The
    // error is built without a handle because no SQLite call failed.
    c.SettleTurn();
    return Fail(sqliteError(nullptr, rc));
  }
  // Set only around sqlite3_step, so active never points at this statement's token between steps.
  c.active = &s_->token;
  int rc = sqlite3_step(s_->stmt);
  c.active = nullptr;
  if (rc == SQLITE_ROW) return true;
  c.SettleTurn();
  if (rc == SQLITE_DONE) return false;
  // The low byte is the primary result code, whichever extended code came back. An interrupt while
  // the context is over is reported as the context's error; otherwise SQLite's own error is
  // returned.
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto err = s_->ctx.Err()) return Fail(*err);
  }
  return Fail(sqliteError(c.handle(), rc));
}

Result<ExecResult> Stmt::Exec() {
  for (;;) {
    auto more = Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  // Both figures belong to the connection and are read right after the run. A statement other than
  // INSERT, UPDATE or DELETE leaves the change count of an earlier one in place.
  sqlite3* h = s_->lease->conn().handle();
  return ExecResult{sqlite3_changes64(h), sqlite3_last_insert_rowid(h)};
}

void Stmt::Reset() {
  // The code it answers is the last run's, which that run already reported.
  if (!s_->stmt) return;
  // Reset first, then settle: the reset is what ends a run that stopped on a row.
  sqlite3_reset(s_->stmt);
  s_->lease->conn().SettleTurn();
}

int Stmt::ColumnCount() const { return s_->stmt ? sqlite3_column_count(s_->stmt) : 0; }
std::string_view Stmt::ColumnName(int i) const {
  const char* n = sqlite3_column_name(s_->stmt, i);
  return n ? std::string_view(n) : std::string_view();
}
// Ask for the kind before Text or BlobBytes: those may convert the value in place, after which
// SQLite no longer defines its type.
Value::Kind Stmt::ColumnKind(int i) const {
  switch (sqlite3_column_type(s_->stmt, i)) {
    case SQLITE_INTEGER:
      return Value::Kind::kInteger;
    case SQLITE_FLOAT:
      return Value::Kind::kReal;
    case SQLITE_TEXT:
      return Value::Kind::kText;
    case SQLITE_BLOB:
      return Value::Kind::kBlob;
    default:
      return Value::Kind::kNull;
  }
}
bool Stmt::IsNull(int i) const { return sqlite3_column_type(s_->stmt, i) == SQLITE_NULL; }
int64_t Stmt::Int64(int i) const { return sqlite3_column_int64(s_->stmt, i); }
double Stmt::Double(int i) const { return sqlite3_column_double(s_->stmt, i); }
std::string_view Stmt::Text(int i) const {
  const unsigned char* p = sqlite3_column_text(s_->stmt, i);
  // The length is asked after the text, because reading a number as text converts it first and the
  // byte count must be that of the converted form.
  int n = sqlite3_column_bytes(s_->stmt, i);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}
std::string_view Stmt::BlobBytes(int i) const {
  const void* p = sqlite3_column_blob(s_->stmt, i);
  int n = sqlite3_column_bytes(s_->stmt, i);
  // SQLite answers a null pointer for a zero-length blob as well as for NULL; both give an empty
  // view, and IsNull tells them apart.
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}
Value Stmt::Column(int i) const {
  switch (ColumnKind(i)) {
    case Value::Kind::kInteger:
      return Value(Int64(i));
    case Value::Kind::kReal:
      return Value(Double(i));
    case Value::Kind::kText:
      return Value(std::string(Text(i)));
    case Value::Kind::kBlob:
      return Value(Blob{BlobBytes(i)});
    case Value::Kind::kNull:
      break;
  }
  return Value();
}
std::string_view Stmt::SQL() const {
  const char* s = s_->stmt ? sqlite3_sql(s_->stmt) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

// Numbers are accepted and come out as SQLite's text for them, so the integer 7 gives "7".
Status ScanColumn(const Stmt& st, int i, std::string& out) {
  switch (st.ColumnKind(i)) {
    case Value::Kind::kNull:
      return Fail(scanError(st, i, "converting NULL to string is unsupported"));
    case Value::Kind::kBlob:
      out.assign(st.BlobBytes(i));
      return Ok();
    default:
      out.assign(st.Text(i));
      return Ok();
  }
}

Status ScanColumn(const Stmt& st, int i, int64_t& out) {
  switch (st.ColumnKind(i)) {
    case Value::Kind::kInteger:
      out = st.Int64(i);
      return Ok();
    case Value::Kind::kReal: {
      double d = st.Double(i);
      // A real converts only when nothing is lost: 3.0 gives 3, 3.5 fails. NaN fails the first
      // test, as it equals nothing. The bounds are -2^63, which fits, and 2^63, which is one past
      // the largest int64; hence "<" below but ">=" above, and the cast stays defined.
      if (d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
        return Fail(scanError(st, i, fmt::format("converting {} to int64: not an integer", d)));
      }
      out = static_cast<int64_t>(d);
      return Ok();
    }
    case Value::Kind::kText:
      if (!parseInt(st.Text(i), out)) {
        return Fail(scanError(st, i, fmt::format("converting {} to int64: invalid syntax", Quote(st.Text(i)))));
      }
      return Ok();
    case Value::Kind::kNull:
      return Fail(scanError(st, i, "converting NULL to int64 is unsupported"));
    case Value::Kind::kBlob:
      break;
  }
  return Fail(scanError(st, i, "converting a blob to int64 is unsupported"));
}

Status ScanColumn(const Stmt& st, int i, int& out) {
  int64_t v = 0;
  // Goes through the int64 conversion for its rules, then narrows: 3000000000 passes the first
  // step and fails the range test.
  if (auto r = ScanColumn(st, i, v); !r) return r;
  if (v < INT32_MIN || v > INT32_MAX) return Fail(scanError(st, i, fmt::format("{} does not fit an int", v)));
  out = static_cast<int>(v);
  return Ok();
}

Status ScanColumn(const Stmt& st, int i, bool& out) {
  // Only text goes to ParseBool. Anything else follows the int64 rules, so 2 is true, 0.0 is
  // false, and 0.5 or NULL is an error.
  if (st.ColumnKind(i) == Value::Kind::kText) {
    if (!ParseBool(st.Text(i), out)) {
      return Fail(scanError(st, i, fmt::format("converting {} to bool: invalid syntax", Quote(st.Text(i)))));
    }
    return Ok();
  }
  int64_t v = 0;
  if (auto r = ScanColumn(st, i, v); !r) return r;
  out = v != 0;
  return Ok();
}

Status ScanColumn(const Stmt& st, int i, double& out) {
  switch (st.ColumnKind(i)) {
    case Value::Kind::kInteger:
    case Value::Kind::kReal:
      out = st.Double(i);
      return Ok();
    case Value::Kind::kText:
      if (!parseDouble(st.Text(i), out)) {
        return Fail(scanError(st, i, fmt::format("converting {} to float64: invalid syntax", Quote(st.Text(i)))));
      }
      return Ok();
    case Value::Kind::kNull:
      return Fail(scanError(st, i, "converting NULL to float64 is unsupported"));
    case Value::Kind::kBlob:
      break;
  }
  return Fail(scanError(st, i, "converting a blob to float64 is unsupported"));
}

// NULL is no failure here: it gives an empty vector, the same as an empty blob. Numbers give the
// bytes of their text form.
Status ScanColumn(const Stmt& st, int i, std::vector<uint8_t>& out) {
  if (st.IsNull(i)) {
    out.clear();
    return Ok();
  }
  std::string_view b = st.ColumnKind(i) == Value::Kind::kBlob ? st.BlobBytes(i) : st.Text(i);
  out.assign(b.begin(), b.end());
  return Ok();
}

Status ScanColumn(const Stmt& st, int i, Value& out) {
  out = st.Column(i);
  return Ok();
}

// done_ latches at the end or at the first failure, so the statement is not stepped again and
// later calls answer false. The error is kept for Err, since false alone does not tell the two
// apart.
bool Rows::Next() {
  if (done_) return false;
  auto r = st_.Step();
  if (!r) {
    err_ = r.error();
    done_ = true;
    return false;
  }
  if (!*r) done_ = true;
  return *r;
}

Status Rows::Err() const {
  if (err_) return Fail(*err_);
  return Ok();
}

// Moves to a row for Scan, so each Scan on the same Row advances by one. A cursor failure is
// checked before ErrNoRows, so a broken read is not taken for an empty result.
Status Row::first() {
  if (!rows_) return Fail(rows_.error());
  if (rows_->Next()) return Ok();
  if (auto st = rows_->Err(); !st) return st;
  return Fail(ErrNoRows);
}

}  // namespace cv::db
