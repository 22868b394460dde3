// The migrations runner and its ledger.
#include "internal/db/migrate.h"

#include <re2/re2.h>

#include <functional>

#include "internal/base/text.h"
#include "internal/logging/logger.h"

namespace cv::db {

const Error errSchemaPredatesReset("database predates the schema reset — delete the data directory and start again");
const Error ErrSchemaFromNewerVersion("database made by a newer version");
const Error errHalfApplied("database holds tables but no applied migration");

namespace {

// Earlier released texts of a file that count as the current one. The
// baseline once carried the catalogue-management permission rows itself;
// 033_catalog_management_permission.sql inserts the same rows, so a till that
// applied either text ends up with the same schema and data.
std::map<int, std::vector<priorChecksum>> acceptedPriorChecksums() {
  return {
      {1,
       {{"5b1f0c6e4d8a2f3b9c7e1a0d6f4b8e2c3a9d7f1e5b0c4a8d2f6e9b3c7a1d5f0e",
         "001_init.sql as released in 0.34.0 to 0.35.2 carried the catalogue-management permission rows, which "
         "033_catalog_management_permission.sql now adds, so both texts converge"}}},
  };
}

// Files first shipped empty and filled later by the store that owns them. A
// till that applied the empty text must run the filled one, not merely
// re-stamp it, or it would lack the voucher ledger's columns, the fiscal
// records or the card readers; each is written to be re-run over either schema.
std::set<int> idempotentRerunVersions() { return {5, 10, 12, 48, 50, 74, 80, 94, 95, 109, 112, 114}; }

std::string short12(std::string_view sum) { return std::string(sum.substr(0, 12)) + "…"; }

const RE2& addColumnPattern() {
  static const RE2* re = new RE2(
      R"re((?i)^\s*ALTER\s+TABLE\s+(?:["`]?\w+["`]?\.)?["`]?(\w+)["`]?\s+ADD\s+(?:COLUMN\s+)?["`]?(\w+)\b)re");
  return *re;
}

// The current schema version: the highest ledger row, 0 for a new ledger.
Result<int64_t> readWatermark(DB& db) {
  Context ctx;
  return db.QueryRow(ctx, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations").Get<int64_t>();
}

Status recordIn(Tx& tx, int version, std::string_view name, std::string_view text, bool reapply);

// A database with no migration on record holds nothing but the ledger (and
// SQLite's own tables).
Status checkEmptyForFirstMigration(DB& db) {
  Context ctx;
  auto n = db.QueryRow(ctx,
                       "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name <> 'schema_migrations' "
                       "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "inspect a database without migrations"));
  if (*n == 0) return Ok();
  return Fail(Errorw(fmt::format("the database holds {} table(s) but records no applied migration — it was left "
                                 "part-migrated or made by another program; move it aside and start again",
                                 *n),
                     {errHalfApplied}));
}

Status runner(DB& db, const std::function<Result<summedSource>()>& load, int bound) {
  Context ctx;
  // 1. The ledger belongs to the runner alone; no migration file creates it.
  if (auto r = db.Exec(ctx,
                       "CREATE TABLE IF NOT EXISTS schema_migrations ("
                       "version INTEGER PRIMARY KEY, "
                       "applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                       "name TEXT NOT NULL DEFAULT '', "
                       "checksum TEXT NOT NULL DEFAULT '')");
      !r) {
    return Fail(Wrap(r.error(), "ensure schema_migrations"));
  }
  // 2. Watermark.
  auto wm = readWatermark(db);
  if (!wm) return Fail(Wrap(wm.error(), "read current schema version"));
  int watermark = static_cast<int>(*wm);
  // 3. Lineage, except on a new database, which must be empty: tables with no
  // migration on record were left by something else (or by a build that
  // applied its files one by one and stopped part-way), and running the
  // first file over them would finish what nobody can tell was begun.
  if (watermark > 0) {
    if (auto st = checkSchemaLineage(db); !st) return st;
  } else if (auto st = checkEmptyForFirstMigration(db); !st) {
    return st;
  }
  // 4. The migrations of this build.
  auto summed = load();
  if (!summed) return Fail(summed.error());
  const migrationSource* src = &summed->source;
  // A database written by a newer build is refused before anything is touched,
  // with the one advice that keeps its data: run the version that made it.
  int latest = src->migrations.empty() ? 0 : src->migrations.back().Version;
  if (watermark > latest) {
    return Fail(Errorw(fmt::format("this database was made by a newer version of Corvane (schema version {}; this "
                                   "build knows versions up to {}) — install that version or a later one to open it",
                                   watermark, latest),
                       {ErrSchemaFromNewerVersion}));
  }
  // 5. Every applied migration is still the file this build carries.
  if (auto st = verifyAppliedMigrations(db, *summed, watermark); !st) return st;
  // 6. The pending ones, in order, all in one transaction: a start that
  // fails or is cut off part-way leaves the database as it found it, never
  // with some of a build's migrations.
  std::vector<const migration*> pending;
  for (const auto& m : src->migrations) {
    if (m.Version <= watermark) continue;
    if (bound > 0 && m.Version > bound) break;
    pending.push_back(&m);
  }
  if (pending.empty()) return Ok();
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), fmt::format("begin migrations from {}", pending.front()->Version)));
  for (const migration* m : pending) {
    if (auto st = recordIn(*tx, m->Version, m->Name, m->SQL, false); !st) return st;
  }
  if (auto st = tx->Commit(); !st) {
    return Fail(Wrap(st.error(), fmt::format("commit migrations {} to {}", pending.front()->Version,
                                             pending.back()->Version)));
  }
  return Ok();
}

