#pragma once
// Test and benchmark support: how often SQLite asked the disk to sync a file
// (the database, its write-ahead log, a journal) and how many bytes it gave
// the files, counted by a VFS that passes every call on to the default one
// and counts its xSync calls and what its xWrite calls carry: in all, and
// for each database (its own file, its log and its journal), so a benchmark
// can tell its till's syncs from its reference's on a database of its own,
// and those of the checkpoints that run beside the writes (on a pool's
// checkpointer) apart.
// Installed as the process's default VFS by the first SyncsSoFar() (before
// the databases it should count are opened); the program never installs it.
// Thread-safe.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/db/commit_count.h"

namespace cv::dbtest {

namespace syncs_internal {

inline std::atomic<uint64_t> count{0};
inline std::atomic<uint64_t> written{0};

// One database's counts; a node of byDB, never moved or freed.
struct counts {
  std::atomic<uint64_t> syncs{0}, checkpoint_syncs{0}, written{0};
};
inline std::mutex byDBMu;
inline std::map<std::string, counts, std::less<>> byDB;

// The counts of the database a file belongs to, by its name as SQLite opens
// it (the log and the journal are the database's name with a suffix).
inline counts* countsOf(std::string_view name) {
  for (std::string_view suffix : {"-wal", "-journal"}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  std::lock_guard lock(byDBMu);
  auto it = byDB.find(name);
  if (it == byDB.end()) it = byDB.try_emplace(std::string(name)).first;
  return &it->second;
}
inline sqlite3_vfs* real = nullptr;
inline sqlite3_vfs shim;
inline sqlite3_io_methods methods;
inline const sqlite3_io_methods* real_methods = nullptr;

// The file as the default VFS opened it, after the shim's own header.
struct file {
  sqlite3_file base;
  counts* of;  // none for a file without a name (a temporary one)
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

inline sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<file*>(f)->real(); }

inline int xClose(sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); }
inline int xRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return realOf(f)->pMethods->xRead(realOf(f), p, n, o); }
inline int xWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  written.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  if (counts* c = reinterpret_cast<file*>(f)->of) c->written.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  return realOf(f)->pMethods->xWrite(realOf(f), p, n, o);
}
inline int xTruncate(sqlite3_file* f, sqlite3_int64 s) { return realOf(f)->pMethods->xTruncate(realOf(f), s); }
inline int xSync(sqlite3_file* f, int flags) {
  count.fetch_add(1, std::memory_order_relaxed);
  if (counts* c = reinterpret_cast<file*>(f)->of) {
    (db::OnCheckpointerThread() ? c->checkpoint_syncs : c->syncs).fetch_add(1, std::memory_order_relaxed);
  }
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
  reinterpret_cast<file*>(f)->of = name ? countsOf(name) : nullptr;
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

// The syncs and bytes of one database (its file, its log, its journal)
// opened since the first call to any of these, by its path.
struct DiskCounts {
  uint64_t Syncs = 0;            // asked for by its writes (every thread but its checkpointer's)
  uint64_t CheckpointSyncs = 0;  // asked for by its pool's checkpointer
  uint64_t Written = 0;
};
inline DiskCounts CountsOf(const std::string& db_path) {
  (void)SyncsSoFar();
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(db_path, ec);
  const syncs_internal::counts* c = syncs_internal::countsOf(ec ? db_path : full.string());
  return {c->syncs.load(std::memory_order_relaxed), c->checkpoint_syncs.load(std::memory_order_relaxed),
          c->written.load(std::memory_order_relaxed)};
}

}  // namespace cv::dbtest
