/*
 * Answers the sale screen's questions with one SQL statement each and turns the result into plain
 * values. The two counter reads treat a missing row as an empty optional, so callers must tell
 * that from an error. The price read leaves the search for the nearest future start or end to the
 * database and only converts its text to a Time. Errors are wrapped with the name of the read.
 */
#include "internal/catalog/sell_screen_repo.h"

#include "internal/base/text.h"
#include "internal/db/errors.h"
#include "internal/db/sql_reads.h"

namespace cv::catalog {

Result<std::optional<SellScreenGenerations>> SellScreenRepo::SellScreenVersion(const Context& ctx,
                                                                               db::Querier& q) const {
  SellScreenGenerations g;
  auto st = q.QueryRow(ctx,
                       "SELECT a.generation, s.generation FROM sync_admin_version a, sell_screen_version s "
                       "WHERE a.id = 1 AND s.id = 1")
                .Scan(g.Admin, g.Sell);
  if (!st) {
    // The query pairs two single rows, so it returns none if either is missing.
    if (Is(st.error(), db::ErrNoRows)) return std::optional<SellScreenGenerations>();
    return Fail(Wrap(st.error(), "sell screen version"));
  }
  return std::optional<SellScreenGenerations>(g);
}

Result<std::optional<int64_t>> SellScreenRepo::SellGeneration(const Context& ctx, db::Querier& q) const {
  auto g = db::QueryOptional<int64_t>(ctx, q, "SELECT generation FROM sell_screen_version WHERE id = 1");
  if (!g) return Fail(Wrap(g.error(), "sell screen generation"));
  return g;
}

Result<Time> SellScreenRepo::NextPriceBoundary(const Context& ctx, db::Querier& q) const {
  // Stored times carry offsets; datetime() brings both sides to UTC text
  // before they are compared or the least is taken. Each side's least is
  // the first of its index after now.
  std::optional<std::string> next;
  auto st = q.QueryRow(ctx,
                       "SELECT MIN(t) FROM ("
                       "SELECT MIN(datetime(starts_at)) AS t FROM price_history "
                       "WHERE datetime(starts_at) > datetime('now') "
                       "UNION ALL SELECT MIN(datetime(ends_at)) FROM price_history "
                       "WHERE ends_at IS NOT NULL AND datetime(ends_at) > datetime('now'))")
                .Scan(next);
  if (!st) return Fail(Wrap(st.error(), "next price boundary"));
  // MIN over no rows is NULL, so a row still arrives when nothing lies ahead.
  if (!next || next->empty()) return Time{};
  std::string rfc = *next;
  // datetime() gives 19 characters without a zone: "2030-01-01 00:00:00" becomes
  // "2030-01-01T00:00:00Z", which ParseRFC3339 accepts.
  if (rfc.size() == 19 && rfc[10] == ' ') rfc = rfc.substr(0, 10) + "T" + rfc.substr(11) + "Z";
  auto parsed = ParseRFC3339(rfc);
  if (!parsed) {
    return Fail(Errorf("next price boundary: parse {}: not a time of the form YYYY-MM-DD HH:MM:SS", Quote(*next)));
  }
  return parsed->time;
}

}  // namespace cv::catalog
