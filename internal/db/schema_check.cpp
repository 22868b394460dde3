/*
 * Compares the tables, views and triggers of a candidate database with those of a scratch database
 * made by this build. One routine reads the schema of either side; the scratch result is built on
 * first need, kept for the life of the process and shared by both checks and the index rebuild.
 * The full check expects a candidate that is already migrated, as a table or column not yet added
 * counts as missing.
 */
#include "internal/db/schema_check.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/text.h"

namespace cv::db {

const Error ErrNotABackup("not a Corvane backup");

namespace {

// Held during the whole build, so callers arriving at once wait for one scratch database instead
// of each making their own.
std::mutex reference_mu;
// Null until a build succeeds, then never replaced; after a failed build the next call tries
// again.
std::shared_ptr<const referenceMap> reference;

std::string key(std::string_view typ, std::string_view name) {
  std::string k(typ);
  k += '\0';
  k += name;
  return k;
}

Error refuse(std::string text) { return Errorw(fmt::format("{}: {}", ErrNotABackup, text), {ErrNotABackup}); }

bool isVirtual(std::string_view sql) {
  std::string up(TrimSpace(sql));
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up.starts_with("CREATE VIRTUAL");
}

}  // namespace

Result<std::vector<schemaObject>> schemaObjects(Querier& q) {
  Context ctx;
  std::vector<schemaObject> out;
  {
    auto rows = q.Query(ctx, "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_schema "
                             "WHERE type IN ('table', 'view', 'trigger')");
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      schemaObject o;
      if (auto st = rows->Scan(o.typ, o.name, o.tbl, o.sql); !st) return Fail(st.error());
      out.push_back(std::move(o));
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  for (auto& o : out) {
    // Asking for a virtual table's columns would start its module, so its list stays empty and its
    // statement is compared instead.
    if (o.typ != "table" || isVirtual(o.sql)) continue;
    auto cols = q.Query(ctx, "SELECT name FROM pragma_table_info(?)", o.name);
    if (!cols) return Fail(cols.error());
    while (cols->Next()) {
      std::string c;
      if (auto st = cols->Scan(c); !st) return Fail(st.error());
      o.columns.push_back(std::move(c));
    }
    if (auto st = cols->Err(); !st) return Fail(st.error());
  }
  return out;
}

Result<std::shared_ptr<const referenceMap>> referenceSchema(std::string_view folder) {
  std::lock_guard lock(reference_mu);
  // The folder matters only to the call that builds; later ones get the same map whatever they
  // pass.
  if (reference) return reference;
  // Only the unique name is wanted; the scratch database is created by Open.
  std::string tmpl = std::string(folder) + "/upload-XXXXXX.part";
  // The 5 is the length of ".part", which mkstemps leaves alone while it fills in the X's before
  // it.
  int fd = mkstemps(tmpl.data(), 5);
  if (fd < 0) {
    return Fail(Wrap(Error(fmt::format("open {}: {}", tmpl, std::strerror(errno))), "reference schema"));
  }
  ::close(fd);
  ::unlink(tmpl.c_str());
  auto cleanup = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((tmpl + suffix).c_str());
  };
  auto scratch = Open(tmpl);
  if (!scratch) {
    cleanup();
    return Fail(Wrap(scratch.error(), "reference schema"));
  }
  // The result holds its own strings, so it outlives the database, and the files are removed
  // whether or not this read succeeds.
  auto objects = schemaObjects(**scratch);
  (*scratch)->Close();
  scratch->reset();
  cleanup();
  if (!objects) return Fail(objects.error());
  auto map = std::make_shared<referenceMap>();
  for (auto& o : *objects) {
    std::string k = key(o.typ, o.name);
    (*map)[k] = std::move(o);
  }
  reference = std::move(map);
  return reference;
}

Status checkMigratedSchema(Querier& candidate, std::string_view folder) {
  auto ref = referenceSchema(folder);
  if (!ref) return Fail(ref.error());
  auto objects = schemaObjects(candidate);
  if (!objects) return Fail(objects.error());
  referenceMap seen;
  for (const auto& o : *objects) {
    if (o.name.starts_with("sqlite_")) continue;
    auto it = (*ref)->find(key(o.typ, o.name));
    // A virtual table runs a module's code on what the file holds: only this
    // build's own (its full-text indexes, which the import rebuilds) is taken.
    if (o.typ == "table" && isVirtual(o.sql) && (it == (*ref)->end() || it->second.sql != o.sql)) {
      return Fail(refuse(fmt::format("virtual table {}", o.name)));
    }
    if (o.typ == "table" && o.name == "cv_backup_assets") continue;  // the photos a backup carries
    if (it == (*ref)->end()) return Fail(refuse(fmt::format("unknown {} {}", o.typ, o.name)));
    // A table's statement is not compared, as ALTER TABLE rewrites the stored text; its columns
    // are checked below.
    if (o.typ != "table" && o.sql != it->second.sql) {
      return Fail(refuse(fmt::format("{} {} differs from this build's", o.typ, o.name)));
    }
    seen[it->first] = o;
  }
  // A copy that lacks a table or column of this build would be accepted and
  // then fail at the first sale that needs it; extra columns are harmless.
  for (const auto& [k, r] : **ref) {
    if (r.typ != "table" || r.name.starts_with("sqlite_")) continue;
    auto it = seen.find(k);
    if (it == seen.end()) return Fail(refuse(fmt::format("table {} is missing", r.name)));
    for (const auto& col : r.columns) {
      if (std::find(it->second.columns.begin(), it->second.columns.end(), col) == it->second.columns.end()) {
        return Fail(refuse(fmt::format("table {} lacks column {}", r.name, col)));
      }
    }
  }
  return Ok();
}

// Full-text tables take commands as an insert into the column named after the table: INSERT INTO
// "customer_search" ("customer_search") VALUES ('rebuild'). The first one that fails, for instance
// because the candidate lacks the table, ends the loop.
Status rebuildTextIndexes(Querier& candidate, std::string_view folder) {
  auto ref = referenceSchema(folder);
  if (!ref) return Fail(ref.error());
  Context ctx;
  for (const auto& [k, r] : **ref) {
    if (r.typ != "table" || !isVirtual(r.sql)) continue;
    // The name is this build's own, never the file's.
    if (auto st = candidate.Exec(ctx, fmt::format("INSERT INTO \"{0}\" (\"{0}\") VALUES ('rebuild')", r.name)); !st) {
      return Fail(Wrap(st.error(), fmt::format("rebuild {}", r.name)));
    }
  }
  return Ok();
}

Status checkSettingsTriggers(Querier& candidate, std::string_view folder) {
  auto ref = referenceSchema(folder);
  if (!ref) return Fail(ref.error());
  auto objects = schemaObjects(candidate);
  if (!objects) return Fail(objects.error());
  for (const auto& o : *objects) {
    // SQLite matches table names without regard to case, so a trigger written ON SETTINGS fires
    // for settings too.
    if (o.typ != "trigger" || !EqualFoldASCII(o.tbl, "settings")) continue;
    auto it = (*ref)->find(key("trigger", o.name));
    // An unknown name and a differing statement give the same message, and ErrNotABackup is not
    // wrapped here.
    if (it == (*ref)->end() || it->second.sql != o.sql) return Fail(Errorf("unknown trigger {} on settings", o.name));
  }
  return Ok();
}

}  // namespace cv::db
