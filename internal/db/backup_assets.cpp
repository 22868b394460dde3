/*
 * Carries picture files inside a database backup and puts them back after a restore.
 * SnapshotWithAssets copies the database, stores the pictures as rows of cv_backup_assets in the
 * copy, then gives the copy its final name. RestoreBackupAssets looks for that table in the live
 * database, writes its rows below the assets root and drops it. Stored paths are relative, such as
 * items/a/shoe.png, and are checked again before anything is written.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/db/backups.h"
#include "internal/db/connection.h"
#include "internal/db/db.h"
#include "internal/db/restore_internal.h"
#include "internal/paths/paths.h"

namespace cv::db {

namespace {

// Used both ways: the walk looks in these folders and the restore accepts no others.
constexpr const char* kPictureFolders[] = {"items", "categories", "logo"};
// Files are read whole into one row each; bigger ones stay out of the backup.
constexpr off_t kMaxCarried = 10 << 20;

// A deadline for work on a file that may have come from somewhere else.
constexpr auto kBackupFileLimit = std::chrono::seconds(60);

// Not a failure: a visit returns it to end the walk, and walkBackupAssetFiles turns it into Ok.
const Error errStopWalk("stop walk");

// A given uri replaces the one built from path. Neither mode creates a missing file, so a wrong
// path fails instead of giving an empty database.
Result<std::unique_ptr<DB>> openBackupWith(std::string_view path, bool read_only, std::string uri = {}) {
  auto pool = std::make_shared<PoolState>();
  pool->path = std::string(path);
  pool->read_only = read_only;
  pool->functions = false;
  pool->defensive = true;
  pool->max_open = 1;
  // With trusted_schema off, views and triggers in the file can't call SQL functions that aren't
  // marked innocuous.
  pool->pragmas = {"PRAGMA busy_timeout = 5000", "PRAGMA trusted_schema = OFF"};
  pool->uri = !uri.empty() ? std::move(uri) : "file:" + escapeSQLiteURIPath(path) + (read_only ? "?mode=ro" : "?mode=rw");
  pool->flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto d = std::make_unique<DB>(pool);
  Context bg;
  // Opening alone reads nothing; the schema read proves the file is a database.
  if (auto r = d->QueryRow(bg, "SELECT count(*) FROM sqlite_schema").Get<int64_t>(); !r) {
    d->Close();
    return Fail(Wrap(r.error(), "open backup"));
  }
  return d;
}

// writeRestoredAsset writes under .restore-tmp before its rename; a leftover of that kind is no
// picture.
bool carriedName(std::string_view name) { return !name.ends_with(".sync-tmp") && !name.ends_with(".restore-tmp"); }

// folder name, the folder's resolved path, the file's path, its status.
using Visit = std::function<Status(std::string_view, const std::string&, const std::string&, const struct stat&)>;

// Goes depth first and hands top on unchanged, so that a visit can cut it off the file's path. The
// folder is closed before going down, so a deep tree doesn't hold one handle per level.
Status walkTree(std::string_view folder, const std::string& top, const std::string& dir, const Visit& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(OSError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    struct stat st{};
    // lstat sees a link as a link, so linked files and folders below top aren't followed.
    if (::lstat(p.c_str(), &st) != 0) return Fail(OSError("lstat", p, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walkTree(folder, top, p, visit); !s) return s;
      continue;
    }
    // Exactly 10485760 bytes still pass; a bigger file is skipped without an error.
    if (!S_ISREG(st.st_mode) || !carriedName(n) || st.st_size > kMaxCarried) continue;
    if (auto s = visit(folder, top, p, st); !s) return s;
  }
  return Ok();
}

// Every carried picture file, folder by folder, in lexical order. A missing
// folder is normal; the visit may end the walk early with errStopWalk.
Status walkBackupAssetFiles(std::string_view root, const Visit& visit) {
  for (const char* folder : kPictureFolders) {
    std::string joined = std::string(root) + "/" + folder;
    // The picture folder itself may be a link. If realpath fails, the joined path stays and the
    // stat below decides what that means.
    std::string top = joined;
    if (char* real = ::realpath(joined.c_str(), nullptr)) {
      top = real;
      std::free(real);
    }
    struct stat st{};
    if (::stat(top.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(OSError("stat", top, errno));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (auto s = walkTree(folder, top, top, visit); !s) {
      if (Is(s.error(), errStopWalk)) return Ok();
      return s;
    }
  }
  return Ok();
}

// One transaction covers the table and its rows: a failure at any file rolls back both, so
// BackupLacksPhotos can take the table's presence as proof of a finished embedding.
Status embedBackupAssets(std::string_view backup_path, std::string_view root) {
  auto opened = openBackupFile(backup_path);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<DB> bdb = std::move(*opened);
  Context bg;
  Status st = WithTx(bg, *bdb, [&](Tx& tx) -> Status {
    // The copy brings along a table of this name if its source has one; old rows must not mix with
    // new.
    if (auto r = tx.Exec(bg, "DROP TABLE IF EXISTS cv_backup_assets"); !r) return Fail(r.error());
    if (auto r = tx.Exec(bg,
                         "CREATE TABLE cv_backup_assets (path TEXT PRIMARY KEY, mod INTEGER NOT NULL DEFAULT 0, "
                         "data BLOB NOT NULL)");
        !r) {
      return Fail(r.error());
    }
    return walkBackupAssetFiles(root, [&](std::string_view folder, const std::string& top, const std::string& file,
                                          const struct stat& info) -> Status {
      // For top /srv/items and file /srv/items/a/b.png the rest is /a/b.png, which gives
      // items/a/b.png. The listed folder name is stored even where top resolved to another.
      std::string stored = std::string(folder) + file.substr(top.size());
      auto content = ReadFile(file);
      if (!content) return Fail(content.error());
      auto r = tx.Exec(bg, "INSERT OR REPLACE INTO cv_backup_assets (path, mod, data) VALUES (?, ?, ?)", stored,
                       static_cast<int64_t>(info.st_mtim.tv_sec), Blob{*content});
      if (!r) return Fail(r.error());
      FaultPoint("backup.photo_added");
      return Ok();
    });
  });
  bdb->Close();
  return st;
}

}  // namespace

Result<std::unique_ptr<DB>> openBackupFile(std::string_view path) { return openBackupWith(path, false); }
Result<std::unique_ptr<DB>> openBackupReadOnly(std::string_view path) { return openBackupWith(path, true); }
Result<std::unique_ptr<DB>> openBackupReadOnlyURI(std::string_view path, std::string uri) {
  return openBackupWith(path, true, std::move(uri));
}

// A path alone is a full backup, a path with err is a database copy whose pictures failed, and err
// alone means no backup was kept.
SnapshotResult SnapshotWithAssets(DB& db, std::string_view db_path, std::string_view assets_root) {
  auto copy = beginSnapshotCopy(db, db_path);
  if (!copy) return {.err = copy.error()};
  // The pictures go into the copy before it has a backup's name: a stop in
  // between leaves only a temporary file, which the next start removes.
  std::optional<Error> photos;
  if (auto st = embedBackupAssets(copy->temp, assets_root); !st) photos = Wrap(st.error(), "add photos to backup");
  FaultPoint("backup.before_keep");
  auto path = keepSnapshotCopy(*copy);
  if (!path) return {.err = path.error()};
  return {.path = *path, .err = std::move(photos)};
}

PhotoCheck BackupLacksPhotos(std::string_view backup_path, std::string_view assets_root) {
  struct stat st{};
  std::string p(backup_path);
  if (::stat(p.c_str(), &st) != 0) return {.err = OSError("stat", p, errno)};
  auto opened = openBackupReadOnly(backup_path);
  if (!opened) return {.err = opened.error()};
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBackupFileLimit);
  auto n = (*opened)
               ->QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                          "cv_backup_assets")
               .Get<int64_t>();
  (*opened)->Close();
  cancel();
  if (!n) return {.err = n.error()};
  // An empty table counts as carried, since embedding creates it even when there are no pictures.
  if (*n > 0) return {};
  bool found = false;
  // One file settles the question; the walk then returns Ok and found holds the answer.
  auto walked = walkBackupAssetFiles(assets_root, [&](auto&&...) -> Status {
    found = true;
    return Fail(errStopWalk);
  });
  if (!walked) return {.lacks = true, .err = walked.error()};
  return {.lacks = found};
}

}  // namespace cv::db

namespace cv::db {

namespace {

// Works on the text alone: items//a/./b.png becomes items/a/b.png and a/../b becomes b. A leading
// .. stays, as there is nothing to take back; a leading slash is lost.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  for (std::string_view part : Split(p, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty() || parts.back() == "..") {
        parts.push_back(part);
      } else {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// realpath needs the path to exist, so ok is false for a folder not made yet; underRoot climbs on
// that.
std::string resolved(const std::string& p, bool& ok) {
  char* real = ::realpath(p.c_str(), nullptr);
  ok = real != nullptr;
  if (!ok) return {};
  std::string out = real;
  std::free(real);
  return out;
}

// Writes beside the target and renames, so a reader finds the old picture or the whole new one.
// The same folder keeps the rename within one file system.
Status writeRestoredAsset(const std::string& target, std::string_view content, int64_t mod) {
  std::string dir = paths::Dir(target);
  if (auto st = paths::MkdirAll(dir, 0755); !st) return st;
  std::string tmp = target + ".restore-tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(OSError("open", tmp, errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close and unlink may change errno, so it is saved first.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(OSError("write", tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(OSError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(OSError("rename", tmp, e));
  }
  // A mod of 0 leaves the time of writing in place.
  if (mod > 0) {
    struct timespec times[2] = {{static_cast<time_t>(mod), 0}, {static_cast<time_t>(mod), 0}};
    // Best effort: a wrong time only copies the file again at the next backup.
    (void)::utimensat(AT_FDCWD, target.c_str(), times, 0);
  }
  return Ok();
}

}  // namespace

// Checks the stored text alone and sets target only on success; links on the disk are underRoot's
// part. items/a/shoe.png passes, while items/c:.png, logo/ and other/x.png don't.
bool backupAssetPath(std::string_view root, std::string_view stored, std::string& target) {
  if (stored.empty() || stored.find("..") != std::string_view::npos || stored.front() == '/' ||
      stored.find('\\') != std::string_view::npos || stored.find(':') != std::string_view::npos) {
    return false;
  }
  for (char c : stored) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  if (stored.ends_with(".sync-tmp") || stored.ends_with(".restore-tmp")) return false;
  size_t slash = stored.find('/');
  if (slash == std::string_view::npos || slash + 1 >= stored.size()) return false;
  std::string_view folder = stored.substr(0, slash);
  if (std::none_of(std::begin(kPictureFolders), std::end(kPictureFolders),
                   [&](const char* f) { return folder == f; })) {
    return false;
  }
  std::string cleaned = cleanPath(stored);
  if (cleaned.empty() || cleaned.starts_with("..")) return false;
  target = std::string(root) + "/" + cleaned;
  return true;
}

// Finds where the target would land once links are followed. Its folder may not exist yet, so the
// nearest existing parent is resolved: with items/a missing, that is items.
bool underRoot(std::string_view root, const std::string& target) {
  bool ok = false;
  std::string real_root = resolved(std::string(root), ok);
  if (!ok) return true;
  std::string dir = paths::Dir(target);
  std::string real_dir;
  for (;;) {
    real_dir = resolved(dir, ok);
    if (ok) break;
    std::string up = paths::Dir(dir);
    if (up == dir) return false;
    dir = up;
  }
  // Without the added slash, /srv/assets2 would pass for a folder inside /srv/assets.
  return real_dir == real_root || real_dir.starts_with(real_root + "/");
}

namespace {

Result<int64_t> assetTables(DB& d) {
  return d.QueryRow(Context(), "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?",
                    "cv_backup_assets")
      .Get<int64_t>();
}

}  // namespace

AssetsRestored RestoreBackupAssets(DB& live, std::string_view assets_root) {
  AssetsRestored out;
  // Nearly every start has nothing to restore: one look at the schema the
  // open has read already.
  auto n = assetTables(live);
  if (!n || *n == 0) {
    if (!n) out.err = n.error();
    return out;
  }
  Context ctx;
  std::optional<Error> write_err;
  std::optional<Error> iter_err;
  {
    // The enclosing block ends this cursor before the DROP below; SQLite refuses to drop a table
    // that a statement is still reading.
    auto rows = live.Query(ctx, "SELECT path, mod, data FROM cv_backup_assets");
    if (!rows) {
      out.err = rows.error();
      return out;
    }
    while (rows->Next()) {
      std::string stored, data;
      int64_t mod = 0;
      if (auto s = rows->Scan(stored, mod, data); !s) {
        out.err = s.error();
        return out;
      }
      std::string target;
      // Refused rows are passed over without an error and don't count as written.
      if (!backupAssetPath(assets_root, stored, target) || !underRoot(assets_root, target)) continue;
      if (auto s = writeRestoredAsset(target, data, mod); !s) {
        // The first write error is kept and the remaining pictures are still tried.
        if (!write_err) write_err = Wrap(s.error(), fmt::format("restore photo {}", stored));
        continue;
      }
      ++out.written;
    }
    if (auto s = rows->Err(); !s) iter_err = s.error();
  }
  // A failed drop is reported ahead of a failed read, and that ahead of a failed write.
  if (auto r = live.Exec(ctx, "DROP TABLE cv_backup_assets"); !r) {
    out.err = r.error();
  } else if (iter_err) {
    out.err = iter_err;
  } else {
    out.err = write_err;
  }
  return out;
}

}  // namespace cv::db
