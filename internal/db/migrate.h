#pragma once
// The schema's migrations: numbered SQL files built into the program, applied
// in order with their rows in the checksummed ledger schema_migrations, all
// that one start applies in one transaction. Every open proves that each
// applied migration is still the file this build carries.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::assets {
struct File;
}

namespace cv::db {

// The ledger has rows but the database does not carry the current baseline.
extern const Error errSchemaPredatesReset;
// The ledger holds migrations newer than this build's last file.
extern const Error ErrSchemaFromNewerVersion;
// Tables but an empty ledger: nothing is applied over them.
extern const Error errHalfApplied;

struct migration {
  int Version = 0;
  std::string Name;  // the whole file name, "001_init.sql"
  std::string SQL;
};

// One statement as split for execution. masked is text with every byte inside
// a single-quoted literal blanked (the quotes stay), for keyword tests.
struct statement {
  std::string text;
  std::string masked;
};

// A ledger checksum of an earlier released text of a file, accepted as
// equivalent to the current one.
struct priorChecksum {
  std::string checksum;
  std::string reason;
};

// What the runner applies: the migrations and the two fixed tables that bend
// the ledger check.
struct migrationSource {
  std::vector<migration> migrations;
  std::map<int, std::vector<priorChecksum>> acceptedPriorChecksums;
  std::set<int> idempotentRerunVersions;
};

// The migrations of this build, with its fixed tables.
Result<migrationSource> embeddedMigrations();

// A source with the ledger checksum of each of its migrations worked out:
// checksums[i] is migrations[i]'s. Worked out once, it can be made beside the
// opening of the database (a read of the whole schema) instead of after it.
struct summedSource {
  migrationSource source;
  std::vector<std::string> checksums;
};
summedSource withChecksums(migrationSource src);
// This build's migrations, summed.
Result<summedSource> summedEmbeddedMigrations();

// Reads the files directly in folder ("migrations") of the tree, orders them
// by version and refuses duplicate versions.
Result<std::vector<migration>> loadMigrationsFromFS(const std::vector<assets::File>& tree, std::string_view folder);
Result<std::vector<migration>> loadMigrations();
// The highest embedded version; 0 when there is none.
int LatestMigrationVersion();

Status checkNoDuplicateVersions(const std::vector<migration>& list);
std::string migrationChecksum(std::string_view text);
std::string stripLineComments(std::string_view text);
std::vector<statement> splitStatements(std::string_view text);
bool triggerBlockOpen(std::string_view masked);

// Applies the pending migrations of this build; bound 0 applies them all, a
// positive bound stops before the first version above it.
Status migrateUpTo(DB& db, int bound);
// The same over any source.
Status migrateWith(DB& db, const migrationSource& src, int bound);
// The same over a source summed beforehand.
Status migrateSummed(DB& db, const summedSource& src, int bound);

Status checkSchemaLineage(DB& db);
Status verifyAppliedMigrations(DB& db, const summedSource& src, int watermark);
Status applyMigration(DB& db, int version, std::string_view name, std::string_view text);
Status reapplyMigration(DB& db, int version, std::string_view name, std::string_view text);
Status execMigrationStatements(Tx& tx, int version, std::string_view name, std::string_view text);
Status verifyMigration028BackfillTx(Tx& tx);

}  // namespace cv::db
