/*
 * Turns an uploaded database file into a backup that this till can restore. ImportBackupFile
 * stages the stream under a temporary name, checks header, integrity and schema, migrates it,
 * reads what it holds, removes the cloud identity and only then renames it. The steps share the
 * staged file and each relies on those before it; a failure removes the file.
 * StripCloudIdentityCopy makes a copy without credentials from the same helpers, and
 * SweepOrphanedUploads clears what an interrupted import left behind.
 */
#include "internal/db/backup_import.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/oserror.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/db/restore_internal.h"
#include "internal/db/schema_check.h"
#include "internal/db/settings_prefixes.h"
#include "internal/db/window_reads.h"
#include "internal/paths/paths.h"

namespace cv::db {

const Error ErrBackupTooLarge("backup file is larger than this till can take");
const Error ErrBackupTooNew("backup was made by a newer version of Corvane");
const Error ErrBackupTooOld("backup was made by a version too old to restore");
const Error ErrBackupOtherShop("backup belongs to another shop");

namespace {

constexpr char kSQLiteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr int kMaxNamesPerSecond = 99;
#if defined(__linux__)
// Written bytes go to the disk in stretches of this size while the stream
// goes on, so that the flush of the checks that follow finds little to write.
constexpr int64_t kWriteBehind = int64_t{8} << 20;
#endif

// Keeps both errors as causes, so a caller can test for ErrNotABackup and still see the reason.
Error notABackup(const Error& cause) {
  return Errorw(fmt::format("{}: {}", ErrNotABackup, cause), {ErrNotABackup, cause});
}

// What leaves the till must not carry its credentials: the cloud identity
// and the sync bearer towards its main till.
std::vector<std::string_view> strippedPrefixes() {
  std::vector<std::string_view> out(CloudIdentityPrefixes.begin(), CloudIdentityPrefixes.end());
  out.push_back("sync.bearer");
  return out;
}

Status stripCloudIdentityFile(const std::string& path) {
  auto opened = openBackupFile(path);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<DB> f = std::move(*opened);
  Context ctx;
  Status st = [&]() -> Status {
    // Makes SQLite overwrite deleted content with zeros; otherwise the credentials could stay
    // readable in the file's free pages. It has to be set before the delete.
    if (auto r = f->Exec(ctx, "PRAGMA secure_delete = ON"); !r) return Fail(r.error());
    auto prefixes = strippedPrefixes();
    return DeleteSettingsPrefixes(ctx, *f, prefixes);
  }();
  f->Close();
  return st;
}

// A missing key reads as empty text, the same as a stored empty value.
Result<std::string> backupSetting(const Context& ctx, Querier& q, std::string_view key) {
  std::string v;
  auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v);
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return std::string();
    return Fail(st.error());
  }
  return v;
}

Status inspectBackup(const Context& ctx, Querier& q, ImportedBackup& out) {
  auto shop = backupSetting(ctx, q, "store.name");
  if (!shop) return Fail(shop.error());
  out.ShopName = *shop;
  // MAX over no rows gives NULL, hence the optional; NewestSale is then left as it was.
  std::optional<std::string> newest;
  if (auto st = q.QueryRow(ctx, "SELECT COUNT(*), MAX(created_at) FROM sales WHERE status IN ('completed', 'voided')")
                    .Scan(out.Sales, newest);
      !st) {
    return Fail(st.error());
  }
  if (newest) out.NewestSale = parseSQLiteTime(*newest);
  return Ok();
}

// Reserves the name by creating an empty file with O_EXCL, so two imports in the same second can't
// get the same one. Names within a second run from -file.db and -file2.db up to -file99.db.
Result<std::string> freeImportName(const std::string& dir, Time at) {
  std::string base = "corvane-pos-" + backupStamp(at) + "-file";
  for (int i = 1; i <= kMaxNamesPerSecond; ++i) {
    std::string name = i == 1 ? base + ".db" : fmt::format("{}{}.db", base, i);
    std::string path = paths::Join({dir, name});
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return Fail(OSError("create", path, errno));
  }
  return Fail(Error("no free name for the uploaded backup"));
}

// Reads at most limit + 1 bytes: with a limit of 100, a longer stream ends with copied at 101,
// which tells the caller it is too large without reading the rest.
Status copyStream(int fd, const ByteSource& read, int64_t limit, int64_t& copied) {
  std::string buf(1 << 18, '\0');
  copied = 0;
  [[maybe_unused]] int64_t flushed = 0;
  for (;;) {
    int64_t room = limit + 1 - copied;
    if (room <= 0) return Ok();
    auto n = read(buf.data(), static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(buf.size()))));
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    for (size_t off = 0; off < *n;) {
      // write may take fewer bytes than asked; the loop goes on from where it stopped.
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(OSError("write", "staged upload", errno));
      }
      off += static_cast<size_t>(w);
    }
    copied += static_cast<int64_t>(*n);
#if defined(__linux__)
    if (copied - flushed >= kWriteBehind) {
      // A hint only: the fsync at the end is what counts.
      (void)::sync_file_range(fd, flushed, copied - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = copied;
    }
#endif
  }
}

}  // namespace

