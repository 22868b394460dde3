#include "internal/settings/sync_bearer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/db/db.h"
#include "internal/paths/paths.h"
#include "internal/secrets/keystore.h"

namespace cv::settings {

namespace {

std::mutex registry_mu;
std::map<uint64_t, std::shared_ptr<SyncBearerFile>>& registry() {
  static std::map<uint64_t, std::shared_ptr<SyncBearerFile>> m;
  return m;
}

// Every writer of the two files, and every reader that decides on what it
// read, holds it.
std::mutex& bearerLock() {
  static std::mutex mu;
  return mu;
}

Error wrapOS(std::string_view what, const Error& e) { return Errorw(fmt::format("{}: {}", what, e), {e}); }

class FileSyncBearer final : public SyncBearerFile {
 public:
  explicit FileSyncBearer(std::string path) : path_(std::move(path)), prev_(path_ + "-prev") {}

  Result<std::optional<std::string>> Read() override { return readSyncBearerFile(path_); }

  Status Store(std::string_view value) override {
    std::lock_guard lock(bearerLock());
    return storeLocked(value);
  }

  Result<std::string> GetOrCreate(std::string_view value) override {
    std::lock_guard lock(bearerLock());
    auto cur = readSyncBearerFile(path_);
    if (!cur) return Fail(cur.error());
    if (*cur) return std::move(**cur);
    if (auto st = storeLocked(value); !st) return Fail(st.error());
    return std::string(value);
  }

  Result<std::string> Prev() override {
    std::lock_guard lock(bearerLock());
    auto prev = readSyncBearerFile(prev_);
    if (!prev) return Fail(prev.error());
    return prev->value_or("");
  }

  Result<bool> Rotate(std::string_view old_bearer, std::string_view new_bearer) override {
    std::lock_guard lock(bearerLock());
    auto cur = readSyncBearerFile(path_);
    if (!cur) return Fail(cur.error());
    if (!*cur || !secrets::EqualConstantTime(**cur, old_bearer)) return false;  // another rotation came first
    if (auto st = writeSyncBearerFile(prev_, old_bearer); !st) return Fail(st.error());
    if (auto st = writeSyncBearerFile(path_, new_bearer); !st) return Fail(st.error());
    return true;
  }

  Result<Adopted> AdoptPrev(std::string_view refused) override {
    std::lock_guard lock(bearerLock());
    auto cur = readSyncBearerFile(path_);
    if (!cur) return Fail(cur.error());
    if (!*cur || !secrets::EqualConstantTime(**cur, refused)) return Adopted{};  // changed meanwhile
    auto prev = readSyncBearerFile(prev_);
    if (!prev) return Fail(prev.error());
    if (!*prev || secrets::EqualConstantTime(**prev, refused)) return Adopted{};
    if (auto st = writeSyncBearerFile(path_, **prev); !st) return Fail(st.error());
    Adopted out{.bearer = std::move(**prev), .adopted = true};
    if (auto st = writeSyncBearerFile(prev_, refused); !st) out.err = st.error();
    return out;
  }

 private:
  Status storeLocked(std::string_view value) {
    if (auto st = writeSyncBearerFile(prev_, ""); !st) return st;
    return writeSyncBearerFile(path_, value);
  }

  std::string path_;
  std::string prev_;
};

bool registeredLocked(const db::DB& handle) {
  std::lock_guard lock(registry_mu);
  return registry().contains(handle.ID());
}

// Deletes the row with secure_delete on, then empties the write-ahead log,
// so neither the database file nor the log keeps the bearer.
Status secureDeleteBearerRow(const Context& ctx, db::DB& handle) {
  auto fail = [](const Error& e, std::string_view step = {}) {
    return Fail(Errorw(fmt::format("delete {} row: {}{}", kSyncBearerKey, step, e), {e}));
  };
  auto conn = handle.Acquire(ctx);
  if (!conn) return fail(conn.error());
  if (auto r = conn->Exec(ctx, "PRAGMA secure_delete = ON"); !r) return fail(r.error(), "secure_delete: ");
  auto deleted = conn->Exec(ctx, "DELETE FROM settings WHERE key = ?", kSyncBearerKey);
  conn->Exec(ctx, "PRAGMA secure_delete = OFF").Ignore("the connection goes back to the pool either way");
  if (!deleted) return fail(deleted.error());
  conn->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)").Ignore("best effort: readers may hold the log");
  return Ok();
}

}  // namespace

