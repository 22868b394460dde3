#include "internal/dbtest/fresh_db.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "internal/db/sql_functions.h"
#include "internal/dbimage/image.h"

namespace cv::dbtest {

namespace {

std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

// The migrated template, built once and removed when the test program ends.
struct Template {
  std::unique_ptr<TempDir> dir;
  std::string path;
};

Result<std::string> templatePath() {
  static std::mutex mu;
  static Template tpl;
  std::lock_guard lock(mu);
  if (!tpl.path.empty()) return tpl.path;
  // The template starts from the schema image, as a fresh till does.
  db::InstallSchemaImage();
  auto dir = std::make_unique<TempDir>("cv-db-template");
  std::string path = dir->Join("template.db");
  auto d = db::Open(path);
  if (!d) return Fail(d.error());
  // Fold the write-ahead log into the file so a plain copy carries everything.
  Context ctx;
  if (auto r = (*d)->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !r) return Fail(r.error());
  (*d)->Close();
  tpl.dir = std::move(dir);
  tpl.path = path;
  return tpl.path;
}

// The folders made and not yet removed. A fixture that a program keeps to
// its end on purpose (made once with new and never destroyed, so that no
// thread of it outlives what it uses) would otherwise leave its database in
// TMPDIR, a few hundred megabytes a benchmark run where TMPDIR is /dev/shm:
// what is left goes when the program exits. Never destroyed itself, so a
// folder destroyed late in the exit still finds it; a forked child that
// exits leaves its parent's folders alone.
struct liveFolders {
  std::mutex mu;
  std::set<std::string> paths;
  pid_t owner = ::getpid();
};

void removeLeftFolders();

liveFolders& live() {
  static liveFolders* folders = [] {
    auto* made = new liveFolders;
    std::atexit(removeLeftFolders);
    return made;
  }();
  return *folders;
}

void removeLeftFolders() {
  liveFolders& l = live();
  if (::getpid() != l.owner) return;
  std::lock_guard lock(l.mu);
  for (const std::string& p : l.paths) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
  l.paths.clear();
}

}  // namespace

TempDir::TempDir(std::string_view name) {
  std::string tmpl = tempRoot() + "/" + std::string(name) + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "dbtest: cannot make a temporary folder %s\n", tmpl.c_str());
    std::abort();
  }
  path_ = tmpl;
  std::lock_guard lock(live().mu);
  live().paths.insert(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::lock_guard lock(live().mu);
  live().paths.erase(path_);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

Result<std::unique_ptr<FreshDB>> FreshDB::Make() {
  db::RegisterSQLFunctions();
  auto tpl = templatePath();
  if (!tpl) return Fail(Wrap(tpl.error(), "dbtest: migrate the template database"));
  std::unique_ptr<FreshDB> fx(new FreshDB());
  fx->path_ = fx->dir_.Join("corvane-pos.db");
  std::error_code ec;
  std::filesystem::copy_file(*tpl, fx->path_, ec);
  if (ec) return Fail(Error("dbtest: copy the template database: " + ec.message()));
  std::filesystem::permissions(fx->path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ec);
  if (auto st = fx->Reopen(); !st) return Fail(st.error());
  return fx;
}

std::unique_ptr<FreshDB> FreshDB::MustMake() {
  auto fx = Make();
  if (!fx) {
    std::fprintf(stderr, "dbtest: %s\n", fx.error().message().c_str());
    std::abort();
  }
  return std::move(*fx);
}

FreshDB::~FreshDB() { Close(); }

void FreshDB::Close() {
  if (db_) db_->Close();
  db_.reset();
}

Status FreshDB::Reopen() {
  Close();
  auto d = db::Open(path_);
  if (!d) return Fail(d.error());
  db_ = std::move(*d);
  return Ok();
}

Status SetBusyTimeoutOfIdleConnections(db::DB& d, int64_t ms) {
  // The pool keeps eight idle connections; taking eight at once empties it
  // and opens the rest, and giving them back fills it with these.
  std::vector<db::Conn> held;
  for (int i = 0; i < 8; ++i) {
    auto c = d.Acquire(Context());
    if (!c) return Fail(Wrap(c.error(), "dbtest: take a connection"));
    if (auto st = c->Exec(Context(), fmt::format("PRAGMA busy_timeout = {}", ms)); !st) {
      return Fail(Wrap(st.error(), "dbtest: set the busy timeout"));
    }
    held.push_back(std::move(*c));
  }
  return Ok();
}

}  // namespace cv::dbtest
