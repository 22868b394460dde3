/*
 * Fills phone_e164 for customers where it is NULL, walking the table by id in chunks. Run first
 * clears all forms if they were computed for another country, then reads a chunk outside any
 * transaction and writes it in one of its own. Each transaction checks the country again, so a
 * change in mid-run ends the run instead of mixing the forms of two countries. Chunks already
 * committed stay, and a later run goes on with the rows still NULL.
 */
#include "internal/customers/phone_e164_backfill.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/customers/customer_import_repo.h"
#include "internal/db/sql_reads.h"

namespace cv::customers {

const Error ErrPhoneBackfillCountryChanged("phone_e164 back-fill: shop country changed during the run");

namespace {

// The setting that records which country the stored forms were computed for.
constexpr std::string_view kRegionKey = "customers.phone_e164_region";

struct phoneRow {
  std::string id;
  // Keeps NULL apart from an empty text, because the write compares the phone with the value read
  // here.
  std::optional<std::string> phone;
};

Result<std::string> setting(const Context& ctx, db::Querier& q, std::string_view key) {
  auto v = db::QueryOptional<std::string>(ctx, q, "SELECT value FROM settings WHERE key = ?", key);
  if (!v) return Fail(Wrap(v.error(), "phone_e164 back-fill"));
  return v->value_or("");
}

// Trimmed and in upper case, so " gb " gives "GB" and a change of spelling alone does not count as
// a new country. A missing setting gives an empty code.
Result<std::string> storeCountry(const Context& ctx, db::Querier& q) {
  auto v = setting(ctx, q, "store.country");
  if (!v) return v;
  std::string code(TrimSpace(*v));
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return code;
}

// Inside the transaction: the shop's country (and, with marker, the region
// marker) still name region.
Status regionCurrent(const Context& ctx, db::Querier& tx, std::string_view region, bool marker) {
  auto country = storeCountry(ctx, tx);
  if (!country) return Fail(country.error());
  if (*country != region) return Fail(ErrPhoneBackfillCountryChanged);
  // The reset passes false, as it is about to replace the marker and would fail on the old one.
  if (!marker) return Ok();
  auto stored = setting(ctx, tx, kRegionKey);
  if (!stored) return Fail(stored.error());
  if (*stored != region) return Fail(ErrPhoneBackfillCountryChanged);
  return Ok();
}

// Forms computed for another country (or by writers before any back-fill
// ran, when the marker is missing) are cleared so that all are recomputed.
Status resetOnRegionChange(const Context& ctx, db::DB& db, std::string_view region) {
  auto stored = db::QueryOptional<std::string>(ctx, db, "SELECT value FROM settings WHERE key = ?", kRegionKey);
  if (!stored) return Fail(Wrap(stored.error(), "phone_e164 back-fill"));
  // A missing marker is not the same as an empty one: it always leads to a reset, even for a shop
  // without a country.
  if (*stored && **stored == region) return Ok();
  auto tx = db::TxScope::Begin(ctx, db);
  if (!tx) return Fail(Wrap(tx.error(), "phone_e164 reset"));
  if (auto st = regionCurrent(ctx, *tx, region, false); !st) return st;
  // The clearing and the new marker commit together; otherwise a failure between them could leave
  // old forms under the new country's name.
  if (auto r = tx->Exec(ctx, "UPDATE customers SET phone_e164 = NULL WHERE phone_e164 IS NOT NULL"); !r) {
    return Fail(Wrap(r.error(), "phone_e164 reset"));
  }
  if (auto r = tx->Exec(ctx,
                        "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                        kRegionKey, region, FormatRFC3339UTC(clock::Now()));
      !r) {
    return Fail(Wrap(r.error(), "phone_e164 region marker"));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "phone_e164 reset"));
  return Ok();
}

// Continues after the last id seen instead of using an offset, which would skip rows as earlier
// ones are filled and leave the NULL set.
Result<std::vector<phoneRow>> readChunk(const Context& ctx, db::DB& db, std::string_view after, int size) {
  auto rows = db.Query(ctx,
                       "SELECT id, phone FROM customers WHERE phone_e164 IS NULL AND id > ? ORDER BY id LIMIT ?",
                       after, size);
  if (!rows) return Fail(Wrap(rows.error(), "phone_e164 back-fill read"));
  std::vector<phoneRow> out;
  while (rows->Next()) {
    phoneRow r;
    if (auto st = rows->Scan(r.id, r.phone); !st) return Fail(Wrap(st.error(), "phone_e164 back-fill read"));
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "phone_e164 back-fill read"));
  return out;
}

// A row whose phone changed since it was read is left for a later run: the
// table's trigger has cleared its form again.
Result<int64_t> writeChunk(const Context& ctx, db::DB& db, const std::vector<phoneRow>& chunk,
                           std::string_view region) {
  auto tx = db::TxScope::Begin(ctx, db);
  if (!tx) return Fail(Wrap(tx.error(), "phone_e164 back-fill write"));
  if (auto st = regionCurrent(ctx, *tx, region, true); !st) return Fail(st.error());
  int64_t changed = 0;
  for (const auto& row : chunk) {
    // "phone IS ?" also matches NULL with NULL, where "=" would not. A row that no longer fits is
    // not updated and adds 0 to the count.
    auto r = tx->Exec(ctx,
                      "UPDATE customers SET phone_e164 = ? WHERE id = ? AND phone IS ? AND phone_e164 IS NULL",
                      phoneE164Value(row.phone.value_or(""), region), row.id, row.phone);
    if (!r) return Fail(Wrap(r.error(), fmt::format("phone_e164 back-fill write {}", row.id)));
    changed += r->rows_affected;
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "phone_e164 back-fill write"));
  return changed;
}

}  // namespace

bool PhoneBackfillEndedQuietly(const Error& err) {
  return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded) || Is(err, ErrPhoneBackfillCountryChanged);
}

// Returns the number of rows written; a chunk size of zero or less means 200.
Result<int64_t> PhoneE164Backfill::Run(const Context& ctx, db::DB& db, int chunk) const {
  if (auto err = ctx.Err()) return Fail(*err);
  if (chunk <= 0) chunk = 200;
  auto region = storeCountry(ctx, db);
  if (!region) return Fail(region.error());
  if (auto st = resetOnRegionChange(ctx, db, *region); !st) return Fail(st.error());
  std::string cursor;
  int64_t filled = 0;
  for (;;) {
    // Checked before each chunk, so a cancelled run stops between two transactions.
    if (auto err = ctx.Err()) return Fail(*err);
    auto rows = readChunk(ctx, db, cursor, chunk);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return filled;
    auto n = writeChunk(ctx, db, *rows, *region);
    if (!n) return Fail(n.error());
    filled += *n;
    // Moves on even if some rows of the chunk were left NULL; without this they would be read
    // again and again and the loop might not end. With ids a, b, c and a chunk of 2, the reads
    // give a and b, then c, then nothing.
    cursor = rows->back().id;
  }
}

}  // namespace cv::customers
