// A cloud restore of a 200 MB database: the parts downloaded from a cloud on
// loopback with their digests checked, decrypted, gunzipped and imported as a
// backup of this till (and staged), against a plain copy of a file of the same
// size, the two in turn in each iteration so that a change of the machine's
// load meets both. The copy reads a file in the page cache, as the restore
// reads its parts from memory, and flushes what it wrote. The aim: the median
// restore within 3 times the median copy (counter ratio), and its memory far
// below the file's size (counter peak_rss_growth_mb, under 32).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/peak_rss.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore.h"
#include "internal/db/sql_functions.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/netaccess/http.h"
#include "internal/offsite/restorer.h"
#include "internal/offsite/uploader.h"
#include "tests/support/fake_cloud.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
constexpr int kMegabytes = 200;

// A till whose newest backup is a 200 MB database (a quarter of every
// megabyte random hexadecimal, the rest repeated text), already copied to the
// cloud.
struct Uploaded {
  testsupport::FakeCloud cloud;
  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  dbtest::TempDir keys{"cv-bench-restore-keys"};
  offsite::Conn conn{cloud.Base(), "store-1", "tok-1"};
  offsite::HTTPCloud http{[this] { return conn; }, netaccess::NewClient(std::chrono::minutes(5))};
  std::string id, plain;
  Uploaded() {
    db::RegisterSQLFunctions();
    Context ctx;
    auto& d = fx->db();
    // In a table of the till's own schema: an import refuses any other.
    d.Exec(ctx,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
           "INSERT INTO audit_log (id, entity_type, entity_id, action, data_json) SELECT 'bulk-' || i, 'bench', i, "
           "'bulk', hex(randomblob(131072)) || "
           "substr(replace(hex(zeroblob(400000)), '00', 'sale line coffee 3.50 '), 1, 786432) FROM n",
           kMegabytes)
        .Ignore("the bench's own set-up; a failure shows in its figures");
    auto snap = db::Snapshot(d, fx->path());
    if (!snap) return;
    plain = *snap;
    offsite::DBStore store(d);
    offsite::Uploader up;
    up.DBPath = fx->path();
    up.Settings = &store;
    up.Cloud = &http;
    up.Keys.Dir = keys.path();
    up.StoreID = [] { return std::string("store-1"); };
    if (!up.Round(ctx, true)) return;
    for (const auto& [bid, b] : cloud.Backups()) {
      if (b.status == "complete") id = bid;
    }
  }
};

Uploaded& uploaded() {
  static Uploaded u;
  return u;
}

using bench::peakRSSKiB;
using bench::resetPeakRSSKiB;

// The reference: the file copied through a 256 KiB buffer into a new file and
// flushed; its time in milliseconds.
double plainCopy(const std::string& from, const std::string& to) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<char> buf(262144);
  int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = src >= 0 && dst >= 0;
  for (ssize_t n; ok && (n = ::read(src, buf.data(), buf.size())) > 0;) ok = ::write(dst, buf.data(), static_cast<size_t>(n)) == n;
  ok = ok && ::fsync(dst) == 0;
  if (src >= 0) ::close(src);
  if (dst >= 0) ::close(dst);
  return ok ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() : -1;
}

// The process's processor time so far (user and system), in milliseconds.
double cpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_CloudRestore200MB(benchmark::State& state) {
  Uploaded& u = uploaded();
  if (u.id.empty()) return state.SkipWithError("the backup did not reach the cloud");
  auto till = dbtest::FreshDB::MustMake();
  offsite::Restorer r;
  r.DBPath = till->path();
  r.Cloud = &u.http;
  r.Keys.Dir = u.keys.path();
  r.StoreID = [] { return std::string("store-1"); };
  r.LiveStoreID = r.StoreID;
  r.PollEvery = std::chrono::milliseconds(1);
  dbtest::TempDir scratch;
  std::vector<double> copies, restores, copy_cpu, restore_cpu;
  double download_ms = 0, check_ms = 0;
  // The fake cloud answers each part with an 8 MB copy of it. Freed, such a
  // block moves glibc's mmap threshold up and stays in an arena, so the high
  // mark showed the harness's leftovers (8 to 16 MB, more under load) beside
  // what the restore holds; with a fixed threshold big blocks go back when
  // freed and a block that is held still counts.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  long before = resetPeakRSSKiB();
  for (auto _ : state) {
    state.PauseTiming();
    double c0 = cpuMs();
    copies.push_back(plainCopy(u.plain, scratch.Join("copy.db")));
    copy_cpu.push_back(cpuMs() - c0);
    // Removed outside the times, as the restore's output is.
    fs::remove(scratch.Join("copy.db"));
    if (copies.back() < 0) return state.SkipWithError("the plain copy failed");
    state.ResumeTiming();
    c0 = cpuMs();
    auto start = std::chrono::steady_clock::now();
    if (!r.Start(u.id, "2026-05-01T09:30:00Z", nullptr)) return state.SkipWithError("start");
    // The owner's approval, at once.
    for (std::string p = r.State().Phase; p == "requesting" || p == "waiting"; p = r.State().Phase) {
      for (const auto& [rid, req] : u.cloud.Restores()) {
        if (req.status == "pending") u.cloud.SetRestore(rid, "approved");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Where the time goes: the download (decrypted, gunzipped and written out
    // as its parts arrive), then the checks of the import and the staging.
    auto t0 = std::chrono::steady_clock::now();
    while (r.State().Phase == "downloading") std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t1 = std::chrono::steady_clock::now();
    // The time to the end of the download is taken; the rest of the restore is let go.
    (void)r.WaitTimeout(std::chrono::minutes(10));
    auto t2 = std::chrono::steady_clock::now();
    download_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    check_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    restores.push_back(std::chrono::duration<double, std::milli>(t2 - start).count());
    restore_cpu.push_back(cpuMs() - c0);
    auto st = r.State();
    if (st.Phase != "ready") return state.SkipWithError(("restore ended in " + st.Phase + " " + st.ErrCode).c_str());
    state.PauseTiming();
    fs::remove(fs::path(till->dir()) / "backups" / st.Staged);
    fs::remove(fs::path(till->dir()) / "restore-pending.db");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peakRSSKiB() - before) / 1024.0;
  state.counters["download_ms"] = download_ms / n;
  state.counters["import_stage_ms"] = check_ms / n;
  state.counters["restore_ms"] = median(restores);
  state.counters["plain_copy_ms"] = median(copies);
  state.counters["ratio"] = median(restores) / median(copies);
  // Processor time of the whole process (the fake cloud's serving included),
  // which a loaded machine stretches into wall time.
  state.counters["restore_cpu_ms"] = median(restore_cpu);
  state.counters["plain_copy_cpu_ms"] = median(copy_cpu);
  state.SetBytesProcessed(state.iterations() * int64_t{kMegabytes} * 1048576);
}
BENCHMARK(BM_CloudRestore200MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace cv
