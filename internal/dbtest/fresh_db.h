#pragma once
// Test support: a temporary folder, and a fresh database migrated to this
// build's schema inside one. The migrations run once per process into a
// template file; each FreshDB copies it and opens the copy, so a test gets
// the real schema, the real pragmas and a real file at little cost.
// Everything made is removed when the object goes.
//
//   auto fx = dbtest::FreshDB::MustMake();
//   settings::SettingsRepo repo(fx->db());

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/dbtest/print.h"

namespace cv::dbtest {

class TempDir {
 public:
  explicit TempDir(std::string_view name = "cv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

class FreshDB {
 public:
  // The store layer's SQL functions are registered first, as the program does.
  static Result<std::unique_ptr<FreshDB>> Make();
  // Make, or the test program ends with the reason on standard error.
  static std::unique_ptr<FreshDB> MustMake();
  ~FreshDB();

  db::DB& db() { return *db_; }
  // The folder holding the database file (and free for a test's own files).
  const std::string& dir() const { return dir_.path(); }
  // The database file.
  const std::string& path() const { return path_; }

  // Closes the handle, for a test that works on the file itself; Reopen opens
  // it again (with the migrations run, as the program opens it).
  void Close();
  Status Reopen();

 private:
  FreshDB() = default;
  TempDir dir_{"cv-db"};
  std::string path_;
  std::unique_ptr<db::DB> db_;
};

// Gives the connections the pool lends out next (its idle ones, topped up
// with fresh ones to the size of its idle list) a busy timeout of ms, for a
// case where something other than SQLite's own busy wait must end a wait: at
// an hour, a wait that only SQLite would end hangs instead of passing.
Status SetBusyTimeoutOfIdleConnections(db::DB& d, int64_t ms);

}  // namespace cv::dbtest
