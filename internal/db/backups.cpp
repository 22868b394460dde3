#include "internal/db/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "internal/base/oserror.h"
#include "internal/base/test_switches.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/restore_internal.h"
#include "internal/paths/paths.h"

namespace cv::db {

const Error ErrInvalidBackupName("invalid backup name");
const Error ErrBackupNotFound("backup not found");
const Error ErrNewestBackupKept("the newest backup is never deleted");

namespace {

constexpr std::string_view kPrefix = "corvane-pos-";
constexpr std::string_view kSuffix = ".db";
constexpr std::string_view kPreRestorePrefix = "pre-restore-";
constexpr std::string_view kUploadMark = "-file";
// A backup being written: the listing never takes it for one.
constexpr std::string_view kUnfinishedPrefix = "cv-backup-";
// A file time this far ahead of the clock is still believed (clock skew
// between tills, a file copied from a slightly fast machine).
constexpr auto kFutureSlack = std::chrono::minutes(5);
// Own backups of one second: the first by its stamp alone, the others "-2" to "-99".
constexpr int kOwnNamesPerSecond = 99;
constexpr size_t kStampSize = 15;

std::mutex& backupsMu() {
  static std::mutex mu;
  return mu;
}

Time fileTime(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

bool hasAffixes(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() + kSuffix.size() && name.starts_with(prefix) && name.ends_with(kSuffix);
}

// The part between "corvane-pos-" and ".db".
std::string_view middle(std::string_view name) {
  return name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
}

struct Entry {
  std::string name;
  struct stat st;
};

// The regular files of the folder whose names carry the prefix and ".db" and
// whose status can be read. Folders and unreadable entries are left out.
Result<std::vector<Entry>> readEntries(const std::string& dir, std::string_view prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(OSError("open", dir, errno));
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!hasAffixes(name, prefix)) continue;
    Entry en{std::string(name), {}};
    if (::fstatat(::dirfd(d), e->d_name, &en.st, 0) != 0 || S_ISDIR(en.st.st_mode)) continue;
    out.push_back(std::move(en));
  }
  ::closedir(d);
  return out;
}

bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The counter of an own backup's name: 1 for the first of its second, 2 to
// 99 for the later ones ("-<n>" after the stamp), 0 for any other name.
int ownCounter(std::string_view name) {
  if (!hasAffixes(name, kPrefix) || IsUploadedBackupName(name)) return 0;
  std::string_view rest = middle(name);
  if (rest.size() == kStampSize) return 1;
  std::string_view n = rest.size() > kStampSize + 1 && rest[kStampSize] == '-' ? rest.substr(kStampSize + 1) : "";
  if (n.empty() || n.size() > 2 || !isDigits(n) || n[0] == '0') return 0;
  int v = 0;
  for (char c : n) v = v * 10 + (c - '0');
  return v >= 2 ? v : 0;
}

bool effectiveTime(std::string_view name, Time mod, Time now, Time& out) {
  if (mod <= now + kFutureSlack) {
    out = mod;
    return true;
  }
  std::string_view rest = middle(name);
  if (IsUploadedBackupName(name)) rest = rest.substr(0, rest.rfind(kUploadMark));
  if (ownCounter(name) > 1) rest = rest.substr(0, kStampSize);
  Time stamped;
  if (!parseBackupStamp(rest, stamped) || stamped > now + kFutureSlack) return false;
  out = stamped;
  return true;
}

std::string joinName(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The folder's entry of a file just linked in reaches the disk.
void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the file itself is on the disk already
  ::close(fd);
}

}  // namespace