// One migration's statements and its ledger row, inside tx.
Status recordIn(Tx& tx, int version, std::string_view name, std::string_view text, bool reapply) {
  Context ctx;
  if (auto st = execMigrationStatements(tx, version, name, text); !st) return st;
  if (version == 28) {
    if (auto st = verifyMigration028BackfillTx(tx); !st) return st;
  }
  std::string sum = migrationChecksum(text);
  if (reapply) {
    if (auto r = tx.Exec(ctx, "UPDATE schema_migrations SET name = ?, checksum = ? WHERE version = ?", name, sum,
                         version);
        !r) {
      return Fail(Wrap(r.error(), fmt::format("re-record migration {}", version)));
    }
  } else {
    if (auto r = tx.Exec(ctx, "INSERT INTO schema_migrations (version, name, checksum) VALUES (?, ?, ?)", version,
                         name, sum);
        !r) {
      return Fail(Wrap(r.error(), fmt::format("record migration {}", version)));
    }
  }
  return Ok();
}

// One migration in a transaction of its own.
Status applyIn(DB& db, int version, std::string_view name, std::string_view text, bool reapply) {
  Context ctx;
  auto tx = db.Begin(ctx);
  if (!tx) {
    return Fail(Wrap(tx.error(), fmt::format("begin {}migration {}", reapply ? "re-apply " : "", version)));
  }
  if (auto st = recordIn(*tx, version, name, text, reapply); !st) return st;
  if (auto st = tx->Commit(); !st) {
    return Fail(
        Wrap(st.error(), fmt::format("commit {}migration {}", reapply ? "re-apply " : "", version)));
  }
  return Ok();
}

}  // namespace

Result<migrationSource> embeddedMigrations() {
  auto list = loadMigrations();
  if (!list) return Fail(list.error());
  return migrationSource{std::move(*list), acceptedPriorChecksums(), idempotentRerunVersions()};
}

summedSource withChecksums(migrationSource src) {
  summedSource out{std::move(src), {}};
  out.checksums.reserve(out.source.migrations.size());
  for (const auto& m : out.source.migrations) out.checksums.push_back(migrationChecksum(m.SQL));
  return out;
}

Result<summedSource> summedEmbeddedMigrations() {
  auto src = embeddedMigrations();
  if (!src) return Fail(src.error());
  return withChecksums(std::move(*src));
}

Status migrateUpTo(DB& db, int bound) { return runner(db, summedEmbeddedMigrations, bound); }

Status migrateWith(DB& db, const migrationSource& src, int bound) {
  return runner(db, [&]() -> Result<summedSource> { return withChecksums(src); }, bound);
}

Status migrateSummed(DB& db, const summedSource& src, int bound) {
  return runner(db, [&]() -> Result<summedSource> { return src; }, bound);
}

Status checkSchemaLineage(DB& db) {
  Context ctx;
  auto tables = db.QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'schema_lineage'")
                    .Get<int64_t>();
  if (!tables) return Fail(Wrap(tables.error(), "check schema lineage"));
  if (*tables == 0) return Fail(errSchemaPredatesReset);
  auto rows = db.QueryRow(ctx, "SELECT COUNT(*) FROM schema_lineage").Get<int64_t>();
  if (!rows) return Fail(Wrap(rows.error(), "check schema lineage"));
  if (*rows == 0) return Fail(errSchemaPredatesReset);
  return Ok();
}

