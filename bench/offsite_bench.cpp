// The off-site upload's preparation of a 200 MB database: the copy without
// the cloud identity, gzip level 1 and sealing in one stream, against a plain
// gzip level 1 of the same file in the same run. Its time should stay within
// 1.5 times the plain gzip's, and its memory far below the file's size
// (counter peak_rss_growth_mb, under 32).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "internal/db/backup_import.h"
#include "internal/db/db.h"
#include "internal/db/sql_functions.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/offsite/uploader.h"

namespace cv {
namespace {

constexpr int kMegabytes = 200;

// A database of 200 MB that compresses about as a shop's does: a quarter of
// every megabyte random, the rest repeated text.
struct BigDatabase {
  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  std::string path;
  BigDatabase() {
    Context ctx;
    auto& d = fx->db();
    d.Exec(ctx, "CREATE TABLE bulk (i INTEGER PRIMARY KEY, data BLOB NOT NULL)")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    d.Exec(ctx,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
           "INSERT INTO bulk (i, data) SELECT i, randomblob(262144) || "
           "CAST(substr(replace(hex(zeroblob(400000)), '00', 'sale line coffee 3.50 '), 1, 786432) AS BLOB) FROM n",
           kMegabytes)
        .Ignore("the bench's own set-up; a failure shows in its figures");
    fx->Close();
    path = fx->path();
  }
};

BigDatabase& big() {
  static BigDatabase b;
  return b;
}

using bench::peakRSSKiB;
using bench::resetPeakRSSKiB;

void BM_StripGzipSeal200MB(benchmark::State& state) {
  db::RegisterSQLFunctions();
  BigDatabase& b = big();
  dbtest::TempDir dir;
  const std::string key(32, 'k');
  const offsite::BackupID id{};
  long before = resetPeakRSSKiB();
  for (auto _ : state) {
    std::string copy = dir.Join("offsite-copy.part");
    if (auto st = db::StripCloudIdentityCopy(b.path, copy); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    auto sealed = offsite::sealFile(copy, dir.Join("offsite-x.cvbk"),
                                    {reinterpret_cast<const unsigned char*>(key.data()), key.size()}, id);
    if (!sealed) {
      state.SkipWithError(sealed.error().message().c_str());
      return;
    }
    state.PauseTiming();
    std::filesystem::remove(copy);
    std::filesystem::remove(dir.Join("offsite-x.cvbk"));
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peakRSSKiB() - before) / 1024.0;
  state.SetBytesProcessed(state.iterations() * int64_t{kMegabytes} * 1048576);
}
BENCHMARK(BM_StripGzipSeal200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: the same file through gzip level 1 into a file, nothing else.
void BM_PlainGzip1_200MB(benchmark::State& state) {
  BigDatabase& b = big();
  dbtest::TempDir dir;
  std::vector<unsigned char> in(262144), out(262144);
  for (auto _ : state) {
    int src = ::open(b.path.c_str(), O_RDONLY | O_CLOEXEC);
    int dst = ::open(dir.Join("plain.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    for (bool done = false; !done;) {
      ssize_t n = ::read(src, in.data(), in.size());
      done = n <= 0;
      z.next_in = in.data();
      z.avail_in = n > 0 ? static_cast<uInt>(n) : 0;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, done ? Z_FINISH : Z_NO_FLUSH);
        size_t have = out.size() - z.avail_out;
        if (have && ::write(dst, out.data(), have) < 0) state.SkipWithError("write");
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    ::close(src);
    ::close(dst);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kMegabytes} * 1048576);
}
BENCHMARK(BM_PlainGzip1_200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace cv
