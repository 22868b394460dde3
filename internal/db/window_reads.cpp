#include "internal/db/window_reads.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "internal/db/db.h"

namespace cv::db {

namespace {

constexpr const char* kVfsName = "cv-window-reads";

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs windowVfs;

// The SQLite file of a window-read file: the real file's object follows it
// in the same block, and reads that the mapping does not cover go to it.
struct WindowFile {
  sqlite3_file base;
  const unsigned char* map = nullptr;
  int64_t size = 0;
  int64_t window = -1;  // the index of the span mapped in, -1 for none
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  // Lets the span mapped in go (the file's pages stay in the page cache).
  void dropWindow() {
    if (window < 0) return;
    const int64_t from = window * windowReadsSpan;
    const int64_t n = std::min(windowReadsSpan, size - from);
    // Best effort: a span not let go stays counted, and is read right either way.
    (void)::madvise(const_cast<unsigned char*>(map) + from, static_cast<size_t>(n), MADV_DONTNEED);
    window = -1;
  }
};
WindowFile* of(sqlite3_file* f) { return reinterpret_cast<WindowFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }

int wClose(sqlite3_file* f) {
  WindowFile* w = of(f);
  // Fails only for a range that is not a mapping: this one is.
  if (w->map) (void)::munmap(const_cast<unsigned char*>(w->map), static_cast<size_t>(w->size));
  w->map = nullptr;
  return real(f)->pMethods->xClose(real(f));
}
int wRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  WindowFile* w = of(f);
  if (!w->map || off < 0 || amt < 0 || off + amt > w->size) return real(f)->pMethods->xRead(real(f), buf, amt, off);
  if (const int64_t at = off / windowReadsSpan; at != w->window) {
    w->dropWindow();
    w->window = at;
  }
  std::memcpy(buf, w->map + off, static_cast<size_t>(amt));
  return SQLITE_OK;
}
int wWrite(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int wTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int wSync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int wFileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int wLock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int wUnlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int wCheckReserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int wFileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int wSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int wDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int wShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int wShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void wShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int wShmUnmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }

// Version 2: the shared memory of a file in write-ahead mode is the real
// file's; no pages handed out mapped (version 3's xFetch).
const sqlite3_io_methods windowMethods = {
    2,         wClose,      wRead,      wWrite,        wTruncate,  wSync,     wFileSize,
    wLock,     wUnlock,     wCheckReserved, wFileControl, wSectorSize, wDeviceCharacteristics,
    wShmMap,   wShmLock,    wShmBarrier,    wShmUnmap,
};

int wOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  // Journals, write-ahead logs and temporary files are the real ones; the
  // database itself only to read.
  if (!(flags & SQLITE_OPEN_MAIN_DB)) return realVfs->xOpen(realVfs, name, f, flags, out_flags);
  if (!name || !(flags & SQLITE_OPEN_READONLY)) return SQLITE_CANTOPEN;
  auto* w = new (f) WindowFile{};
  int rc = realVfs->xOpen(realVfs, name, w->real(), flags, out_flags);
  if (rc != SQLITE_OK) {
    // The open's own error is the one told.
    if (w->real()->pMethods) (void)w->real()->pMethods->xClose(w->real());
    return rc;
  }
  // The mapping's own descriptor is closed at once, before the connection
  // takes any lock (closing a descriptor drops the process's locks on the
  // file). Without a mapping every read goes to the real file.
  if (int fd = ::open(name, O_RDONLY | O_CLOEXEC); fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) {
        // Best effort: read-ahead for a pass that goes front to back.
        (void)::madvise(m, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
        w->map = static_cast<const unsigned char*>(m);
        w->size = st.st_size;
      }
    }
    ::close(fd);
  }
  w->base.pMethods = &windowMethods;
  return SQLITE_OK;
}

// Whether the reads are there to be named in a URI.
bool registerVfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    realVfs = sqlite3_vfs_find(nullptr);
    windowVfs = *realVfs;
    windowVfs.pNext = nullptr;
    windowVfs.zName = kVfsName;
    windowVfs.szOsFile = static_cast<int>(sizeof(WindowFile)) + realVfs->szOsFile;
    windowVfs.xOpen = wOpen;
    registered = sqlite3_vfs_register(&windowVfs, 0) == SQLITE_OK;
  });
  return registered;
}

}  // namespace

std::string WindowReadsURI(std::string_view path) {
  std::string uri = "file:" + escapeSQLiteURIPath(path) + "?mode=ro";
  // Without them, the plain reads.
  if (registerVfs()) uri += std::string("&vfs=") + kVfsName;
  return uri;
}

}  // namespace cv::db