Status verifyAppliedMigrations(DB& db, const summedSource& summed, int watermark) {
  Context ctx;
  auto& log = logging::L();
  const migrationSource& src = summed.source;
  // The ledger's rows up to the watermark, read once.
  struct ledgerRow {
    std::string name, sum;
  };
  std::map<int64_t, ledgerRow> ledger;
  {
    auto rows = db.Query(ctx, "SELECT version, name, checksum FROM schema_migrations WHERE version <= ?", watermark);
    if (!rows) return Fail(Wrap(rows.error(), "read ledger versions"));
    while (rows->Next()) {
      int64_t version = 0;
      ledgerRow row;
      if (auto st = rows->Scan(version, row.name, row.sum); !st) return Fail(Wrap(st.error(), "scan ledger version"));
      ledger.emplace(version, std::move(row));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "read ledger versions"));
  }
  std::set<int> carried;
  for (size_t i = 0; i < src.migrations.size(); ++i) {
    const migration& m = src.migrations[i];
    carried.insert(m.Version);
    if (m.Version > watermark) continue;
    auto held = ledger.find(m.Version);
    if (held == ledger.end()) {
      return Fail(
          Errorf("migration {} ({}) is below the applied watermark {} but was never recorded as applied — a migration "
                 "file was renumbered under an already-applied version; delete the data directory and start again "
                 "(ADR-0074)",
                 m.Version, m.Name, watermark));
    }
    const std::string& name = held->second.name;
    const std::string& sum = held->second.sum;
    const std::string& now = summed.checksums[i];
    if (name == m.Name && sum == now) continue;
    if (name == m.Name) {
      if (auto it = src.acceptedPriorChecksums.find(m.Version); it != src.acceptedPriorChecksums.end()) {
        const priorChecksum* hit = nullptr;
        for (const auto& p : it->second) {
          if (p.checksum == sum) hit = &p;
        }
        if (hit) {
          log.Warnf(
              "migration {}: ledger checksum {} is a released prior variant of {} — {}; re-stamping the ledger row to "
              "the current checksum {} without re-running it (ADR-0100)",
              m.Version, short12(sum), Quote(m.Name), hit->reason, short12(now));
          if (auto r = db.Exec(ctx, "UPDATE schema_migrations SET checksum = ? WHERE version = ?", now, m.Version); !r) {
            return Fail(Wrap(r.error(), fmt::format("re-stamp ledger row for migration {}", m.Version)));
          }
          continue;
        }
      }
    }
    if (src.idempotentRerunVersions.contains(m.Version)) {
      log.Warnf(
          "migration {}: recorded as {} (checksum {}) but on-disk file is {} (checksum {}); version is allowlisted as "
          "idempotent, re-applying in place (ADR-0074)",
          m.Version, Quote(name), short12(sum), Quote(m.Name), short12(now));
      if (auto r = reapplyMigration(db, m.Version, m.Name, m.SQL); !r) return r;
      continue;
    }
    return Fail(Errorf(
        "migration {}: recorded as {} (checksum {}) but on-disk file is {} (checksum {}) — a migration file was "
        "renamed or edited after being applied; delete the data directory and start again (ADR-0074)",
        m.Version, Quote(name), sum, Quote(m.Name), now));
  }
  for (const auto& [version, row] : ledger) {
    if (!carried.contains(static_cast<int>(version))) {
      return Fail(
          Errorf("migration {} ({}) is recorded as applied but no on-disk file carries that version anymore — it was "
                 "likely renumbered to a different version; delete the data directory and start again (ADR-0074)",
                 version, row.name));
    }
  }
  return Ok();
}

Status applyMigration(DB& db, int version, std::string_view name, std::string_view text) {
  return applyIn(db, version, name, text, false);
}

Status reapplyMigration(DB& db, int version, std::string_view name, std::string_view text) {
  return applyIn(db, version, name, text, true);
}

Status execMigrationStatements(Tx& tx, int version, std::string_view name, std::string_view text) {
  Context ctx;
  for (const statement& s : splitStatements(stripLineComments(text))) {
    std::string table, column;
    if (RE2::PartialMatch(s.masked, addColumnPattern(), &table, &column)) {
      auto n = tx.QueryRow(ctx, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column)
                   .Get<int64_t>();
      if (!n) {
        return Fail(Wrap(n.error(), fmt::format("inspect migration {} ({}): check column {}.{}", version, name, table,
                                                column)));
      }
      if (*n > 0) {
        logging::L().Warnf("migration {} ({}): column {}.{} already exists, skipping its ADD COLUMN (cv-docs#1412)",
                           version, name, table, column);
        continue;
      }
    }
    if (auto r = tx.Exec(ctx, s.text); !r) {
      return Fail(Wrap(r.error(), fmt::format("exec migration {} ({})", version, name)));
    }
  }
  return Ok();
}

Status verifyMigration028BackfillTx(Tx& tx) {
  Context ctx;
  // Until the catalogue's tables exist there is no variant the backfill could
  // have missed.
  auto has = tx.QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'item_variants'")
                 .Get<int64_t>();
  if (!has) return Fail(Wrap(has.error(), "verify migration 28 backfill"));
  if (*has == 0) return Ok();
  auto n = tx.QueryRow(ctx,
                       "SELECT COUNT(*) FROM item_variants v "
                       "WHERE v.is_active = 1 AND (v.sku IS NULL OR TRIM(v.sku) = '') "
                       "AND NOT EXISTS (SELECT 1 FROM variant_barcodes b WHERE b.variant_id = v.id)")
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "verify migration 28 backfill"));
  if (*n > 0) {
    return Fail(Errorf(
        "migration {} (backfill codeless variant skus) left {} active variant(s) with neither a SKU nor a barcode — "
        "the candidate-code pool was likely exhausted; see cv-docs#2247",
        28, *n));
  }
  return Ok();
}

}  // namespace cv::db
