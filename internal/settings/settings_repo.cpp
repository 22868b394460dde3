/*
 * Reads and writes the settings table, one key or many at a time. The sync bearer is the
 * exception: when a bearer file is registered for the handle, single-key calls go to that file and
 * leave the table alone. Writers of several keys use one transaction. A write of the barcode
 * symbologies key is followed by dropping the handle's cached list, after the commit where there
 * is a transaction. The listings pass through one filter that keeps secrets out.
 */
#include "internal/settings/settings_repo.h"

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/sql_batch.h"
#include "internal/db/sql_like.h"
#include "internal/secrets/secret_key.h"
#include "internal/settings/replica.h"
#include "internal/settings/settings_internal.h"
#include "internal/settings/sync_bearer_file.h"

namespace cv::settings {

namespace {

// A value written again as it stands changes nothing: every start stores its
// runtime settings, and an update would cost a sync and tell the shop's tills
// that their bundle may have changed.
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at "
    "WHERE settings.value IS NOT excluded.value";

std::string detail(std::string_view what, std::string_view key) { return fmt::format("{} {}", what, key); }

// The bearer file of the handle when key is the bearer and one is registered.
std::shared_ptr<SyncBearerFile> bearerFileFor(const db::DB& db, std::string_view key) {
  // The key is compared first, so other keys need no look-up of the file. Null tells the caller to
  // go on to the table.
  return key == kSyncBearerKey ? registeredBearerFile(db) : nullptr;
}

// The wildcard is added after escaping, so a % or _ within the prefix matches only itself.
std::string likePrefix(std::string_view prefix) { return db::EscapeLike(prefix) + '%'; }

// Shared by both listings; like is bound only when given, so sql must have exactly one parameter
// then and none otherwise.
Result<SettingsMap> listRows(const Context& ctx, db::Querier& db, std::string_view context, std::string_view sql,
                             const std::optional<std::string>& like) {
  SettingsMap out;
  auto rows = like ? db.Query(ctx, sql, *like) : db.Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), context));
  while (rows->Next()) {
    std::string k, v;
    if (auto st = rows->Scan(k, v); !st) return Fail(Wrap(st.error(), context));
    // Filtered here and not in the SQL, so a prefix such as "sync." cannot bring out the bearer
    // either.
    if (listableSettingKey(k)) out.emplace(std::move(k), std::move(v));
  }
  // Next() ends the loop on a failure as well as at the end; without this check a listing cut
  // short would pass for a full one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), context));
  return out;
}

}  // namespace

// Only the row: it knows nothing of the bearer file or the symbology cache, so callers see to
// both. Errors come back bare for the caller to wrap. Writing the value already stored succeeds
// and leaves updated_at as it was.
Status upsertSettingRow(const Context& ctx, db::Querier& q, std::string_view key, std::string_view value,
                       const std::string& at) {
  auto r = q.Exec(ctx, kUpsert, key, value, at);
  if (!r) return Fail(r.error());
  return Ok();
}

bool listableSettingKey(std::string_view key) { return key != kSyncBearerKey && !secrets::IsSecretSettingKey(key); }

std::string settingsTimestamp(Time t) {
  CivilTime c = Civil(t, 0);
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Padded to nine digits before the zeros are cut: 50000000 ns becomes "050000000" and then
    // ".05", where unpadded digits would give ".5". The loop below always stops, because nanos is
    // not zero here.
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += " +0000 UTC";
  return out;
}

// A missing key is an empty optional, not an error, so callers can tell it from a stored empty
// text.
Result<std::optional<std::string>> SettingsRepo::Get(const Context& ctx, db::Querier& q, std::string_view key) const {
  if (auto f = bearerFileFor(*db_, key)) return f->Read();
  std::string v;
  auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::nullopt;
    return Fail(Wrap(st.error(), detail("get setting", key)));
  }
  return std::optional<std::string>(std::move(v));
}

