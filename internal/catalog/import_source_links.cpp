/*
 * Keeps the table that ties an import row, keyed by source, entity and external id, to a local
 * record. LocalID reads by that key and ExternalIDFor reads backwards, while Upsert writes under
 * the same key, so a repeated run moves a link rather than adding a second one. SiblingItemsByName
 * joins the links with items to find, by name, what related sources brought in and this source has
 * not linked yet.
 */
#include "internal/catalog/import_source_links.h"

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/sql_reads.h"

namespace cv::catalog {

Result<std::optional<std::string>> ImportSourceLinkRepo::LocalID(const Context& ctx, db::Querier& q,
                                                                 std::string_view source, std::string_view entity,
                                                                 std::string_view external_id) const {
  auto got = db::QueryOptional<std::string>(
      ctx, q, "SELECT local_id FROM import_source_links WHERE source = ? AND entity = ? AND external_id = ?", source,
      entity, external_id);
  if (!got) return Fail(Wrap(got.error(), "import link"));
  return std::move(*got);
}

Result<std::optional<std::string>> ImportSourceLinkRepo::ExternalIDFor(const Context& ctx, db::Querier& q,
                                                                       std::string_view source,
                                                                       std::string_view entity,
                                                                       std::string_view local_id) const {
  // Several rows of one source may name the same local id, as B2 and A1 both name item-1 in the
  // test; the ORDER BY makes the answer A1 whatever order they were written in.
  auto got = db::QueryOptional<std::string>(ctx, q,
                                            "SELECT external_id FROM import_source_links WHERE source = ? AND "
                                            "entity = ? AND local_id = ? ORDER BY external_id LIMIT 1",
                                            source, entity, local_id);
  if (!got) return Fail(Wrap(got.error(), "import link reverse"));
  return std::move(*got);
}

Status ImportSourceLinkRepo::Upsert(const Context& ctx, db::Querier& tx, std::string_view source,
                                    std::string_view entity, std::string_view external_id,
                                    std::string_view local_id) const {
  // An empty source must not get in: SiblingItemsByName reads an empty earlier source as "not
  // asked" and could not find such a link.
  if (source.empty() || entity.empty() || external_id.empty() || local_id.empty()) {
    return Fail(Error("import link: every field is required"));
  }
  if (!tx.InTransaction()) return Fail(Error("import link upsert: transaction required"));
  auto r = tx.Exec(ctx,
                   "INSERT INTO import_source_links (source, entity, external_id, local_id, updated_at) "
                   "VALUES (?, ?, ?, ?, ?) ON CONFLICT (source, entity, external_id) DO UPDATE SET "
                   "local_id = excluded.local_id, updated_at = excluded.updated_at",
                   source, entity, external_id, local_id, FormatRFC3339UTC(clock::Now()));
  if (!r) return Fail(Wrap(r.error(), "import link upsert"));
  return Ok();
}

Result<std::map<std::string, std::vector<std::string>>> ImportSourceLinkRepo::SiblingItemsByName(
    const Context& ctx, db::Querier& q, std::string_view family, std::string_view source,
    std::string_view earlier) const {
  std::map<std::string, std::vector<std::string>> out;
  if (family.empty() && earlier.empty()) return out;
  // "$" follows "#": the range holds exactly the ids that begin with the
  // family and "#". An empty bound stands for "not asked".
  const std::string from = family.empty() ? "" : std::string(family) + "#";
  // For the family "acme" the range runs from "acme#" up to, not including, "acme$": "acme#web"
  // lies in it, "acmex#shop" sorts above it and the bare "acme" below.
  const std::string to = family.empty() ? "" : std::string(family) + "$";
  // DISTINCT folds an item linked by two siblings into one row. The NOT EXISTS drops an item the
  // source already holds, even when a sibling links it too, like i4 in the test.
  auto rows = q.Query(ctx,
                      "SELECT DISTINCT i.name, i.id FROM items i JOIN import_source_links l "
                      "ON l.entity = 'items' AND l.local_id = i.id "
                      "WHERE l.source <> ?1 AND ((?2 <> '' AND l.source >= ?2 AND l.source < ?3) "
                      "OR (?4 <> '' AND l.source = ?4)) "
                      "AND NOT EXISTS (SELECT 1 FROM import_source_links s "
                      "WHERE s.source = ?1 AND s.entity = 'items' AND s.local_id = i.id) "
                      "ORDER BY i.id",
                      source, from, to, earlier);
  if (!rows) return Fail(Wrap(rows.error(), "import link siblings"));
  while (rows->Next()) {
    std::string name, id;
    if (auto st = rows->Scan(name, id); !st) return Fail(Wrap(st.error(), "import link siblings"));
    // Rows arrive by id, so each list is ascending without a sort: i1 then i2 under "Cola".
    out[std::move(name)].push_back(std::move(id));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "import link siblings"));
  return out;
}

}  // namespace cv::catalog
