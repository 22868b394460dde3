/*
 * Keeps the shop's settings as key and value rows of one table, with one exception: while a bearer
 * file is registered for the database handle, the sync bearer lives in that file. Single-key
 * methods ask bearerFileFor first and touch the table only when it gives nothing; SetMany splits
 * its map between the two, and SetIfReplica refuses the bearer. The listings leave out the bearer
 * and secret keys. The set and delete methods also drop the barcode symbology cache when its key
 * is written, so that later reads see the new value.
 */
#include "internal/data/settings_repo.h"

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/data/barcode_symbology_cache.h"
#include "internal/data/observability.h"
#include "internal/data/replica.h"
#include "internal/data/sync_bearer_file.h"
#include "internal/db/db.h"
#include "internal/db/sql_like.h"
#include "internal/logging/logger.h"
#include "internal/secrets/secret_key.h"

namespace cv::data {

namespace {

// One statement for new and existing keys: on a conflict, excluded is the row that could not be
// inserted, so its value and time replace the old ones.
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

std::string detail(std::string_view what, std::string_view key) { return fmt::format("{} {}", what, key); }

// The bearer file of the handle when key is the bearer and one is registered.
std::shared_ptr<SyncBearerFile> bearerFileFor(const db::DB& db, std::string_view key) {
  // A null result tells the caller to use the settings table, also for the bearer key when no file
  // is registered.
  return key == kSyncBearerKey ? registeredBearerFile(db) : nullptr;
}

// The prefix is escaped before the wildcard is added, so a % or _ inside it matches only itself.
// The query has to name the same escape character.
std::string likePrefix(std::string_view prefix) { return db::EscapeLike(prefix) + '%'; }

// Takes a Querier so that it runs on the database handle as well as inside a transaction. The
// error goes back bare; the callers add the operation and the key.
Status upsertSettingTx(const Context& ctx, db::Querier& q, std::string_view key, std::string_view value,
                       const std::string& at) {
  auto r = q.Exec(ctx, kUpsert, key, value, at);
  if (!r) return Fail(r.error());
  return Ok();
}

// Shared by GetByPrefix and All; like is bound only when it is set, so sql must have one
// placeholder then and none otherwise.
Result<SettingsMap> listRows(const Context& ctx, db::DB& db, std::string_view op, std::string_view sql,
                             const std::optional<std::string>& like) {
  SettingsMap out;
  auto rows = like ? db.Query(ctx, sql, *like) : db.Query(ctx, sql);
  if (!rows) return Fail(settingsObs().wrap(op, rows.error()));
  while (rows->Next()) {
    std::string k, v;
    if (auto st = rows->Scan(k, v); !st) return Fail(settingsObs().wrap(op, st.error()));
    // Filtered here and not in the SQL, so both listings follow the same rule.
    if (listableSettingKey(k)) out.emplace(std::move(k), std::move(v));
  }
  // Next also returns false when reading fails; without this test a broken read would pass for a
  // shorter list.
  if (auto st = rows->Err(); !st) return Fail(settingsObs().wrap(op, st.error()));
  return out;
}

}  // namespace

// Built on the first call and shared by all later ones.
const repoObservability& settingsObs() {
  static const repoObservability obs("settings", &logging::L());
  return obs;
}

bool listableSettingKey(std::string_view key) {
  return key != kSyncBearerKey && !secrets::IsSecretSettingKey(key);
}

// Writes UTC with the fraction's trailing zeros cut: 120000000 nanoseconds become ".12", and a
// whole second gets no fraction.
std::string settingsTimestamp(Time t) {
  CivilTime c = Civil(t, 0);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 gives "005000000" and then ".005". The
    // trimming loop ends because a nonzero count holds a nonzero digit.
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += " +0000 UTC";
  return out;
}

Result<std::optional<std::string>> SettingsRepo::Get(const Context& ctx, std::string_view key) const {
  return settingsObs().traced("get", [&]() -> Result<std::optional<std::string>> {
    if (auto f = bearerFileFor(*db_, key)) return f->Read();
    std::string v;
    auto st = db_->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
    if (!st) {
      // A missing key is an answer, not a failure; an existing row with an empty value returns ""
      // instead.
      if (Is(st.error(), db::ErrNoRows)) return std::nullopt;
      return Fail(settingsObs().wrapf("get", detail("get setting", key), st.error()));
    }
    return std::optional<std::string>(std::move(v));
  });
}

Status SettingsRepo::Set(const Context& ctx, std::string_view key, std::string_view value) const {
  return settingsObs().traced("set", [&]() -> Status {
    if (auto f = bearerFileFor(*db_, key)) return f->Store(value);
    if (auto st = upsertSettingTx(ctx, *db_, key, value, settingsTimestamp(clock::Now())); !st) {
      return Fail(settingsObs().wrapf("set", detail("set setting", key), st.error()));
    }
    // Runs only after the write succeeded, so a reload of the cache finds the new value.
    if (key == kBarcodeSymbologiesKey) invalidateBarcodeSymbologyCache(*db_);
    return Ok();
  });
}

// Writes through the caller's transaction, so a table row becomes lasting only with the caller's
// commit.
Status SettingsRepo::SetTx(const Context& ctx, db::Tx& tx, std::string_view key, std::string_view value) const {
  if (auto f = bearerFileFor(*db_, key)) {
    // The file is written at once: the caller's transaction has no hold on it.
    if (auto st = f->Store(value); !st) return Fail(settingsObs().wrapf("set_tx", detail("set setting", key), st.error()));
    return Ok();
  }
  if (auto st = upsertSettingTx(ctx, tx, key, value, settingsTimestamp(clock::Now())); !st) {
    return Fail(settingsObs().wrapf("set_tx", detail("set setting", key), st.error()));
  }
  if (key == kBarcodeSymbologiesKey) invalidateBarcodeSymbologyCache(*db_);
  return Ok();
}

// The table rows are committed together, and the bearer file is written after them. If that last
// store fails, the error is returned although the rows are already saved.
Status SettingsRepo::SetMany(const Context& ctx, const SettingsMap& values) const {
  return settingsObs().traced("set_many", [&]() -> Status {
    if (values.empty()) return Ok();
    auto bearer = registeredBearerFile(*db_);
    auto tx = db_->Begin(ctx);
    if (!tx) return Fail(settingsObs().wrap("set_many", tx.error()));
    // Taken once, so all rows of the call carry the same time.
    std::string at = settingsTimestamp(clock::Now());
    bool symbologies = false;
    for (const auto& [k, v] : values) {  // the map's order is ascending byte order
      // Skipped only when a file is registered; otherwise the bearer is stored as a row like the
      // other keys.
      if (bearer && k == kSyncBearerKey) continue;
      if (auto st = upsertSettingTx(ctx, *tx, k, v, at); !st) {
        return Fail(settingsObs().wrapf("set_many", detail("set setting", k), st.error()));
      }
      symbologies = symbologies || k == kBarcodeSymbologiesKey;
    }
    if (auto st = tx->Commit(); !st) return Fail(settingsObs().wrap("set_many", st.error()));
    // Waits for the commit: a cache refilled earlier could pick up the old rows.
    if (symbologies) invalidateBarcodeSymbologyCache(*db_);
    if (auto it = values.find(std::string(kSyncBearerKey)); bearer && it != values.end()) {
      if (auto st = bearer->Store(it->second); !st) {
        return Fail(settingsObs().wrapf("set_many", detail("set setting", kSyncBearerKey), st.error()));
      }
    }
    return Ok();
  });
}

Status SettingsRepo::SetIfReplica(const Context& ctx, const SettingsMap& values) const {
  return settingsObs().traced(
      "set_if_replica",
      [&]() -> Status {
        // A file write cannot be undone with the transaction, so the whole call is refused before
        // anything is written.
        if (registeredBearerFile(*db_) && values.contains(std::string(kSyncBearerKey))) {
          return Fail(Errorf("set if replica: {} is file-backed", kSyncBearerKey));
        }
        auto tx = db_->Begin(ctx);
        if (!tx) return Fail(settingsObs().wrap("set_if_replica", tx.error()));
        // Read under the write lock: a till that stops following its main till
        // meanwhile can never receive a late write of a running pull.
        if (auto st = requireReplica(ctx, *tx); !st) return st;
        std::string at = settingsTimestamp(clock::Now());
        bool symbologies = false;
        for (const auto& [k, v] : values) {
          if (auto st = upsertSettingTx(ctx, *tx, k, v, at); !st) {
            return Fail(settingsObs().wrapf("set_if_replica", detail("set setting", k), st.error()));
          }
          symbologies = symbologies || k == kBarcodeSymbologiesKey;
        }
        if (auto st = tx->Commit(); !st) return Fail(settingsObs().wrap("set_if_replica", st.error()));
        if (symbologies) invalidateBarcodeSymbologyCache(*db_);
        return Ok();
      },
      &ErrNotReplica);
}

Result<std::string> SettingsRepo::GetOrCreate(const Context& ctx, std::string_view key, std::string_view value) const {
  return settingsObs().traced("get_or_create", [&]() -> Result<std::string> {
    if (auto f = bearerFileFor(*db_, key)) return f->GetOrCreate(value);
    auto fail = [&](const Error& e) { return Fail(settingsObs().wrapf("get_or_create", detail("get-or-create setting", key), e)); };
    auto tx = db_->Begin(ctx);
    if (!tx) return fail(tx.error());
    // Insert and read share one transaction, so the result is the stored value whoever came first:
    // with "a" stored, a call with "b" changes nothing and returns "a".
    if (auto r = tx->Exec(ctx, "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO NOTHING",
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
  });
}

Result<SettingsMap> SettingsRepo::GetByPrefix(const Context& ctx, std::string_view prefix) const {
  return settingsObs().traced("get_by_prefix", [&]() -> Result<SettingsMap> {
    return listRows(ctx, *db_, "get_by_prefix", "SELECT key, value FROM settings WHERE key LIKE ? ESCAPE '\\'",
                    likePrefix(prefix));
  });
}

Result<SettingsMap> SettingsRepo::All(const Context& ctx) const {
  return settingsObs().traced("all", [&]() -> Result<SettingsMap> {
    return listRows(ctx, *db_, "all", "SELECT key, value FROM settings", std::nullopt);
  });
}

Status SettingsRepo::Delete(const Context& ctx, std::string_view key) const {
  return settingsObs().traced("delete", [&]() -> Status {
    // The file is not removed: an empty bearer is stored in it.
    if (auto f = bearerFileFor(*db_, key)) return f->Store("");
    if (auto r = db_->Exec(ctx, "DELETE FROM settings WHERE key = ?", key); !r) {
      return Fail(settingsObs().wrapf("delete", detail("delete setting", key), r.error()));
    }
    if (key == kBarcodeSymbologiesKey) invalidateBarcodeSymbologyCache(*db_);
    return Ok();
  });
}

Result<bool> SettingsRepo::ShopStockUntracked(const Context& ctx) const {
  auto v = Get(ctx, "pos.allow_negative_inventory");
  if (!v) return Fail(v.error());
  bool b = false;
  // True needs a stored value that parses as a boolean and is true. A missing or unreadable value
  // counts as false, while a failed read has already returned its error.
  return *v && ParseBool(**v, b) && b;
}

Result<bool> SettingsRepo::IsReplica(const Context& ctx) const {
  auto st = requireReplica(ctx, *db_);
  if (st) return true;
  // Only this error means no; other failures stay errors, so a database fault is not taken for a
  // till that is no replica.
  if (Is(st.error(), ErrNotReplica)) return false;
  return Fail(st.error());
}

}  // namespace cv::data