std::string backupStamp(Time t) {
  CivilTime c = Civil(t, 0);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

bool parseBackupStamp(std::string_view s, Time& out) {
  if (s.size() != 15 || s[8] != '-' || !isDigits(s.substr(0, 8)) || !isDigits(s.substr(9))) return false;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  CivilTime c{num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2), 0};
  // A stamp names a moment that happened: 29 February only in leap years.
  if (!ValidDate(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 59) return false;
  out = FromCivil(c, 0);
  return true;
}

bool ValidBackupName(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return hasAffixes(name, kPrefix);
}

bool IsUploadedBackupName(std::string_view name) {
  if (!ValidBackupName(name)) return false;
  std::string_view rest = middle(name);
  size_t mark = rest.rfind(kUploadMark);
  return mark != std::string_view::npos && isDigits(rest.substr(mark + kUploadMark.size()));
}

Result<std::string> BackupDir(std::string_view db_path) {
  std::string dir = paths::Join({paths::Dir(db_path), "backups"});
  if (auto st = paths::MkdirAll(dir, 0700); !st) return Fail(Wrap(st.error(), "backup dir"));
  return dir;
}

Result<SnapshotCopy> beginSnapshotCopy(DB& db, std::string_view db_path) {
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  SnapshotCopy copy{.dir = *dir, .stamp = backupStamp(clock::Now())};
  // The copy holds PIN hashes and customer data: it is created owner-only
  // before SQLite fills it (VACUUM INTO accepts an empty file), under a name
  // no listing takes for a backup.
  copy.temp = *dir + "/" + std::string(kUnfinishedPrefix) + "XXXXXX.db";
  int fd = ::mkstemps(copy.temp.data(), 3);
  if (fd < 0) return Fail(Wrap(OSError("create", copy.temp, errno), "vacuum into"));
  ::close(fd);
  Context bg;
  if (auto r = db.Exec(bg, "VACUUM INTO ?", copy.temp); !r) {
    removeWithSideFiles(copy.temp);
    return Fail(Wrap(r.error(), "vacuum into"));
  }
  FaultPoint("backup.after_copy");
  return copy;
}

Result<std::string> keepSnapshotCopy(const SnapshotCopy& copy) {
  auto drop = [&](const Error& e) -> Result<std::string> {
    removeWithSideFiles(copy.temp);
    return Fail(Wrap(e, "keep backup"));
  };
  // A side file beside the copy is work on it that never ended: the copy
  // is not whole, whatever its own bytes say.
  for (const char* suffix : {"-journal", "-wal"}) {
    struct stat side{};
    if (::stat((copy.temp + suffix).c_str(), &side) == 0 && side.st_size > 0) {
      return drop(Error(fmt::format("{} left beside the copy", suffix + 1)));
    }
  }
  int fd = ::open(copy.temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return drop(OSError("open", copy.temp, errno));
  const bool synced = ::fsync(fd) == 0;
  const int sync_err = errno;
  ::close(fd);
  if (!synced) return drop(OSError("sync", copy.temp, sync_err));
  // The first free name of the copy's second; a name taken already is
  // another copy of that second, never replaced.
  std::string path;
  for (int n = 1;; ++n) {
    if (n > kOwnNamesPerSecond) return drop(Error("no free name for a backup of this second"));
    path = joinName(copy.dir, n == 1 ? fmt::format("{}{}{}", kPrefix, copy.stamp, kSuffix)
                                     : fmt::format("{}{}-{}{}", kPrefix, copy.stamp, n, kSuffix));
    if (::link(copy.temp.c_str(), path.c_str()) == 0) break;
    if (errno != EEXIST) return drop(OSError("link", path, errno));
  }
  ::unlink(copy.temp.c_str());
  syncFolder(copy.dir);
  return path;
}

Result<std::string> Snapshot(DB& db, std::string_view db_path) {
  auto copy = beginSnapshotCopy(db, db_path);
  if (!copy) return Fail(copy.error());
  return keepSnapshotCopy(*copy);
}

Result<int> SweepUnfinishedBackups(std::string_view db_path) {
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  DIR* d = ::opendir(dir->c_str());
  if (!d) return Fail(OSError("open", *dir, errno));
  std::map<std::string, off_t> sizes;
  while (dirent* e = ::readdir(d)) {
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      sizes[e->d_name] = st.st_size;
    }
  }
  ::closedir(d);
  auto busy = [&](const std::string& name) {
    auto it = sizes.find(name);
    return it != sizes.end() && it->second > 0;
  };
  int removed = 0;
  for (const auto& [name, size] : sizes) {
    std::string_view n = name;
    // A copy that was still being written: its own file and its side files.
    std::string_view base = n;
    for (std::string_view suffix : {"-journal", "-wal", "-shm"}) {
      if (base.ends_with(suffix)) base.remove_suffix(suffix.size());
    }
    bool unfinished = base.starts_with(kUnfinishedPrefix) && base.ends_with(kSuffix);
    // A backup of an earlier build that was written in place and stopped
    // with its journal beside it: not whole, and never offered.
    if (!unfinished && ValidBackupName(base) && (busy(std::string(base) + "-journal") || busy(std::string(base) + "-wal"))) {
      unfinished = true;
    }
    if (unfinished && ::unlink(joinName(*dir, n).c_str()) == 0 && base == n) ++removed;
  }
  return removed;
}

Result<std::vector<BackupInfo>> ListBackups(std::string_view db_path) { return ListBackupsAt(db_path, clock::Now()); }

Result<std::vector<BackupInfo>> ListBackupsAt(std::string_view db_path, Time now) {
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  auto entries = readEntries(*dir, kPrefix);
  if (!entries) return Fail(entries.error());
  std::vector<BackupInfo> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    BackupInfo b{.Name = std::move(e.name), .Size = static_cast<int64_t>(e.st.st_size), .ModTime = fileTime(e.st)};
    b.AgeKnown = effectiveTime(b.Name, b.ModTime, now, b.EffectiveTime);
    if (!b.AgeKnown) b.EffectiveTime = Time{};
    out.push_back(std::move(b));
  }
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.AgeKnown != b.AgeKnown) return a.AgeKnown;
    if (a.AgeKnown && a.EffectiveTime != b.EffectiveTime) return a.EffectiveTime > b.EffectiveTime;
    // Two own copies of one second: the later one first.
    const int ca = ownCounter(a.Name), cb = ownCounter(b.Name);
    if (ca > 0 && cb > 0 && a.Name.compare(0, kPrefix.size() + kStampSize, b.Name, 0, kPrefix.size() + kStampSize) == 0) {
      return ca > cb;
    }
    return a.Name > b.Name;
  });
  return out;
}

