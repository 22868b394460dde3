// A cloud restore of a 200 MB database: the parts downloaded from a cloud on
// loopback with their digests checked, decrypted, gunzipped and imported as a
// backup of this till (and staged), against a plain copy of a file of the same
// size in the same run. Its time should stay within 3 times the copy's, and its
// memory far below the file's size (counter peak_rss_growth_mb, under 32).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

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
    (void)d.Exec(ctx,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                 "INSERT INTO audit_log (id, entity_type, entity_id, action, data_json) SELECT 'bulk-' || i, 'bench', i, "
                 "'bulk', hex(randomblob(131072)) || "
                 "substr(replace(hex(zeroblob(400000)), '00', 'sale line coffee 3.50 '), 1, 786432) FROM n",
                 kMegabytes);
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
  double download_ms = 0, check_ms = 0;
  long before = resetPeakRSSKiB();
  for (auto _ : state) {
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
    (void)r.WaitTimeout(std::chrono::minutes(10));
    auto t2 = std::chrono::steady_clock::now();
    download_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    check_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    auto st = r.State();
    if (st.Phase != "ready") return state.SkipWithError(("restore ended in " + st.Phase + " " + st.ErrCode).c_str());
    state.PauseTiming();
    fs::remove(fs::path(till->dir()) / "backups" / st.Staged);
    fs::remove(fs::path(till->dir()) / "restore-pending.db");
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peakRSSKiB() - before) / 1024.0;
  state.counters["download_ms"] = download_ms / static_cast<double>(state.iterations());
  state.counters["import_stage_ms"] = check_ms / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{kMegabytes} * 1048576);
}
BENCHMARK(BM_CloudRestore200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: a file of the same size copied through a 256 KiB buffer and flushed.
void BM_PlainCopy200MB(benchmark::State& state) {
  Uploaded& u = uploaded();
  if (u.plain.empty()) return state.SkipWithError("no backup");
  dbtest::TempDir dir;
  std::vector<char> buf(262144);
  for (auto _ : state) {
    int src = ::open(u.plain.c_str(), O_RDONLY | O_CLOEXEC);
    int dst = ::open(dir.Join("copy.db").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (ssize_t n; (n = ::read(src, buf.data(), buf.size())) > 0;) {
      if (::write(dst, buf.data(), static_cast<size_t>(n)) != n) state.SkipWithError("write");
    }
    ::fsync(dst);
    ::close(src);
    ::close(dst);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kMegabytes} * 1048576);
}
BENCHMARK(BM_PlainCopy200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace cv
