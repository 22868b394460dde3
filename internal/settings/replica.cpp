/*
 * Tells a replica till from a main one by a single read of the settings row, on whatever querier
 * the caller passes.
 */
#include "internal/settings/replica.h"

#include "internal/base/text.h"
#include "internal/db/errors.h"

namespace cv::settings {

const Error ErrNotReplica("this till is not a replica (no sync.primary_url)");

Status requireReplica(const Context& ctx, db::Querier& q) {
  std::string url;
  auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", "sync.primary_url").Scan(url);
  // A missing row is no failure: url stays empty and falls through to the refusal below.
  if (!st && !Is(st.error(), db::ErrNoRows)) return Fail(Wrap(st.error(), "read sync.primary_url"));
  if (!TrimUnicodeSpace(url).empty()) return Ok();
  return Fail(ErrNotReplica);
}

}  // namespace cv::settings
