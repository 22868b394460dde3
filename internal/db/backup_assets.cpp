#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/db/backups.h"
#include "internal/db/connection.h"
#include "internal/db/db.h"

namespace cv::db {

namespace {

constexpr const char* kPictureFolders[] = {"items", "categories", "logo"};
// Files are read whole into one row each; bigger ones stay out of the backup.
constexpr off_t kMaxCarried = 10 << 20;

// A deadline for work on a file that may have come from somewhere else.
constexpr auto kBackupFileLimit = std::chrono::seconds(60);

const Error errStopWalk("stop walk");

Result<std::unique_ptr<DB>> openBackupWith(std::string_view path, bool read_only) {
  auto pool = std::make_shared<PoolState>();
  pool->path = std::string(path);
  pool->read_only = read_only;
  pool->functions = false;
  pool->defensive = true;
  pool->max_open = 1;
  pool->pragmas = {"PRAGMA busy_timeout = 5000", "PRAGMA trusted_schema = OFF"};
  pool->uri = "file:" + escapeSQLiteURIPath(path) + (read_only ? "?mode=ro" : "?mode=rw");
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

bool carriedName(std::string_view name) { return !name.ends_with(".sync-tmp") && !name.ends_with(".restore-tmp"); }

// folder name, the folder's resolved path, the file's path, its status.
using Visit = std::function<Status(std::string_view, const std::string&, const std::string&, const struct stat&)>;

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
    if (::lstat(p.c_str(), &st) != 0) return Fail(OSError("lstat", p, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walkTree(folder, top, p, visit); !s) return s;
      continue;
    }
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

Status embedBackupAssets(std::string_view backup_path, std::string_view root) {
  auto opened = openBackupFile(backup_path);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<DB> bdb = std::move(*opened);
  Context bg;
  Status st = WithTx(bg, *bdb, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(bg, "DROP TABLE IF EXISTS cv_backup_assets"); !r) return Fail(r.error());
    if (auto r = tx.Exec(bg,
                         "CREATE TABLE cv_backup_assets (path TEXT PRIMARY KEY, mod INTEGER NOT NULL DEFAULT 0, "
                         "data BLOB NOT NULL)");
        !r) {
      return Fail(r.error());
    }
    return walkBackupAssetFiles(root, [&](std::string_view folder, const std::string& top, const std::string& file,
                                          const struct stat& info) -> Status {
      std::string stored = std::string(folder) + file.substr(top.size());
      auto content = ReadFile(file);
      if (!content) return Fail(content.error());
      auto r = tx.Exec(bg, "INSERT OR REPLACE INTO cv_backup_assets (path, mod, data) VALUES (?, ?, ?)", stored,
                       static_cast<int64_t>(info.st_mtim.tv_sec), Blob{*content});
      if (!r) return Fail(r.error());
      return Ok();
    });
  });
  bdb->Close();
  return st;
}

}  // namespace

Result<std::unique_ptr<DB>> openBackupFile(std::string_view path) { return openBackupWith(path, false); }
Result<std::unique_ptr<DB>> openBackupReadOnly(std::string_view path) { return openBackupWith(path, true); }

SnapshotResult SnapshotWithAssets(DB& db, std::string_view db_path, std::string_view assets_root) {
  auto path = Snapshot(db, db_path);
  if (!path) return {.err = path.error()};
  if (auto st = embedBackupAssets(*path, assets_root); !st) {
    return {.path = *path, .err = Wrap(st.error(), "add photos to backup")};
  }
  return {.path = *path};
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
  if (*n > 0) return {};
  bool found = false;
  auto walked = walkBackupAssetFiles(assets_root, [&](auto&&...) -> Status {
    found = true;
    return Fail(errStopWalk);
  });
  if (!walked) return {.lacks = true, .err = walked.error()};
  return {.lacks = found};
}

}  // namespace cv::db
