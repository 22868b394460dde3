#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "internal/paths/paths.h"

namespace cv::paths {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLegacyDatabase = "data/corvane-pos.db";
constexpr std::string_view kLegacyPlugins = "data/plugins";
// Folders of the legacy plug-ins folder that hold no plug-in.
constexpr std::array<std::string_view, 5> kNotPlugins = {"cache", "tmp", "downloads", "auth", "versions"};

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves every commit still waiting in the legacy database's write-ahead log
// (or rolls back a hot journal) into the main file, so that copying the main
// file alone carries all committed data. Best effort: a database that cannot be
// opened is copied as it is.
void SettleLegacyDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}

void MigrateLegacyDatabase(std::string_view db_path) {
  if (db_path == "data/corvane-pos.db" || db_path == "./data/corvane-pos.db") return;
  const std::string target(db_path);
  const std::string legacy(kLegacyDatabase);
  if (Exists(target) || !Exists(legacy)) return;
  if (!MkdirAll(Dir(db_path), 0700)) return;

  SettleLegacyDatabase(legacy);
  // The database holds PIN hashes and customer data: owner-only.
  if (!CopyFileContent(legacy, target, {.mode = 0600, .exclusive = true, .sync = true})) return;
  // A log the checkpoint could not empty (another program holds the database)
  // goes along, so that its commits are not lost.
  struct stat wal{};
  if (::stat((legacy + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
    if (!CopyFileContent(legacy + "-wal", target + "-wal", {.mode = 0600, .exclusive = true, .sync = true})) {
      ::unlink(target.c_str());
    }
  }
}

bool CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    fs::path dest = to / fs::relative(it->path(), from, ec);
    if (ec) return false;
    // Owner-only like everything else in the data folder. Links and special
    // files are no part of a plug-in and are left behind.
    if (fs::is_directory(st)) {
      if (!MkdirAll(dest.string(), 0700)) return false;
    } else if (fs::is_regular_file(st)) {
      if (!CopyFileContent(it->path().string(), dest.string(), {.mode = 0600, .exclusive = true})) return false;
    }
  }
  return !ec;
}

void MigrateLegacyPlugins() {
  std::error_code ec;
  const fs::path legacy(kLegacyPlugins);
  const fs::path configured(Plugins());
  fs::path legacy_abs = fs::absolute(legacy, ec).lexically_normal();
  if (ec) return;
  fs::path configured_abs = fs::absolute(configured, ec).lexically_normal();
  if (ec || legacy_abs == configured_abs) return;

  fs::directory_iterator entries(legacy, ec);
  if (ec) return;
  for (const auto& entry : entries) {
    std::error_code entry_ec;
    if (!entry.is_directory(entry_ec) || entry.is_symlink(entry_ec)) continue;
    const std::string name = entry.path().filename().string();
    bool skip = false;
    for (auto n : kNotPlugins) skip = skip || name == n;
    if (skip) continue;
    const fs::path target = configured / name;
    if (Exists(target.string())) continue;  // an installed plug-in is never overwritten
    if (!MkdirAll(target.string(), 0700)) continue;
    if (!CopyTree(entry.path(), target)) fs::remove_all(target, entry_ec);
  }
}

}  // namespace

void MigrateLegacyData(std::string_view db_path) {
  MigrateLegacyDatabase(db_path);
  MigrateLegacyPlugins();
}

}  // namespace cv::paths
