/*
 * Makes a new database file by loading a prebuilt image into an in-memory SQLite connection,
 * checking its ledger, rewriting the cells that belong to one till and saving the serialized
 * bytes. UseSchemaImage only stores two views under a mutex; startFromSchemaImage copies them out
 * and works without the lock. False means the image does not apply and path was left as it was,
 * while an error means a step failed.
 */
#include "internal/db/schema_image.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/base/text.h"
#include "internal/db/migrate.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace cv::db {

namespace {

// Guards the two views as a pair, not the bytes they point at.
std::mutex imageMu;
std::string_view imageBytes, imageCells;

// Closes on every return path. A failed open can still leave a handle to close, and closing null
// is a no-op.
struct Handle {
  sqlite3* h = nullptr;
  ~Handle() { sqlite3_close(h); }
};

// The message is built before sqlite3_free because it reads err; the SQL is cut to 80 characters
// since a script can be long.
Status execRaw(sqlite3* h, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return Ok();
  Error e(fmt::format("{}: {}", sql.substr(0, 80), err ? err : sqlite3_errmsg(h)));
  sqlite3_free(err);
  return Fail(e);
}

// Why the image's ledger is not this build's list of migrations, or "".
std::string ledgerMismatch(sqlite3* h, const std::vector<migration>& list) {
  // Walks ledger and list in step, so the list must be in version order. A ledger of 1, 2, 4
  // against a list of 1, 2, 3 stops at i = 2 and names migration 4.
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT version, name, checksum FROM schema_migrations ORDER BY version", -1, &s,
                         nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(h);
  }
  std::string why;
  size_t i = 0;
  for (; why.empty() && sqlite3_step(s) == SQLITE_ROW; ++i) {
    auto text = [&](int c) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
      return t ? std::string(t) : std::string();
    };
    // Tested first, because the next branch reads list[i].
    if (i >= list.size()) {
      why = fmt::format("it holds migration {} that this build lacks", sqlite3_column_int(s, 0));
    } else if (sqlite3_column_int(s, 0) != list[i].Version || text(1) != list[i].Name ||
               text(2) != migrationChecksum(list[i].SQL)) {
      why = fmt::format("its migration {} is not this build's {}", sqlite3_column_int(s, 0), list[i].Name);
    }
  }
  sqlite3_finalize(s);
  // All rows matched but ran out before the list did.
  if (why.empty() && i < list.size()) why = fmt::format("it lacks migration {}", list[i].Name);
  return why;
}

// The SQL that gives one cell its till's own value.
Result<std::string> refill(std::string_view line) {
  auto f = Split(line, '\t');
  if (f.size() != 4) return Fail(Error(fmt::format("bad cell line {}", Quote(line))));
  // SQLite evaluates these when the UPDATE runs, so each uuid cell draws its own bytes. In the
  // uuid, substr(..., 2) drops one of four hex digits to make room for the fixed one: "3f9c"
  // becomes "f9c" and the group "4f9c".
  static const std::map<std::string, std::string, std::less<>> exprs = {
      {"stamp", "datetime('now')"},
      {"iso", "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"},
      {"iso_ms", "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"},
      {"uuid",
       "lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) "
       "|| '-' || substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || "
       "lower(hex(randomblob(6)))"},
  };
  auto e = exprs.find(f[3]);
  if (e == exprs.end()) return Fail(Error(fmt::format("cell of unknown kind {}", Quote(f[3]))));
  // Names cannot be bound as parameters, so they are quoted with inner quotes doubled: a"b becomes
  // "a""b".
  auto id = [](std::string_view n) {
    std::string q = "\"";
    for (char c : n) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  return fmt::format("UPDATE {} SET {} = {} WHERE rowid = {}", id(f[0]), id(f[1]), e->second,
                     std::stoll(std::string(f[2])));
}

// Writes beside the target and renames, so a crash leaves at path either what was there before or
// the whole image.
Status writeFile(const std::string& path, const unsigned char* bytes, size_t n) {
  std::string tmp = path + ".image";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error(fmt::format("create {}: {}", Quote(tmp), std::strerror(errno))));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done.
  while (done < n) {
    ssize_t w = ::write(fd, bytes + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  bool ok = done == n && ::fsync(fd) == 0;
  // Saved now, because close and unlink may change errno.
  int err = errno;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // ok still true here means the rename failed, so its errno is the one to report.
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error(fmt::format("write {}: {}", Quote(path), std::strerror(err))));
  }
  // The rename lasts only once the folder is on the disk too.
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);  // best effort: a lost image is made again
    ::close(dfd);
  }
  return Ok();
}

}  // namespace

