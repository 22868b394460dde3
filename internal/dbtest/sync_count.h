#pragma once
// Test and benchmark support: how often SQLite asked the disk to sync a file
// (the database, its write-ahead log, a journal) and how many bytes it gave
// the files, counted by a VFS that passes every call on to the default one
// and counts its xSync calls and what its xWrite calls carry.
// Installed as the process's default VFS by the first SyncsSoFar() (before
// the databases it should count are opened); the program never installs it.
// Thread-safe.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace cv::dbtest {

namespace syncs_internal {

inline std::atomic<uint64_t> count{0};
inline std::atomic<uint64_t> written{0};
inline sqlite3_vfs* real = nullptr;
inline sqlite3_vfs shim;
inline sqlite3_io_methods methods;
inline const sqlite3_io_methods* real_methods = nullptr;

// The file as the default VFS opened it, after the shim's own header.
struct file {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

inline sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<file*>(f)->real(); }

inline int xClose(sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); }
inline int xRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return realOf(f)->pMethods->xRead(realOf(f), p, n, o); }
inline int xWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  written.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  return realOf(f)->pMethods->xWrite(realOf(f), p, n, o);
}
inline int xTruncate(sqlite3_file* f, sqlite3_int64 s) { return realOf(f)->pMethods->xTruncate(realOf(f), s); }
inline int xSync(sqlite3_file* f, int flags) {
  count.fetch_add(1, std::memory_order_relaxed);
  return realOf(f)->pMethods->xSync(realOf(f), flags);
}
inline int xFileSize(sqlite3_file* f, sqlite3_int64* s) { return realOf(f)->pMethods->xFileSize(realOf(f), s); }
inline int xLock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xLock(realOf(f), l); }
inline int xUnlock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xUnlock(realOf(f), l); }
inline int xCheckReservedLock(sqlite3_file* f, int* r) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), r); }
inline int xFileControl(sqlite3_file* f, int op, void* a) { return realOf(f)->pMethods->xFileControl(realOf(f), op, a); }
inline int xSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
inline int xDeviceCharacteristics(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
inline int xShmMap(sqlite3_file* f, int i, int n, int e, void volatile** p) {
  return realOf(f)->pMethods->xShmMap(realOf(f), i, n, e, p);
}
inline int xShmLock(sqlite3_file* f, int o, int n, int fl) { return realOf(f)->pMethods->xShmLock(realOf(f), o, n, fl); }
inline void xShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
inline int xShmUnmap(sqlite3_file* f, int d) { return realOf(f)->pMethods->xShmUnmap(realOf(f), d); }
inline int xFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return realOf(f)->pMethods->xFetch(realOf(f), o, n, p); }
inline int xUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return realOf(f)->pMethods->xUnfetch(realOf(f), o, p); }

inline int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  sqlite3_file* inner = reinterpret_cast<file*>(f)->real();
  int rc = real->xOpen(real, name, inner, flags, out);
  // A file the default VFS did not open has no methods: SQLite then calls none.
  f->pMethods = inner->pMethods ? &methods : nullptr;
  return rc;
}

inline bool install() {
  real = sqlite3_vfs_find(nullptr);
  if (!real) return false;
  shim = *real;
  shim.zName = "cv-sync-count";
  shim.szOsFile = static_cast<int>(sizeof(file)) + real->szOsFile;
  shim.pNext = nullptr;
  shim.xOpen = xOpen;
  methods = sqlite3_io_methods{3,         xClose,     xRead,    xWrite,    xTruncate,
                               xSync,     xFileSize,  xLock,    xUnlock,   xCheckReservedLock,
                               xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock,
                               xShmBarrier, xShmUnmap, xFetch,  xUnfetch};
  return sqlite3_vfs_register(&shim, 1) == SQLITE_OK;
}

}  // namespace syncs_internal

// The syncs every database opened since the first call asked the disk for.
inline uint64_t SyncsSoFar() {
  [[maybe_unused]] static const bool installed = syncs_internal::install();
  return syncs_internal::count.load(std::memory_order_relaxed);
}

// The bytes every database opened since the first call to either gave its files.
inline uint64_t WrittenSoFar() {
  (void)SyncsSoFar();
  return syncs_internal::written.load(std::memory_order_relaxed);
}

}  // namespace cv::dbtest
