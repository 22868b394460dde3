#pragma once
// KeptFigures keeps figures that are dear to compute (a forecast over every
// item, the stock that did not sell) between the requests that show them.
// A figure is computed once on its first ask; afterwards an ask answers the
// kept copy and, when the copy is behind (change_marks.h's Rule), starts one
// refresh off the request that replaces it once done. Thread-safe; a refresh
// keeps what it needs alive on its own.

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/keptfigures/change_marks.h"

namespace cv::keptfigures {

class KeptFigures {
 public:
  // Starts body off the caller's thread (the process task group's Go).
  using Spawn = std::function<void(std::string name, std::function<void()> body)>;
  template <class T>
  using Compute = std::function<Result<T>(const Context&, db::Querier&)>;

  // At most capacity figures are kept; the one asked for least recently goes.
  explicit KeptFigures(Spawn spawn, Rule rule = {}, size_t capacity = 16);

  // The figure kept under key, asked at the time at. None kept yet: computed
  // here (its error answered, nothing kept). A refresh that fails keeps the
  // copy before and is tried again at the next ask that finds it behind.
  template <class T>
  Result<T> Get(const Context& ctx, const std::shared_ptr<db::DB>& db, const std::string& key, Time at,
                Compute<T> compute) {
    auto got = get(ctx, db, key, at, [compute = std::move(compute)](const Context& c, db::Querier& q) -> Result<std::any> {
      auto r = compute(c, q);
      if (!r) return Fail(r.error());
      return std::any(std::move(*r));
    });
    if (!got) return Fail(got.error());
    return std::any_cast<T>(std::move(*got));
  }

 private:
  using AnyCompute = std::function<Result<std::any>(const Context&, db::Querier&)>;
  Result<std::any> get(const Context& ctx, const std::shared_ptr<db::DB>& db, const std::string& key, Time at,
                       AnyCompute compute);

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cv::keptfigures