void UseSchemaImage(std::string_view image, std::string_view cells) {
  std::lock_guard lock(imageMu);
  imageBytes = image;
  imageCells = cells;
}

Result<bool> startFromSchemaImage(const std::string& path) {
  std::string_view image, cells;
  {
    std::lock_guard lock(imageMu);
    image = imageBytes;
    cells = imageCells;
  }
  if (image.empty() || path.find(":memory:") != std::string::npos) return false;
  std::error_code ec;
  // Only where no database is yet: a file of no bytes is what a start cut
  // off before its first write leaves.
  if (std::filesystem::exists(path + "-wal", ec)) return false;
  // file_size gives the largest value on error, so a size that cannot be read counts as not empty.
  if (std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) != 0) return false;
  auto list = loadMigrations();
  if (!list) return Fail(list.error());

  Handle mem;
  if (sqlite3_open_v2(":memory:", &mem.h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return Fail(Error("open a memory database for the schema image"));
  }
  // Must come from SQLite's allocator: the flags below let SQLite grow the buffer and free it,
  // even when the load fails.
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  if (!copy) return Fail(Error("no memory for the schema image"));
  std::memcpy(copy, image.data(), image.size());
  if (sqlite3_deserialize(mem.h, "main", copy, image.size(), image.size(),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK) {
    return Fail(Error(fmt::format("load the schema image: {}", sqlite3_errmsg(mem.h))));
  }
  // A mismatch is no error: the caller gets false and can still apply the migrations.
  if (std::string why = ledgerMismatch(mem.h, *list); !why.empty()) {
    logging::L().Warnf("database: the schema image is not this build's migrations ({}); applying them one by one",
                       why);
    return false;
  }
  // The till's own cells; no trigger runs, as none ran when the rows were
  // first written.
  sqlite3_db_config(mem.h, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  // One transaction for all cells; a failure returns before anything reaches the disk.
  std::string sql = "BEGIN;";
  for (std::string_view line : Split(cells, '\n')) {
    if (line.empty()) continue;
    auto s = refill(line);
    if (!s) return Fail(Wrap(s.error(), "schema image"));
    sql += *s + ";";
  }
  if (auto st = execRaw(mem.h, sql + "COMMIT"); !st) return Fail(Wrap(st.error(), "fill the schema image's cells"));
  sqlite3_int64 n = 0;
  // NOCOPY returns the connection's own memory, so it is not freed here and mem must stay open
  // until writeFile is done.
  unsigned char* bytes = sqlite3_serialize(mem.h, "main", &n, SQLITE_SERIALIZE_NOCOPY);
  // The SQLite header fills the first 100 bytes; offsets 18 and 19 are its write and read
  // versions, where 2 means write-ahead log.
  if (!bytes || n < 100) return Fail(Error("serialize the schema image"));
  // Born in write-ahead mode, as the server keeps it: the first open then
  // has no journal mode to change, which takes the file's lock and a sync.
  bytes[18] = bytes[19] = 2;
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && dir != ".") {
    if (auto st = paths::MkdirAll(dir, 0700); !st) return Fail(st.error());
  }
  if (auto st = writeFile(path, bytes, static_cast<size_t>(n)); !st) return Fail(st.error());
  return true;
}

}  // namespace cv::db
