#pragma once
// Routines the registry's stores share with each other and their tests.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"

namespace cv::pluginreg {

// "plugin.<op>: cause", the one form of every registry failure.
Error opError(const Error& cause, std::string_view op);

// A time as the registry has stored it over the years: database time
// ("2026-03-01 10:00:00"), RFC 3339 ("2026-03-01T10:00:00Z"), or the long
// form of the manifest writer ("2026-03-01 10:00:00.5 +0000 UTC"). Nothing
// for any other text. Stored times are compared as instants, never as text:
// the three forms do not sort alike.
std::optional<Time> parseStoredTime(std::string_view text);

// Runs fn in q's transaction, or in one of its own on the pool, so that a
// write of several statements never stays half done. fn's error comes back
// as it is; beginning or committing fails as "plugin.<op>: ...".
template <class F>
Status inTx(const Context& ctx, db::Querier& q, std::string_view op, F&& fn) {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(opError(tx.error(), op));
  if (Status st = fn(*tx); !st) return st;
  if (Status st = tx->Commit(); !st) return Fail(opError(st.error(), op));
  return Ok();
}

// The current instant as the registry writes it: RFC 3339, UTC, whole seconds.
std::string nowText();

}  // namespace cv::pluginreg
