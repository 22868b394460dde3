// The sale screen "/" with a 20-line basket for a signed-in cashier, asked
// by 64 keep-alive connections at once of the real program, against the very
// bytes of that page served by the same program as a static file of its data
// folder, and by a plain file server (bench/plain_file_server.h: the bytes
// held in memory, four event loops, one writev an answer, nothing read of a
// request but its end, as a plain file server serves a file; on the
// program's CPUs).
// Each side runs for SALE_BENCH_SECONDS (5 unless told), the others idle; the
// counters give requests a second and the 99th percentile of each, and their
// ratios. Targets: the page at least 0.1 of the static file's rate and at
// least 1,000 a second, its p99 at the target's rate at most three times the
// plain server's ("paced_p99_over_plain"; over the program's own static file,
// "paced_p99_ratio", for the record).
//
// Where this process may use at least six CPUs, the program gets four of them
// (so four event loops) and the clients the rest, so that neither side's
// threads wait behind the other's and the p99 is the program's own; with
// fewer both share them all, and "own_cpus" is 0.
//
// With every connection asking again as soon as it is answered, a side's mean
// time is the connections over its rate, so the p99s' ratio follows the
// rates' inverse unless the tails differ: "*_tail" (p99 over mean) shows how
// much of the p99 ratio is the page's tail rather than its rate.
//
// A p99 at full load therefore only restates the rate, so each side is also
// asked at the target's own rate (SALE_BENCH_RATE a second, 1,000 unless
// told) over the same 64 connections, each on a fixed timetable: a request's
// time counts from when it was due, not from when it could be sent, so an
// answer that comes late also delays and counts against the ones behind it.
// "paced_*" give those p99s and their ratio ("paced_p99_ratio").
//
// The p99 target flat out ("p99_ratio") is out of reach for the page as it
// is specified: drawn afresh for its cashier on every request, from the
// basket, the payment methods, the card readers, the banners and the tile
// grid. Flat out, a page at the rate target's 0.1 of the file's rate has a
// p99 about ten times the file's (1 / rps_ratio, times the tails' ratio), so
// a p99 within three times the file's needs the page at a third of a static
// file's rate: for the whole page, three times a static answer's time on a
// loop (the file at about 60,000 a second on four loops: some 200 us), where
// drawing a sale screen of that size from its templates alone takes about as
// long (bench_template: 194 us for 88 KB, 2.8 times plain string appends of
// the same bytes), before the page has read anything. Only a page kept
// between requests, thrown away on every change of anything it shows, could
// reach it. Reachable, on a quiet
// machine on 2026-12-31: the page at 0.13 to 0.14 of the file's rate, its
// p99 6.3 to 6.6 times the file's flat out; at the target's rate 2.1 to 2.7
// times. At the target's rate the page's own tail was mostly not its draw:
// the allocator handing its arena's top back and faulting it in again on
// every page, and the page sent in four writes; with neither (2027-01-01,
// databases on disk, load 7 to 23, undisturbed runs) 1.9 to 3.1 times the
// plain server's, where the build before was 3.6 to 4.2 times.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <thread>

#include "bench/plain_file_server.h"
#include "tests/reliability/harness.h"
#include "tests/support/loopback_socket.h"

namespace cv::reliability {
namespace {

constexpr int kConnections = 64;
constexpr int kServerCpus = 4;

// This process's CPUs split into the program's four and the clients' rest;
// nullopt when there are too few to give each side cores of its own.
std::optional<std::pair<cpu_set_t, cpu_set_t>> SplitCpus() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < kServerCpus + 2) return std::nullopt;
  cpu_set_t server, clients;
  CPU_ZERO(&server);
  CPU_ZERO(&clients);
  int given = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &mine)) continue;
    CPU_SET(cpu, given++ < kServerCpus ? &server : &clients);
  }
  return std::pair{server, clients};
}

// Reads one answer off fd, with a length or in chunks: false unless it is a
// whole 200 with a body of want bytes.
bool readAnswer(int fd, std::string& buf, size_t want) {
  buf.clear();
  char chunk[65536];
  auto more = [&] {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
    return n > 0;
  };
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return false;
  }
  if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  size_t at = head_end + 4;
  if (buf.find("Transfer-Encoding: chunked", 0) > head_end) {
    while (buf.size() - at < want) {
      if (!more()) return false;
    }
    return buf.size() - at == want;
  }
  size_t body = 0;
  while (true) {
    size_t eol;
    while ((eol = buf.find("\r\n", at)) == std::string::npos) {
      if (!more()) return false;
    }
    const size_t size = std::stoul(buf.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    while (buf.size() < at + size + 2) {
      if (!more()) return false;
    }
    at += size + 2;  // the chunk and its line end; the last one's is the answer's end
    if (size == 0) return body == want && at == buf.size();
    body += size;
  }
}

struct Load {
  double rps = 0, p99_ms = 0, mean_ms = 0;
  int64_t failed = 0;
};

