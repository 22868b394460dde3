#pragma once
// What the pooled handle, a transaction and a set-aside connection all offer,
// so that a store operation can run unchanged on any of them: every store
// operation takes one right after its context. Every call takes exactly one
// statement; values go in as bound parameters only.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/stmt.h"

namespace cv::db {

class Querier {
 public:
  virtual ~Querier() = default;

  // Prepares one statement. Text after it other than blanks and comments is
  // refused, so a value can never smuggle a second statement in.
  virtual Result<Stmt> Prepare(const Context& ctx, std::string_view sql) = 0;

  // Whether statements run inside a transaction that its holder ends: always
  // for a Tx, never for the pool, for a Conn while BEGIN ... COMMIT is open.
  virtual bool InTransaction() const = 0;

  // Runs a statement with its arguments bound in order.
  template <class... A>
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    auto st = Prepare(ctx, sql);
    if (!st) return Fail(st.error());
    if (auto b = st->BindAll(args...); !b) return Fail(b.error());
    return st->Exec();
  }

  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, const A&... args) {
    auto st = Prepare(ctx, sql);
    if (!st) return Fail(st.error());
    if (auto b = st->BindAll(args...); !b) return Fail(b.error());
    return Rows(std::move(*st));
  }

  template <class... A>
  Row QueryRow(const Context& ctx, std::string_view sql, const A&... args) {
    return Row(Query(ctx, sql, args...));
  }
};

}  // namespace cv::db