// Keys without a value are left out of the result, with no error. Naming a key twice does no harm,
// as the second find assigns over the first.
Result<SettingsMap> SettingsRepo::GetMany(const Context& ctx, db::Querier& q,
                                          std::span<const std::string_view> keys) const {
  SettingsMap out;
  std::vector<db::Value> stored;
  for (std::string_view key : keys) {
    if (auto f = bearerFileFor(*db_, key)) {
      auto v = f->Read();
      if (!v) return Fail(Wrap(v.error(), detail("get setting", key)));
      // A file that holds no bearer leaves the key out, as a missing row would.
      if (*v) out.insert_or_assign(std::string(key), std::move(**v));
      continue;
    }
    stored.emplace_back(key);
  }
  // Each key a look-up of its own in the key's index, a few dozen to a
  // statement (db::UnionOfLookups).
  for (size_t at = 0; at < stored.size(); at += db::kMaxLookupsPerStatement) {
    // The last statement takes what remains: if the limit were 40, then 100 keys would go as 40,
    // 40 and 20.
    const size_t n = std::min(db::kMaxLookupsPerStatement, stored.size() - at);
    std::span<const db::Value> keys_here(stored.data() + at, n);
    auto rows = q.Query(ctx, db::UnionOfLookups("SELECT key, value FROM settings WHERE key = ?", n), keys_here);
    if (!rows) return Fail(Wrap(rows.error(), "settings.get_many"));
    while (rows->Next()) {
      std::string k, v;
      if (auto st = rows->Scan(k, v); !st) return Fail(Wrap(st.error(), "settings.get_many"));
      out.insert_or_assign(std::move(k), std::move(v));
    }
    // Checked for every batch, so a read that broke off is not returned as a set of missing keys.
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "settings.get_many"));
  }
  return out;
}

// A file-backed bearer ends here and never reaches the table. For the symbologies key the cache
// goes after the write, so that a load which read the old row cannot keep it.
Status SettingsRepo::Set(const Context& ctx, db::Querier& q, std::string_view key, std::string_view value) const {
  if (auto f = bearerFileFor(*db_, key)) return f->Store(value);
  if (auto st = upsertSettingRow(ctx, q, key, value, settingsTimestamp(clock::Now())); !st) {
    return Fail(Wrap(st.error(), detail("set setting", key)));
  }
  if (key == kBarcodeSymbologiesKey) invalidateBarcodeSymbologyCache(*db_);
  return Ok();
}

// The table rows are written all or none, under one timestamp. A file-backed bearer is stored
// separately once they are committed, so an error from the file leaves the other settings written.
Status SettingsRepo::SetMany(const Context& ctx, db::Querier& q, const SettingsMap& values) const {
  if (values.empty()) return Ok();
  auto bearer = registeredBearerFile(*db_);
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "settings.set_many"));
  std::string at = settingsTimestamp(clock::Now());
  // Only noted inside the loop and acted on after the commit; dropping the cache earlier would let
  // another reader load the old row again and keep it.
  bool symbologies = false;
  for (const auto& [k, v] : values) {  // the map's order is ascending byte order
    // Skipped only when a file is registered; otherwise the bearer is written as an ordinary row.
    if (bearer && k == kSyncBearerKey) continue;
    if (auto st = upsertSettingRow(ctx, *tx, k, v, at); !st) {
      return Fail(Wrap(st.error(), detail("set setting", k)));
    }
    symbologies = symbologies || k == kBarcodeSymbologiesKey;
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "settings.set_many"));
  if (symbologies) invalidateBarcodeSymbologyCache(*db_);
  // The file cannot be rolled back with the transaction, so it is written last, when the rows can
  // no longer fail.
  if (auto it = values.find(std::string(kSyncBearerKey)); bearer && it != values.end()) {
    if (auto st = bearer->Store(it->second); !st) {
      return Fail(Wrap(st.error(), detail("set setting", kSyncBearerKey)));
    }
  }
  return Ok();
}

