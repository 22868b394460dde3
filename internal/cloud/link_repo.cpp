/*
 * Reads and writes the three bookkeeping tables cloud_links, cloud_retired and
 * cloud_apply_failures with single SQL statements on the caller's querier. Writes go through
 * execWrapped, which adds a label to a database error, and lists go through readAll with a
 * function that scans one row. Lookups of a single row turn db::ErrNoRows into a plain "not found"
 * and pass other errors on wrapped. The pull's generation number ties several methods together:
 * Upsert and Touch stamp it on a link, and Stale lists the links left with an older one.
 */
#include "internal/cloud/link_repo.h"

#include "internal/cloud/cloud_internal.h"
#include "internal/db/errors.h"

namespace cv::cloud {

namespace {

// The scan goes by position, so each SELECT that uses it must list entity, cloud_id, local_id,
// version, gen in this order. Stale, LinksWithoutBase and ItemBarcodeLinks depend on it.
Status scanLink(db::Rows& rows, CloudLink& l) { return rows.Scan(l.Entity, l.CloudID, l.LocalID, l.Version, l.Gen); }

// State and StateByLocal share this reader, so both must select the five link columns followed by
// base and echo_version.
Result<Found<CloudLinkState>> readState(db::Row row) {
  Found<CloudLinkState> out;
  // The base column may be NULL, so it is read into an optional first. The caller then sees NULL
  // as an empty string and cannot tell the two apart.
  std::optional<std::string> base;
  auto& l = out.value.Link;
  auto st = row.Scan(l.Entity, l.CloudID, l.LocalID, l.Version, l.Gen, base, out.value.EchoVersion);
  // The missing row has to be recognised before the general failure check, or an unknown link
  // would come back as an error.
  if (!st && Is(st.error(), db::ErrNoRows)) return Found<CloudLinkState>{};
  if (!st) return Fail(Wrap(st.error(), "cloud link"));
  out.value.Base = base.value_or("");
  out.found = true;
  return out;
}

// The number of changed rows is dropped here. An update or delete that matches no row therefore
// succeeds, and callers of Touch, Delete, SetBase or SetEcho do not learn that the link was
// missing.
Status execWrapped(Result<db::ExecResult> r, std::string_view what) {
  if (!r) return Fail(Wrap(r.error(), what));
  return Ok();
}

}  // namespace

Result<Found<std::string>> CloudLinkRepo::LocalID(const Context& ctx, db::Querier& q, std::string_view entity,
                                                  std::string_view cloud_id) const {
  Found<std::string> out;
  auto st = q.QueryRow(ctx, "SELECT local_id FROM cloud_links WHERE entity = ? AND cloud_id = ?", entity, cloud_id)
                .Scan(out.value);
  if (!st && Is(st.error(), db::ErrNoRows)) return Found<std::string>{};
  if (!st) return Fail(Wrap(st.error(), "cloud link"));
  out.found = true;
  return out;
}

Status CloudLinkRepo::Upsert(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view cloud_id,
                             std::string_view local_id, int64_t version, int64_t gen) const {
  // An empty string is not NULL, so a NOT NULL column would accept it. Refusing it here keeps
  // links without a usable key out of the table.
  if (entity.empty() || cloud_id.empty() || local_id.empty()) {
    return Fail(Error("cloud link: entity, cloud_id and local_id are required"));
  }
  // A conflict on entity and cloud id rewrites local id, version, generation and time. The columns
  // base and echo_version are left out on purpose of the update list: adding them would lose the
  // state that SetBase and SetEcho stored.
  return execWrapped(q.Exec(ctx,
                            "INSERT INTO cloud_links (entity, cloud_id, local_id, version, gen, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (entity, cloud_id) DO UPDATE SET "
                            "local_id = excluded.local_id, version = excluded.version, gen = excluded.gen, "
                            "updated_at = excluded.updated_at",
                            entity, cloud_id, local_id, version, gen, nowSeconds()),
                     "cloud link upsert");
}

Result<bool> CloudLinkRepo::HeldByOther(const Context& ctx, db::Querier& q, std::string_view entity,
                                        std::string_view local_id, std::string_view cloud_id) const {
  // The value is not used; whether a row comes back is the answer. INDEXED BY makes SQLite reject
  // the statement when idx_cloud_links_local is missing or unusable instead of scanning the table,
  // so the index cannot be renamed or dropped without changing this query and the one in
  // StateByLocal.
  int64_t one = 0;
  auto st = q.QueryRow(ctx,
                       "SELECT 1 FROM cloud_links INDEXED BY idx_cloud_links_local "
                       "WHERE entity = ? AND local_id = ? AND cloud_id <> ? LIMIT 1",
                       entity, local_id, cloud_id)
                .Scan(one);
  if (!st && Is(st.error(), db::ErrNoRows)) return false;
  if (!st) return Fail(Wrap(st.error(), "cloud link"));
  return true;
}

// Moves a link to the given generation so that Stale passes over it, without changing its version
// or updated_at.
Status CloudLinkRepo::Touch(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view cloud_id,
                            int64_t gen) const {
  return execWrapped(
      q.Exec(ctx, "UPDATE cloud_links SET gen = ? WHERE entity = ? AND cloud_id = ?", gen, entity, cloud_id),
      "cloud link touch");
}

// Removes the link row together with its base and echo version. Rows for the same record in
// cloud_retired and cloud_apply_failures have their own delete methods.
Status CloudLinkRepo::Delete(const Context& ctx, db::Querier& q, std::string_view entity,
                             std::string_view cloud_id) const {
  return execWrapped(q.Exec(ctx, "DELETE FROM cloud_links WHERE entity = ? AND cloud_id = ?", entity, cloud_id),
                     "cloud link delete");
}

Result<std::vector<CloudLink>> CloudLinkRepo::Stale(const Context& ctx, db::Querier& q, int64_t gen,
                                                    int limit) const {
  // The comparison is strict: with gen 5, links of generation 4 and below are returned and those
  // of 5 are not. There is no cursor, so a caller that works in batches has to touch or delete
  // what it got before asking again.
  return readAll<CloudLink>(q.Query(ctx,
                                    "SELECT entity, cloud_id, local_id, version, gen FROM cloud_links "
                                    "WHERE gen < ? ORDER BY entity, cloud_id LIMIT ?",
                                    gen, limit),
                            "cloud links stale", scanLink);
}

// The local id comes before the cloud id here, the reverse of Upsert. Both are string views, so
// swapped arguments would compile and be stored under the wrong key.
Status CloudLinkRepo::RecordRetired(const Context& ctx, db::Querier& q, std::string_view entity,
                                    std::string_view local_id, std::string_view cloud_id) const {
  return execWrapped(q.Exec(ctx,
                            "INSERT INTO cloud_retired (entity, local_id, cloud_id, retired_at) VALUES (?, ?, ?, ?) "
                            "ON CONFLICT (entity, local_id) DO UPDATE SET cloud_id = excluded.cloud_id, "
                            "retired_at = excluded.retired_at",
                            entity, local_id, cloud_id, nowSeconds()),
                     "cloud retired record");
}

Result<std::vector<CloudRetired>> CloudLinkRepo::Retired(const Context& ctx, db::Querier& q,
                                                         std::string_view entity) const {
  // Recording a retired row again renews retired_at, which moves it towards the end of this list.
  // The local id settles equal times, so the order stays stable.
  return readAll<CloudRetired>(
      q.Query(ctx, "SELECT local_id, cloud_id FROM cloud_retired WHERE entity = ? ORDER BY retired_at, local_id",
              entity),
      "cloud retired", [](db::Rows& rows, CloudRetired& r) { return rows.Scan(r.LocalID, r.CloudID); });
}

Status CloudLinkRepo::DropRetired(const Context& ctx, db::Querier& q, std::string_view entity,
                                  std::string_view local_id) const {
  return execWrapped(q.Exec(ctx, "DELETE FROM cloud_retired WHERE entity = ? AND local_id = ?", entity, local_id),
                     "cloud retired drop");
}

Status CloudLinkRepo::RecordFailure(const Context& ctx, db::Querier& q, std::string_view entity,
                                    std::string_view cloud_id, int64_t version, std::string_view reason) const {
  // The newest call wins, whatever its version: a refusal of version 1 recorded after one of
  // version 2 replaces it.
  return execWrapped(q.Exec(ctx,
                            "INSERT INTO cloud_apply_failures (entity, cloud_id, version, reason, at) "
                            "VALUES (?, ?, ?, ?, ?) ON CONFLICT (entity, cloud_id) DO UPDATE SET "
                            "version = excluded.version, reason = excluded.reason, at = excluded.at",
                            entity, cloud_id, version, reason, nowSeconds()),
                     "cloud apply failure");
}

Status CloudLinkRepo::ClearFailure(const Context& ctx, db::Querier& q, std::string_view entity,
                                   std::string_view cloud_id) const {
  return execWrapped(
      q.Exec(ctx, "DELETE FROM cloud_apply_failures WHERE entity = ? AND cloud_id = ?", entity, cloud_id),
      "cloud apply failure clear");
}

Result<std::vector<CloudApplyFailure>> CloudLinkRepo::ListFailures(const Context& ctx, db::Querier& q,
                                                                   int limit) const {
  // The time sorts newest first, and entity and cloud id order the refusals that share a time, so
  // the limit cuts at a predictable place.
  return readAll<CloudApplyFailure>(
      q.Query(ctx,
              "SELECT entity, cloud_id, version, reason, at FROM cloud_apply_failures "
              "ORDER BY at DESC, entity, cloud_id LIMIT ?",
              limit),
      "cloud apply failures",
      [](db::Rows& rows, CloudApplyFailure& f) { return rows.Scan(f.Entity, f.CloudID, f.Version, f.Reason, f.At); });
}

Result<Found<std::string>> CloudLinkRepo::AdoptableSeedTaxCode(const Context& ctx, db::Querier& q,
                                                               std::string_view entity, std::string_view name) const {
  Found<std::string> out;
  // The placeholders take the name first and the entity second, the reverse of the parameter
  // order. A link of another entity with the same local id does not block adoption, because the
  // inner query compares the entity as well.
  auto st = q.QueryRow(ctx,
                       "SELECT t.id FROM tax_codes t WHERE t.name = ? AND t.id IN ('tax_std', 'tax_red', 'tax_zero') "
                       "AND NOT EXISTS (SELECT 1 FROM cloud_links l WHERE l.entity = ? AND l.local_id = t.id) "
                       "LIMIT 1",
                       name, entity)
                .Scan(out.value);
  if (!st && Is(st.error(), db::ErrNoRows)) return Found<std::string>{};
  if (!st) return Fail(Wrap(st.error(), "adoptable seed tax code"));
  out.found = true;
  return out;
}

Result<Found<CloudLinkState>> CloudLinkRepo::State(const Context& ctx, db::Querier& q, std::string_view entity,
                                                   std::string_view cloud_id) const {
  return readState(q.QueryRow(ctx,
                              "SELECT entity, cloud_id, local_id, version, gen, base, echo_version FROM cloud_links "
                              "WHERE entity = ? AND cloud_id = ?",
                              entity, cloud_id));
}

Result<Found<CloudLinkState>> CloudLinkRepo::StateByLocal(const Context& ctx, db::Querier& q,
                                                          std::string_view entity, std::string_view local_id) const {
  // Several cloud ids may share one local id, since Upsert does not forbid it. Without an ORDER
  // BY, which of them is returned is then unspecified.
  return readState(q.QueryRow(ctx,
                              "SELECT entity, cloud_id, local_id, version, gen, base, echo_version FROM cloud_links "
                              "INDEXED BY idx_cloud_links_local WHERE entity = ? AND local_id = ? LIMIT 1",
                              entity, local_id));
}

Status CloudLinkRepo::SetBase(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view cloud_id,
                              std::string_view base) const {
  std::optional<std::string_view> value;
  // An unset optional binds as NULL. That matters to LinksWithoutBase, which tests for IS NULL and
  // would miss a link whose base was stored as an empty string.
  if (!base.empty()) value = base;
  return execWrapped(
      q.Exec(ctx, "UPDATE cloud_links SET base = ? WHERE entity = ? AND cloud_id = ?", value, entity, cloud_id),
      "cloud link base");
}

// The echo version is kept apart from the link's own version, which this does not change.
// ClearEchoes puts it back to 0.
Status CloudLinkRepo::SetEcho(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view cloud_id,
                              int64_t version) const {
  return execWrapped(q.Exec(ctx, "UPDATE cloud_links SET echo_version = ? WHERE entity = ? AND cloud_id = ?", version,
                            entity, cloud_id),
                     "cloud link echo");
}

Result<std::vector<CloudLink>> CloudLinkRepo::LinksWithoutBase(const Context& ctx, db::Querier& q,
                                                               std::string_view entity,
                                                               std::string_view after_cloud_id, int limit) const {
  // The cloud id serves as the cursor: pass the last one received to get the next batch. With b1,
  // b2, b3 and a limit of 2, starting from "" gives b1 and b2, and starting from b2 gives b3.
  // Links with version 0 are skipped even when they have no base.
  return readAll<CloudLink>(q.Query(ctx,
                                    "SELECT entity, cloud_id, local_id, version, gen FROM cloud_links "
                                    "WHERE entity = ? AND version > 0 AND base IS NULL AND cloud_id > ? "
                                    "ORDER BY cloud_id LIMIT ?",
                                    entity, after_cloud_id, limit),
                            "cloud links without base", scanLink);
}

// Covers the links of every entity at once. The condition leaves rows that are already 0
// unwritten.
Status CloudLinkRepo::ClearEchoes(const Context& ctx, db::Querier& q) const {
  return execWrapped(q.Exec(ctx, "UPDATE cloud_links SET echo_version = 0 WHERE echo_version <> 0"),
                     "cloud link echoes");
}

Result<std::vector<CloudLink>> CloudLinkRepo::ItemBarcodeLinks(const Context& ctx, db::Querier& q,
                                                               std::string_view entity,
                                                               std::string_view item_id) const {
  // The closing colon keeps item a1 from matching item a10: "item:a1:" is not a prefix of
  // "item:a10:123".
  std::string prefix = "item:" + std::string(item_id) + ":";
  // SQLite's substr counts characters in text but bytes in a blob, and prefix.size() is in bytes,
  // hence the casts. For an item id "é1" the prefix has 8 characters but 9 bytes in UTF-8, so a
  // text comparison would cut one character too many and find nothing. Unlike LIKE, this also
  // gives '%' and '_' in an id no special meaning.
  auto links = readAll<CloudLink>(q.Query(ctx,
                                          "SELECT entity, cloud_id, local_id, version, gen FROM cloud_links "
                                          "WHERE entity = ? AND substr(CAST(local_id AS BLOB), 1, ?) = CAST(? AS BLOB) "
                                          "ORDER BY cloud_id",
                                          entity, static_cast<int64_t>(prefix.size()), prefix),
                                  "cloud item barcode links", scanLink);
  // A failed query has no list to filter, so its error must be returned before the result is
  // dereferenced.
  if (!links) return links;
  // Only a byte-for-byte prefix counts.
  std::erase_if(*links, [&](const CloudLink& l) { return !l.LocalID.starts_with(prefix); });
  return links;
}

}  // namespace cv::cloud
