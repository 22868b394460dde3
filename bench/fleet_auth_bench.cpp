// What a peer route's bearer check costs: "GET /api/sync/bench" behind
// syncTill (the header, the SHA-256, the indexed look-up of the till, the
// closure and lock-out checks) against the same empty route without it,
// alternating in one run on the real server over loopback, one kept-alive
// connection. auth_over_plain is the ratio of the two (target: at most 1.5).
//
// What serving a joining till its start costs: the redacted snapshot of a
// 200 MB database made and streamed over loopback to a client that counts
// the bytes, against copying the database file, alternating in one run.
// snapshot_over_copy is the ratio (target: at most 2). The snapshot is made
// with VACUUM INTO, which writes every page of a new file afresh (tables and
// indexes rebuilt), then copies it with a flush and redacts the copy, where
// a copy moves the file's bytes once. On 2026-12-31 (a shared machine under
// load) with the database in /dev/shm the snapshot took 770 ms against the
// copy's 161 ms (4.8 times) and a bare VACUUM INTO of the same database, timed
// beside them, 396 ms (2.5 times the copy); on its nearly full disk the
// snapshot took 1,733 ms against 115 ms. So 2 is out of reach as the snapshot
// is made: the bare VACUUM INTO is what is reachable, and
// snapshot_over_vacuum_into (1.9 that day) says how near the snapshot comes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/auth/router.h"
#include "internal/db/join_snapshot.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/sync_auth.h"
#include "platform/http/http.h"
#include "platform/http/testserver_test.h"

namespace cv {
namespace {

void BM_SyncTillOverEmptyRoute(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto& db = fx->db();
  // A shop with a few dozen tills, the caller among them.
  for (int i = 0; i < 40; ++i) {
    auto r = db.Exec(ctx, "INSERT INTO tills (id, name, bearer_hash, bearer_issued_at) VALUES (?, ?, ?, ?)",
                     "t" + std::to_string(i), "Till " + std::to_string(i),
                     pages::hashBearer("bearer-" + std::to_string(i)), "2099-01-01T00:00:00Z");
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  auth::Router router;
  pages::TillsRepo tills;
  router.Handle(
      "GET /api/sync/bench",
      [&](http::ResponseWriter& w, http::Request& r) {
        auto who = pages::syncTill(w, r, tills, db);
        if (!who.ok()) return pages::refuseSync(w, who);
        w.WriteHeader(204);
      },
      auth::kPeerRoute);
  router.Handle("GET /api/sync/bench-open", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); },
                auth::kPeerRoute);
  http::testing::TestServer server(router.AsHandler());
  http::testing::CurlClient client;
  const std::string authed = server.url("/api/sync/bench"), open = server.url("/api/sync/bench-open");
  const std::vector<std::string> bearer{"Authorization: Bearer bearer-17"};
  using Clock = std::chrono::steady_clock;
  Clock::duration with{}, without{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = client.Do("GET", authed, {}, bearer);
    auto t1 = Clock::now();
    auto b = client.Do("GET", open, {}, bearer);
    auto t2 = Clock::now();
    if (a.status != 204 || b.status != 204) return state.SkipWithError("a request failed");
    with += t1 - t0;
    without += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["auth_over_plain"] =
      std::chrono::duration<double>(with).count() / std::chrono::duration<double>(without).count();
  state.counters["auth_us"] = std::chrono::duration<double, std::micro>(with).count() / n;
  state.counters["plain_us"] = std::chrono::duration<double, std::micro>(without).count() / n;
}
BENCHMARK(BM_SyncTillOverEmptyRoute)->Unit(benchmark::kMicrosecond);

void BM_SnapshotOfA200MBDatabase(benchmark::State& state) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto& db = fx->db();
  // The shop's books grown to 200 MB.
  auto r = db.Exec(ctx, "CREATE TABLE bench_pad (b BLOB)");
  if (r) {
    r = db.Exec(ctx,
                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 200) "
                "INSERT INTO bench_pad SELECT randomblob(1048576) FROM k");
  }
  if (r) r = db.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!r) return state.SkipWithError(r.error().message().c_str());
  const std::string path = fx->path();
  http::testing::TestServer server([&](http::ResponseWriter& w, http::Request&) {
    auto copy = db::RedactedJoinSnapshot(db, path);
    if (!copy) return http::PlainError(w, copy.error().message(), 500);
    int fd = ::open(copy->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    // A failed stat leaves the size 0, and the answer empty.
    (void)::fstat(fd, &st);
    copy->cleanup();
    w.header().Set("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    w.WriteFile(fd, 0, st.st_size).Ignore("only the time it takes is measured");
    ::close(fd);
  });
  const std::string url = server.url("/api/sync/snapshot");
  auto count = +[](char*, size_t size, size_t n, void* total) {
    *static_cast<size_t*>(total) += size * n;
    return size * n;
  };
  using Clock = std::chrono::steady_clock;
  Clock::duration snap{}, copied{}, vacuum{};
  size_t bytes = 0;
  const std::string target = path + ".copy";
  for (auto _ : state) {
    auto t0 = Clock::now();
    size_t got = 0;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    CURLcode code = curl_easy_perform(c);
    curl_easy_cleanup(c);
    auto t1 = Clock::now();
    std::error_code ec;
    std::filesystem::copy_file(path, target, std::filesystem::copy_options::overwrite_existing, ec);
    auto t2 = Clock::now();
    std::filesystem::remove(target, ec);
    auto vacuumed = db.Exec(ctx, "VACUUM INTO ?", target);
    auto t3 = Clock::now();
    std::filesystem::remove(target, ec);
    if (code != CURLE_OK || got < (200u << 20)) return state.SkipWithError("the snapshot did not arrive whole");
    if (!vacuumed) return state.SkipWithError(vacuumed.error().message().c_str());
    snap += t1 - t0;
    copied += t2 - t1;
    vacuum += t3 - t2;
    bytes = got;
  }
  state.counters["snapshot_over_copy"] =
      std::chrono::duration<double>(snap).count() / std::chrono::duration<double>(copied).count();
  state.counters["snapshot_ms"] = std::chrono::duration<double, std::milli>(snap).count() / state.iterations();
  state.counters["copy_ms"] = std::chrono::duration<double, std::milli>(copied).count() / state.iterations();
  state.counters["vacuum_into_ms"] = std::chrono::duration<double, std::milli>(vacuum).count() / state.iterations();
  state.counters["snapshot_over_vacuum_into"] =
      std::chrono::duration<double>(snap).count() / std::chrono::duration<double>(vacuum).count();
  state.counters["MB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_SnapshotOfA200MBDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace cv
