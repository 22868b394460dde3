/*
 * Keeps the staged import files each plug-in has open and hands them out as small integer handles.
 * A handle leads through the registry to a shared openFile, whose own mutex guards its descriptor.
 * The registry lock is always released before a file's lock is taken, so a slow read holds up
 * neither other files nor other plug-ins. CloseImportFile ends a handle and deletes its file;
 * CloseImportFileEarly gives up the descriptor only.
 */
#include "internal/plugins/import_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "internal/logging/logger.h"

namespace cv::plugins {

// Returned unwrapped, so a caller can recognise them. The unknown-handle error also answers for a
// handle closed early.
const Error ErrTooManyImportFiles("plugin already holds the maximum number of staged import files");
const Error ErrUnknownImportFile("unknown import file handle");

namespace {

struct openFile {
  std::mutex mu;  // one read at a time; held while closing
  int fd = -1;    // -1 once the plug-in closed it early
  std::string path;
};

struct pluginFiles {
  // Only ever counts up, so a late call with an old handle cannot reach a newer file.
  int32_t next = 0;
  std::map<int32_t, std::shared_ptr<openFile>> open;
};

// Guards the whole registry, and every use of registry() here holds it.
std::mutex registry_mu;
std::map<std::string, pluginFiles, std::less<>>& registry() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* r = new std::map<std::string, pluginFiles, std::less<>>();
  return *r;
}

// The returned pointer keeps the openFile alive after the lock is gone, even if CloseImportFile
// erases the handle meanwhile.
std::shared_ptr<openFile> lookup(std::string_view plugin, int32_t handle) {
  std::lock_guard lk(registry_mu);
  auto p = registry().find(plugin);
  if (p == registry().end()) return nullptr;
  auto f = p->second.open.find(handle);
  return f == p->second.open.end() ? nullptr : f->second;
}

}  // namespace

Result<int32_t> OpenImportFile(std::string_view plugin, const std::string& path) {
  {
    // An early refusal that saves opening the file; the lock is dropped again so that the open
    // does not block other plug-ins.
    std::lock_guard lk(registry_mu);
    auto p = registry().find(plugin);
    if (p != registry().end() && p->second.open.size() >= static_cast<size_t>(kMaxImportFilesPerPlugin)) {
      logging::L().Infof("[wasm:{}] import file open refused: max {} handles", plugin, kMaxImportFilesPerPlugin);
      return Fail(ErrTooManyImportFiles);
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  auto f = std::make_shared<openFile>();
  f->fd = fd;
  f->path = path;
  std::lock_guard lk(registry_mu);
  auto& files = registry()[std::string(plugin)];
  // Checked again: another open may have come in while this one opened.
  if (files.open.size() >= static_cast<size_t>(kMaxImportFilesPerPlugin)) {
    ::close(fd);
    logging::L().Infof("[wasm:{}] import file open refused: max {} handles", plugin, kMaxImportFilesPerPlugin);
    return Fail(ErrTooManyImportFiles);
  }
  int32_t handle = files.next++;
  files.open.emplace(handle, std::move(f));
  return handle;
}

void CloseImportFile(std::string_view plugin, int32_t handle) {
  std::shared_ptr<openFile> f;
  {
    std::lock_guard lk(registry_mu);
    auto p = registry().find(plugin);
    if (p == registry().end()) return;
    auto it = p->second.open.find(handle);
    if (it == p->second.open.end()) return;
    f = std::move(it->second);
    p->second.open.erase(it);
  }
  // Waits for a running read. A call that looked the file up earlier and gets the lock afterwards
  // finds fd at -1 and fails as unknown.
  std::lock_guard lk(f->mu);
  if (f->fd >= 0) ::close(f->fd);
  f->fd = -1;
  std::error_code ec;
  // Runs for a handle closed early too. A file that is already gone sets no error and logs
  // nothing.
  std::filesystem::remove(f->path, ec);
  if (ec) logging::L().Warnf("[wasm:{}] remove staged import file: {}", plugin, ec.message());
}

Result<size_t> ReadImportFile(std::string_view plugin, int32_t handle, std::span<char> buf) {
  auto f = lookup(plugin, handle);
  if (!f) return Fail(ErrUnknownImportFile);
  std::lock_guard lk(f->mu);
  if (f->fd < 0) return Fail(ErrUnknownImportFile);
  // One call may return less than buf holds; reading goes on from the descriptor's position, and 0
  // marks the end of the file.
  size_t want = std::min(buf.size(), kImportFileReadChunk);
  for (;;) {
    ssize_t n = ::read(f->fd, buf.data(), want);
    if (n >= 0) return static_cast<size_t>(n);
    // A read interrupted by a signal is tried again, not reported.
    if (errno != EINTR) return Fail(Errorf("read import file: {}", std::strerror(errno)));
  }
}

Result<int64_t> ImportFileSize(std::string_view plugin, int32_t handle) {
  auto f = lookup(plugin, handle);
  if (!f) return Fail(ErrUnknownImportFile);
  std::lock_guard lk(f->mu);
  if (f->fd < 0) return Fail(ErrUnknownImportFile);
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return Fail(Errorf("stat import file: {}", std::strerror(errno)));
  return static_cast<int64_t>(st.st_size);
}

Status CloseImportFileEarly(std::string_view plugin, int32_t handle) {
  auto f = lookup(plugin, handle);
  if (!f) return Fail(ErrUnknownImportFile);
  std::lock_guard lk(f->mu);
  if (f->fd < 0) return Fail(ErrUnknownImportFile);
  ::close(f->fd);
  // Without this a later close could hit an unrelated file that was given the same descriptor
  // number. The entry stays in the registry and still counts towards the limit until
  // CloseImportFile.
  f->fd = -1;
  return Ok();
}

int OpenImportFiles(std::string_view plugin) {
  std::lock_guard lk(registry_mu);
  auto p = registry().find(plugin);
  return p == registry().end() ? 0 : static_cast<int>(p->second.open.size());
}

}  // namespace cv::plugins
