// The self-update's work on a downloaded release of about 300 MB: the
// digest of the archive, then its extraction into the stage folder, against
// a plain gzip inflate of the same archive to one file, interleaved in the
// same run. The aim: at most 1.5 times the plain inflate (counter ratio),
// with the resident memory growing by under 32 MB (peak_rss_growth_mb).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "internal/base/hex.h"
#include "internal/selfupdate/internal.h"
#include "internal/selfupdate/tarball_test.h"
#include "internal/updates/release.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// Eight files of 64 MiB whose every MiB is 560 KiB of random bytes and the
// rest repeated text: about as a release's program and assets compress.
struct Release {
  std::string dir, archive, digest;
  Release() {
    dir = (fs::temp_directory_path() / ("cv-bench-selfupdate-" + std::to_string(::getpid()))).string();
    fs::create_directories(dir);
    archive = dir + "/corvane-pos_9.9.9_linux_amd64.tar.gz";
    std::mt19937_64 rng(7);
    std::string text;
    while (text.size() < (1 << 20)) text += "corvane-pos template page partial locale entry ";
    std::vector<selfupdate::testing::Entry> entries;
    for (int f = 0; f < 8; ++f) {
      std::string bytes;
      bytes.reserve(size_t{64} << 20);
      for (int mib = 0; mib < 64; ++mib) {
        for (int i = 0; i < (560 << 10) / 8; ++i) {
          uint64_t v = rng();
          bytes.append(reinterpret_cast<const char*>(&v), 8);
        }
        bytes.append(text, 0, (1 << 20) - (560 << 10));
      }
      entries.push_back({f == 0 ? "corvane-pos" : "web/part-" + std::to_string(f), std::move(bytes), 0755});
    }
    selfupdate::testing::WriteTarGz(archive, entries);
    std::string all;
    int fd = ::open(archive.c_str(), O_RDONLY);
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    digest = SHA256Hex(all);
  }
  ~Release() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Release& release() {
  static Release r;
  return r;
}

double plainInflate(const std::string& archive, const std::string& out_path) {
  auto t0 = std::chrono::steady_clock::now();
  gzFile in = gzopen(archive.c_str(), "rb");
  gzbuffer(in, 256 << 10);
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(256 << 10);
  for (int n; (n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()))) > 0;) {
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) break;
  }
  ::close(out);
  gzclose(in);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_VerifyAndExtract300MB(benchmark::State& state) {
  Release& r = release();
  state.counters["archive_mb"] = static_cast<double>(fs::file_size(r.archive)) / 1048576.0;
  std::vector<double> plain, ours;
  long before = bench::resetPeakRSSKiB();
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(r.dir + "/stage");
    fs::remove(r.dir + "/plain.tar");
    plain.push_back(plainInflate(r.archive, r.dir + "/plain.tar"));
    fs::remove(r.dir + "/plain.tar");
    before = bench::resetPeakRSSKiB();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    if (auto st = selfupdate::verifySHA256(r.archive, r.digest); !st) return state.SkipWithError(st.error().message().c_str());
    if (auto st = selfupdate::extractTarGz(r.archive, r.dir + "/stage"); !st) {
      return state.SkipWithError(st.error().message().c_str());
    }
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    growth = std::max(growth, bench::peakRSSKiB() - before);
  }
  std::sort(plain.begin(), plain.end());
  std::sort(ours.begin(), ours.end());
  double p = plain[plain.size() / 2], o = ours[ours.size() / 2];
  state.counters["plain_inflate_s"] = p;
  state.counters["verify_extract_s"] = o;
  state.counters["ratio"] = o / p;
  state.counters["peak_rss_growth_mb"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_VerifyAndExtract300MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace cv