std::shared_ptr<SyncBearerFile> NewSyncBearerFile(std::string path) {
  return std::make_shared<FileSyncBearer>(std::move(path));
}

void registerSyncBearerFile(const db::DB& handle, std::shared_ptr<SyncBearerFile> file) {
  std::lock_guard lock(registry_mu);
  registry().emplace(handle.ID(), std::move(file));
}

std::shared_ptr<SyncBearerFile> registeredBearerFile(const db::DB& handle) {
  std::lock_guard lock(registry_mu);
  auto it = registry().find(handle.ID());
  return it == registry().end() ? nullptr : it->second;
}

Result<std::optional<std::string>> readSyncBearerFile(const std::string& path) {
  auto r = ReadFile(path);
  if (!r) {
    if (ErrnoOf(r.error()) == ENOENT) return std::nullopt;
    return Fail(wrapOS("read sync bearer file", r.error()));
  }
  if (r->ends_with('\n')) r->pop_back();
  if (r->empty()) return std::nullopt;
  return std::optional<std::string>(std::move(*r));
}

Status writeSyncBearerFile(const std::string& path, std::string_view value) {
  if (value.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(wrapOS("remove sync bearer file", OSError("remove", path, errno)));
    }
    return Ok();
  }
  std::string dir = paths::Dir(path);
  if (auto st = paths::MkdirAll(dir, 0700); !st) return Fail(wrapOS(fmt::format("create {}", dir), st.error()));
  std::string tmp = paths::Join({dir, ".sync-bearer-XXXXXX"});
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(OSError("createtemp", tmp, errno));
  auto drop = [&](const Error& e) {
    ::unlink(tmp.c_str());
    return Fail(e);
  };
  std::optional<Error> write_err;
  for (size_t done = 0; done < value.size();) {
    ssize_t n = ::write(fd, value.data() + done, value.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_err = OSError("write", tmp, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!write_err && ::fsync(fd) != 0) write_err = OSError("sync", tmp, errno);
  int closed = ::close(fd);
  if (closed != 0) {
    Error close_err = OSError("close", tmp, errno);
    if (write_err) return drop(Errorw(fmt::format("{}\n{}", *write_err, close_err), {*write_err, close_err}));
    return drop(close_err);
  }
  if (write_err) return drop(*write_err);
  if (::chmod(tmp.c_str(), 0600) != 0) return drop(OSError("chmod", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return drop(OSError("rename", tmp, errno));
  return Ok();
}

Status KeepSyncBearerOutOfDB(const Context& ctx, db::DB& handle, std::string_view path_view) {
  if (path_view.empty()) return Fail(Error("sync bearer file path is empty"));
  std::string path(path_view);
  std::lock_guard lock(bearerLock());
  if (registeredLocked(handle)) return Ok();  // a row that appears later is never moved again in this process
  std::string value;
  auto st = handle.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", kSyncBearerKey).Scan(value);
  if (!st && !Is(st.error(), db::ErrNoRows)) {
    return Fail(Errorw(fmt::format("read {}: {}", kSyncBearerKey, st.error()), {st.error()}));
  }
  if (st) {
    // The row's bearer replaces the file's and has no previous one.
    if (auto w = writeSyncBearerFile(path + "-prev", ""); !w) return w;
    if (!value.empty()) {
      if (auto w = writeSyncBearerFile(path, value); !w) return w;
    }
    if (auto d = secureDeleteBearerRow(ctx, handle); !d) return d;
  }
  registerSyncBearerFile(handle, std::make_shared<FileSyncBearer>(path));
  return Ok();
}

}  // namespace cv::settings