// Takes RFC 3339 as it is. SQLite's 2024-05-01 10:20:30 has no zone and is read as UTC by making
// it 2024-05-01T10:20:30Z. Other text gives a default Time, not an error.
Time parseSQLiteTime(std::string_view s_in) {
  std::string s(TrimSpace(s_in));
  if (auto p = ParseRFC3339(s)) return p->time;
  if (s.size() >= 19 && (s[10] == ' ' || s[10] == 'T')) {
    std::string rfc = s;
    rfc[10] = 'T';
    rfc += 'Z';
    if (auto p = ParseRFC3339(rfc)) return p->time;
  }
  return Time{};
}

Status checkSQLiteHeader(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open", path, errno));
  char head[16];
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  // A file shorter than the header, an empty one included, is refused here too.
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kSQLiteHeader, sizeof head) != 0) {
    return Fail(ErrNotABackup);
  }
  return Ok();
}

// Judges the upload read-only, before migrateAndCheck may change it. The integrity check comes
// first and the table check second, as the version query needs schema_migrations to exist.
Status checkCandidateSchema(const std::string& path) {
  // The check reads every page once, front to back.
  auto opened = openBackupReadOnlyURI(path, WindowReadsURI(path));
  if (!opened) return Fail(notABackup(opened.error()));
  std::unique_ptr<DB> f = std::move(*opened);
  Context ctx;
  Status st = [&]() -> Status {
    {
      // quick_check gives a single row "ok" for a sound file and otherwise rows naming the damage.
      // When no row comes at all, the reason is in the query's error or in Err.
      auto rows = f->Query(ctx, "PRAGMA quick_check");
      std::string first;
      bool got = rows && rows->Next() && rows->Scan(first);
      if (!got || first != "ok") {
        std::string why;
        if (!rows) {
          why = " " + rows.error().message();
        } else if (auto e = rows->Err(); !e) {
          why = " " + e.error().message();
        }
        return Fail(Errorw(fmt::format("{}: integrity check: {}{}", ErrNotABackup, Quote(first), why), {ErrNotABackup}));
      }
    }
    auto n = f->QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                              "('schema_migrations', 'settings', 'sales')")
                 .Get<int64_t>();
    if (!n) return Fail(notABackup(n.error()));
    if (*n != 3) return Fail(Errorw(fmt::format("{}: missing till tables", ErrNotABackup), {ErrNotABackup}));
    auto version = f->QueryRow(ctx, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations").Get<int64_t>();
    if (!version) return Fail(notABackup(version.error()));
    auto mine = loadMigrations();
    if (!mine) return Fail(mine.error());
    // A file at version 40 is too new when the last migration here is 38; an equal or lower
    // version goes on.
    if (!mine->empty() && mine->back().Version < *version) return Fail(ErrBackupTooNew);
    return Ok();
  }();
  f->Close();
  return st;
}

// Open's errors become ones the caller can tell apart: too old, too new, or no backup with the
// cause kept. The migrated callback may be empty; it runs once the schema check and the index
// rebuild have passed.
Status migrateAndCheck(const std::string& path, std::string_view folder, const std::function<void()>& migrated) {
  auto opened = Open(path);
  if (!opened) {
    if (Is(opened.error(), errSchemaPredatesReset)) {
      return Fail(Errorw(fmt::format("{}: {}", ErrBackupTooOld, opened.error()), {ErrBackupTooOld, opened.error()}));
    }
    if (Is(opened.error(), ErrSchemaFromNewerVersion)) return Fail(ErrBackupTooNew);
    return Fail(notABackup(opened.error()));
  }
  std::unique_ptr<DB> f = std::move(*opened);
  Context ctx;
  Status st = checkMigratedSchema(*f, folder);
  if (st) st = rebuildTextIndexes(*f, folder);
  if (st && migrated) migrated();
  // A kept file is a plain database by itself, readable without side files.
  if (st) {
    // Leaving WAL mode folds the log into the main file, so the later rename moves everything at
    // once.
    if (auto r = f->Exec(ctx, "PRAGMA journal_mode = DELETE"); !r) st = Fail(r.error());
  }
  f->Close();
  if (!st) {
    // This error already says that the file is no backup; wrapping it again would say so twice.
    if (Is(st.error(), ErrNotABackup)) return st;
    return Fail(notABackup(st.error()));
  }
  return Ok();
}