Status SettingsRepo::SetIfReplica(const Context& ctx, db::Querier& q, const SettingsMap& values) const {
  // Refused before anything is written, because the file is outside the transaction that ties the
  // replica check to the writes.
  if (registeredBearerFile(*db_) && values.contains(std::string(kSyncBearerKey))) {
    return Fail(Errorf("set if replica: {} is file-backed", kSyncBearerKey));
  }
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "settings.set_if_replica"));
  // Read under the write lock: a till that stops following its main till
  // meanwhile can never receive a late write of a running pull.
  if (auto st = requireReplica(ctx, *tx); !st) return st;
  std::string at = settingsTimestamp(clock::Now());
  bool symbologies = false;
  // The check ran before these writes, so a sync.primary_url among the values cannot turn a till
  // that is not a replica into one that passes.
  for (const auto& [k, v] : values) {
    if (auto st = upsertSettingRow(ctx, *tx, k, v, at); !st) {
      return Fail(Wrap(st.error(), detail("set setting", k)));
    }
    symbologies = symbologies || k == kBarcodeSymbologiesKey;
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "settings.set_if_replica"));
  if (symbologies) invalidateBarcodeSymbologyCache(*db_);
  return Ok();
}

// Returns the value that stands afterwards, whoever wrote it: with "a" stored, a call offering "b"
// returns "a" and changes nothing.
Result<std::string> SettingsRepo::GetOrCreate(const Context& ctx, db::Querier& q, std::string_view key,
                                              std::string_view value) const {
  if (auto f = bearerFileFor(*db_, key)) return f->GetOrCreate(value);
  auto fail = [&](const Error& e) { return Fail(Wrap(e, detail("get-or-create setting", key))); };
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return fail(tx.error());
  // Inserting first and reading second leaves no gap: the insert either adds the row or finds one,
  // and the read in the same transaction sees the result.
  if (auto r =
          tx->Exec(ctx, "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO NOTHING",
                   key, value, settingsTimestamp(clock::Now()));
      !r) {
    return fail(r.error());
  }
  std::string stored;
  if (auto st = tx->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(stored); !st) {
    return fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return fail(st.error());
  return stored;
}

// Since LIKE ignores the case of ASCII letters, the prefix "pos." also finds a key that starts
// with "POS.".
Result<SettingsMap> SettingsRepo::GetByPrefix(const Context& ctx, db::Querier& q, std::string_view prefix) const {
  // The pattern as an expression, not a bare parameter: SQLite compiles a
  // statement whose LIKE takes a parameter again at every binding, in case an
  // index could serve it (none can: LIKE ignores case, the key's index does not).
  return listRows(ctx, q, "settings.get_by_prefix",
                  "SELECT key, value FROM settings WHERE key LIKE (? || '') ESCAPE '\\'", likePrefix(prefix));
}

// Leaves out the same keys as the prefix listing, so it is not a full copy of the table.
Result<SettingsMap> SettingsRepo::All(const Context& ctx, db::Querier& q) const {
  return listRows(ctx, q, "settings.all", "SELECT key, value FROM settings", std::nullopt);
}

// For a file-backed bearer, deleting means storing an empty text. Deleting a key that has no row
// succeeds.
Status SettingsRepo::Delete(const Context& ctx, db::Querier& q, std::string_view key) const {
  if (auto f = bearerFileFor(*db_, key)) return f->Store("");
  if (auto r = q.Exec(ctx, "DELETE FROM settings WHERE key = ?", key); !r) {
    return Fail(Wrap(r.error(), detail("delete setting", key)));
  }
  // The next read finds no row and creates it again with the defaults.
  if (key == kBarcodeSymbologiesKey) invalidateBarcodeSymbologyCache(*db_);
  return Ok();
}

Result<bool> SettingsRepo::ShopStockUntracked(const Context& ctx, db::Querier& q) const {
  auto v = Get(ctx, q, "pos.allow_negative_inventory");
  if (!v) return Fail(v.error());
  bool b = false;
  // True only for a stored value that parses as true; a missing or unreadable one counts as false,
  // without an error.
  return *v && ParseBool(**v, b) && b;
}

// Turns the refusal into a plain false, while a failed read stays an error, so "cannot tell" is
// never reported as "not a replica".
Result<bool> SettingsRepo::IsReplica(const Context& ctx, db::Querier& q) const {
  auto st = requireReplica(ctx, q);
  if (st) return true;
  if (Is(st.error(), ErrNotReplica)) return false;
  return Fail(st.error());
}

}  // namespace cv::settings