std::string NewestOwnBackup(std::span<const BackupInfo> list) {
  for (const auto& b : list) {
    if (b.AgeKnown && !IsUploadedBackupName(b.Name)) return b.Name;
  }
  for (const auto& b : list) {
    if (!IsUploadedBackupName(b.Name)) return b.Name;
  }
  return {};
}

Status PruneBackups(std::string_view db_path, int keep) {
  std::lock_guard lock(backupsMu());
  auto list = ListBackups(db_path);
  if (!list) return Fail(list.error());
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  size_t cut = std::min(static_cast<size_t>(std::max(keep, 1)), list->size());
  std::string newest = NewestOwnBackup(*list);
  if (!newest.empty() && cut > 0) {
    bool inside = std::any_of(list->begin(), list->begin() + static_cast<ptrdiff_t>(cut),
                              [&](const BackupInfo& b) { return b.Name == newest; });
    if (!inside) --cut;
  }
  for (size_t i = cut; i < list->size(); ++i) {
    if ((*list)[i].Name == newest) continue;
    ::unlink(joinName(*dir, (*list)[i].Name).c_str());
  }
  return Ok();
}

Result<int> PruneBackupsOlderThan(std::string_view db_path, int days, Time now, std::span<const std::string> keep) {
  std::lock_guard lock(backupsMu());
  auto list = ListBackupsAt(db_path, now);
  if (!list) return Fail(list.error());
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  std::string newest = NewestOwnBackup(*list);
  auto limit = std::chrono::hours(24) * std::max(days, 1);
  int removed = 0;
  for (const auto& b : *list) {
    if (b.Name == newest || std::find(keep.begin(), keep.end(), b.Name) != keep.end()) continue;
    if (IsUploadedBackupName(b.Name) || !b.AgeKnown || now - b.EffectiveTime <= limit) continue;
    if (::unlink(joinName(*dir, b.Name).c_str()) == 0) ++removed;
  }
  return removed;
}

Status DeleteBackup(std::string_view db_path, std::string_view name) {
  if (!ValidBackupName(name)) return Fail(ErrInvalidBackupName);
  std::lock_guard lock(backupsMu());
  auto list = ListBackups(db_path);
  if (!list) return Fail(list.error());
  if (NewestOwnBackup(*list) == name) return Fail(ErrNewestBackupKept);
  if (std::none_of(list->begin(), list->end(), [&](const BackupInfo& b) { return b.Name == name; })) {
    return Fail(ErrBackupNotFound);
  }
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  std::string path = joinName(*dir, name);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Fail(ErrBackupNotFound);
    return Fail(OSError("remove", path, errno));
  }
  return Ok();
}

Result<Pruned> PrunePreRestore(std::string_view db_path, int keep_count, std::chrono::nanoseconds keep_age, Time now,
                               std::chrono::nanoseconds max_age) {
  auto dir = BackupDir(db_path);
  if (!dir) return Fail(dir.error());
  auto entries = readEntries(*dir, kPreRestorePrefix);
  if (!entries) return Fail(entries.error());
  struct Copy {
    std::string name;
    Time at;
    int64_t size;
  };
  std::vector<Copy> copies;
  for (auto& e : *entries) {
    std::string_view name = e.name;
    Time at;
    if (!parseBackupStamp(name.substr(kPreRestorePrefix.size(), name.size() - kPreRestorePrefix.size() - kSuffix.size()),
                          at)) {
      at = fileTime(e.st);
    }
    copies.push_back({std::move(e.name), at, static_cast<int64_t>(e.st.st_size)});
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.at > b.at; });
  Pruned out;
  for (size_t j = 0; j < copies.size(); ++j) {
    auto age = now - copies[j].at;
    if (static_cast<int64_t>(j) < keep_count && age <= keep_age) continue;
    if (age <= max_age) continue;
    if (::unlink(joinName(*dir, copies[j].name).c_str()) == 0) {
      ++out.Removed;
      out.Freed += copies[j].size;
    }
  }
  return out;
}

}  // namespace cv::db