Result<ImportedBackup> ImportBackupFile(std::string_view db_path, const ByteSource& read, int64_t limit,
                                        std::string_view live_store_id) {
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  // mkstemps replaces the six X, and its 5 is the length of ".part". The name fits the pattern
  // that SweepOrphanedUploads looks for, and the folder is the final one, so the rename stays
  // within one file system.
  std::string staged = *dir + "/upload-XXXXXX.part";
  int fd = ::mkstemps(staged.data(), 5);
  if (fd < 0) return Fail(Wrap(OSError("create", staged, errno), "stage upload"));
  FaultPoint("backup_import.staged");
  bool kept = false;
  // Runs at every return below and removes the staged file with its side files, unless the rename
  // has set kept.
  struct Cleanup {
    std::string& path;
    bool& kept;
    ~Cleanup() {
      if (!kept) removeWithSideFiles(path);
    }
  } cleanup{staged, kept};

  int64_t copied = 0;
  Status st = copyStream(fd, read, limit, copied);
  // close can report a write error held back until then; an earlier error goes first.
  if (::close(fd) != 0 && st) st = Fail(OSError("close", staged, errno));
  if (!st) return Fail(Wrap(st.error(), "stage upload"));
  if (copied > limit) return Fail(ErrBackupTooLarge);

  if (auto s = checkSQLiteHeader(staged); !s) return Fail(s.error());
  if (auto s = checkCandidateSchema(staged); !s) return Fail(s.error());
  if (auto s = migrateAndCheck(staged, *dir); !s) return Fail(s.error());

  ImportedBackup out;
  std::string store_id;
  {
    // Opened again after the migration, so the queries below meet the current schema.
    auto opened = openBackupReadOnly(staged);
    if (!opened) return Fail(notABackup(opened.error()));
    std::unique_ptr<DB> f = std::move(*opened);
    Context ctx;
    Status read_st = inspectBackup(ctx, *f, out);
    if (read_st) {
      auto id = backupSetting(ctx, *f, "marketplace.store_id");
      if (id) {
        store_id = *id;
      } else {
        read_st = Fail(id.error());
      }
    }
    f->Close();
    if (!read_st) return Fail(notABackup(read_st.error()));
  }
  std::string_view live = TrimSpace(live_store_id);
  std::string_view theirs = TrimSpace(store_id);
  // Ids are compared only when both sides have one; a till or backup without an id is let through.
  if (!live.empty() && !theirs.empty() && live != theirs) return Fail(ErrBackupOtherShop);

  // The store id had to be read before this, because the strip deletes settings by prefix.
  if (auto s = stripCloudIdentityFile(staged); !s) return Fail(Wrap(s.error(), "remove the backup's cloud identity"));
  auto name = freeImportName(*dir, clock::Now());
  if (!name) return Fail(name.error());
  std::string target = paths::Join({*dir, *name});
  // Only a file on the disk whole gets a backup's name.
  if (int sync_fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC); sync_fd < 0 || ::fsync(sync_fd) != 0) {
    int e = errno;
    if (sync_fd >= 0) ::close(sync_fd);
    return Fail(Wrap(OSError("sync", staged, e), "keep upload"));
  } else {
    ::close(sync_fd);
  }
  // The rename replaces the empty file that freeImportName reserved. If it fails, that file is
  // removed, or it would stand in the folder as an empty backup.
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(target.c_str());
    return Fail(Wrap(OSError("rename", staged, e), "keep upload"));
  }
  kept = true;
  out.Name = *name;
  return out;
}

Status StripCloudIdentityCopy(std::string_view src_in, std::string_view dst_in) {
  std::string src(src_in), dst(dst_in);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(OSError("open", src, errno));
  // O_EXCL makes an existing dst an error and leaves it untouched; from here on, dst is this
  // function's own and is removed on failure.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(OSError("create", dst, e));
  }
  ByteSource reader = [in](char* buf, size_t size) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(in, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(OSError("read", "backup", errno));
    }
  };
  int64_t copied = 0;
  // copyStream adds 1 to the limit, so INT64_MAX itself would overflow.
  Status st = copyStream(out, reader, INT64_MAX - 1, copied);
  ::close(in);
  // Closed before SQLite opens dst: closing another descriptor of the same file later would drop
  // SQLite's POSIX locks on it.
  if (::close(out) != 0 && st) st = Fail(OSError("close", dst, errno));
  if (st) st = stripCloudIdentityFile(dst);
  if (!st) {
    removeWithSideFiles(dst);
    return st;
  }
  return Ok();
}

// Must not run while an import is under way, as that import's staged file has a matching name and
// would be removed.
Result<int> SweepOrphanedUploads(std::string_view db_path) {
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  DIR* d = ::opendir(dir->c_str());
  if (!d) return Fail(OSError("open", *dir, errno));
  std::vector<std::string> gone;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st{};
    // Folders and links are passed over, whatever their names.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string_view rest = name;
    // The schema check writes its image of an upload beside it first
    // (".image"), so a stop in the middle of it leaves that name too.
    for (std::string_view suffix : {"-wal", "-shm", "-journal", ".image"}) {
      // Each suffix comes off once, in list order: upload-a.part.image-wal loses -wal, then
      // .image, and matches. With .image first in the list it would not.
      if (rest.ends_with(suffix)) rest.remove_suffix(suffix.size());
    }
    if (::fnmatch("upload-*.part", std::string(rest).c_str(), FNM_PATHNAME) == 0) gone.push_back(name);
  }
  ::closedir(d);
  int n = 0;
  for (const auto& name : gone) {
    // A file that can't be removed is left out of the count and isn't an error.
    if (::unlink(paths::Join({*dir, name}).c_str()) == 0) ++n;
  }
  return n;
}

}  // namespace cv::db