// kConnections clients asking request on connections of their own for the
// given time, every answer a whole 200 of body_bytes. Flat out (rate 0) each
// asks again as soon as it is answered; otherwise they ask rate times a
// second between them, each on a timetable of its own (their first requests
// spread over one period), and a request's time counts from when it was due.
Load run(int port, const std::string& request, size_t body_bytes, std::chrono::seconds length, double rate = 0) {
  using clock = std::chrono::steady_clock;
  const auto period =
      rate > 0 ? std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(kConnections / rate))
               : clock::duration::zero();
  std::atomic<int64_t> failed{0};
  std::vector<std::vector<double>> times(kConnections);
  std::vector<std::thread> clients;
  const auto start = clock::now() + std::chrono::milliseconds(50);
  const auto end = start + length;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      int fd = testsupport::ConnectLoopback(port);
      if (fd < 0) return (void)++failed;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string buf;
      std::this_thread::sleep_until(start + period * c / kConnections);
      for (auto due = clock::now(); due < end; due = rate > 0 ? due + period : clock::now()) {
        std::this_thread::sleep_until(due);
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !readAnswer(fd, buf, body_bytes)) {
          ++failed;
          break;
        }
        times[c].push_back(std::chrono::duration<double, std::milli>(clock::now() - due).count());
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  Load out;
  out.failed = failed.load();
  out.rps = static_cast<double>(all.size()) / std::chrono::duration<double>(length).count();
  if (!all.empty()) {
    out.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    double sum = 0;
    for (double t : all) sum += t;
    out.mean_ms = sum / static_cast<double>(all.size());
  }
  return out;
}

std::string get(const std::string& path, const std::string& cookie) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n" + cookie + "\r\n";
}

void BM_SaleScreenAgainstItsBytesServedStatic(benchmark::State& state) {
  const auto length = std::chrono::seconds(EnvInt("SALE_BENCH_SECONDS", 5));
  http::testing::CurlClient client;
  // The program inherits the affinity of the thread that starts it; the
  // clients, started from this thread afterwards, inherit the rest.
  const auto split = SplitCpus();
  if (split) ::sched_setaffinity(0, sizeof(cpu_set_t), &split->first);
  SignedInTill shop(client, "sale-screen-bench");
  if (split) ::sched_setaffinity(0, sizeof(cpu_set_t), &split->second);
  if (!shop.error.empty()) return state.SkipWithError(shop.error.c_str());
  const int port = shop.port();
  const std::string& data = shop.data;
  const std::string& session = shop.session;
  Till* till = shop.till.get();
  Register reg(client, till->base(), session);
  std::mt19937 rng(7);
  if (!reg.Scan(kItems, rng)) return state.SkipWithError("the program could not be reached");
  auto page = reg.Get("/");
  if (page.status != 200 || page.body.find("data-line-count=\"20\"") == std::string::npos) {
    return state.SkipWithError(("the sale screen: status " + std::to_string(page.status)).c_str());
  }
  std::ofstream(data + "/public/sale-copy.html", std::ios::binary) << page.body;
  const std::string cookie = "Cookie: cv_session=" + session + "\r\n";
  if (client.Do("GET", till->base() + "/public/sale-copy.html", "", {}).body != page.body) {
    return state.SkipWithError("the static copy is not served as written");
  }
  // On the program's CPUs, as the program is.
  if (split) ::sched_setaffinity(0, sizeof(cpu_set_t), &split->first);
  benchsupport::PlainFileServer plain(page.body, kServerCpus);
  if (split) ::sched_setaffinity(0, sizeof(cpu_set_t), &split->second);
  if (plain.port() == 0) return state.SkipWithError("the plain file server did not listen");
  const double rate = EnvInt("SALE_BENCH_RATE", 1000);
  Load sale, file, sale_paced, file_paced, plain_fast, plain_paced;
  for (auto _ : state) {
    sale = run(port, get("/", cookie), page.body.size(), length);
    file = run(port, get("/public/sale-copy.html", ""), page.body.size(), length);
    plain_fast = run(plain.port(), get("/sale-copy.html", ""), page.body.size(), length);
    sale_paced = run(port, get("/", cookie), page.body.size(), length, rate);
    file_paced = run(port, get("/public/sale-copy.html", ""), page.body.size(), length, rate);
    plain_paced = run(plain.port(), get("/sale-copy.html", ""), page.body.size(), length, rate);
  }
  state.counters["page_bytes"] = static_cast<double>(page.body.size());
  state.counters["sale_rps"] = sale.rps;
  state.counters["sale_p99_ms"] = sale.p99_ms;
  state.counters["static_rps"] = file.rps;
  state.counters["static_p99_ms"] = file.p99_ms;
  state.counters["rps_ratio"] = file.rps > 0 ? sale.rps / file.rps : 0;
  state.counters["p99_ratio"] = file.p99_ms > 0 ? sale.p99_ms / file.p99_ms : 0;
  state.counters["sale_tail"] = sale.mean_ms > 0 ? sale.p99_ms / sale.mean_ms : 0;
  state.counters["static_tail"] = file.mean_ms > 0 ? file.p99_ms / file.mean_ms : 0;
  state.counters["paced_rps"] = sale_paced.rps;
  state.counters["paced_sale_p99_ms"] = sale_paced.p99_ms;
  state.counters["paced_static_p99_ms"] = file_paced.p99_ms;
  state.counters["paced_p99_ratio"] = file_paced.p99_ms > 0 ? sale_paced.p99_ms / file_paced.p99_ms : 0;
  state.counters["plain_rps"] = plain_fast.rps;
  state.counters["plain_p99_ms"] = plain_fast.p99_ms;
  state.counters["paced_plain_p99_ms"] = plain_paced.p99_ms;
  state.counters["paced_p99_over_plain"] = plain_paced.p99_ms > 0 ? sale_paced.p99_ms / plain_paced.p99_ms : 0;
  state.counters["failed"] = static_cast<double>(sale.failed + file.failed + sale_paced.failed + file_paced.failed +
                                                 plain_fast.failed + plain_paced.failed);
  state.counters["own_cpus"] = split ? 1 : 0;
}
BENCHMARK(BM_SaleScreenAgainstItsBytesServedStatic)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace cv::reliability
