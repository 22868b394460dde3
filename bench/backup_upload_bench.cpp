// An uploaded backup of 200 MB: streamed to disk and checked, against a plain
// copy of the same file. The upload must stay far below the file's size in
// memory (counter peak_rss_growth_mb) and within a few copies' time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/peak_rss.h"
#include "internal/db/backup_import.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/sql_functions.h"
#include "internal/dbtest/fresh_db.h"

namespace cv {
namespace {

// Builds one database file of about 200 MB and times two ways of taking it in: an import fed
// through a read callback, and a plain file copy as the yardstick. Both benchmarks share the file
// through big(), so whichever runs first builds it, before its timed loop. The import also reports
// how far peak memory rose while it ran.
constexpr int kMegabytes = 200;

// A till's database that carries 200 MB of pictures, as a backup does.
struct BigBackup {
  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  std::string path;
  BigBackup() {
    Context ctx;
    auto& d = fx->db();
    d.Exec(ctx,
           "CREATE TABLE cv_backup_assets (path TEXT PRIMARY KEY, mod INTEGER NOT NULL DEFAULT 0, "
           "data BLOB NOT NULL)")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    // The recursion stops at i = kMegabytes, giving rows 1 to 200 of 1,048,576 random bytes each.
    d.Exec(ctx,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
           "INSERT INTO cv_backup_assets (path, data) SELECT 'items/' || i || '.png', randomblob(1048576) FROM n",
           kMegabytes)
        .Ignore("the bench's own set-up; a failure shows in its figures");
    // Closed before the path is handed out, because both benchmarks read the file directly rather
    // than through this connection.
    fx->Close();
    path = fx->path();
  }
};

BigBackup& big() {
  static BigBackup b;
  return b;
}

using bench::peakRSSKiB;
using bench::resetPeakRSSKiB;

void BM_UploadedBackup200MB(benchmark::State& state) {
  db::RegisterSQLFunctions();
  BigBackup& b = big();
  dbtest::TempDir live;
  std::string live_db = live.Join("corvane-pos.db");
  // Taken after big() has returned, so that building the database does not count towards the
  // growth.
  long before = resetPeakRSSKiB();
  for (auto _ : state) {
    int fd = ::open(b.path.c_str(), O_RDONLY | O_CLOEXEC);
    // Passes short reads on as they come; 0 marks the end of the file. The descriptor is captured
    // by value and must stay open until the import returns.
    db::ByteSource read = [fd](char* buf, size_t n) -> Result<size_t> {
      ssize_t got = ::read(fd, buf, n);
      if (got < 0) return Fail(Error("read"));
      return static_cast<size_t>(got);
    };
    // The shift is made in 64 bits, since 1 << 32 does not fit an int.
    auto got = db::ImportBackupFile(live_db, read, int64_t{1} << 32, "");
    ::close(fd);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    // Each round's imported file is deleted off the clock, so three rounds do not pile up some 600
    // MB.
    state.PauseTiming();
    std::filesystem::remove(live.Join("backups/" + got->Name));
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peakRSSKiB() - before) / 1024.0;
  // Counts the picture bytes alone: 3 rounds give 629,145,600.
  state.SetBytesProcessed(state.iterations() * int64_t{kMegabytes} * 1048576);
}
BENCHMARK(BM_UploadedBackup200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainCopy200MB(benchmark::State& state) {
  BigBackup& b = big();
  dbtest::TempDir dir;
  for (auto _ : state) {
    if (auto st = db::CopyBackupFile(b.path, dir.Join("copy.db")); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kMegabytes} * 1048576);
}
BENCHMARK(BM_PlainCopy200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace cv
