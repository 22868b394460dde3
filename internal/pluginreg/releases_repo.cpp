/*
 * Keeps the catalogue of plug-in releases and the list of revoked ones, and answers questions
 * about installed plug-ins that depend on versions, grants or revocation. Two calls share one
 * catalogue insert and differ in what they do with a release already there. The revocation list is
 * replaced as a whole from a feed, in one transaction, and is looked up by release. Notices for
 * plug-ins already marked revoked do not use that list: they are put together from the plugins
 * table and the audit log.
 */
#include "internal/pluginreg/releases_repo.h"

#include <optional>
#include <set>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_lists.h"
#include "internal/pluginreg/pluginreg_internal.h"

namespace cv::pluginreg {

namespace {

// Unicode White_Space and the C0 and C1 controls.
bool separator(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The spaces of fixed width. U+200B, the zero-width space, lies just outside the range and
      // is kept as text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Counted in code points, not bytes, and including the ellipsis that marks a cut.
constexpr size_t kReasonMax = 200;

// Has thirteen placeholders, which both callers must bind in this order; the other columns get
// fixed values. It ends in a space so that the ON CONFLICT clause can follow directly.
constexpr std::string_view kCatalogInsert =
    "INSERT INTO plugin_catalog (id, version, name, description, author, website, repository_url, runtime, "
    "entrypoint, package_url, sha256, signature, size_bytes, min_pos_version, max_pos_version, api_version, "
    "tags_json, capabilities_json, published_at, is_deprecated) "
    "VALUES (?, ?, ?, ?, ?, ?, '', ?, ?, ?, ?, ?, 0, ?, '', '1.0.0', '', '', ?, 0) ";

}  // namespace

// Makes one line of free text: each run of separators becomes a single space and none remain at
// either end, so "  bad\n\n key " becomes "bad key".
std::string CapRevocationReason(std::string_view reason) {
  std::u32string runes;
  bool pending_space = false;
  for (size_t i = 0; i < reason.size();) {
    char32_t c = DecodeRune(reason, i);
    // Bytes that do not decode become U+FFFD, so the result is valid text and shows that something
    // was there.
    if (c == static_cast<char32_t>(-1)) c = 0xFFFD;
    if (separator(c)) {
      // The space is only noted here and written before the next kept character. Leading
      // separators note nothing and trailing ones are never written.
      pending_space = !runes.empty();
      continue;
    }
    if (pending_space) runes.push_back(U' ');
    pending_space = false;
    runes.push_back(c);
  }
  // 200 code points stay whole; 201 are cut to 199 plus the ellipsis, which is 200 again.
  if (runes.size() > kReasonMax) {
    runes.resize(kReasonMax - 1);
    runes.push_back(U'\u2026');
  }
  std::string out;
  for (char32_t c : runes) AppendRune(out, c);
  return out;
}

// A release already in the catalogue keeps its whole row, its deprecated mark included, and that
// counts as success.
Status PluginReleasesRepo::EnsureCatalogEntry(const Context& ctx, db::Querier& q, const CatalogEntry& e) const {
  auto r = q.Exec(ctx, fmt::format("{}ON CONFLICT (id, version) DO NOTHING", kCatalogInsert), e.ID, e.Version, e.Name,
                  e.Description, e.Author, e.Website, e.Runtime, e.Entrypoint, e.PackageURL, e.SHA256, e.Signature,
                  e.MinPOSVersion, e.PublishedAt);
  if (!r) return Fail(Wrap(r.error(), fmt::format("ensure catalog entry {}@{}", e.ID, e.Version)));
  return Ok();
}

// Overwrites a known release and clears its deprecated mark. The other columns that the insert
// fills with fixed values, such as size_bytes and tags_json, are not in the update and keep what
// the row had.
Status PluginReleasesRepo::UpsertCatalogEntry(const Context& ctx, db::Querier& q, const CatalogEntry& e) const {
  auto r = q.Exec(ctx,
                  fmt::format("{}ON CONFLICT (id, version) DO UPDATE SET name = excluded.name, "
                              "description = excluded.description, author = excluded.author, "
                              "website = excluded.website, runtime = excluded.runtime, "
                              "entrypoint = excluded.entrypoint, package_url = excluded.package_url, "
                              "sha256 = excluded.sha256, signature = excluded.signature, "
                              "min_pos_version = excluded.min_pos_version, published_at = excluded.published_at, "
                              "is_deprecated = 0",
                              kCatalogInsert),
                  e.ID, e.Version, e.Name, e.Description, e.Author, e.Website, e.Runtime, e.Entrypoint, e.PackageURL,
                  e.SHA256, e.Signature, e.MinPOSVersion, e.PublishedAt);
  if (!r) return Fail(opError(r.error(), "upsert_catalog_entry"));
  return Ok();
}

Result<bool> PluginReleasesRepo::HasActivePrinterCapability(const Context& ctx, db::Querier& q) const {
  // A grant counts only while its plug-in is both active and installed, so switching the plug-in
  // off or marking it broken is enough to turn the answer to false.
  auto n = q.QueryRow(ctx,
                      "SELECT count(*) FROM plugin_permissions pp JOIN plugins p ON p.id = pp.plugin_id "
                      "WHERE pp.permission = 'devices:printer' AND pp.granted = 1 AND p.is_active = 1 "
                      "AND p.install_state = 'installed'")
               .Get<int64_t>();
  if (!n) return Fail(opError(n.error(), "has_printer_capability"));
  return *n > 0;
}

// Looks only at the present row of each plug-in. One updated after the given time is left out, not
// answered with its earlier version: for 10:00, a row updated at 10:00 counts and one updated at
// 10:01 does not. Unknown ids are missing from the map as well.
Result<std::map<std::string, std::string>> PluginReleasesRepo::GetPluginVersionsAt(const Context& ctx, db::Querier& q,
                                                                                   std::span<const std::string> ids,
                                                                                   Time at) const {
  std::map<std::string, std::string> out;
  constexpr std::string_view op = "get_plugin_versions_at";
  // The stored times come in three forms that do not sort alike as text, so
  // each is read as an instant before it is compared.
  auto st = db::ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    auto ph = db::inPlaceholders(chunk);
    auto rows =
        q.Query(ctx, fmt::format("SELECT id, version, updated_at FROM plugins WHERE id IN ({})", ph.text), ph.args);
    if (!rows) return Fail(opError(rows.error(), op));
    while (rows->Next()) {
      std::string id, version, updated;
      if (auto s = rows->Scan(id, version, updated); !s) return Fail(opError(s.error(), op));
      auto t = parseStoredTime(updated);
      // A time that cannot be read leaves the plug-in out, since nothing shows that it had this
      // version by then.
      if (t && *t <= at) out[id] = version;
    }
    // Next() also stops on a failure. Without this check a broken read would pass for a short but
    // complete answer.
    if (auto s = rows->Err(); !s) return Fail(opError(s.error(), op));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::map<std::string, RevocationNotice>> PluginReleasesRepo::RevocationNotices(const Context& ctx,
                                                                                      db::Querier& q) const {
  std::map<std::string, RevocationNotice> out;
  {
    // The block closes this read before the queries for each plug-in begin.
    auto rows = q.Query(ctx, "SELECT id, version FROM plugins WHERE install_state = 'revoked'");
    if (!rows) return Fail(opError(rows.error(), "revocation_notices"));
    while (rows->Next()) {
      std::string id, version;
      if (auto st = rows->Scan(id, version); !st) return Fail(opError(st.error(), "revocation_notices_scan"));
      // Each revoked plug-in gets its notice here, so one without a matching audit row still
      // appears, with its version but no reason from the log.
      out[id].Version = std::move(version);
    }
    if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "revocation_notices_rows"));
  }
  // Only audit rows for the version now in the plugins table count, so the revocation of an
  // earlier version does not explain this one. json_extract fails on malformed JSON, so both uses
  // sit inside a CASE on json_valid.
  for (auto& [id, notice] : out) {
    // Rows in the order written; the newest instant wins, and of equal
    // instants the one written last.
    auto rows = q.Query(ctx,
                        "SELECT created_at, CASE WHEN json_valid(data_json) THEN json_extract(data_json, '$.reason') "
                        "END FROM audit_log WHERE entity_type = 'plugin' AND entity_id = ? "
                        "AND action = 'disable_revoked' AND CASE WHEN json_valid(data_json) THEN "
                        "json_extract(data_json, '$.version') = ? ELSE 0 END ORDER BY rowid",
                        id, notice.Version);
    if (!rows) return Fail(opError(rows.error(), "revocation_notices"));
    std::optional<Time> best;
    while (rows->Next()) {
      std::string created;
      std::optional<std::string> reason;
      if (auto st = rows->Scan(created, reason); !st) return Fail(opError(st.error(), "revocation_notices_scan"));
      // A row whose time cannot be read gets the default Time, so it can still supply the reason
      // when it is the only one.
      Time t = parseStoredTime(created).value_or(Time{});
      // Only strictly older rows are skipped. With rows at 10:00, 09:00 and 10:00, the first is
      // taken, the second skipped, and the third replaces the first.
      if (best && t < *best) continue;
      best = t;
      notice.Reason = CapRevocationReason(reason.value_or(""));
      notice.RevokedAt = t;
    }
    if (auto st = rows->Err(); !st) return Fail(opError(st.error(), "revocation_notices_rows"));
  }
  return out;
}

// A listed row with an empty version matches whatever version is asked for. Empty text sorts last
// in descending order, so when both "2.0.0" and the empty version are listed, a question about
// 2.0.0 gets its own row.
Result<RevokedReleaseLookup> PluginReleasesRepo::RevokedRelease(const Context& ctx, db::Querier& q,
                                                                std::string_view manifest_id,
                                                                std::string_view version) const {
  RevokedReleaseLookup out;
  auto& r = out.release;
  auto st = q.QueryRow(ctx,
                       "SELECT manifest_id, version, listing_id, reason, action FROM plugin_revoked_releases "
                       "WHERE manifest_id = ? AND version IN (?, '') ORDER BY version DESC LIMIT 1",
                       manifest_id, version)
                .Scan(r.ManifestID, r.Version, r.ListingID, r.Reason, r.Action);
  if (!st) {
    // A release that is not listed is an ordinary answer with found false, not a failure.
    if (Is(st.error(), db::ErrNoRows)) return RevokedReleaseLookup{};
    return Fail(opError(st.error(), "revoked_release"));
  }
  out.found = true;
  return out;
}

Result<int> PluginReleasesRepo::ReplaceRevokedReleases(const Context& ctx, db::Querier& q,
                                                       std::span<const struct RevokedRelease> feed, Time now) const {
  constexpr std::string_view op = "replace_revoked_releases";
  // An empty feed is refused, because carrying on would find every stored revocation missing from
  // it and lift them all. Emptying the list on purpose is left to LiftAllRevokedReleases.
  if (feed.empty()) {
    auto n = q.QueryRow(ctx, "SELECT count(*) FROM plugin_revoked_releases").Get<int64_t>();
    if (!n) return Fail(opError(n.error(), op));
    return Fail(Errorf("empty revocation feed; keeping {} revocations", *n));
  }
  // Removals and inserts share one transaction, so a failure midway does not leave a mixture of
  // the old list and the new.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(opError(tx.error(), op));
  // Keyed by id and version together: if the feed moves from 1.0.0 to 1.1.0 of a plug-in, the
  // first is lifted and the second added.
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& r : feed) listed.emplace(r.ManifestID, r.Version);
  // Collected first and deleted afterwards, so no row is removed while the query is still reading
  // the table.
  std::vector<std::pair<std::string, std::string>> lifted;
  {
    auto rows = tx->Query(ctx, "SELECT manifest_id, version FROM plugin_revoked_releases ORDER BY rowid");
    if (!rows) return Fail(opError(rows.error(), op));
    while (rows->Next()) {
      std::pair<std::string, std::string> p;
      if (auto st = rows->Scan(p.first, p.second); !st) return Fail(opError(st.error(), op));
      if (!listed.contains(p)) lifted.push_back(std::move(p));
    }
    if (auto st = rows->Err(); !st) return Fail(opError(st.error(), op));
  }
  for (const auto& [id, version] : lifted) {
    if (auto r =
            tx->Exec(ctx, "DELETE FROM plugin_revoked_releases WHERE manifest_id = ? AND version = ?", id, version);
        !r) {
      return Fail(opError(r.error(), op));
    }
  }
  std::string recorded = FormatRFC3339UTC(now);
  for (const auto& r : feed) {
    // recorded_at is not in the update, so a revocation that stays listed keeps the time it was
    // first recorded. If the feed names a release twice, the later entry wins.
    if (auto res = tx->Exec(ctx,
                            "INSERT INTO plugin_revoked_releases (manifest_id, version, listing_id, reason, action, "
                            "recorded_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (manifest_id, version) DO UPDATE SET "
                            "listing_id = excluded.listing_id, reason = excluded.reason, action = excluded.action",
                            r.ManifestID, r.Version, r.ListingID, r.Reason, r.Action, recorded);
        !res) {
      return Fail(opError(res.error(), op));
    }
  }
  if (auto st = tx->Commit(); !st) return Fail(opError(st.error(), op));
  // Counts the revocations lifted, not those stored: with a and b stored and a feed of b and c,
  // only a is lifted and the result is 1.
  return static_cast<int>(lifted.size());
}

Result<int> PluginReleasesRepo::LiftAllRevokedReleases(const Context& ctx, db::Querier& q) const {
  // A single statement, so it needs no transaction of its own; an already empty list gives 0.
  auto r = q.Exec(ctx, "DELETE FROM plugin_revoked_releases");
  if (!r) return Fail(opError(r.error(), "lift_revoked_releases"));
  return static_cast<int>(r->rows_affected);
}

}  // namespace cv::pluginreg
